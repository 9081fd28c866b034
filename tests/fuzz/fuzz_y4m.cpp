/* The YUV4MPEG2 reader: the input is the whole stream (stream header, frame
 * headers and pictures), opened and read to its end as an input file. */
#include <unistd.h>

#include "frontend/input.h"
#include "frontend/log.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    cli_log_level = QENC_LOG_NONE;
    std::string path = fuzz_scratch_file( data, size, ".y4m" );
    cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr };
    cli_video_info_t info {};
    info.fps_num = 25;
    info.fps_den = 1;
    hnd_t h = nullptr;
    if( !y4m_input.open_file( (char *)path.c_str(), &h, &info, &opt ) )
    {
        /* Pictures the size of a small clip at most: the fuzzer's memory
         * limit is not the reader's business. */
        cli_pic_t pic {};
        if( (int64_t)info.width * info.height <= ( 1 << 20 ) &&
            !y4m_input.picture_alloc( &pic, info.csp, info.width, info.height ) )
        {
            for( int i = 0; i < 64 && !y4m_input.read_frame( &pic, h, i ); i++ )
                if( y4m_input.release_frame )
                    y4m_input.release_frame( &pic, h );
            y4m_input.picture_clean( &pic );
        }
        y4m_input.close_file( h );
    }
    cli_input_error = 0;
    unlink( path.c_str() );
    return 0;
}
