# Pixel metrics and motion compensation.
list(APPEND QENC_SOURCES
    common/pixel.cpp
    common/pixel-multi.cpp
    common/pixel-picture.cpp
)
list(APPEND QENC_SOURCES
    common/mc.cpp
    common/mc-plane.cpp
)
