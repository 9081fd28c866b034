# Sources of the encoder, encoder/.
list(APPEND QENC_SOURCES
    # Open, encode, reference lists, frame end and close; the API's other
    # calls; frame and sliced threads.
    encoder/encoder.cpp
    encoder/reflist.cpp
    encoder/api.cpp
    encoder/threads.cpp
    # Parameter sets, SEI messages and parameter validation.
    encoder/set.cpp
    encoder/sei.cpp
    encoder/validate.cpp
    # The slice writer and the statistics.
    encoder/slicewrite.cpp
    encoder/stats.cpp
    # Macroblock analysis, encoding and reconstruction.
    encoder/analyse.cpp
    encoder/analyse_init.cpp
    encoder/me.cpp
    encoder/me_bidir.cpp
    encoder/me_rd.cpp
    encoder/analyse_intra.cpp
    encoder/analyse_p.cpp
    encoder/analyse_b.cpp
    encoder/rdo.cpp
    encoder/trellis.cpp
    encoder/rdo.cpp
    encoder/macroblock.cpp
    # The CABAC and CAVLC macroblock syntax.
    encoder/cabac.cpp
    encoder/cavlc.cpp
    encoder/cavlc-tables.cpp
    encoder/mbtypes.cpp
    # Lookahead and rate control.
    encoder/adaptive_quant.cpp
    encoder/lookahead.cpp
    encoder/lookahead_workers.cpp
    encoder/slicetype.cpp
    encoder/slicetype_analyse.cpp
    encoder/slicetype_cost.cpp
    encoder/mbtree.cpp
    encoder/ratecontrol.cpp
    encoder/ratecontrol_frame.cpp
    encoder/ratecontrol_mb.cpp
    encoder/ratecontrol_stats.cpp
    encoder/ratecontrol_2pass.cpp
    encoder/ratecontrol_plan.cpp
    encoder/speedcontrol.cpp
    encoder/weights.cpp
)
