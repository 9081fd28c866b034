# The routine checker: generic driver, then the registries of this area's tables.
add_library(pellix_checkasm STATIC checkasm/checkasm.cpp)
target_link_libraries(pellix_checkasm PUBLIC pellix_test_support)
target_compile_options(pellix_checkasm PRIVATE -Wall -Wextra)
add_library(pellix_check_pixel STATIC checkasm/check_pixel.cpp checkasm/check_mc.cpp)
target_link_libraries(pellix_check_pixel PUBLIC pellix_checkasm)
target_compile_options(pellix_check_pixel PRIVATE -Wall -Wextra)
add_library(pellix_check_bitstream STATIC checkasm/check_bitstream.cpp)
target_link_libraries(pellix_check_bitstream PUBLIC pellix_checkasm)
target_compile_options(pellix_check_bitstream PRIVATE -Wall -Wextra)

pellix_add_test(test_pixel
    pixel/test_pixel.cpp
)
pellix_add_test(test_pixel_init
    pixel/test_pixel_init.cpp
)
pellix_add_test(test_pixel_vector
    pixel/test_pixel_vector.cpp
)
pellix_add_test(test_pixel_check
    pixel/test_pixel_check.cpp
)
target_link_libraries(test_pixel_check PRIVATE pellix_check_pixel)
pellix_add_test(test_mc
    pixel/test_mc.cpp
)
pellix_add_test(test_mc_check
    pixel/test_mc_check.cpp
)
target_link_libraries(test_mc_check PRIVATE pellix_check_pixel)
pellix_add_test(test_mc_init
    pixel/test_mc_init.cpp
)
pellix_add_test(test_bitstream_check
    pixel/test_bitstream_check.cpp
)
target_link_libraries(test_bitstream_check PRIVATE pellix_check_bitstream)

# The micro-benchmark: checks first, then times every member against the
# portable one.  The default suite runs it once per routine as a smoke test.
add_executable(pellix_bench checkasm/bench.cpp)
target_link_libraries(pellix_bench PRIVATE pellix_check_pixel pellix_check_bitstream)
target_compile_options(pellix_bench PRIVATE -Wall -Wextra)
add_test(NAME pellix_bench_smoke COMMAND pellix_bench --iterations=1)
set_tests_properties(pellix_bench_smoke PROPERTIES LABELS unit TIMEOUT 600)
pellix_add_test(test_mc_frame
    pixel/test_mc_frame.cpp
)
