# Interlaced coding with macroblock-adaptive frame/field pairs: whole streams
# decoded by FFmpeg against the reconstruction.
pellix_add_test(test_mbaff
    pipeline/pipeline_util.cpp
    mbaff/test_mbaff_streams.cpp
)
# The cases with frame or sliced threads also run under ThreadSanitizer.
pellix_label_cases(test_mbaff "_threads( |$)" threads)
