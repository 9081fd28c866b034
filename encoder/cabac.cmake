# The CABAC coder, its context tables and the macroblock syntax written with it.
list(APPEND QENC_SOURCES
    common/cabac.cpp
)
list(APPEND QENC_SOURCES
    encoder/cabac.cpp
)
