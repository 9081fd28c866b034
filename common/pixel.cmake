# Pixel metrics and motion compensation.
list(APPEND QENC_SOURCES
    common/pixel.cpp
    common/pixel-multi.cpp
    common/pixel-picture.cpp
)
list(APPEND QENC_SOURCES
    common/mc.cpp
    common/mc-plane.cpp
    common/mc-frame.cpp
)
pellix_isa_sources(mmx   common/x86/mc-mmx.cpp)
pellix_isa_sources(mmx2  common/x86/mc-mmx2.cpp)
pellix_isa_sources(sse2  common/x86/mc-sse2.cpp)
pellix_isa_sources(ssse3 common/x86/mc-ssse3.cpp)
pellix_isa_sources(sse4  common/x86/mc-sse4.cpp)
pellix_isa_sources(avx   common/x86/mc-avx.cpp)
