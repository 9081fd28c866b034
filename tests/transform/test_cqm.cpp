/* Quantisation matrices, matrix files and the per-QP quantisation tables. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/quant.h"
#include "tests/support/test_support.h"
#include "tests/transform/block_buffers.h"
#include "tests/transform/h264_ref.h"

using pellix_test::rng_t;

namespace {

// Builds quantisation tables from chosen scaling lists and checks multipliers, biases, sharing, QP
// narrowing, denoise offsets and matrix-file parsing against the standard's numbers or worked
// values. A table test fills a lists_t, wraps it with a chroma table through make_setup, sets the
// parameters of an encoder_t and then calls qenc_cqm_init, which may change the QP range in those
// parameters. The parser tests go through parse_path, which uses a short-lived encoder_t and
// copies its lists out. Log text collects in this shared string, which the encoder_t constructor
// empties, so a test must compare the log before it constructs the next context.
std::string g_log;
// Appends the level, a colon and the formatted text, and adds no newline of its own, so an error
// at level 0 starts with "0:" and the expected strings in the tests carry the message's own
// newline. vsnprintf cuts a message at 511 characters and still terminates it.
void capture_log( void *, int i_level, const char *psz_fmt, va_list arg )
{
    char buf[512];
    vsnprintf( buf, sizeof(buf), psz_fmt, arg );
    g_log += std::to_string( i_level ) + ":" + buf;
}

/* A zeroed encoder context that logs into g_log. */
struct encoder_t
{
    // Owned by this struct and released in its destructor, so pass the pointer on and don't copy
    // the struct: two copies would release the same context twice.
    qenc_t *h;
    encoder_t()
    {
        // The zeroed memory leaves the table pointers null, which is the state qenc_cqm_delete
        // meets in the destructor when a test never built any tables.
        h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
        qenc_param_default( &h->param );
        h->param.pf_log = capture_log;
        h->param.i_log_level = QENC_LOG_DEBUG;
        h->param.b_cabac = 1;
        h->param.analyse.b_8x8dct = 1;
        // As rounding values for the luma lists these two become 32 - 11 = 21 and 32 - 21 = 11.
        // The chroma lists use the fixed pair 21 and 11, so with these defaults luma and chroma
        // can share bias tables.
        h->param.analyse.i_deadzone_intra = 11;
        h->param.analyse.i_deadzone_inter = 21;
        h->param.rc.i_qpmin = 0;
        h->param.rc.i_qpmax = QENC_QP_MAX;
        g_log.clear();
    }
    ~encoder_t()
    {
        // The tables have to go first, because the pointers to them live in the context that is
        // freed next.
        qenc_cqm_delete( h );
        free( h );
    }
};

/* The H.264 chroma QP mapping (Table 8-15) shifted by an offset. */
struct chroma_table_t
{
    uint8_t t[52];
    explicit chroma_table_t( int offset = 0 )
    {
        std::vector<long> v = pellix_test::read_table_numbers( "chroma_qp_table.txt" );
        for( int qp = 0; qp < 52; qp++ )
        {
            // The offset moves the index, not the result, and the clip keeps it inside the 52
            // rows. With offset -4, luma QP 21 reads row 17, and luma QPs 0 to 4 all read row 0.
            int qpi = qenc_clip3( qp + offset, 0, 51 );
            // The file holds 52 pairs, and qpi * 2 + 1 picks the second number of a pair. With any
            // other count the table is filled with zeros, so the index can't run past the vector.
            t[qp] = v.size() == 104 ? (uint8_t)v[qpi * 2 + 1] : 0;
        }
    }
};

/* Lists in the transposed layout, the picture parameter set's order. */
struct lists_t
{
    // Index 0 is intra luma, 1 inter luma, 2 intra chroma and 3 inter chroma. parsed_t further
    // down orders its 4x4 lists differently, so an index can't be carried over from one struct to
    // the other.
    uint8_t l4[4][16];
    // Index 0 is intra and 1 is inter.
    uint8_t l8[2][64];
    void set_all( uint8_t v ) { memset( l4, v, sizeof(l4) ); memset( l8, v, sizeof(l8) ); }
    void jvt()
    {
        memcpy( l4[0], qenc_cqm_jvt4i, 16 );
        memcpy( l4[2], qenc_cqm_jvt4i, 16 );
        memcpy( l4[1], qenc_cqm_jvt4p, 16 );
        memcpy( l4[3], qenc_cqm_jvt4p, 16 );
        memcpy( l8[0], qenc_cqm_jvt8i, 64 );
        memcpy( l8[1], qenc_cqm_jvt8p, 64 );
    }
};

// The result only points into l and c, so both must outlive it, and a later change to a list shows
// through the setup. Profile 100 and lossy coding are defaults that a test may overwrite before it
// calls qenc_cqm_init.
qenc_cqm_setup_t make_setup( const lists_t &l, const chroma_table_t &c )
{
    qenc_cqm_setup_t s;
    memset( &s, 0, sizeof(s) );
    for( int i = 0; i < 4; i++ )
        s.scaling_list[i] = l.l4[i];
    s.scaling_list[4] = l.l8[0];
    s.scaling_list[5] = l.l8[1];
    s.chroma_qp_table = c.t;
    s.i_profile_idc = 100;
    s.b_lossless = 0;
    return s;
}

