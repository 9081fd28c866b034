# Tests of the encoder pipeline.
pellix_add_test(test_pipeline
    pipeline/pipeline_util.cpp
    pipeline/test_open.cpp
    pipeline/test_nal.cpp
    pipeline/test_stats.cpp
    pipeline/test_streams.cpp
)
