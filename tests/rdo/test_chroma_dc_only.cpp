/* The chroma encode's DC-only shortcut: an inter macroblock whose chroma
 * residual is nearly flat is coded as DC levels alone, and a plane whose
 * error is within the threshold is not coded at all.  Each case is set up so
 * that the shortcut and the full chroma encode give different answers. */
#include <gtest/gtest.h>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const int PRED = 100;

struct chroma_fixture_t
{
    qenc_t *h = nullptr;
    explicit chroma_fixture_t( int qp, int dc_weight = 4 )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 64 );
        param.i_log_level = QENC_LOG_WARNING;
        param.rc.i_qp = qp;
        /* A custom matrix whose inter chroma DC step is dc_weight / 16 of
         * the flat one: a small step lets a residual within the threshold
         * still give a DC level that survives the full encode. */
        param.i_cqm = QENC_CQM_CUSTOM;
        for( int i = 0; i < 16; i++ )
            param.cqm4iy[i] = param.cqm4ic[i] = param.cqm4py[i] = param.cqm4pc[i] = 16;
        for( int i = 0; i < 64; i++ )
            param.cqm8iy[i] = param.cqm8py[i] = 16;
        param.cqm4pc[0] = dc_weight;
        h = qenc_encoder_open( &param );
        if( !h )
            return;
        h->sh.i_type = SLICE_TYPE_P;
        qenc_macroblock_slice_init( h );
        qenc_mb_analysis_t a;
        a.i_mbrd = 0;
        qenc_analysis_init_qp( h, &a, qp );
        h->mb.i_qp = qp;
        h->mb.i_chroma_qp = qp;     /* the cases name chroma QPs */
        h->mb.b_lossless = 0;
        h->mb.b_noise_reduction = 0;
        h->mb.b_trellis = 0;
        h->mb.b_dct_decimate = 1;
    }
    ~chroma_fixture_t() { if( h ) qenc_encoder_close( h ); }

    enum { NONE, FIRST_N, CHECKER, FLAT };
    /* Prediction flat, source = prediction + a residual: the first n pixels
     * r above, a checkerboard of +-r, or r everywhere. */
    void set_plane( int p, int kind, int r = 0, int n = 0 )
    {
        for( int y = 0; y < 8; y++ )
            for( int x = 0; x < 8; x++ )
            {
                int d = kind == FIRST_N ? ( x + 8*y < n ) * r
                      : kind == CHECKER ? ( ( x ^ y ) & 1 ? r : -r )
                      : kind == FLAT ? r : 0;
                h->mb.p_fdec[p][x + y*QENC_FDEC_STRIDE] = PRED;
                h->mb.p_fenc[p][x + y*QENC_FENC_STRIDE] = (pixel)( PRED + d );
            }
    }

    struct result_t { int cbp, dc_u, dc_v, ac; };
    result_t encode()
    {
        uint8_t *nnz = h->mb.cache.non_zero_count;
        memset( nnz, 0x55, sizeof(h->mb.cache.non_zero_count) );
        qenc_mb_encode_chroma( h, 1, h->mb.i_chroma_qp );
        result_t r;
        r.cbp = h->mb.i_cbp_chroma;
        r.dc_u = nnz[46];
        r.dc_v = nnz[47];
        r.ac = 0;
        for( int blk = 16; blk < 24; blk++ )
            r.ac |= nnz[qenc_block_cache_index[blk]];
        return r;
    }
};

/* The threshold the shortcut compares against, from the lambda2 table. */
int thresh_of( int qp ) { return ( qenc_lambda2_table[qp] + 32 ) >> 6; }

/* The residual's variance and SSD, computed here from the pixels. */
void plane_stats( qenc_t *h, int p, int *var, int *ssd )
{
    int sum = 0, sqr = 0;
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            int d = h->mb.p_fenc[p][x + y*QENC_FENC_STRIDE] - h->mb.p_fdec[p][x + y*QENC_FDEC_STRIDE];
            sum += d;
            sqr += d * d;
        }
    *ssd = sqr;
    *var = sqr - sum * sum / 64;
}