/* The default lists of the shared tables, as matrices in the transposed layout. */
std::vector<int> standard_default( int n, int inter )
{
    // A row of this file has three numbers: the scan index, the intra value and the inter value. A
    // row of the scan file has five: the index, then a coordinate pair for the frame scan and one
    // for the field scan.
    std::vector<long> list = pellix_test::read_table_numbers( n == 4 ? "default_scaling_4x4.txt" : "default_scaling_8x8.txt" );
    std::vector<long> scan = pellix_test::read_table_numbers( n == 4 ? "scan_4x4.txt" : "scan_8x8.txt" );
    // Entries start at 0, and the loop stops early when either file is short or empty, so missing
    // data shows up as a mismatch in the caller and not as a read past the end.
    std::vector<int> m( n * n, 0 );
    // The first frame coordinate is multiplied by n and the second added, which gives the
    // transposed layout. The intra or inter column is chosen by 1 + inter.
    for( int k = 0; k < n * n && (size_t)(k * 5 + 2) < scan.size() && (size_t)(k * 3 + 2) < list.size(); k++ )
        m[n * scan[k*5 + 1] + scan[k*5 + 2]] = (int)list[k*3 + 1 + inter];
    return m;
}

} // namespace

TEST( Cqm, DefaultListsAreTheStandardOnes )
{
    // Indexed by size and then by intra or inter, in step with the n and inter passed to
    // standard_default. The 4x4 tables are read for 16 entries only.
    const uint8_t *tables[2][2] = { { qenc_cqm_jvt4i, qenc_cqm_jvt4p }, { qenc_cqm_jvt8i, qenc_cqm_jvt8p } };
    for( int size = 0; size < 2; size++ )
        for( int inter = 0; inter < 2; inter++ )
        {
            int n = size ? 8 : 4;
            std::vector<int> m = standard_default( n, inter );
            for( int k = 0; k < n * n; k++ )
                ASSERT_EQ( tables[size][inter][k], m[k] ) << "size " << n << " inter " << inter << " at " << k;
        }
    for( int k = 0; k < 64; k++ )
        EXPECT_EQ( qenc_cqm_flat16[k], 16 );
}

TEST( Cqm, ScaleTablesMatchNormAdjust )
{
    const h264_ref::norm_adjust_t &na = h264_ref::norm_adjust();
    for( int m = 0; m < 6; m++ )
    {
        /* class 0 both even, 1 one odd, 2 both odd */
        EXPECT_EQ( qenc_dequant4_scale[m][0], na.n4( m, 0, 0 ) );
        EXPECT_EQ( qenc_dequant4_scale[m][1], na.n4( m, 0, 1 ) );
        EXPECT_EQ( qenc_dequant4_scale[m][2], na.n4( m, 1, 1 ) );
        // The class map has 16 entries because the 8x8 pattern repeats every four positions in
        // both directions. For k = 42 the row is 5 and the column 2, so the class comes from entry
        // 4 * (5 % 4) + 2 = 6.
        for( int k = 0; k < 64; k++ )
            EXPECT_EQ( qenc_dequant8_scale[m][qenc_quant8_class[4 * ((k / 8) % 4) + k % 4]], na.n8( m, k % 8, k / 8 ) ) << k;
    }
    /* The quantiser scales invert the dequantiser's: their product is the
     * same for every qp % 6, 2^17 (2^18 for 8x8) times the squared norm ratio. */
    for( int c = 0; c < 3; c++ )
        for( int m = 0; m < 6; m++ )
            EXPECT_NEAR( qenc_quant4_scale[m][c] * qenc_dequant4_scale[m][c] / 131072.0,
                         qenc_quant4_scale[0][c] * qenc_dequant4_scale[0][c] / 131072.0, 0.002 );
    for( int c = 0; c < 6; c++ )
        for( int m = 0; m < 6; m++ )
            EXPECT_NEAR( qenc_quant8_scale[m][c] * qenc_dequant8_scale[m][c] / 262144.0,
                         qenc_quant8_scale[0][c] * qenc_dequant8_scale[0][c] / 262144.0, 0.003 );
    // These pin the absolute level, which the relative checks above can't see: a common factor on
    // a whole class would pass them. Each step from an even to an odd position multiplies the
    // ratio by 0.8, hence 0.8 * 0.8 = 0.64.
    EXPECT_NEAR( qenc_quant4_scale[0][0] * qenc_dequant4_scale[0][0] / 131072.0, 1.0, 0.001 );
    EXPECT_NEAR( qenc_quant4_scale[0][1] * qenc_dequant4_scale[0][1] / 131072.0, 0.8, 0.001 );
    EXPECT_NEAR( qenc_quant4_scale[0][2] * qenc_dequant4_scale[0][2] / 131072.0, 0.64, 0.001 );
}

