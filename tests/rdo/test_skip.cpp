/* Skip probing on fixtures built in the transform domain, and a skip-heavy
 * stream whose skips decode to the reconstruction. */
#include <gtest/gtest.h>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const uint8_t blk_x[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const uint8_t blk_y[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };

struct probe_fixture_t
{
    qenc_t *h = nullptr;
    int qp;
    explicit probe_fixture_t( int q, int b_fine_chroma_dc = 0 ) : qp( q )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 64 );
        param.i_log_level = QENC_LOG_WARNING;
        if( b_fine_chroma_dc )
        {
            /* A custom matrix whose inter chroma DC step is a quarter of
             * the flat one: a DC level then needs little energy. */
            param.i_cqm = QENC_CQM_CUSTOM;
            for( int i = 0; i < 16; i++ )
                param.cqm4iy[i] = param.cqm4ic[i] = param.cqm4py[i] = param.cqm4pc[i] = 16;
            for( int i = 0; i < 64; i++ )
                param.cqm8iy[i] = param.cqm8py[i] = 16;
            param.cqm4pc[0] = 4;
        }
        h = qenc_encoder_open( &param );
        if( !h )
            return;
        h->sh.i_type = SLICE_TYPE_B;
        qenc_macroblock_slice_init( h );
        h->mb.i_qp = qp;
        h->mb.i_chroma_qp = h->chroma_qp_table[qp];
        h->mb.b_noise_reduction = 0;
        h->mb.b_skip_mc = 0;
        /* Source and prediction flat until a test writes a residual. */
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 16; x++ )
                h->mb.p_fenc[0][x + y*QENC_FENC_STRIDE] = h->mb.p_fdec[0][x + y*QENC_FDEC_STRIDE] = 128;
        for( int p = 1; p < 3; p++ )
            for( int y = 0; y < 8; y++ )
                for( int x = 0; x < 8; x++ )
                    h->mb.p_fenc[p][x + y*QENC_FENC_STRIDE] = h->mb.p_fdec[p][x + y*QENC_FDEC_STRIDE] = 100;
    }
    ~probe_fixture_t() { if( h ) qenc_encoder_close( h ); }

    /* Source of luma block i = prediction + the inverse transform of the
     * given levels (scan order), so that quantising gives them back. */
    void set_levels( int i, const int levels[16] )
    {
        ALIGNED_16( dctcoef dct[16] );
        for( int k = 0; k < 16; k++ )
            dct[qenc_zigzag_scan4[0][k]] = (dctcoef)levels[k];
        h->quantf.dequant_4x4( dct, h->dequant4_mf[1], qp );
        ALIGNED_16( pixel blk[4*QENC_FDEC_STRIDE] );
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
                blk[x + y*QENC_FDEC_STRIDE] = 128;
        h->dctf.add4x4_idct( blk, dct );
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
                h->mb.p_fenc[0][4*blk_x[i] + x + ( 4*blk_y[i] + y )*QENC_FENC_STRIDE] = blk[x + y*QENC_FDEC_STRIDE];
    }
    /* The levels the deadzone quantiser gives for luma block i: the
     * fixture's own check that the residual says what the test means. */
    std::vector<int> levels_of( int i )
    {
        ALIGNED_16( dctcoef dct[16] );
        int off_e = 4*blk_x[i] + 4*blk_y[i]*QENC_FENC_STRIDE, off_d = 4*blk_x[i] + 4*blk_y[i]*QENC_FDEC_STRIDE;
        h->dctf.sub4x4_dct( dct, h->mb.p_fenc[0] + off_e, h->mb.p_fdec[0] + off_d );
        h->quantf.quant_4x4( dct, h->quant4_mf[1][qp], h->quant4_bias[1][qp] );
        std::vector<int> out( 16 );
        for( int k = 0; k < 16; k++ )
            out[k] = dct[qenc_zigzag_scan4[0][k]];
        return out;
    }
};

std::vector<int> one_level( int pos, int v )
{
    std::vector<int> l( 16, 0 );
    l[pos] = v;
    return l;
}

struct luma_case_t
{
    const char *name;
    /* per luma block: scan position and value of its single level (value 0: none) */
    int block[3], pos[3], val[3];
    int expected;
};

TEST( ProbeSkip, LumaDecimationScores )
{
    /* A lone level 1 at scan position p scores 3, 2, 2, 1 for p = 0..3. */
    const luma_case_t cases[] =
    {
        { "nothing",            { 0, 0, 0 },  { 0, 0, 0 }, { 0, 0, 0 }, 1 },
        { "score_3_plus_2",     { 0, 13, 0 }, { 0, 1, 0 }, { 1, -1, 0 }, 1 },
        { "score_2_2_1",        { 2, 7, 15 }, { 1, 2, 3 }, { 1, 1, -1 }, 1 },
        { "score_3_plus_3",     { 0, 13, 0 }, { 0, 0, 0 }, { 1, 1, 0 }, 0 },
        { "score_3_2_1",        { 4, 9, 12 }, { 0, 1, 3 }, { -1, 1, 1 }, 0 },
        { "single_level_2",     { 6, 0, 0 },  { 5, 0, 0 }, { 2, 0, 0 }, 0 },
        { "single_level_minus2",{ 15, 0, 0 }, { 9, 0, 0 }, { -2, 0, 0 }, 0 },
    };
    int checked = 0;
    for( auto &c : cases )
    {
        probe_fixture_t f( 30 );
        ASSERT_NE( f.h, nullptr );
        for( int k = 0; k < 3; k++ )
            if( c.val[k] )
            {
                std::vector<int> l = one_level( c.pos[k], c.val[k] );
                f.set_levels( c.block[k], l.data() );
                ASSERT_EQ( f.levels_of( c.block[k] ), l ) << c.name << ": fixture block " << c.block[k];
            }
        EXPECT_EQ( qenc_macroblock_probe_skip( f.h, 1 ), c.expected ) << c.name;
        EXPECT_EQ( f.h->mb.b_skip_mc, c.expected ) << c.name;
        checked++;
    }
    EXPECT_EQ( checked, 7 );
}

