list(APPEND QENC_SOURCES
    common/base.cpp
    common/bitstream.cpp
    common/cpu.cpp
    common/param.cpp
    common/param-parse.cpp
    common/presets.cpp
)
pellix_isa_sources(mmx2 common/x86/bitstream-mmx2.cpp)
pellix_isa_sources(sse2 common/x86/bitstream-sse2.cpp)
pellix_isa_sources(avx  common/x86/bitstream-avx.cpp)
