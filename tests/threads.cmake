# Frame threads, sliced threads, reconfiguration and close.
pellix_add_test(test_threads LABELS threads
    pipeline/pipeline_util.cpp
    threads/test_threads_api.cpp
    threads/test_threads_streams.cpp
    threads/test_two_encoders.cpp
)
# One thread starts no worker: nothing for ThreadSanitizer to watch.
pellix_label_cases(test_threads "ThreadStreams[.].*/frame1( |$)" no-tsan)
