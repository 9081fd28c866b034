/* The filter chain: the input's first line is the --vf text, the next bytes
 * size a small YUV4MPEG2 source (width, height, frame count, interlacing)
 * whose pictures repeat the rest; the chain is set up as main sets it up and
 * its pictures pulled to the end as the encode loop pulls them. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "filters/filters.h"
#include "frontend/input.h"
#include "frontend/log.h"
#include "frontend/setup.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    cli_log_level = QENC_LOG_NONE;
    fuzz_reader_t r = { data, size };
    std::string vf = r.line();
    if( vf.find( '\0' ) != std::string::npos )
        return 0;
    /* A resize or pad to tens of thousands of samples a side is an
     * allocation of gigabytes, past the fuzzer's memory limit: it finds the
     * limit, not a fault.  Numbers above 4096 are left out. */
    for( size_t i = 0; i < vf.size(); )
    {
        if( vf[i] < '0' || vf[i] > '9' )
        {
            i++;
            continue;
        }
        size_t j = i;
        while( j < vf.size() && vf[j] >= '0' && vf[j] <= '9' )
            j++;
        if( j - i > 4 || atoi( vf.substr( i, j - i ).c_str() ) > 4096 )
            return 0;
        i = j;
    }
    int width = 2 * ( 1 + (int)( r.get( 1 ) % 40 ) );
    int height = 2 * ( 1 + (int)( r.get( 1 ) % 40 ) );
    int frames = 1 + (int)( r.get( 1 ) % 6 );
    int inter = (int)( r.get( 1 ) % 3 );
    std::string y4m = "YUV4MPEG2 W" + std::to_string( width ) + " H" + std::to_string( height ) + " F25:1 I" +
                      "ptb"[inter] + " A1:1 C420jpeg\n";
    size_t pic = (size_t)width * height * 3 / 2;
    y4m.reserve( y4m.size() + frames * ( 6 + pic ) );
    for( int f = 0; f < frames; f++ )
    {
        y4m += "FRAME\n";
        size_t at = y4m.size();
        y4m.resize( at + pic );
        char *d = &y4m[at];
        for( size_t i = 0; i < pic; i++ )
            d[i] = r.left ? (char)r.p[( f * pic + i ) % r.left] : (char)( i & 0xff );
    }
    std::string path = fuzz_scratch_file( (const uint8_t *)y4m.data(), y4m.size(), ".y4m" );

    cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr };
    cli_video_info_t info {};
    info.csp = QENC_CSP_I420;
    info.fps_num = 25;
    info.fps_den = 1;
    hnd_t h = nullptr;
    /* The cpu detection of the defaults is slow: done once. */
    static qenc_param_t base;
    static int base_done;
    if( !base_done )
    {
        qenc_param_default( &base );
        base.i_log_level = QENC_LOG_NONE;
        base_done = 1;
    }
    qenc_param_t param = base;
    cli_input = y4m_input;
    if( !cli_input.open_file( (char *)path.c_str(), &h, &info, &opt ) )
    {
        /* The chain owns the input from here, also when its set-up fails. */
        cli_filter_t filter {};
        if( getenv( "PELLIX_FUZZ_DEBUG" ) )
            cli_log_level = QENC_LOG_INFO;
        if( !cli_init_filters( vf.c_str(), &h, &filter, &info, &param ) )
        {
            int i = 0;
            for( ; i < 16; i++ )
            {
                cli_pic_t out;
                if( filter.get_frame( h, &out, i ) || filter.release_frame( h, &out, i ) )
                    break;
            }
            if( getenv( "PELLIX_FUZZ_DEBUG" ) )
                fprintf( stderr, "fuzz: chain %s gave %d pictures of %dx%d\n", vf.c_str(), i, info.width, info.height );
            filter.free( h );
        }
    }
    qenc_param_cleanup( &param );
    cli_input_error = 0;
    unlink( path.c_str() );
    return 0;
}
