/*
 * Turns fuzz input into what the code under test takes: scratch files for readers that want a file
 * name, parameters from a settings line, and a whole encode from samples in memory. The statistics
 * helpers build on the scratch file writer, and the caller removes what they leave on disk. A
 * scratch file that cannot be written aborts the process, while a refused parameter or a failed
 * encode only comes back as -1.
 */
#include "tests/fuzz/fuzz_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "frontend/log.h"

std::string fuzz_scratch_file( const uint8_t *data, size_t size, const char *suffix )
{
    const char *dir = getenv( "TMPDIR" );
    // The process id keeps parallel runs apart; within one process, the same suffix names the same
    // file and overwrites it.
    std::string path = std::string( dir && *dir ? dir : "/tmp" ) + "/pellix-fuzz-" + std::to_string( getpid() ) + suffix;
    FILE *f = fopen( path.c_str(), "wb" );
    // The close is tested too, since buffered bytes may reach the disk only then.
    if( !f || ( size && fwrite( data, 1, size, f ) != size ) || fclose( f ) )
    {
        fprintf( stderr, "fuzz: cannot write the scratch file %s\n", path.c_str() );
        abort();
    }
    return path;
}

void fuzz_quiet( void )
{
    cli_log_level = -1;
}

int fuzz_encode( qenc_param_t *param, const uint8_t *pix, size_t n, int frames )
{
    /* PELLIX_FUZZ_DEBUG=1 tells what each input did, for building corpora. */
    static const int debug = getenv( "PELLIX_FUZZ_DEBUG" ) != NULL;
    if( debug )
        param->i_log_level = QENC_LOG_WARNING;
    qenc_t *h = qenc_encoder_open( param );
    if( !h )
    {
        if( debug )
            fprintf( stderr, "fuzz: the encoder refused to open\n" );
        return -1;
    }
    qenc_param_t used;
    // The picture is sized from the parameters the encoder reports after opening, not from the
    // caller's.
    qenc_encoder_parameters( h, &used );
    qenc_picture_t pic;
    qenc_picture_init( &pic );
    int ret = 0;
    if( qenc_picture_alloc( &pic, used.i_csp, used.i_width, used.i_height ) < 0 )
    {
        qenc_encoder_close( h );
        return -1;
    }
    int depth = used.i_csp & QENC_CSP_HIGH_DEPTH ? 2 : 1;
    size_t k = 0;
    for( int i = 0; i < pic.img.i_plane; i++ )
    {
        /* The chroma planes of 4:2:0 have half the rows (NV12: one plane
         * of interleaved samples). */
        int rows = i ? used.i_height / 2 : used.i_height;
        for( int y = 0; y < rows; y++ )
            for( int x = 0; x < pic.img.i_stride[i]; x++ )
            {
                // k runs on across rows and planes, and the stride's padding takes bytes too. With
                // two-byte samples the odd bytes are zero, so on a little-endian machine each
                // sample stays within 0..255.
                uint8_t v = n ? pix[k++ % n] : 128;
                pic.img.plane[i][y * pic.img.i_stride[i] + x] = depth == 2 && ( x & 1 ) ? 0 : v;
            }
    }
    qenc_nal_t *nal;
    int i_nal;
    qenc_picture_t out;
    for( int i = 0; i < frames && !ret; i++ )
    {
        pic.i_pts = i;
        if( qenc_encoder_encode( h, &nal, &i_nal, &pic, &out ) < 0 )
            ret = -1;
    }
    // A null picture asks for the delayed frames; after a failure nothing more is asked of the
    // encoder but to close.
    while( !ret && qenc_encoder_delayed_frames( h ) )
        if( qenc_encoder_encode( h, &nal, &i_nal, NULL, &out ) < 0 )
            ret = -1;
    if( debug )
        fprintf( stderr, "fuzz: %dx%d csp %#x, %d frames: %s\n", used.i_width, used.i_height, used.i_csp, frames,
                 ret ? "a call failed" : "coded" );
    qenc_picture_clean( &pic );
    qenc_encoder_close( h );
    return ret;
}

int fuzz_param_words( qenc_param_t *param, const std::string &line )
{
    size_t i = 0;
    while( i < line.size() )
    {
        size_t end = line.find( ' ', i );
        if( end == std::string::npos )
            end = line.size();
        std::string word = line.substr( i, end - i );
        i = end + 1;
        if( word.empty() )
            continue;
        int w, hh;
        char tail;
        size_t eq = word.find( '=' );
        // Exactly two conversions means nothing follows the size: "64x48" gives 2, "64x48z" gives
        // 3 and is then refused for want of an '='.
        if( sscanf( word.c_str(), "%dx%d%c", &w, &hh, &tail ) == 2 )
        {
            param->i_width = w;
            param->i_height = hh;
        }
        else if( eq == std::string::npos ||
                 qenc_param_parse( param, word.substr( 0, eq ).c_str(), word.c_str() + eq + 1 ) )
            return -1;
    }
    return 0;
}

void fuzz_picture_timebase( qenc_param_t *param )
{
    uint32_t a = param->i_fps_num, b = param->i_fps_den;
    // Euclid's algorithm leaves the greatest common divisor in a: 50/2 gives 2, so the timebase is
    // 1/25. The rate must not be 0/0, or the divisions below are by zero.
    while( b )
    {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    param->i_timebase_num = param->i_fps_den / a;
    param->i_timebase_den = param->i_fps_num / a;
}

std::string fuzz_stats_files( const uint8_t *data, size_t size, size_t *text_size )
{
    const uint8_t *nul = (const uint8_t *)memchr( data, 0, size );
    size_t text = nul ? (size_t)( nul - data ) : size;
    std::string stats = fuzz_scratch_file( data, text, ".stats" );
    std::string tree = stats + ".mbtree";
    FILE *f = fopen( tree.c_str(), "wb" );
    // The NUL belongs to neither file: five bytes with the NUL third give two of text and two of
    // tree. Without a NUL the tree file is still created, empty.
    size_t tree_size = nul ? size - text - 1 : 0;
    if( !f || ( tree_size && fwrite( nul + 1, 1, tree_size, f ) != tree_size ) || fclose( f ) )
    {
        fprintf( stderr, "fuzz: cannot write the scratch file %s\n", tree.c_str() );
        abort();
    }
    if( text_size )
        *text_size = text;
    return stats;
}

void fuzz_stats_files_remove( const std::string &stats )
{
    unlink( ( stats + ".mbtree" ).c_str() );
    unlink( stats.c_str() );
}
