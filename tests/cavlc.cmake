# CAVLC syntax: residual blocks and level codes against a textbook coder and
# decoder, the counting forms against the writer, and coded streams.
pellix_add_test(test_cavlc
    cavlc/cavlc_reference.cpp
    cavlc/test_cavlc_residual.cpp
    cavlc/test_cavlc_macroblock.cpp
)
pellix_add_test(test_cavlc_streams
    pipeline/pipeline_util.cpp
    cavlc/test_cavlc_streams.cpp
)
