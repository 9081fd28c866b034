# Pixel metrics and motion compensation.
list(APPEND QENC_SOURCES
    common/pixel.cpp
    common/pixel-multi.cpp
    common/pixel-picture.cpp
)
pellix_isa_sources(mmx   common/x86/pixel-mmx.cpp)
pellix_isa_sources(mmx2  common/x86/pixel-sad-mmx2.cpp common/x86/pixel-mmx2.cpp)
pellix_isa_sources(sse2  common/x86/pixel-sad-sse2.cpp common/x86/pixel-sse2.cpp)
pellix_isa_sources(sse3  common/x86/pixel-sad-sse3.cpp)
pellix_isa_sources(ssse3 common/x86/pixel-sad-ssse3.cpp common/x86/pixel-ssse3.cpp)
pellix_isa_sources(sse4  common/x86/pixel-sad-sse4.cpp common/x86/pixel-sse4.cpp)
pellix_isa_sources(avx   common/x86/pixel-sad-avx.cpp common/x86/pixel-avx.cpp)
list(APPEND QENC_SOURCES
    common/mc.cpp
    common/mc-plane.cpp
    common/mc-frame.cpp
)
