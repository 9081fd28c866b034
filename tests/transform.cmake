# Tests of the transforms, scans, quantisation and quantisation tables.
pellix_add_test(test_transform
    transform/test_dct.cpp
    transform/test_zigzag.cpp
    transform/test_quant.cpp
    transform/test_cqm.cpp
    transform/test_tables.cpp
)
