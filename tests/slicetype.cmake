# Tests of the lookahead's lowres costs, scene cuts and B placement: direct
# calls on an open encoder, and picture types of whole encodes.
pellix_add_test(test_slicetype_analyse
    pipeline/pipeline_util.cpp
    slicetype/lowres_env.cpp
    slicetype/test_slicetype_cost.cpp
    slicetype/test_slicetype_analyse.cpp
)

# The macroblock-tree: propagation and offsets on hand-made lowres state,
# the window walk on lowres frames, and whole streams with the tree on.
pellix_add_test(test_mbtree
    pipeline/pipeline_util.cpp
    slicetype/lowres_env.cpp
    slicetype/test_mbtree.cpp
)

pellix_add_test(test_slicetype_streams
    slicetype/lowres_env.cpp
    pipeline/pipeline_util.cpp
    slicetype/test_slicetype_streams.cpp
)
target_link_libraries(test_slicetype_streams PRIVATE pellix_cli_test_util)
add_dependencies(test_slicetype_streams pellix)

pellix_add_test(test_mbtree_streams
    slicetype/test_mbtree_streams.cpp
)
target_link_libraries(test_mbtree_streams PRIVATE pellix_cli_test_util)
add_dependencies(test_mbtree_streams pellix)

# The frame-cost walk on the lookahead's helper threads: also run in the
# ThreadSanitizer pass.
pellix_add_test(test_lowres_workers LABELS threads
    pipeline/pipeline_util.cpp
    slicetype/lowres_env.cpp
    slicetype/test_lowres_workers.cpp
)
