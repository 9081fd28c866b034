# Weighted-prediction analysis: weights of synthetic frame pairs, the
# motion-compensated references, lookahead mode, and fades coded with
# explicit weights decoded by FFmpeg.
pellix_add_test(test_weights
    pipeline/pipeline_util.cpp
    weights/test_weights.cpp
)
pellix_label_cases(test_weights "_threads( |$)" threads)
