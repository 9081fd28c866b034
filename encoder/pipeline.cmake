# The encoder pipeline: open, encode, slice writer, frame end, statistics and
# the first forms of the neighbouring subsystems they call.
list(APPEND QENC_SOURCES
    common/macroblock.cpp
    encoder/analyse.cpp
    encoder/analyse_init.cpp
    encoder/analyse_intra.cpp
    encoder/cavlc.cpp
    encoder/encoder.cpp
    encoder/lookahead.cpp
    encoder/macroblock.cpp
    encoder/me.cpp
    encoder/ratecontrol.cpp
    encoder/slicewrite.cpp
    encoder/stats.cpp
)
