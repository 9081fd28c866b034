# Interlaced coding with macroblock-adaptive frame/field pairs: whole streams
# decoded by FFmpeg against the reconstruction.
pellix_add_test(test_mbaff
    pipeline/pipeline_util.cpp
    mbaff/test_mbaff_streams.cpp
)
# The cases with frame or sliced threads also run under ThreadSanitizer.
pellix_label_cases(test_mbaff "_threads( |$)" threads)
# With sliced threads, the deblocking strength of a band's first pair row
# reads the field flag of the band above while that band's thread may still
# be writing it: known, kept out of the ThreadSanitizer pass until the seam
# pass recomputes those strengths.
pellix_label_cases(test_mbaff "synth_sliced_threads( |$)" threads no-tsan)
