# Sources of the core's shared part, common/, with the vector versions of
# its routines by instruction-set level (common/x86/).
list(APPEND QENC_SOURCES
    # Allocation, logging, clock, processor detection, the bit writer and
    # the parameters with their parser, presets and tunes.
    common/base.cpp
    common/bitstream.cpp
    common/cpu.cpp
    common/param.cpp
    common/param-parse.cpp
    common/presets.cpp
    # Internal frames, frame lists and the thread pool.
    common/frame.cpp
    common/threadpool.cpp
    # Pixel metrics and motion compensation.
    common/pixel.cpp
    common/pixel-multi.cpp
    common/pixel-picture.cpp
    common/mc.cpp
    common/mc-plane.cpp
    common/mc-frame.cpp
    # Intra prediction and deblocking.
    common/deblock.cpp
    common/predict.cpp
    # Transforms, coefficient scans, quantisation and the quantisation tables.
    common/dct.cpp
    common/quant.cpp
    common/cqm.cpp
    # The CABAC coder and its context tables.
    common/cabac.cpp
    # The macroblock record and cache, and motion-vector prediction.
    common/macroblock.cpp
    common/mvpred.cpp
)

pellix_isa_sources(mmx
    common/x86/pixel-mmx.cpp
    common/x86/mc-mmx.cpp
    common/x86/dct-mmx.cpp
    common/x86/predict-mmx.cpp
    common/x86/quant-mmx.cpp
)
pellix_isa_sources(mmx2
    common/x86/bitstream-mmx2.cpp
    common/x86/pixel-sad-mmx2.cpp
    common/x86/pixel-mmx2.cpp
    common/x86/mc-mmx2.cpp
    common/x86/predict-mmx2.cpp
    common/x86/quant-mmx2.cpp
    common/x86/dct-mmx2.cpp
    common/x86/deblock-mmx2.cpp
)
pellix_isa_sources(mmx2_lzcnt
    common/x86/quant-mmx2-lzcnt.cpp
)
pellix_isa_sources(sse2
    common/x86/bitstream-sse2.cpp
    common/x86/pixel-sad-sse2.cpp
    common/x86/pixel-sse2.cpp
    common/x86/mc-sse2.cpp
    common/x86/deblock-sse2.cpp
    common/x86/predict-sse2.cpp
    common/x86/quant-sse2.cpp
    common/x86/dct-sse2.cpp
)
pellix_isa_sources(sse2_lzcnt
    common/x86/quant-sse2-lzcnt.cpp
)
pellix_isa_sources(sse3
    common/x86/pixel-sad-sse3.cpp
)
pellix_isa_sources(ssse3
    common/x86/pixel-sad-ssse3.cpp
    common/x86/pixel-ssse3.cpp
    common/x86/mc-ssse3.cpp
    common/x86/predict-ssse3.cpp
    common/x86/deblock-ssse3.cpp
    common/x86/quant-ssse3.cpp
    common/x86/dct-ssse3.cpp
)
pellix_isa_sources(sse4
    common/x86/pixel-sad-sse4.cpp
    common/x86/pixel-sse4.cpp
    common/x86/mc-sse4.cpp
    common/x86/quant-sse4.cpp
    common/x86/dct-sse4.cpp
)
pellix_isa_sources(avx
    common/x86/bitstream-avx.cpp
    common/x86/pixel-sad-avx.cpp
    common/x86/pixel-avx.cpp
    common/x86/mc-avx.cpp
    common/x86/deblock-avx.cpp
    common/x86/predict-avx.cpp
    common/x86/quant-avx.cpp
    common/x86/dct-avx.cpp
)
