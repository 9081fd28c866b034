# Tests of the transport-stream multiplexer.
pellix_add_test(test_zonte
    zonte/zonte_util.cpp
    zonte/test_zonte_setup.cpp
    zonte/test_zonte_roundtrip.cpp
    zonte/test_zonte_bytes.cpp
    zonte/tr101290.cpp
    zonte/test_zonte_tr101290.cpp
    zonte/test_zonte_mux.cpp
)
target_link_libraries(test_zonte PRIVATE zonte)
