list(APPEND QENC_SOURCES
    common/frame.cpp
    common/threadpool.cpp
)
