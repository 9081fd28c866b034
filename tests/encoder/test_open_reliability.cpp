/* Opening and closing the encoder with settings at the edges: nothing is
 * left allocated and no size computation overflows. */
#include <gtest/gtest.h>

#include <limits.h>
#include <malloc.h>
#include <string.h>

#include <string>

#include "common/common.h"
#include "encoder/encoder.h"
#include "qenc.h"
#include "tests/support/test_support.h"

namespace {

void quiet_log( void *, int, const char *, va_list ) {}

size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace

/* Lossless coding takes no matrix: the copy of the matrix file's name the
 * encoder made at open is freed, not dropped (a long name makes a leak of
 * each open plain in the heap figures; the sanitizer build sees any). */
TEST( EncoderOpen, LosslessWithAMatrixFileFreesTheName )
{
    std::string name( 1 << 16, 'm' );
    for( const char *rc : { "qp", "crf" } )
    {
        SCOPED_TRACE( rc );
        size_t before = 0;
        for( int i = 0; i < 40; i++ )
        {
            qenc_param_t p;
            qenc_param_default( &p );
            p.i_width = 64;
            p.i_height = 48;
            p.i_threads = 1;
            p.pf_log = quiet_log;
            ASSERT_EQ( qenc_param_parse( &p, rc, "0" ), 0 );
            p.psz_cqmfile = (char *)name.c_str();
            qenc_t *h = qenc_encoder_open( &p );
            ASSERT_NE( h, nullptr );
            qenc_encoder_close( h );
            if( i == 4 )
                before = heap_in_use();
        }
#if !PELLIX_TEST_ASAN
        /* 35 more opens would have left 35 x 64 KiB behind. */
        EXPECT_LT( heap_in_use(), before + ( 1 << 20 ) );
#else
        (void)before;   /* the sanitizer build finds the leak itself */
#endif
    }
}

/* The payload buffer's first size, for pictures up to the largest the
 * parameters allow: a cap, never an overflowed product. */
TEST( EncoderOpen, PayloadBufferSizeOfHugePictures )
{
    struct { int w, h; int qp; long expect; } cases[] = {
        { 64, 48, 26, 1000000 },                             /* the floor */
        { 1920, 1080, 0, 1920L * 1080 * 4 * 14 / 10 },       /* f = 1.4 at QP 0 */
        { 23170, 23170, 0, INT_MAX / 4 },                    /* 536.8 M pixels */
        { 32768, 32768, 0, INT_MAX / 4 },
        { 65536, 65536, 51, INT_MAX / 4 },                   /* 4 G pixels, 0.95^51 * 1.4 */
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( std::to_string( c.w ) + "x" + std::to_string( c.h ) );
        qenc_param_t p;
        qenc_param_default( &p );
        p.i_width = c.w;
        p.i_height = c.h;
        p.rc.i_rc_method = QENC_RC_CQP;
        p.rc.i_qp = c.qp;
        p.rc.f_ipratio = 1.4f;
        EXPECT_NEAR( qenc_bitstream_initial_size( &p ), c.expect, 2 );
    }
}
