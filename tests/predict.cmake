# Intra prediction and deblocking.
pellix_add_test(test_predict
    predict/test_predict.cpp
    predict/test_deblock.cpp
    predict/test_deblock_frame.cpp
)

# The routine checker's registries of this area's tables.
add_library(pellix_check_predict STATIC checkasm/check_deblock.cpp checkasm/check_predict.cpp)
target_link_libraries(pellix_check_predict PUBLIC pellix_checkasm)
pellix_add_test(test_deblock_check
    predict/test_deblock_check.cpp
)
target_link_libraries(test_deblock_check PRIVATE pellix_check_predict)
pellix_add_test(test_predict_check
    predict/test_predict_check.cpp
)
target_link_libraries(test_predict_check PRIVATE pellix_check_predict)
target_link_libraries(pellix_bench PRIVATE pellix_check_predict)
