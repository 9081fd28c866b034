# Tests of the CABAC coder, its context tables and the macroblock syntax.
pellix_add_test(test_cabac
    cabac/cabac_reference.cpp
    cabac/test_cabac_coder.cpp
    cabac/test_cabac_syntax.cpp
    cabac/test_cabac_stream.cpp
)

# CABAC streams of the real encoder through the FFmpeg decoder.
pellix_add_test(test_cabac_encode
    pipeline/pipeline_util.cpp
    cabac/test_cabac_encode.cpp
)
# The cases with frame or sliced threads also run under ThreadSanitizer.
pellix_label_cases(test_cabac_encode "_threads( |$)" threads)
