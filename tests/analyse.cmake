# Tests of the macroblock analysis: intra mode analysis on an opened encoder,
# and the streams it decides.
pellix_add_test(test_analyse_intra
    pipeline/pipeline_util.cpp
    analyse/test_analyse_intra.cpp
    analyse/test_intra_rd.cpp
)

pellix_add_test(test_decision_streams
    pipeline/pipeline_util.cpp
    analyse/test_decision_streams.cpp
)

# The B partition analyses by direct calls on a loaded B macroblock.
pellix_add_test(test_analyse_b
    pipeline/pipeline_util.cpp
    me/me_env.cpp
    analyse/test_analyse_b.cpp
)

# Streams with B pictures that the B mode decision codes.
pellix_add_test(test_b_streams
    pipeline/pipeline_util.cpp
    analyse/test_b_streams.cpp
)
