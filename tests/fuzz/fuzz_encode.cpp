/* A small encode with fuzzed parameters and pictures: the first bytes give
 * the picture size (2..64 by 2..64), colour space, frame count (1..6),
 * preset and tune; then lines of name=value until an empty line (at most
 * 24), then the samples.  Parameters that name files or would start many
 * threads are left out, so each input stays a fraction of a second. */
#include <string.h>

#include "common/common.h"
#include "tests/fuzz/fuzz_util.h"

static bool allowed( const std::string &name )
{
    static const char *refused[] = { "dump", "stat", "cqmfile", "pass", "threads", "log", nullptr };
    for( int i = 0; refused[i]; i++ )
        if( name.find( refused[i] ) != std::string::npos )
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static const char *presets[] = { "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower" };
    static const char *tunes[] = { nullptr, "film", "animation", "grain", "stillimage", "psnr", "ssim", "fastdecode", "zerolatency" };
    static const int csps[] = { QENC_CSP_I420, QENC_CSP_YV12, QENC_CSP_NV12, QENC_CSP_I420 | QENC_CSP_VFLIP };
    fuzz_reader_t r = { data, size };
    int width = 2 * ( 1 + (int)( r.get( 1 ) % 32 ) );
    int height = 2 * ( 1 + (int)( r.get( 1 ) % 32 ) );
    uint32_t b = r.get( 1 );
    int frames = 1 + (int)( r.get( 1 ) % 6 );
    uint32_t pt = r.get( 1 );
    qenc_param_t param;
    if( qenc_param_default_preset( &param, presets[pt % 8], tunes[( pt >> 3 ) % 9] ) )
        return 0;
    for( int i = 0; i < 24 && r.left; i++ )
    {
        std::string line = r.line();
        if( line.empty() )
            break;
        if( line.find( '\0' ) != std::string::npos )
            continue;
        size_t eq = line.find( '=' );
        std::string name = line.substr( 0, eq );
        if( allowed( name ) )
            qenc_param_parse( &param, name.c_str(), eq == std::string::npos ? NULL : line.c_str() + eq + 1 );
    }
    param.i_log_level = QENC_LOG_NONE;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = csps[b % 4];
    /* One or two threads, frame or sliced. */
    param.i_threads = 1 + ( ( b >> 2 ) & 1 );
    param.b_sliced_threads = ( b >> 3 ) & 1;
    fuzz_encode( &param, r.p, r.left, frames );
    qenc_param_cleanup( &param );
    return 0;
}