/* Chroma: an SSD under the threshold passes even when the DC would be coded;
 * at or above it, a residual with a coded DC refuses.  The residual is +1 on
 * the first n samples of Cb, so its SSD is n. */
TEST( ProbeSkip, ChromaSsdThresholdBeforeDc )
{
    int found_pass = 0, found_refuse = 0;
    for( int qp = 20; qp <= 51; qp += 3 )
    {
        probe_fixture_t f( qp, 1 );
        ASSERT_NE( f.h, nullptr );
        qenc_t *h = f.h;
        ASSERT_EQ( h->param.i_cqm, QENC_CQM_CUSTOM );
        int cqp = h->mb.i_chroma_qp;
        long thresh = ( qenc_lambda2_table[cqp] + 32 ) >> 6;
        for( int n = 1; n <= 64; n++ )
        {
            for( int k = 0; k < 64; k++ )
                h->mb.p_fenc[1][( k & 7 ) + ( k >> 3 )*QENC_FENC_STRIDE] = (pixel)( k < n ? 101 : 100 );
            h->mb.b_skip_mc = 0;
            ALIGNED_16( dctcoef dc[4] );
            h->dctf.sub8x8_dct_dc( dc, h->mb.p_fenc[1], h->mb.p_fdec[1] );
            int dc_coded = h->quantf.quant_2x2_dc( dc, h->quant4_mf[3][cqp][0] >> 1, h->quant4_bias[3][cqp][0] << 1 );
            if( !dc_coded || ( n >= thresh && n < 4 * thresh ) )
                continue;
            int r = qenc_macroblock_probe_skip( h, 1 );
            if( n < thresh )
            {
                EXPECT_EQ( r, 1 ) << "qp " << qp << " n " << n;
                found_pass++;
            }
            else
            {
                EXPECT_EQ( r, 0 ) << "qp " << qp << " n " << n;
                found_refuse++;
            }
        }
    }
    EXPECT_GT( found_pass, 0 ) << "no QP gave a coded DC under the SSD threshold";
    EXPECT_GT( found_refuse, 0 );
}

/* A static clip with small noise: most P macroblocks are skipped by the
 * probe, and the skip prediction the probe leaves (weighted or not) is what
 * the decoder makes. */
TEST( ProbeSkip, SkipHeavyStreamsDecodeExactly )
{
    const y4m_clip_t &src = cached_clip( "bus_qcif_15fps_75f.y4m", 1 );
    ASSERT_EQ( src.frames.size(), 1u );
    y4m_clip_t clip = src;
    clip.frames.clear();
    rng_t rng( test_seed() + 11 );
    for( int i = 0; i < 6; i++ )
    {
        std::vector<uint8_t> f = src.frames[0];
        size_t luma = (size_t)clip.width * clip.height;
        /* A fade the weighted prediction can follow, plus light noise. */
        for( size_t k = 0; k < f.size(); k++ )
        {
            int v = k < luma ? f[k] * ( 64 - i ) / 64 : f[k];
            if( rng.next() % 8 == 0 )
                v += (int)( rng.next() % 3 ) - 1;
            f[k] = (uint8_t)std::min( 255, std::max( 0, v ) );
        }
        clip.frames.push_back( f );
    }
    for( int weightp : { 0, 2 } )
        for( int cabac : { 0, 1 } )
        for( int threads : { 1, 3 } )
        {
            if( threads > 1 && !( weightp && cabac ) )
                continue;
            qenc_param_t param;
            test_param_default( &param, clip.width, clip.height );
            param.rc.i_qp = 32;
            param.b_cabac = cabac;
            param.analyse.i_weightp = weightp;
            /* Frame threads: the weighted planes grow row by row ahead of
             * the search. */
            param.i_threads = threads;
            param.b_deterministic = 1;
            param.i_log_level = QENC_LOG_WARNING;
            std::string dir = scratch_dir( "rdo_skip_" + std::to_string( weightp ) + std::to_string( cabac ) +
                                           std::to_string( threads ) );
            std::string recon = dir + "/recon.yuv";
            param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
            int skips = 0, mbs = 0;
            encode_result_t r = encode_clip( &param, clip, [&]( qenc_t *h ) {
                skips = (int)h->stat.i_mb_count[SLICE_TYPE_P][P_SKIP];
                for( int t = 0; t < QENC_MBTYPE_MAX; t++ )
                    mbs += (int)h->stat.i_mb_count[SLICE_TYPE_P][t];
            } );
            ASSERT_TRUE( r.ok ) << r.error;
            std::string stream = dir + "/stream.264";
            ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
            stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
            EXPECT_TRUE( check.ok ) << check.message;
            EXPECT_GT( mbs, 0 );
            EXPECT_GT( skips * 2, mbs ) << "weightp " << weightp << ": " << skips << " skips of " << mbs;
        }
}

} // namespace
