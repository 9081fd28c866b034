/* Helpers of the front-end tests: an input module over pictures made in
 * memory, and a capture of standard error. */
#ifndef PELLIX_TESTS_FRONTEND_SUPPORT_H
#define PELLIX_TESTS_FRONTEND_SUPPORT_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <functional>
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
    /* When set, gives each stored sample as is (16-bit words for high depth). */
    std::function<int( int n, int p, int x, int y )> value;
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

/* A chain under test: the memory source plus the filters added to it. */
struct chain
{
    mem_source src;
    cli_video_info_t info;
    hnd_t handle = nullptr;
    cli_filter_t filter;
    bool built = false;

    void build() { build_source( &src, &info, &handle, &filter ); built = true; }
    int add( const char *name, const char *opts, qenc_param_t *param = nullptr )
    {
        return filters_init_by_name( name, &handle, &filter, &info, param, opts ? (char *)std::string( opts ).c_str() : nullptr );
    }
    /* Frame ids of output frames 0.. until the end of the stream (at most max). */
    inline std::vector<int> ids( int max = 100, std::vector<int64_t> *pts = nullptr, std::vector<int64_t> *dur = nullptr )
    {
        std::vector<int> v;
        for( int i = 0; i < max; i++ )
        {
            cli_pic_t pic;
            if( filter.get_frame( handle, &pic, i ) )
                break;
            v.push_back( frame_id( pic ) );
            if( pts )
                pts->push_back( pic.pts );
            if( dur )
                dur->push_back( pic.duration );
            EXPECT_EQ( filter.release_frame( handle, &pic, i ), 0 );
        }
        return v;
    }
    ~chain()
    {
        if( built )
            filter.free( handle );
    }
};


} // namespace fe_test

#endif
