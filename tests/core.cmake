pellix_add_test(test_core
    core/test_base.cpp
    core/test_cpu.cpp
    core/test_bitstream.cpp
)
