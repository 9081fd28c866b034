# Intra prediction and deblocking.
pellix_add_test(test_predict
    predict/test_predict.cpp
    predict/test_deblock.cpp
    predict/test_deblock_frame.cpp
)
