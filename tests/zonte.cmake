# Tests of the transport-stream multiplexer.
pellix_add_test(test_zonte
    zonte/zonte_util.cpp
    zonte/test_zonte_setup.cpp
    zonte/test_zonte_roundtrip.cpp
)
target_link_libraries(test_zonte PRIVATE zonte)
