/* Shared pieces of the fuzz targets: the entry point every target defines,
 * and a scratch file holding the input for readers that want a file name. */
#ifndef PELLIX_TESTS_FUZZ_FUZZ_UTIL_H
#define PELLIX_TESTS_FUZZ_FUZZ_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size );

/* Writes the input to this process's scratch file (suffix: its extension)
 * and returns the file's name; aborts when it cannot be written, so a full
 * disk is never mistaken for a clean run. */
std::string fuzz_scratch_file( const uint8_t *data, size_t size, const char *suffix );

/* Silences the program's own log lines (the inputs are mostly bad, and the
 * messages would drown the fuzzer's output). */
void fuzz_quiet( void );

#endif
