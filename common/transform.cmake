# Transforms, coefficient scans, quantisation and the quantisation tables.
list(APPEND QENC_SOURCES
    common/dct.cpp
    common/quant.cpp
    common/cqm.cpp
)
