# Tests of the motion search and its sub-pixel refinement, by direct calls
# on an open encoder with synthetic reference pictures.
pellix_add_test(test_me
    pipeline/pipeline_util.cpp
    me/me_env.cpp
    me/test_me_search.cpp
    me/test_me_bidir.cpp
    me/test_me_rd.cpp
)