struct cond_case_t
{
    const char *name;
    int qp, trellis, nr, decimate;
    int u_kind, u_r, v_kind, v_r;
    int expected;           /* -1: from the variances (qp, trellis and the switches allow it) */
};

/* When the shortcut is taken: decimation on, noise reduction off, QP at
 * least 18 (12 with trellis), U's variance under 4 x thresh and U's plus V's
 * too. */
TEST( ChromaDcOnly, ConditionFollowsQpTrellisSwitchesAndVariance )
{
    const int F = chroma_fixture_t::FLAT, C = chroma_fixture_t::CHECKER;
    const cond_case_t cases[] =
    {
        { "qp18",                 18, 0, 0, 1, F, 1, F, 0, 1 },
        { "qp17",                 17, 0, 0, 1, F, 1, F, 0, 0 },
        { "qp12_trellis",         12, 1, 0, 1, F, 1, F, 0, 1 },
        { "qp11_trellis",         11, 1, 0, 1, F, 1, F, 0, 0 },
        { "qp12_no_trellis",      12, 0, 0, 1, F, 1, F, 0, 0 },
        { "noise_reduction",      30, 0, 1, 1, F, 1, F, 0, 0 },
        { "no_decimation",        30, 0, 0, 0, F, 1, F, 0, 0 },
        /* qp 26: 4 x thresh = 364; checkerboards of 1, 2, 3 have variance 64, 256, 576 */
        { "u64_v256",             26, 0, 0, 1, C, 1, C, 2, -1 },
        { "u64_v576",             26, 0, 0, 1, C, 1, C, 3, -1 },
        { "u576_alone",           26, 0, 0, 1, C, 3, F, 0, -1 },
        { "u256_v64",             26, 0, 0, 1, C, 2, C, 1, -1 },
    };
    int ran = 0, taken = 0;
    for( const cond_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        chroma_fixture_t f( c.qp, 16 );
        ASSERT_NE( f.h, nullptr );
        qenc_t *h = f.h;
        h->mb.b_trellis = c.trellis;
        h->mb.b_noise_reduction = c.nr;
        f.set_plane( 1, c.u_kind, c.u_r );
        f.set_plane( 2, c.v_kind, c.v_r );
        int var_u, ssd_u, var_v, ssd_v;
        plane_stats( h, 1, &var_u, &ssd_u );
        plane_stats( h, 2, &var_v, &ssd_v );
        int t = thresh_of( c.qp );
        int expected = c.expected >= 0 ? c.expected : var_u < 4*t && var_u + var_v < 4*t;
        int thresh = -1, ssd[2] = { -1, -1 };
        int got = qenc_mb_chroma_dc_only_wanted( h, c.qp, c.decimate, &thresh, ssd );
        EXPECT_EQ( got, expected ) << "variances " << var_u << " " << var_v << ", 4 x thresh " << 4*t;
        if( got )
        {
            EXPECT_EQ( thresh, t );
            EXPECT_EQ( ssd[0], ssd_u );
            EXPECT_EQ( ssd[1], ssd_v );
        }
        taken += expected;
        ran++;
    }
    EXPECT_EQ( ran, (int)( sizeof( cases ) / sizeof( cases[0] ) ) );
    EXPECT_GE( taken, 3 );
    EXPECT_LE( taken, ran - 3 );
}

struct uncoded_case_t
{
    const char *name;
    int qp, trellis, n, r;      /* U: the first n pixels r above */
};

/* A plane whose SSD is within the threshold is left uncoded by the shortcut,
 * though the full encode (decimation off, so no shortcut) codes its DC. */
