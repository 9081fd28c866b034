pellix_add_test(test_streams
    streams/test_stream_harness.cpp
)
