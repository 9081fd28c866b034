# Macroblock coding: the macroblock record and cache, vector prediction,
# partition motion compensation, macroblock encoding and reconstruction.
list(APPEND QENC_SOURCES
    common/mvpred.cpp
)
