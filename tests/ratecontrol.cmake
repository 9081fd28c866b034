# Rate control: set-up values, zones, predictors and row prediction through
# an open encoder; streams of every rate mode decoded by FFmpeg, with an
# independent CPB model over their HRD timing.
pellix_add_test(test_rc_setup
    pipeline/pipeline_util.cpp
    ratecontrol/test_rc_setup.cpp
)
