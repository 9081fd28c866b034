# Rate control: set-up values, zones, predictors and row prediction through
# an open encoder; streams of every rate mode decoded by FFmpeg, with an
# independent CPB model over their HRD timing.
pellix_add_test(test_rc_setup
    pipeline/pipeline_util.cpp
    ratecontrol/test_rc_setup.cpp
)

pellix_add_test(test_rc_streams
    pipeline/pipeline_util.cpp
    ratecontrol/cpb_model.cpp
    ratecontrol/test_rc_streams.cpp
    zonte/tr101290.cpp
)
target_link_libraries(test_rc_streams PRIVATE pellix_cli_test_util)
add_dependencies(test_rc_streams pellix)
pellix_label_cases(test_rc_streams "RcThreads" threads)
