# Adaptive quantisation: fixed-point helpers, frame offsets against an
# independent energy computation, plane totals, and streams decoded by FFmpeg
# whose macroblock QPs vary.
pellix_add_test(test_adaptive_quant
    pipeline/pipeline_util.cpp
    aq/test_adaptive_quant.cpp
)
pellix_label_cases(test_adaptive_quant "_threads( |$)" threads)
