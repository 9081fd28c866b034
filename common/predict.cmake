# Intra prediction and deblocking.
list(APPEND QENC_SOURCES
    common/deblock.cpp
    common/predict.cpp
)
pellix_isa_sources(mmx2 common/x86/deblock-mmx2.cpp)
pellix_isa_sources(sse2 common/x86/deblock-sse2.cpp)
pellix_isa_sources(avx  common/x86/deblock-avx.cpp)
pellix_isa_sources(mmx   common/x86/predict-mmx.cpp)
pellix_isa_sources(mmx2  common/x86/predict-mmx2.cpp)
pellix_isa_sources(sse2  common/x86/predict-sse2.cpp)
pellix_isa_sources(ssse3 common/x86/predict-ssse3.cpp)
pellix_isa_sources(avx   common/x86/predict-avx.cpp)
pellix_isa_sources(ssse3 common/x86/deblock-ssse3.cpp)