TEST( Cqm, FlatTablesWorkedValuesAndSharing )
{
    encoder_t e;
    lists_t l;
    l.set_all( 16 );
    chroma_table_t c;
    qenc_cqm_setup_t s = make_setup( l, c );
    ASSERT_EQ( qenc_cqm_init( e.h, &s ), 0 ) << g_log;
    qenc_t *h = e.h;
    /* positions 0 (both even), 1 (vertical odd), 5 (both odd) */
    EXPECT_EQ( h->quant4_mf[0][0][0], 26214 );
    EXPECT_EQ( h->quant4_mf[0][0][1], 16132 );
    EXPECT_EQ( h->quant4_mf[0][0][5], 10486 );
    // With weight 16 these are 16 times the norm-adjust factors 10, 13 and 16 of qp % 6 = 0.
    EXPECT_EQ( h->dequant4_mf[0][0][0], 160 );
    EXPECT_EQ( h->dequant4_mf[0][0][1], 208 );
    EXPECT_EQ( h->dequant4_mf[0][0][5], 256 );
    // Twelve QPs are two doublings of the step, so the multipliers fall to a quarter and are
    // rounded: 26214 / 4 = 6553.5 gives 6554, and 16132 / 4 gives exactly 4033.
    EXPECT_EQ( h->quant4_mf[0][12][0], 6554 );
    EXPECT_EQ( h->quant4_mf[0][12][1], 4033 );
    EXPECT_EQ( h->quant4_mf[0][12][5], 2622 );

    // Pointers are compared, not contents: equal lists must end up on the very same table.
    for( int i = 1; i < 4; i++ )
    {
        EXPECT_EQ( h->quant4_mf[i], h->quant4_mf[0] );
        EXPECT_EQ( h->dequant4_mf[i], h->dequant4_mf[0] );
        EXPECT_EQ( h->unquant4_mf[i], h->unquant4_mf[0] );
    }
    /* dead zones 21, 11, 21, 11 */
    EXPECT_NE( h->quant4_bias[1], h->quant4_bias[0] );
    EXPECT_EQ( h->quant4_bias[2], h->quant4_bias[0] );
    EXPECT_EQ( h->quant4_bias[3], h->quant4_bias[1] );
    EXPECT_EQ( h->quant8_mf[1], h->quant8_mf[0] );
    EXPECT_NE( h->quant8_bias[1], h->quant8_bias[0] );

    /* Flat matrices neither overflow nor reach zero. */
    EXPECT_EQ( e.h->param.rc.i_qpmin, 0 );
    EXPECT_EQ( e.h->param.rc.i_qpmax, QENC_QP_MAX );
}

/* Every multiplier of a usable QP fits 16 bits and is not 0, and every bias
 * keeps bias * mf <= 32768 (so a zero coefficient stays zero). */
TEST( Cqm, TablesRespectTheQuantiserContract )
{
    rng_t rng( pellix_test::test_seed() + 40 );
    chroma_table_t c( 0 );
    // Round 0 is flat and round 1 uses the JVT lists. Rounds 2 to 5 draw weights from 4 upwards,
    // and the later ones go down to 1, where multipliers get large enough to overflow at low QPs.
    for( int t = 0; t < 12; t++ )
    {
        encoder_t e;
        lists_t l;
        if( t == 0 )
            l.set_all( 16 );
        else if( t == 1 )
            l.jvt();
        else
            for( int i = 0; i < 4; i++ )
                for( int k = 0; k < 64; k++ )
                {
                    // One pair of loops fills both sizes: the guards on k and i keep the 4x4 lists
                    // to 16 entries and the 8x8 lists to two. The draws for the two sizes
                    // alternate, so reordering them changes the lists a seed yields.
                    if( k < 16 )
                        l.l4[i][k] = (uint8_t)rng.range( t < 6 ? 4 : 1, 255 );
                    if( i < 2 )
                        l.l8[i][k] = (uint8_t)rng.range( t < 6 ? 4 : 1, 255 );
                }
        qenc_cqm_setup_t s = make_setup( l, c );
        // The dead zones must be set before qenc_cqm_init, which turns them into biases. Between 0
        // and 32 the luma value 32 - dead zone also stays between 0 and 32.
        e.h->param.analyse.i_deadzone_intra = rng.range( 0, 32 );
        e.h->param.analyse.i_deadzone_inter = rng.range( 0, 32 );
        int r = qenc_cqm_init( e.h, &s );
        // Extreme lists can leave no usable QP at all. That is a legitimate outcome here, and then
        // there is no range to inspect.
        if( r < 0 )
            continue;
        qenc_t *h = e.h;
        // The limits are read back after the call because it may have narrowed them. The contract
        // covers only the QPs that are left, and a table entry outside them may be zero.
        for( int qp = e.h->param.rc.i_qpmin; qp <= e.h->param.rc.i_qpmax; qp++ )
        {
            for( int i = 0; i < 4; i++ )
                for( int k = 0; k < 16; k++ )
                {
                    ASSERT_NE( h->quant4_mf[i][qp][k], 0 ) << "list " << i << " qp " << qp;
                    ASSERT_LE( h->quant4_mf[i][qp][k] * h->quant4_bias[i][qp][k], 32768 );
                }
            for( int i = 0; i < 2; i++ )
                for( int k = 0; k < 64; k++ )
                {
                    ASSERT_NE( h->quant8_mf[i][qp][k], 0 );
                    ASSERT_LE( h->quant8_mf[i][qp][k] * h->quant8_bias[i][qp][k], 32768 );
                }
        }
    }
}

/* Forward transform, the encoder's quantisation at a QP, the standard's
 * scaling (clause 8.5.12.1 / 8.5.13.1) and inverse transform: the residual
 * comes back within the quantiser's step. */