TEST( ChromaDcOnly, PlaneWithinTheThresholdIsLeftUncoded )
{
    const uncoded_case_t cases[] =
    {
        { "qp22",         22, 0, 7, 2 },
        { "qp26",         26, 0, 12, 2 },
        { "qp30_trellis", 30, 1, 22, 2 },
    };
    int ran = 0;
    for( const uncoded_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        chroma_fixture_t f( c.qp );
        ASSERT_NE( f.h, nullptr );
        qenc_t *h = f.h;
        ASSERT_LE( c.n * c.r * c.r, thresh_of( c.qp ) ) << "U must be within the threshold";
        h->mb.b_trellis = c.trellis;
        f.set_plane( 1, chroma_fixture_t::FIRST_N, c.r, c.n );
        f.set_plane( 2, chroma_fixture_t::NONE );
        h->mb.b_dct_decimate = 0;
        chroma_fixture_t::result_t full = f.encode();
        ASSERT_EQ( full.dc_u, 1 ) << "the full encode should code U's DC here";
        ASSERT_EQ( full.cbp, 1 );

        f.set_plane( 1, chroma_fixture_t::FIRST_N, c.r, c.n );
        f.set_plane( 2, chroma_fixture_t::NONE );
        h->mb.b_dct_decimate = 1;
        chroma_fixture_t::result_t r = f.encode();
        EXPECT_EQ( r.dc_u, 0 );
        EXPECT_EQ( r.dc_v, 0 );
        EXPECT_EQ( r.ac, 0 );
        EXPECT_EQ( r.cbp, 0 );
        for( int y = 0; y < 8; y++ )
            for( int x = 0; x < 8; x++ )
                ASSERT_EQ( h->mb.p_fdec[1][x + y*QENC_FDEC_STRIDE], PRED ) << "U left as the prediction";
        ran++;
    }
    EXPECT_EQ( ran, (int)( sizeof( cases ) / sizeof( cases[0] ) ) );
}

/* A flat residual beyond the threshold: the shortcut codes only the DC (no
 * AC count, cbp 1), and the reconstruction is what the full encode of the
 * same flat residual gives. */
TEST( ChromaDcOnly, FlatResidualIsCodedAsDcAlone )
{
    chroma_fixture_t f( 24 );
    ASSERT_NE( f.h, nullptr );
    qenc_t *h = f.h;
    f.set_plane( 1, chroma_fixture_t::FLAT, 3 );
    f.set_plane( 2, chroma_fixture_t::NONE );
    h->mb.b_dct_decimate = 0;
    chroma_fixture_t::result_t full = f.encode();
    pixel want[64];
    for( int i = 0; i < 64; i++ )
        want[i] = h->mb.p_fdec[1][i % 8 + ( i / 8 )*QENC_FDEC_STRIDE];
    f.set_plane( 1, chroma_fixture_t::FLAT, 3 );
    f.set_plane( 2, chroma_fixture_t::NONE );
    h->mb.b_dct_decimate = 1;
    chroma_fixture_t::result_t r = f.encode();
    EXPECT_EQ( full.dc_u, 1 );
    EXPECT_EQ( r.dc_u, 1 );
    EXPECT_EQ( r.dc_v, 0 );
    EXPECT_EQ( r.ac, 0 );
    EXPECT_EQ( r.cbp, 1 );
    int moved = 0;
    for( int i = 0; i < 64; i++ )
    {
        ASSERT_EQ( h->mb.p_fdec[1][i % 8 + ( i / 8 )*QENC_FDEC_STRIDE], want[i] ) << i;
        moved += want[i] != PRED;
    }
    EXPECT_EQ( moved, 64 ) << "the DC must move every pixel";
}

/* A textured plane is never coded as DC alone: its AC is kept. */
TEST( ChromaDcOnly, TexturedChromaKeepsItsAc )
{
    chroma_fixture_t f( 18 );
    ASSERT_NE( f.h, nullptr );
    f.set_plane( 1, chroma_fixture_t::CHECKER, 12 );
    f.set_plane( 2, chroma_fixture_t::NONE );
    chroma_fixture_t::result_t r = f.encode();
    EXPECT_EQ( r.cbp, 2 );
    EXPECT_NE( r.ac, 0 );
}

} // namespace
