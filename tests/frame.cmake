pellix_add_test(test_frame
    frame/test_lists.cpp
    frame/test_threadpool.cpp
)