TEST( Cqm, RoundTripThroughTheStandardDecoder )
{
    qenc_dct_functions_t dctf;
    qenc_dct_init( 0, &dctf );
    qenc_quant_functions_t qf;
    qenc_quant_init_cqm( 0, 0, &qf );
    rng_t rng( pellix_test::test_seed() + 41 );
    chroma_table_t c;
    for( int preset = 0; preset < 3; preset++ )
    {
        encoder_t e;
        lists_t l;
        if( preset == 0 )
            l.set_all( 16 );
        else if( preset == 1 )
            l.jvt();
        else
            for( int i = 0; i < 4; i++ )
                for( int k = 0; k < 64; k++ )
                {
                    if( k < 16 )
                        l.l4[i][k] = (uint8_t)rng.range( 8, 40 );
                    if( i < 2 )
                        l.l8[i][k] = (uint8_t)rng.range( 8, 40 );
                }
        qenc_cqm_setup_t s = make_setup( l, c );
        ASSERT_EQ( qenc_cqm_init( e.h, &s ), 0 ) << g_log;
        qenc_t *h = e.h;
        /* Only the QPs the range allows (JVT lists overflow at the lowest),
         * and only where the step is small against the pixel range. */
        if( preset == 0 )
        {
            EXPECT_EQ( e.h->param.rc.i_qpmin, 0 );
        }
        // The lower limit comes from the context, after qenc_cqm_init has raised it where a list
        // requires that.
        for( int qp = e.h->param.rc.i_qpmin; qp <= 30; qp++ )
        {
            // The worst errors are collected per QP over 20 blocks, because the bound grows with
            // the QP.
            double worst4 = 0, worst8 = 0, bound = 0;
            for( int iter = 0; iter < 20; iter++ )
            {
                transform_test::block_buffers_t b;
                b.fill_random( rng, 8 );
                // Alternates between intra and inter. The same index serves both sizes: 0 and 1
                // are the luma lists among the 4x4 ones and the only two among the 8x8 ones.
                int list = iter & 1;
                alignas(16) dctcoef d4[16], d8[64];
                dctf.sub4x4_dct( d4, b.fenc, b.fdec );
                dctf.sub8x8_dct8( d8, b.fenc, b.fdec );
                qf.quant_4x4( d4, h->quant4_mf[list][qp], h->quant4_bias[list][qp] );
                qf.quant_8x8( d8, h->quant8_mf[list][qp], h->quant8_bias[list][qp] );
                int c4[4][4], r4[4][4], c8[8][8], r8[8][8];
                // The encoder's arrays are transposed, so the coefficient with vertical index i
                // and horizontal index j sits at 4*j + i, while the reference wants [i][j]. The
                // weight is read at the same transposed index, and mixing the two orders would go
                // unnoticed with flat lists but not with the random ones.
                for( int i = 0; i < 4; i++ )
                    for( int j = 0; j < 4; j++ )
                        c4[i][j] = (int)h264_ref::scale4x4( d4[4*j + i], qp, i, j, l.l4[list][4*j + i] );
                for( int i = 0; i < 8; i++ )
                    for( int j = 0; j < 8; j++ )
                        c8[i][j] = (int)h264_ref::scale8x8( d8[8*j + i], qp, i, j, l.l8[list][8*j + i] );
                // The reference reports whether the block is legal for the standard's inverse
                // transform. Dequantised output of the encoder has to be, otherwise the residuals
                // in r4 and r8 would mean nothing.
                ASSERT_TRUE( h264_ref::inverse4x4( c4, r4 ) );
                ASSERT_TRUE( h264_ref::inverse8x8( c8, r8 ) );
                for( int i = 0; i < 4; i++ )
                    for( int j = 0; j < 4; j++ )
                        worst4 = std::max( worst4, (double)abs( r4[i][j] - b.residual( j, i ) ) );
                for( int i = 0; i < 8; i++ )
                    for( int j = 0; j < 8; j++ )
                        worst8 = std::max( worst8, (double)abs( r8[i][j] - b.residual( j, i ) ) );
            }
            /* Step size 0.625 * 2^(qp/6) for weight 16, scaled by the weight;
             * the sum over all basis functions can reach a few steps. */
            int wmax = 0;
            // Both luma lists count, since the 20 blocks alternate between them. The largest 4x4
            // weight also scales the 8x8 bound.
            for( int k = 0; k < 16; k++ )
                wmax = std::max( wmax, (int)std::max( l.l4[0][k], l.l4[1][k] ) );
            // For weight 16 this gives 1 + 2.5 * 0.625 = 2.5625 at QP 0 and 1 + 2.5 * 0.625 * 32 =
            // 51 at QP 30. The 8x8 blocks get half as much again, 76.5 at QP 30.
            bound = 1.0 + 2.5 * 0.625 * pow( 2.0, qp / 6.0 ) * wmax / 16.0;
            EXPECT_LE( worst4, bound ) << "4x4, preset " << preset << " qp " << qp;
            EXPECT_LE( worst8, bound * 1.5 ) << "8x8, preset " << preset << " qp " << qp;
            // Flat lists at QP 0 have the finest step, so here the error must be at most one pixel
            // level, which is tighter than the general bound.
            if( qp == 0 && preset == 0 )
            {
                EXPECT_LE( worst4, 1 );
                EXPECT_LE( worst8, 1 );
            }
        }
    }
}

