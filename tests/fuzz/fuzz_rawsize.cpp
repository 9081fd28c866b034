/* Raw input sized from its file name: the input's first line becomes the
 * name (after "pellix-fuzz-<pid>-", slashes made underscores), its second
 * an optional --input-csp, the rest the file's bytes; the raw reader opens
 * it and reads its pictures. */
#include <unistd.h>

#include "frontend/input.h"
#include "frontend/log.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    cli_log_level = QENC_LOG_NONE;
    fuzz_reader_t r = { data, size };
    std::string name = r.line(), csp = r.line();
    if( name.size() > 200 )
        name.resize( 200 );
    for( auto &c : name )
        if( c == '/' || !c )
            c = '_';
    std::string path = fuzz_scratch_file( r.p, r.left, ( "-" + name ).c_str() );
    cli_input_opt_t opt = { nullptr, nullptr, nullptr, csp.empty() || csp.find( '\0' ) != std::string::npos ? nullptr : (char *)csp.c_str(), 8, nullptr };
    cli_video_info_t info {};
    info.csp = QENC_CSP_I420;
    info.fps_num = 25;
    info.fps_den = 1;
    hnd_t h = nullptr;
    if( !raw_input.open_file( (char *)path.c_str(), &h, &info, &opt ) )
    {
        cli_pic_t pic {};
        if( (int64_t)info.width * info.height <= ( 1 << 20 ) &&
            !raw_input.picture_alloc( &pic, info.csp, info.width, info.height ) )
        {
            for( int i = 0; i < 16 && !raw_input.read_frame( &pic, h, i ); i++ )
                if( raw_input.release_frame )
                    raw_input.release_frame( &pic, h );
            raw_input.picture_clean( &pic );
        }
        raw_input.close_file( h );
    }
    cli_input_error = 0;
    unlink( path.c_str() );
    return 0;
}
