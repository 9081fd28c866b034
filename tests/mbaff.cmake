# Interlaced coding with macroblock-adaptive frame/field pairs: whole streams
# decoded by FFmpeg against the reconstruction.
pellix_add_test(test_mbaff
    pipeline/pipeline_util.cpp
    mbaff/test_mbaff_streams.cpp
)