TEST( Cqm, DenoiseOffsets )
{
    encoder_t e;
    lists_t l;
    l.set_all( 16 );
    chroma_table_t c;
    qenc_cqm_setup_t s = make_setup( l, c );
    ASSERT_EQ( qenc_cqm_init( e.h, &s ), 0 );
    qenc_t *h = e.h;
    for( int cat = 0; cat < 3; cat++ )
    {
        // Category 1 has 64 coefficients, and categories 0 and 2 have 16.
        int size = cat == 1 ? 64 : 16;
        for( int k = 0; k < size; k++ )
        {
            // First level with a nonzero formula. It is 12, except for the coefficients after the
            // first in category 2, which start at level 0.
            int t = (cat == 2 && k >= 1) ? 0 : 12;
            for( int n = 0; n < t; n++ )
                ASSERT_EQ( h->denoise_level_offsets[n][cat][k], 0 );
            for( int n = t; n < 17; n++ )
            {
                ASSERT_LT( h->denoise_level_offsets[n][cat][k], 32767 );
                // Comparing only from the second active level on keeps the index n-1 from becoming
                // -1 when t is 0.
                if( n > t )
                {
                    ASSERT_GE( h->denoise_level_offsets[n][cat][k], h->denoise_level_offsets[n-1][cat][k] );
                }
            }
            // The last level has the largest 16-bit signed value in every position, while the
            // levels before it stay strictly below that.
            ASSERT_EQ( h->denoise_level_offsets[17][cat][k], 32767 );
        }
    }
    /* s * 0.003 * (2^x - 1) + 0.5 with x = 1.8 * (n + 1 - t) / (18 - t). */
    double s0 = h->unquant4_mf[1][51][0];
    // Level 16 with t = 12 gives x = 1.8 * 5 / 6 = 1.5.
    EXPECT_EQ( h->denoise_level_offsets[16][0][0], (int)( s0 * 0.003 * (pow( 2.0, 1.5 ) - 1) + 0.5 ) );
    double s5 = h->unquant4_mf[1][51][5];
    // Level 0 with t = 0 gives x = 1.8 * 1 / 18 = 0.1. The scale still comes from 4x4 list 1 at QP
    // 51, although this is category 2.
    EXPECT_EQ( h->denoise_level_offsets[0][2][5], (int)( s5 * 0.003 * (pow( 2.0, 0.1 ) - 1) + 0.5 ) );
}

// One row holds the inputs and the expected outcome of a single qenc_cqm_init call. The order of
// fill4 is that of lists_t, so its last two entries are the chroma lists.
struct qp_range_case_t
{
    const char *name;
    int fill4[4];     /* value of each 4x4 list, 0 = flat */
    int fill8;
    int b_cabac, i_profile_idc, b_lossless;
    int qpmin, qpmax;
    int expect_ret, expect_min, expect_max; /* -1: only a bound is checked */
    int chroma_offset;
};

