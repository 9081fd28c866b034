# Transforms, coefficient scans, quantisation and the quantisation tables.
list(APPEND QENC_SOURCES
    common/dct.cpp
    common/quant.cpp
    common/cqm.cpp
)
pellix_isa_sources(mmx   common/x86/quant-mmx.cpp)
pellix_isa_sources(mmx2  common/x86/quant-mmx2.cpp)
pellix_isa_sources(mmx2_lzcnt common/x86/quant-mmx2-lzcnt.cpp)
pellix_isa_sources(sse2  common/x86/quant-sse2.cpp)
pellix_isa_sources(sse2_lzcnt common/x86/quant-sse2-lzcnt.cpp)
pellix_isa_sources(ssse3 common/x86/quant-ssse3.cpp)
pellix_isa_sources(sse4  common/x86/quant-sse4.cpp)
pellix_isa_sources(avx   common/x86/quant-avx.cpp)
pellix_isa_sources(mmx   common/x86/dct-mmx.cpp)
pellix_isa_sources(mmx2  common/x86/dct-mmx2.cpp)
pellix_isa_sources(sse2  common/x86/dct-sse2.cpp)
pellix_isa_sources(ssse3 common/x86/dct-ssse3.cpp)
pellix_isa_sources(sse4  common/x86/dct-sse4.cpp)
pellix_isa_sources(avx   common/x86/dct-avx.cpp)
