# Tests of this part of the program are listed here.
add_library(pellix_fe_test_support STATIC frontend/fe_support.cpp)
target_link_libraries(pellix_fe_test_support PUBLIC pellix_cli pellix_test_support GTest::gtest)

pellix_add_test(test_frontend_filters frontend/test_filters.cpp)
target_link_libraries(test_frontend_filters PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_input frontend/test_input.cpp)
target_link_libraries(test_frontend_input PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_resize frontend/test_resize.cpp)
target_link_libraries(test_frontend_resize PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_log frontend/test_log.cpp)
target_link_libraries(test_frontend_log PRIVATE pellix_fe_test_support)