TEST( Cqm, QpRangeNarrowing )
{
    // Small weights make large multipliers, which overflow at low QPs and push the minimum up.
    // Large weights make small ones, which reach zero at high QPs and pull the maximum down. In
    // the impossible row the first effect lifts the minimum to 17, above the requested maximum of
    // 10, so the call fails.
    const qp_range_case_t cases[] =
    {
        { "flat, CABAC",                 { 0, 0, 0, 0 }, 0, 1, 100, 0, 0, 69, 0, 0, 69, 0 },
        { "flat, CAVLC main raises max", { 0, 0, 0, 0 }, 0, 0, 77, 0, 0, 10, 0, 0, 13, 0 },
        { "flat, CAVLC high keeps max",  { 0, 0, 0, 0 }, 0, 0, 100, 0, 0, 10, 0, 0, 10, 0 },
        /* j = (16 * 8192 + 1) >> 1 = 65536 at QP 16, 58256 at QP 17 */
        { "luma list of 1s overflows",   { 1, 0, 0, 0 }, 0, 1, 100, 0, 0, 51, 0, 17, 51, 0 },
        { "chroma list of 1s",           { 0, 0, 1, 0 }, 0, 1, 100, 0, 0, 51, 0, 17, 51, 0 },
        /* chroma QP 17 first reached at luma QP 21 */
        { "chroma offset -4",            { 0, 0, 0, 1 }, 0, 1, 100, 0, 0, 51, 0, 21, 51, -4 },
        { "lists of 255 reach zero",     { 255, 255, 255, 255 }, 255, 1, 100, 0, 0, 69, 0, 0, -1, 0 },
        { "impossible",                  { 1, 0, 0, 0 }, 0, 1, 100, 0, 0, 10, -1, 17, 10, 0 },
        { "lossless keeps the range",    { 1, 1, 1, 1 }, 1, 1, 244, 1, 0, 10, 0, 0, 10, 0 },
    };
    for( const auto &tc : cases )
    {
        chroma_table_t c( tc.chroma_offset );
        encoder_t e;
        lists_t l;
        // A fill of 0 stands for the flat weight 16 and is never passed on as a weight.
        for( int i = 0; i < 4; i++ )
            memset( l.l4[i], tc.fill4[i] ? tc.fill4[i] : 16, 16 );
        memset( l.l8, tc.fill8 ? tc.fill8 : 16, sizeof(l.l8) );
        qenc_cqm_setup_t s = make_setup( l, c );
        e.h->param.b_cabac = tc.b_cabac;
        s.i_profile_idc = tc.i_profile_idc;
        s.b_lossless = tc.b_lossless;
        e.h->param.rc.i_qpmin = tc.qpmin;
        e.h->param.rc.i_qpmax = tc.qpmax;
        int r = qenc_cqm_init( e.h, &s );
        EXPECT_EQ( r, tc.expect_ret ) << tc.name << " " << g_log;
        EXPECT_EQ( e.h->param.rc.i_qpmin, tc.expect_min ) << tc.name;
        if( tc.expect_max >= 0 )
        {
            EXPECT_EQ( e.h->param.rc.i_qpmax, tc.expect_max ) << tc.name;
        }
        if( r < 0 )
        {
            char msg[128];
            // The numbers are taken from the parameters after the call, so the message has to show
            // the narrowed range, 17 and 10 in the impossible case. Comparing the whole log also
            // proves that nothing else was reported.
            snprintf( msg, sizeof(msg), "0:Impossible QP constraints for CQM (min=%d, max=%d)\n", e.h->param.rc.i_qpmin, e.h->param.rc.i_qpmax );
            EXPECT_EQ( g_log, msg ) << tc.name;
            /* The tables stay allocated after this failure. */
            EXPECT_NE( e.h->quant4_mf[0], nullptr );
        }
        if( tc.expect_max < 0 )
        {
            // This also keeps the index i_qpmax + 1 used below within 69, the maximum the case
            // asked for.
            EXPECT_LT( e.h->param.rc.i_qpmax, 69 ) << tc.name;
            for( int qp = 0; qp <= e.h->param.rc.i_qpmax; qp++ )
                for( int k = 0; k < 16; k++ )
                    ASSERT_NE( e.h->quant4_mf[0][qp][k], 0 );
            // The new maximum must be the tightest one: a single zero, in a 4x4 or an 8x8 table,
            // is enough to rule out the next QP. List 0 can stand for the others because this case
            // fills them all with 255.
            bool zero = false;
            for( int k = 0; k < 16; k++ )
                zero = zero || e.h->quant4_mf[0][e.h->param.rc.i_qpmax + 1][k] == 0;
            for( int k = 0; k < 64; k++ )
                zero = zero || e.h->quant8_mf[0][e.h->param.rc.i_qpmax + 1][k] == 0;
            EXPECT_TRUE( zero ) << "the QP above the new maximum has a zero multiplier";
        }
    }
}

/* Equal lists share tables in any pattern; each distinct table is freed
 * once (the sanitizer catches a double free) and delete can be repeated. */
TEST( Cqm, SharedTablesFreedOnce )
{
    rng_t rng( pellix_test::test_seed() + 42 );
    chroma_table_t c;
    for( int t = 0; t < 40; t++ )
    {
        encoder_t e;
        lists_t l;
        // Six lists drawn from three candidates are bound to repeat. A 4x4 list takes the first 16
        // values of its candidate.
        uint8_t pool[3][64];
        for( int p = 0; p < 3; p++ )
            for( int k = 0; k < 64; k++ )
                pool[p][k] = (uint8_t)rng.range( 4, 64 );
        int pick[6];
        for( int i = 0; i < 6; i++ )
            pick[i] = rng.range( 0, 2 );
        for( int i = 0; i < 4; i++ )
            memcpy( l.l4[i], pool[pick[i]], 16 );
        memcpy( l.l8[0], pool[pick[4]], 64 );
        memcpy( l.l8[1], pool[pick[5]], 64 );
        qenc_cqm_setup_t s = make_setup( l, c );
        e.h->param.analyse.i_deadzone_intra = rng.range( 0, 2 ) ? 11 : 21;
        e.h->param.analyse.i_deadzone_inter = rng.range( 0, 2 ) ? 21 : 11;
        ASSERT_EQ( qenc_cqm_init( e.h, &s ), 0 );
        // The rounding value of each 4x4 list: the luma ones follow from the dead zones, the
        // chroma ones are fixed. An intra dead zone of 11 gives 21 and matches list 2, while 21
        // gives 11, so equal matrices then still need separate bias tables.
        const int dz[4] = { 32 - e.h->param.analyse.i_deadzone_intra, 32 - e.h->param.analyse.i_deadzone_inter, 21, 11 };
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < i; j++ )
            {
                /* the first equal list wins */
                bool first = pick[i] == pick[j];
                for( int k = 0; k < j && first; k++ )
                    first = pick[k] != pick[i];
                if( first )
                {
                    ASSERT_EQ( e.h->quant4_mf[i], e.h->quant4_mf[j] );
                }
                if( pick[i] != pick[j] )
                {
                    ASSERT_NE( e.h->quant4_mf[i], e.h->quant4_mf[j] );
                }
                if( pick[i] != pick[j] || dz[i] != dz[j] )
                {
                    ASSERT_NE( e.h->quant4_bias[i], e.h->quant4_bias[j] );
                }
            }
        ASSERT_EQ( pick[4] == pick[5], e.h->quant8_mf[0] == e.h->quant8_mf[1] );
        // The destructor adds a third call, so the function must leave the context in a state that
        // it can be given again.
        qenc_cqm_delete( e.h );
        qenc_cqm_delete( e.h );
    }
    /* A context that never built its tables. */
    encoder_t e;
    qenc_cqm_delete( e.h );
}

