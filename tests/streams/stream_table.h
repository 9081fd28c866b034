/* One table of stream cases.  A row names a clip, a picture count and the
 * settings of an encode; the runner encodes it (through the library, or
 * through the pellix program when the settings are a command line), has
 * FFmpeg's strict decoder decode it, compares the pictures byte for byte
 * with the encoder's --dump-yuv reconstruction, and then hands what it
 * has to the row's hook for the checks that are particular to the row. */
#ifndef PELLIX_TESTS_STREAM_TABLE_H
#define PELLIX_TESTS_STREAM_TABLE_H

#include <ostream>
#include <string>
#include <vector>

#include "tests/pipeline/pipeline_util.h"

namespace pellix_test {

struct stream_row_t;

/* What a hook sees of an encode that decoded to its reconstruction. */
struct stream_run_t
{
    const stream_row_t *row = nullptr;
    const y4m_clip_t *clip = nullptr;   /* the pictures that were coded */
    std::string dir, stream, recon;     /* scratch directory, coded stream, dump */
    bool cli = false;                   /* coded by the pellix program */
    /* Library rows: the settings as applied (before open), the encode and
     * its log lines. */
    qenc_param_t param = {};
    encode_result_t enc;
    log_capture_t log;
    /* Command-line rows: the program's output. */
    std::string out;
};

using stream_hook_t = void (*)( const stream_run_t & );
/* Writes what a row's settings need into its scratch directory (a matrix
 * file, say) and gives the settings that name it; applied after the row's. */
using stream_prepare_t = std::string (*)( const std::string &dir );

struct stream_row_t
{
    const char *name;
    /* A clip of the shared media folder, or a made one: "synthetic" and
     * "synthetic_static" (176x144 with interlaced detail), "woven:<clip>"
     * (a clip made interlaced: two source pictures per coded picture, one
     * per field), "still:<clip>" (its first picture repeated). */
    const char *clip;
    int frames;
    /* Library rows: "key=value" settings apart by spaces, applied to the
     * test defaults (CAVLC, one thread, QP 26, keyint 10, no B pictures)
     * through qenc_param_parse; besides, "intra=<partitions>" sets the
     * intra block sizes alone, "preset=<name>" applies a preset (keeping
     * the test's picture, one thread, no B pictures and constant QP) and
     * "profile=<name>" restricts to a profile where it stands.  Streams
     * written with length prefixes (annexb=0) are decoded as Annex B.  Rows whose settings begin with "--" are command lines
     * of the pellix program (run with --frames, --dump-yuv and -o added). */
    const char *settings;
    int b_min = 0;                  /* B slices the stream holds at least */
    stream_hook_t hook = nullptr;   /* checks particular to the row */
    stream_prepare_t prepare = nullptr;
    /* Custom matrices: the first value of the intra 4x4 luma list.  The
     * stream is then decoded as decode_and_compare_scaled says (FFmpeg's C
     * routines must match; its known vector shortcut is told apart). */
    int scaled_dc = 0;
};

/* Test output names a row by its name. */
void PrintTo( const stream_row_t &row, std::ostream *os );

/* Applies library-row settings to param; an empty string when every
 * setting was taken, else the one refused and why.  Strings the settings
 * copy belong to param (release with qenc_param_cleanup). */
std::string apply_stream_settings( qenc_param_t *param, const std::string &settings );

/* Whether a row starts worker threads (frame, sliced or automatic threads). */
bool stream_row_threaded( const stream_row_t &row );

/* The clip a row names, made or read once per program and kept; empty on
 * failure (reported as a test failure). */
const y4m_clip_t &stream_clip( const std::string &name, int frames );

/* Encodes, decodes and compares one row, then runs its hook. */
void run_stream_row( const stream_row_t &row );

} // namespace pellix_test

#endif
