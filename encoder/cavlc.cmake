# CAVLC macroblock syntax and its bit counting.
list(APPEND QENC_SOURCES
    encoder/cavlc-tables.cpp
)
