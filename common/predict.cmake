# Intra prediction and deblocking.
list(APPEND QENC_SOURCES
    common/predict.cpp
)
