# Adaptive quantisation: fixed-point helpers, frame offsets against an
# independent energy computation, plane totals (its streams are rows of
# test_stream_table).
pellix_add_test(test_adaptive_quant
    pipeline/pipeline_util.cpp
    aq/test_adaptive_quant.cpp
)
