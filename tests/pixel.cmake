# The routine checker: generic driver, then the registries of this area's tables.
add_library(pellix_checkasm STATIC checkasm/checkasm.cpp)
target_link_libraries(pellix_checkasm PUBLIC pellix_test_support)
target_compile_options(pellix_checkasm PRIVATE -Wall -Wextra)
add_library(pellix_check_pixel STATIC checkasm/check_pixel.cpp)
target_link_libraries(pellix_check_pixel PUBLIC pellix_checkasm)
target_compile_options(pellix_check_pixel PRIVATE -Wall -Wextra)

pellix_add_test(test_pixel
    pixel/test_pixel.cpp
)
pellix_add_test(test_pixel_init
    pixel/test_pixel_init.cpp
)
pellix_add_test(test_pixel_check
    pixel/test_pixel_check.cpp
)
target_link_libraries(test_pixel_check PRIVATE pellix_check_pixel)
pellix_add_test(test_mc
    pixel/test_mc.cpp
)
