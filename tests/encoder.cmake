# Tests of this part of the program are listed here.
pellix_add_test(test_headers
    encoder/headers_support.cpp
    encoder/test_set.cpp
    encoder/test_sei.cpp
    encoder/test_validate.cpp
    encoder/test_headers_flow.cpp
)

pellix_add_test(test_open_reliability encoder/test_open_reliability.cpp)
