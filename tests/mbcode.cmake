# Tests of macroblock coding: vector prediction, the neighbour cache,
# encoding and reconstruction, CAVLC syntax and whole streams.
pellix_add_test(test_mbcode
    pipeline/pipeline_util.cpp
    mbcode/test_mb_streams.cpp
    mbcode/test_mvpred.cpp
    mbcode/test_cache.cpp
    mbcode/test_bipred.cpp
)
