# Tests of the analysis set-up and the price of a decision: lambdas and cost
# tables, rate-distortion costs, skip probing, trellis, noise reduction.
pellix_add_test(test_rdo LABELS threads
    pipeline/pipeline_util.cpp
    rdo/test_analyse_init.cpp
    rdo/test_trellis.cpp
    rdo/test_skip.cpp
    rdo/test_chroma_dc_only.cpp
    rdo/test_rd_cost.cpp
)
