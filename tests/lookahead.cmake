# Tests of the lookahead: the frame-type decision, coded order and
# timestamps, B streams in containers, the lookahead thread.
pellix_add_test(test_type_decision
    lookahead/test_frame_types.cpp
    pipeline/pipeline_util.cpp
)

pellix_add_test(test_bstreams lookahead/test_bstreams.cpp)
target_link_libraries(test_bstreams PRIVATE pellix_cli_test_util)
add_dependencies(test_bstreams pellix)

pellix_add_test(test_forced_types lookahead/test_forced_types.cpp)
target_link_libraries(test_forced_types PRIVATE pellix_cli_test_util)
add_dependencies(test_forced_types pellix)

# The lookahead thread: also run in the ThreadSanitizer pass.
pellix_add_test(test_lookahead_threads LABELS threads
    lookahead/test_lookahead_threads.cpp
    pipeline/pipeline_util.cpp
)
target_link_libraries(test_lookahead_threads PRIVATE pellix_cli_test_util)
add_dependencies(test_lookahead_threads pellix)
