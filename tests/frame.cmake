pellix_add_test(test_frame LABELS threads
    frame/test_lists.cpp
    frame/test_threadpool.cpp
    frame/test_frame.cpp
)
