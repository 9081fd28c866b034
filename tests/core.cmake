pellix_add_test(test_core
    core/test_base.cpp
    core/test_cpu.cpp
    core/test_bitstream.cpp
    core/test_param.cpp
    core/test_param_parse.cpp
    core/test_param_cpu.cpp
)
