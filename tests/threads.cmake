# Frame threads, sliced threads, reconfiguration and close.
pellix_add_test(test_threads LABELS threads
    pipeline/pipeline_util.cpp
    threads/test_threads_api.cpp
    threads/test_threads_streams.cpp
    threads/test_two_encoders.cpp
)
