# Tests of the transforms, scans, quantisation and quantisation tables.
pellix_add_test(test_transform
    transform/test_dct.cpp
    transform/test_zigzag.cpp
    transform/test_quant.cpp
    transform/test_cqm.cpp
    transform/test_tables.cpp
)

# The routine checker's registries of this area's tables.
add_library(pellix_check_transform STATIC checkasm/check_quant.cpp checkasm/check_dct.cpp)
target_link_libraries(pellix_check_transform PUBLIC pellix_checkasm)
pellix_add_test(test_quant_check
    transform/test_quant_check.cpp
)
target_link_libraries(test_quant_check PRIVATE pellix_check_transform)
pellix_add_test(test_dct_check
    transform/test_dct_check.cpp
)
target_link_libraries(test_dct_check PRIVATE pellix_check_transform)
target_link_libraries(pellix_bench PRIVATE pellix_check_transform)
