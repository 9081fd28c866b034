# Statistics files of multi-pass encoding, written by a first pass and read
# back with an independent parser; failed and interrupted passes.
pellix_add_test(test_stats_files
    stats/test_stats_files.cpp
)
target_link_libraries(test_stats_files PRIVATE pellix_cli_test_util)
add_dependencies(test_stats_files pellix)
pellix_label_cases(test_stats_files "FirstPassWritesTextAndTreeFiles" unit threads)

pellix_add_test(test_stats_read
    stats/stats_util.cpp
    stats/test_stats_read.cpp
)
target_link_libraries(test_stats_read PRIVATE pellix_cli_test_util)
add_dependencies(test_stats_read pellix)

pellix_add_test(test_mbtree_read
    pipeline/pipeline_util.cpp
    stats/test_mbtree_read.cpp
)

# Later bitrate passes with a VBV buffer (an independent buffer model over
# 525 pictures) and later passes given more pictures than the statistics.
pellix_add_test(test_two_pass_vbv
    pipeline/pipeline_util.cpp
    ratecontrol/cpb_model.cpp
    stats/stats_util.cpp
    stats/test_two_pass_vbv.cpp
)
target_link_libraries(test_two_pass_vbv PRIVATE pellix_cli_test_util)
add_dependencies(test_two_pass_vbv pellix)
pellix_label_cases(test_two_pass_vbv "ConstantQpPastTheStatisticsOnly" unit threads)

pellix_add_test(test_stats_reuse
    stats/stats_util.cpp
    stats/test_stats_reuse.cpp
)
target_link_libraries(test_stats_reuse PRIVATE pellix_cli_test_util)
add_dependencies(test_stats_reuse pellix)
