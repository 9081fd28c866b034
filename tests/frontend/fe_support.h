/* Helpers of the front-end tests: an input module over pictures made in
 * memory, and a capture of standard error. */
#ifndef PELLIX_TESTS_FRONTEND_SUPPORT_H
#define PELLIX_TESTS_FRONTEND_SUPPORT_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "frontend/cli.h"
#include "frontend/pic.h"

namespace fe_test {

/* The pictures the memory input gives: frame n has every sample of plane p
 * set to sample(n, p, x, y) and the timestamp pts[n] (n when none given). */
struct mem_source
{
    int csp = CLI_CSP_I420;
    int width = 16;
    int height = 8;
    int frames = 10;
    std::vector<int64_t> pts;
    std::vector<int> reads;     /* frame numbers asked of the input, in order */
    int closed = 0;
    static int sample( int n, int p, int x, int y ) { return ( n * 7 + p * 50 + x + 3 * y ) & 255; }
};

/* Installs the memory input as the current input and builds a chain of the
 * source over it; the returned handle and filter are the chain's end. */
void build_source( mem_source *src, cli_video_info_t *info, hnd_t *handle, cli_filter_t *filter );

/* Frame numbers of the memory input's pictures as they come out of the chain
 * (the first sample of plane 0 identifies the frame, within 256 frames). */
int frame_id( const cli_pic_t &pic );

/* Standard error written while the guard lives. */
struct stderr_capture
{
    stderr_capture() { testing::internal::CaptureStderr(); }
    std::string text() { return done ? out : ( done = true, out = testing::internal::GetCapturedStderr() ); }
    ~stderr_capture() { text(); }
    bool done = false;
    std::string out;
};

qenc_param_t default_param();

} // namespace fe_test

#endif
