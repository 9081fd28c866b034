# Intra prediction and deblocking.
list(APPEND QENC_SOURCES
    common/deblock.cpp
    common/predict.cpp
)
