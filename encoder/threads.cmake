# Frame and sliced threads; reconfiguration, headers, the other calls and close.
list(APPEND QENC_SOURCES
    encoder/api.cpp
    encoder/threads.cpp
)
