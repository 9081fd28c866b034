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

#include "qenc.h"

/* Opens an encoder with the parameters, codes `frames` pictures whose
 * samples repeat `pix` (a mid-grey picture when empty), drains the delayed
 * ones and closes.  Returns -1 when the encoder refused to open or a call
 * failed, 0 otherwise; the caller keeps the picture small. */
int fuzz_encode( qenc_param_t *param, const uint8_t *pix, size_t n, int frames );

/* A line of settings: "WxH" sizes the picture, each other blank-separated
 * "key=value" word goes through the parameter parser; 0 when every word
 * was taken. */
int fuzz_param_words( qenc_param_t *param, const std::string &line );

/* The front end's timebase for the parameters' frame rate: one tick per
 * picture, in lowest terms. */
void fuzz_picture_timebase( qenc_param_t *param );

/* The statistics targets' input after the settings line: the text up to a
 * NUL byte is a first-pass text file, the rest its macroblock-tree file.
 * Writes both to scratch files (the tree one beside the text one, named as
 * the encoder looks for it) and returns the text file's name; aborts when a
 * file cannot be written.  *text_size, when given, is the text's length. */
std::string fuzz_stats_files( const uint8_t *data, size_t size, size_t *text_size = nullptr );
void fuzz_stats_files_remove( const std::string &stats );

/* A reader of the input's bytes, zero past its end. */
struct fuzz_reader_t
{
    const uint8_t *p;
    size_t left;
    uint32_t get( int bytes )
    {
        uint32_t v = 0;
        for( int i = 0; i < bytes; i++ )
        {
            v = ( v << 8 ) | ( left ? *p : 0 );
            if( left )
            {
                p++;
                left--;
            }
        }
        return v;
    }
    /* The text up to the next newline (or the end), the newline consumed. */
    std::string line( void )
    {
        std::string s;
        while( left && *p != '\n' )
        {
            s += (char)*p++;
            left--;
        }
        if( left )
        {
            p++;
            left--;
        }
        return s;
    }
};
