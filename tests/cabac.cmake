# Tests of the CABAC coder, its context tables and the macroblock syntax.
pellix_add_test(test_cabac
    cabac/cabac_reference.cpp
    cabac/test_cabac_coder.cpp
    cabac/test_cabac_syntax.cpp
    cabac/test_cabac_stream.cpp
)

# CABAC against CAVLC on the real encoder (its streams through the FFmpeg
# decoder are rows of test_stream_table).
pellix_add_test(test_cabac_encode
    pipeline/pipeline_util.cpp
    cabac/test_cabac_encode.cpp
)