/* Matrix files in the JM text format. */
namespace {

struct parsed_t
{
    int i_cqm = 0;
    uint8_t l4[4][16]; /* intra luma, intra chroma, inter luma, inter chroma */
    uint8_t l8[2][64];
    // 0xEE is 238, a value none of the test files contains, so a list the parser didn't write can
    // be told apart from flat 16 and from parsed values.
    parsed_t() { memset( l4, 0xEE, sizeof(l4) ); memset( l8, 0xEE, sizeof(l8) ); }
};

// Builds n evenly spaced values, four to a line. A count that isn't a multiple of four ends in a
// comma and a space, so numbers( 15, 1, 1 ) leaves a dangling separator before whatever follows.
std::string numbers( int n, int first, int step )
{
    std::string s;
    for( int i = 0; i < n; i++ )
        s += std::to_string( first + i * step ) + (i % 4 == 3 ? "\n" : ", ");
    return s;
}

int parse_path( const std::string &path, parsed_t &out )
{
    encoder_t e;
    qenc_param_t *p = &e.h->param;
    // Starting from flat makes a later QENC_CQM_CUSTOM proof that the parser set it.
    p->i_cqm = QENC_CQM_FLAT;
    // The caller's marker bytes go in first and everything is copied back below whatever the
    // result, so a list the parser leaves alone keeps its 0xEE and a failed parse can be inspected
    // too.
    memcpy( p->cqm4iy, out.l4[0], 16 );
    memcpy( p->cqm4ic, out.l4[1], 16 );
    memcpy( p->cqm4py, out.l4[2], 16 );
    memcpy( p->cqm4pc, out.l4[3], 16 );
    memcpy( p->cqm8iy, out.l8[0], 64 );
    memcpy( p->cqm8py, out.l8[1], 64 );
    int r = qenc_cqm_parse_file( e.h, path.c_str() );
    out.i_cqm = p->i_cqm;
    memcpy( out.l4[0], p->cqm4iy, 16 );
    memcpy( out.l4[1], p->cqm4ic, 16 );
    memcpy( out.l4[2], p->cqm4py, 16 );
    memcpy( out.l4[3], p->cqm4pc, 16 );
    memcpy( out.l8[0], p->cqm8iy, 64 );
    memcpy( out.l8[1], p->cqm8py, 64 );
    return r;
}

int parse_text( const std::string &text, parsed_t &out, const char *tag )
{
    std::string dir = pellix_test::scratch_dir( std::string( "cqm_" ) + tag );
    std::string path = dir + "/matrix.cfg";
    // EXPECT is used because an ASSERT can't appear in a function that returns a value. If the
    // write fails, the parse still runs and fails in its turn.
    EXPECT_TRUE( pellix_test::write_file( path, text.data(), text.size() ) );
    return parse_path( path, out );
}

} // namespace

TEST( CqmFile, FullJmFile )
{
    // The V list has values of its own, 90 onwards, so a parser that let V replace U would show up
    // in the check for 20 + k. Names come with different spacing around the equals sign and one
    // with a comment behind it.
    std::string text =
        "# JM quantisation matrix file\n"
        "INTRA4X4_LUMA = \n" + numbers( 16, 1, 1 ) +
        "INTRA4X4_CHROMAU = # U first\n" + numbers( 16, 20, 1 ) +
        "INTRA4X4_CHROMAV = \n" + numbers( 16, 90, 1 ) +
        "INTER4X4_LUMA =\n" + numbers( 16, 40, 2 ) +
        "INTER4X4_CHROMAU =\n" + numbers( 16, 100, 3 ) +
        "INTRA8X8_LUMA =\n" + numbers( 64, 10, 1 ) +
        "INTER8X8_LUMA =\n" + numbers( 64, 100, 2 );
    parsed_t p;
    ASSERT_EQ( parse_text( text, p, "full" ), 0 ) << g_log;
    EXPECT_EQ( p.i_cqm, QENC_CQM_CUSTOM );
    for( int k = 0; k < 16; k++ )
    {
        EXPECT_EQ( p.l4[0][k], 1 + k );
        EXPECT_EQ( p.l4[1][k], 20 + k );
        EXPECT_EQ( p.l4[2][k], 40 + 2*k );
        EXPECT_EQ( p.l4[3][k], 100 + 3*k );
    }
    for( int k = 0; k < 64; k++ )
    {
        EXPECT_EQ( p.l8[0][k], 10 + k );
        EXPECT_EQ( p.l8[1][k], 100 + 2*k );
    }
}

