# Tests of the lookahead: the frame-type decision, coded order and
# timestamps, B streams in containers, the lookahead thread.
pellix_add_test(test_type_decision
    lookahead/test_slicetype.cpp
    pipeline/pipeline_util.cpp
)
