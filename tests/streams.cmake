pellix_add_test(test_streams
    streams/test_stream_harness.cpp
)

# The table of stream cases: every row encoded, decoded strictly by FFmpeg and
# compared with the reconstruction.  Rows with worker threads (named "_mt")
# also run in the ThreadSanitizer pass.
pellix_add_test(test_stream_table
    pipeline/pipeline_util.cpp
    streams/stream_table.cpp
    streams/test_stream_table.cpp
)
target_link_libraries(test_stream_table PRIVATE pellix_cli_test_util)
add_dependencies(test_stream_table pellix)
pellix_label_cases(test_stream_table "_mt( |$)" unit threads)