TEST( CqmFile, OnlyOneListGivesFlatForTheRest )
{
    parsed_t p;
    // The name is accepted without an equals sign. Lists that aren't named must become 16, not
    // keep the 0xEE that parsed_t put there.
    ASSERT_EQ( parse_text( "INTRA4X4_LUMA\n" + numbers( 16, 5, 1 ), p, "one" ), 0 );
    for( int k = 0; k < 16; k++ )
    {
        EXPECT_EQ( p.l4[0][k], 5 + k );
        for( int i = 1; i < 4; i++ )
            EXPECT_EQ( p.l4[i][k], 16 );
    }
    for( int k = 0; k < 64; k++ )
        EXPECT_TRUE( p.l8[0][k] == 16 && p.l8[1][k] == 16 );
}

TEST( CqmFile, ZeroFirstValueSelectsTheDefault )
{
    parsed_t p;
    // The leading 0 ends the list's own data: neither entry has a full set of values, and the 3
    // after the second 0 is ignored. Both lists take the default that fits their kind, intra 4x4
    // and inter 8x8.
    ASSERT_EQ( parse_text( "INTRA4X4_CHROMAU = 0\nINTER8X8_LUMA = 0, 3\n", p, "zero" ), 0 ) << g_log;
    EXPECT_EQ( 0, memcmp( p.l4[1], qenc_cqm_jvt4i, 16 ) );
    EXPECT_EQ( 0, memcmp( p.l8[1], qenc_cqm_jvt8p, 64 ) );
}

TEST( CqmFile, CommentsAreIgnoredEverywhere )
{
    parsed_t p;
    // The comments hold traps: numbers that would shift the list, a list name that would open
    // another one, and a name followed by 0 that would select a default. Without them exactly 16
    // values remain, and the last, -16, counts as 16.
    std::string text = "INTRA4X4_LUMA = # 99, 98, 97 INTER4X4_LUMA 1 2 3\n"
                       "1, 2, 3, 4, # 250\n5, 6, 7, 8\n# INTRA8X8_LUMA 0\n9 10 11 12 13 14 15 -16\n";
    ASSERT_EQ( parse_text( text, p, "comments" ), 0 ) << g_log;
    for( int k = 0; k < 16; k++ )
        EXPECT_EQ( p.l4[0][k], 1 + k ) << "a minus sign is not part of a number";
    for( int k = 0; k < 16; k++ )
        EXPECT_EQ( p.l4[2][k], 16 );
    EXPECT_EQ( p.l8[0][0], 16 );
}

// The log must match exactly, including the level prefix and the order of the messages.
struct bad_file_case_t
{
    const char *tag;
    std::string text;
    std::string log;
};

TEST( CqmFile, ErrorsAreReported )
{
    // A list ends at the next list name, so the 15 values in the first case can't borrow from the
    // chroma list. A value is bad above 255, or when it is 0 after the first place. The 20-digit
    // number exceeds 64 bits and must not wrap into the valid range. In the last case both lists
    // are reported, so parsing goes on after an error.
    const bad_file_case_t cases[] =
    {
        { "short", "INTRA4X4_LUMA = " + numbers( 15, 1, 1 ) + "\nINTRA4X4_CHROMA = " + numbers( 16, 1, 1 ),
          "0:not enough coefficients in list 'INTRA4X4_LUMA'\n" },
        { "eof", "INTER8X8_LUMA = " + numbers( 63, 1, 1 ), "0:not enough coefficients in list 'INTER8X8_LUMA'\n" },
        { "256", "INTRA4X4_LUMA = 1, 256, " + numbers( 14, 1, 1 ), "0:bad coefficient in list 'INTRA4X4_LUMA'\n" },
        { "0later", "INTER4X4_CHROMA = 5, 0, " + numbers( 14, 1, 1 ), "0:bad coefficient in list 'INTER4X4_CHROMA'\n" },
        { "huge", "INTRA8X8_LUMA = 99999999999999999999 " + numbers( 63, 1, 1 ), "0:bad coefficient in list 'INTRA8X8_LUMA'\n" },
        { "two", "INTRA4X4_LUMA = 300\nINTER4X4_LUMA = 1 2\n",
          "0:bad coefficient in list 'INTRA4X4_LUMA'\n0:not enough coefficients in list 'INTER4X4_LUMA'\n" },
    };
    for( const auto &tc : cases )
    {
        parsed_t p;
        EXPECT_EQ( parse_text( tc.text, p, tc.tag ), -1 ) << tc.tag;
        EXPECT_EQ( g_log, tc.log ) << tc.tag;
        // The mode is custom even when the parse fails, so callers have to go by the return value.
        EXPECT_EQ( p.i_cqm, QENC_CQM_CUSTOM );
    }

    /* Lists that parsed keep their values beside a failing one. */
    parsed_t p;
    EXPECT_EQ( parse_text( "INTRA4X4_LUMA = 300\nINTER4X4_LUMA = " + numbers( 16, 2, 1 ), p, "keep" ), -1 );
    EXPECT_EQ( p.l4[2][0], 2 );
    EXPECT_EQ( p.l4[2][15], 17 );
}

TEST( CqmFile, MissingFile )
{
    parsed_t p;
    // The directory exists but the file is never written, so opening it is what fails.
    std::string path = pellix_test::scratch_dir( "cqm_missing" ) + "/none.cfg";
    EXPECT_EQ( parse_path( path, p ), -1 );
    EXPECT_EQ( p.i_cqm, QENC_CQM_CUSTOM );
    EXPECT_EQ( g_log, "0:can't open file '" + path + "'\n" );
}
