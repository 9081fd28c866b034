/* Trellis quantisation: properties of its choices on random blocks, and
 * real streams coded with it (and with noise reduction) decoding exactly. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/rdo.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// Checks the quantiser's search at two levels. Single 4x4 blocks of random or near-zero
// coefficients go through a minimal open encoder, where the chosen levels are compared with plain
// rounding and with the deadzone quantiser's price. Whole clips are then encoded, decoded and
// compared with the dumped reconstruction, and the noise reduction counters are read from the
// encoder before it closes. The block tests share the fixture's CABAC state and macroblock fields,
// so these must be set before a block is searched or priced.
struct trellis_fixture_t
{
    // Stays null when the encoder fails to open, so each test asserts on it before touching
    // anything else.
    qenc_t *h = nullptr;
    explicit trellis_fixture_t( int b_cabac, int qp )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 64 );
        param.b_cabac = b_cabac;
        param.analyse.i_trellis = 1;
        param.rc.i_qp = qp;
        param.i_log_level = QENC_LOG_WARNING;
        h = qenc_encoder_open( &param );
        if( !h )
            return;
        qenc_mb_analysis_t a;
        a.i_mbrd = 0;
        qenc_analysis_init_qp( h, &a, qp );
        // These context states are the starting point of every price: cabac_score copies them for
        // each block and never writes them back.
        qenc_cabac_context_init( &h->cabac, SLICE_TYPE_P, qp, 0 );
        h->mb.b_interlaced = 0;
        // The price in cabac_score has no psy term, so the search must not use one either.
        h->mb.i_psy_trellis = 0;
        // The fixture loads no macroblock into the cache, so the counts are set here to a known
        // zero.
        memset( h->mb.cache.non_zero_count, 0, sizeof(h->mb.cache.non_zero_count) );
    }
    // The constructor can return early with no encoder, hence the test before closing.
    ~trellis_fixture_t() { if( h ) qenc_encoder_close( h ); }
};

/* A residual block of the kind motion compensation leaves: mostly small,
 * a few large low-frequency coefficients. */
void random_block( rng_t &rng, dctcoef *dct, int n, int scale )
{
    for( int i = 0; i < n; i++ )
    {
        // The divisor grows by one every four coefficients of the raster order. With scale 640,
        // entries 0 to 3 reach 640 in magnitude and entries 12 to 15 only 160.
        int v = rng.range( -scale, scale ) / ( 1 + i / 4 );
        // About a quarter of the coefficients are forced to zero, so runs of zeros occur among the
        // large values too.
        if( rng.next() % 4 == 0 )
            v = 0;
        dct[i] = (dctcoef)v;
    }
}

/* Weighted squared error plus lambda times the CABAC bits of the levels, as
 * the trellis prices a path (no psy): the bits come from the counting coder
 * over the block in scan order (frame or field, from the coded position 1 of
 * a luma AC block on), the error from the dequantised levels. */
int64_t cabac_score( qenc_t *h, const dctcoef *coef, const dctcoef *lev, int list, int qp, int b_intra, int cat )
{
    int b_field = h->mb.b_interlaced;
    const uint8_t *scan = qenc_zigzag_scan4[b_field];
    // An AC block has 15 coefficients and starts at scan position 1; position 0 then counts
    // neither as error nor as bits.
    int first = cat == QENC_CAT_LUMA_AC;
    int64_t dist = 0;
    for( int i = first; i < 16; i++ )
    {
        int z = scan[i];
        int l = abs( lev[z] );
        // The level is scaled back with rounding: adding 128 before the shift by 8 rounds to
        // nearest. Only magnitudes are compared, so the error is right only for levels that are
        // zero or carry the sign of their coefficient.
        int dq = ( h->unquant4_mf[list][qp][z] * l + 128 ) >> 8;
        int64_t d = abs( coef[z] ) - dq;
        // The weight is indexed by scan position i, while coefficients and levels are indexed by
        // raster position z. Mixing the two would weight the wrong frequencies.
        dist += d * d * qenc_dct4_weight2_zigzag[b_field][i];
    }
    ALIGNED_16( dctcoef scanned[16] );
    for( int i = 0; i < 16; i++ )
        scanned[i] = i < first ? 0 : lev[scan[i]];
    // An all-zero block never reaches the coder and is charged no rate, so its price is the
    // distortion alone.
    int any = 0;
    for( int i = 0; i < 16; i++ )
        any |= scanned[i];
    int64_t bits = 0;
    if( any )
    {
        qenc_cabac_t cb;
        // Counting bits adapts the contexts, so it runs on a copy. Otherwise the price of a block
        // would depend on the blocks priced before it, and the two candidates for one block would
        // not start from equal states.
        memcpy( &cb, &h->cabac, sizeof(cb) );
        cb.i_bits_q8 = 0;
        qenc_cabac_rd_residual_block( h, &cb, cat, scanned + first );
        bits = cb.i_bits_q8;
    }
    // The whole block's bits are multiplied first and shifted once, so at most one rounding down
    // enters this price.
    return dist + ( ( bits * h->mb.i_trellis_lambda2[0][b_intra] ) >> 4 );
}

TEST( Trellis, LevelsAreRoundedOrOneBelowWithTheSign )
{
    for( int b_cabac = 0; b_cabac < 2; b_cabac++ )
        for( int qp : { 12, 26, 40 } )
        {
            trellis_fixture_t f( b_cabac, qp );
            ASSERT_NE( f.h, nullptr );
            qenc_t *h = f.h;
            // The seed differs for each coder and QP, so the six runs see different blocks, yet a
            // given test seed repeats them exactly.
            rng_t rng( test_seed() + qp + 100 * b_cabac );
            int nonzero = 0, lowered = 0;
            for( int iter = 0; iter < 400; iter++ )
            {
                // Even iterations use list 0 as intra, odd ones list 1 as inter.
                int list = iter & 1;
                ALIGNED_16( dctcoef coef[16] );
                ALIGNED_16( dctcoef out[16] );
                // The quantiser step doubles every 6 QP, so the scale does too: 160 at QP 12, 640
                // at 26 and 2560 at 40. Levels thus stay in a similar range at each QP.
                random_block( rng, coef, 16, 40 << ( qp / 6 ) );
                memcpy( out, coef, sizeof(out) );
                int nz = qenc_trellis_quant_4x4( h, out, list, qp, QENC_CAT_LUMA_4x4, !list, 0, 5 );
                int any = 0;
                for( int z = 0; z < 16; z++ )
                {
                    int c = coef[z];
                    // Rounding to nearest in 16-bit fixed point: a product of 98304, one and a
                    // half steps, plus 32768 gives 131072, which shifts to 2. The product is
                    // formed in 64 bits so that it cannot overflow.
                    int q = (int)( ( (int64_t)abs( c ) * h->quant4_mf[list][qp][z] + ( 1 << 15 ) ) >> 16 );
                    int l = out[z];
                    ASSERT_TRUE( l == 0 || ( l < 0 ) == ( c < 0 ) ) << "sign at " << z;
                    // For a rounded level of 3, CABAC may give 3, 2 or 0, and CAVLC 3 or 2. When
                    // rounding gives 0, the level must be 0, as no magnitude equals -1.
                    ASSERT_TRUE( abs( l ) == q || abs( l ) == q - 1 || ( l == 0 && b_cabac ) )
                        << "level " << l << " from rounded " << q << " at " << z << " cabac " << b_cabac;
                    if( !b_cabac && q >= 2 )
                    {
                        ASSERT_NE( l, 0 ) << "the CAVLC search only moves one step";
                    }
                    any |= l;
                    // Counts only levels that stay nonzero: 3 lowered to 2 counts, 1 dropped to 0
                    // does not.
                    lowered += l && abs( l ) == q - 1;
                }
                // The return value must be exactly 0 or 1, and agree with the levels left in the
                // block.
                ASSERT_EQ( nz, !!any );
                nonzero += nz;
            }
            EXPECT_GT( nonzero, 50 ) << "the blocks must exercise the search";
            EXPECT_GT( lowered, 0 ) << "some level must go one below rounding";
        }
}

/* The search may never end above the levels the deadzone quantiser gives:
 * the two differ only in levels the search chooses, so its result priced the
 * way it prices paths is at most the deadzone levels' price.  Priced here
 * with the counting coder, that allows only the search's rounding of its
 * rate term (down, once per coefficient: at most 16). */
TEST( Trellis, CabacScoreNeverAboveTheDeadzoneLevels )
{
    struct case_t { int qp; int cat; int b_field; };
    static const case_t cases[] =
    {
        { 18, QENC_CAT_LUMA_4x4, 0 }, { 30, QENC_CAT_LUMA_4x4, 0 }, { 24, QENC_CAT_LUMA_4x4, 1 },
        { 22, QENC_CAT_LUMA_AC, 0 }, { 34, QENC_CAT_LUMA_AC, 1 },
    };
    int ran = 0;
    for( const case_t &t : cases )
    {
        int qp = t.qp;
        trellis_fixture_t f( 1, qp );
        ASSERT_NE( f.h, nullptr );
        qenc_t *h = f.h;
        // cabac_score takes its scan and weights from this field, so it must be set before any
        // block is priced.
        h->mb.b_interlaced = t.b_field;
        rng_t rng( test_seed() + 7 * qp + 1000 * t.cat + 77 * t.b_field );
        int compared = 0, better = 0, worse = 0;
        int64_t total_t = 0, total_d = 0;
        for( int iter = 0; iter < 2000; iter++ )
        {
            // Luma AC blocks exist only in Intra 16x16 macroblocks, so they use just the intra
            // list; the other category alternates.
            int list = t.cat == QENC_CAT_LUMA_AC ? 0 : iter & 1;
            int b_intra = !list;
            ALIGNED_16( dctcoef coef[16] );
            ALIGNED_16( dctcoef tre[16] );
            ALIGNED_16( dctcoef dz[16] );
            random_block( rng, coef, 16, 40 << ( qp / 6 ) );
            // The DC of such a macroblock is coded in a separate block. With it cleared here,
            // only_first cannot exclude an AC block.
            if( t.cat == QENC_CAT_LUMA_AC )
                coef[0] = 0;
            // Both quantisers work in place, so each gets its own copy and coef stays intact as
            // the reference for the error.
            memcpy( tre, coef, sizeof(tre) );
            memcpy( dz, coef, sizeof(dz) );
            qenc_trellis_quant_4x4( h, tre, list, qp, t.cat, b_intra, 0, 0 );
            h->quantf.quant_4x4( dz, h->quant4_mf[list][qp], h->quant4_bias[list][qp] );
            /* Paths whose only level is the first coefficient are priced by
             * the decoder's DC rounding instead: leave them out. */
            auto only_first = []( const dctcoef *l ) {
                // Raster position 0 is also first in either scan. An all-zero block gives false
                // and so is still compared.
                int n = 0;
                for( int z = 1; z < 16; z++ )
                    n |= l[z];
                return !n && l[0];
            };
            if( only_first( tre ) || only_first( dz ) )
                continue;
            int64_t st = cabac_score( h, coef, tre, list, qp, b_intra, t.cat );
            int64_t sd = cabac_score( h, coef, dz, list, qp, b_intra, t.cat );
            // With a deadzone price of 5000, a search price of 5016 still passes and 5017 counts
            // as worse.
            worse += st > sd + 16;
            total_t += st;
            total_d += sd;
            compared++;
            better += st < sd;
        }
        // More than half of the 2000 blocks must survive the exclusion, or the zero count of worse
        // blocks would prove little.
        EXPECT_GT( compared, 1000 ) << "qp " << qp << " cat " << t.cat;
        EXPECT_EQ( worse, 0 ) << worse << " of " << compared << " blocks priced above the deadzone, qp " << qp
                              << " cat " << t.cat << " field " << t.b_field;
        EXPECT_LT( total_t, total_d );
        EXPECT_GT( better, 0 ) << "the trellis should beat the deadzone somewhere";
        ran++;
    }
    EXPECT_EQ( ran, (int)( sizeof( cases ) / sizeof( cases[0] ) ) );
}

TEST( Trellis, EmptyBlocksAreClearedWithoutSearch )
{
    for( int b_cabac = 0; b_cabac < 2; b_cabac++ )
    {
        trellis_fixture_t f( b_cabac, 30 );
        ASSERT_NE( f.h, nullptr );
        ALIGNED_16( dctcoef dct[16] );
        for( int z = 0; z < 16; z++ )
        {
            /* Just below half a step at every position. */
            int mf = f.h->quant4_mf[1][30][z];
            // The magnitude times mf is at most 32767, so adding 32768 gives at most 65535 and the
            // shift by 16 yields 0. Odd positions are positive and even ones negative, to cover
            // both signs.
            dct[z] = (dctcoef)( ( z & 1 ? 1 : -1 ) * ( ( 1 << 15 ) - 1 ) / mf );
        }
        EXPECT_EQ( qenc_trellis_quant_4x4( f.h, dct, 1, 30, QENC_CAT_LUMA_4x4, 0, 0, 0 ), 0 );
        for( int z = 0; z < 16; z++ )
            EXPECT_EQ( dct[z], 0 ) << z;
    }
}

struct trellis_stream_case_t
{
    // Also the test's name suffix and part of its scratch directory, so it must be unique and hold
    // only letters, digits and underscores.
    const char *name;
    const char *clip;
    // The table fills these by position, so a change of order must be made in every row. Each row
    // needs a nonzero trellis or nr, or its stream would equal the baseline encode.
    int frames, qp, cabac, dct8x8, interlaced, trellis, cqm, nr;
    float psy_trellis;
};

const trellis_stream_case_t stream_cases[] =
{
    { "cabac_t1_qp26",        "bus_qcif_15fps_75f.y4m", 4, 26, 1, 0, 0, 1, QENC_CQM_FLAT, 0, 0.f },
    { "cavlc_t1_qp26",        "bus_qcif_15fps_75f.y4m", 4, 26, 0, 0, 0, 1, QENC_CQM_FLAT, 0, 0.f },
    { "cabac_t2_8x8_qp20",    "bus_qcif_15fps_75f.y4m", 4, 20, 1, 1, 0, 2, QENC_CQM_FLAT, 0, 0.f },
    { "cavlc_t1_8x8_qp34",    "bus_qcif_15fps_75f.y4m", 4, 34, 0, 1, 0, 1, QENC_CQM_FLAT, 0, 0.f },
    { "cabac_t1_jvt_qp14",    "bus_qcif_15fps_75f.y4m", 3, 14, 1, 1, 0, 1, QENC_CQM_JVT, 0, 0.f },
    { "cavlc_t1_jvt_qp45",    "bus_qcif_15fps_75f.y4m", 4, 45, 0, 1, 0, 1, QENC_CQM_JVT, 0, 0.f },
    { "cabac_t1_mbaff_qp28",  "foreman_cif_60f.y4m",    3, 28, 1, 1, 1, 1, QENC_CQM_FLAT, 0, 0.f },
    { "cavlc_t1_mbaff_qp32",  "foreman_cif_60f.y4m",    3, 32, 0, 0, 1, 1, QENC_CQM_FLAT, 0, 0.f },
    { "cabac_t1_psy_qp24",    "foreman_cif_60f.y4m",    3, 24, 1, 1, 0, 1, QENC_CQM_FLAT, 0, 0.5f },
    { "cavlc_t1_psy_qp24",    "foreman_cif_60f.y4m",    3, 24, 0, 0, 0, 1, QENC_CQM_FLAT, 0, 0.5f },
    { "cabac_nr500_qp22",     "bbb_meadow_cif_60f.y4m", 5, 22, 1, 1, 0, 0, QENC_CQM_FLAT, 500, 0.f },
    { "cavlc_nr500_t1_qp30",  "bbb_meadow_cif_60f.y4m", 5, 30, 0, 0, 0, 1, QENC_CQM_FLAT, 500, 0.f },
};

// GoogleTest finds this overload by argument type and prints the case name in place of the
// struct's raw bytes.
void PrintTo( const trellis_stream_case_t &c, std::ostream *os ) { *os << c.name; }

// The trellis and nr arguments override the values in c, so the same case can be encoded again
// with both off and everything else equal.
encode_result_t encode_case( const trellis_stream_case_t &c, const y4m_clip_t &clip, int trellis, int nr,
                             const std::string &recon, const std::function<void( qenc_t * )> &before_close = nullptr )
{
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_fps_num = clip.fps_num;
    param.i_fps_den = clip.fps_den;
    // Longer than the longest case, 5 frames, so the interval itself never forces a second
    // keyframe.
    param.i_keyint = 8;
    param.rc.i_qp = c.qp;
    param.b_cabac = c.cabac;
    param.analyse.b_8x8dct = c.dct8x8;
    param.b_interlaced = c.interlaced;
    param.analyse.i_trellis = trellis;
    param.analyse.i_nr = nr;
    param.analyse.f_psy_trellis = c.psy_trellis;
    param.analyse.f_psy_rd = 1.0f;
    param.i_cqm = c.cqm;
    param.i_log_level = QENC_LOG_WARNING;
    // The parameter holds a bare pointer into recon, so the caller's string must outlive the
    // encode.
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    return encode_clip( &param, clip, before_close );
}

class TrellisStream : public ::testing::TestWithParam<trellis_stream_case_t> {};

TEST_P( TrellisStream, DecodesToTheReconstructionAndDiffersFromPlainQuantisation )
{
    const trellis_stream_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( c.clip, c.frames );
    ASSERT_EQ( (int)clip.frames.size(), c.frames );
    std::string dir = scratch_dir( std::string( "rdo_" ) + c.name );
    std::string recon = dir + "/recon.yuv";
    /* With noise reduction the inter blocks' residuals are summed and the
     * frame end turns the sums into offsets (never for the DC). */
    uint32_t counts = 0, offsets = 0, dc_offsets = 0;
    // The counters belong to the encoder, so they are copied out through the callback while it is
    // still open.
    encode_result_t r = encode_case( c, clip, c.trellis, c.nr, recon, [&]( qenc_t *h ) {
        for( int cat = 0; cat < 3; cat++ )
        {
            counts += h->nr_count_buf[0][cat];
            dc_offsets += h->nr_offset_denoise[cat][0];
            for( int i = 1; i < 64; i++ )
                offsets += h->nr_offset_denoise[cat][i];
        }
    } );
    ASSERT_TRUE( r.ok ) << r.error;
    if( c.nr )
    {
        EXPECT_GT( counts, 0u );
        EXPECT_GT( offsets, 0u );
        EXPECT_EQ( dc_offsets, 0u );
    }
    else
        EXPECT_EQ( counts, 0u );
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, c.frames );

    /* Without the trellis and the denoiser the same settings code other bytes:
     * both really ran. */
    std::string recon0 = dir + "/recon0.yuv";
    // Where a row has trellis 0, the difference in bytes rests on the denoiser alone.
    encode_result_t r0 = encode_case( c, clip, 0, 0, recon0 );
    ASSERT_TRUE( r0.ok ) << r0.error;
    EXPECT_NE( r.stream, r0.stream );
    std::string stream0 = dir + "/stream0.264";
    ASSERT_TRUE( write_file( stream0, r0.stream.data(), r0.stream.size() ) );
    stream_check_result_t check0 = decode_and_compare( stream0, recon0, clip.width, clip.height );
    EXPECT_TRUE( check0.ok ) << check0.message;
    printf( "%s: %zu bytes, %zu without\n", c.name, r.stream.size(), r0.stream.size() );
}

/* With sliced threads each band codes its rows in its own context: the
 * offsets of the next picture must come from the sums of every band, as
 * they do from the whole picture with one thread.  The chroma block count
 * grows by 4 for every inter macroblock coded with noise reduction, so it
 * must be near the one-thread encode's, not a band's share of it. */
TEST( NoiseReduction, SlicedThreadsGatherEveryBand )
{
    const int frames = 6, bands = 4;
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", frames );
    ASSERT_EQ( (int)clip.frames.size(), frames );
    std::string dir = scratch_dir( "rdo_nr_sliced" );
    uint32_t chroma_blocks[2] = { 0, 0 }, luma_blocks[2] = { 0, 0 };
    for( int sliced = 0; sliced < 2; sliced++ )
    {
        SCOPED_TRACE( sliced ? "sliced threads" : "one thread" );
        std::string recon = dir + "/recon" + std::to_string( sliced ) + ".yuv";
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.rc.i_qp = 26;
        param.analyse.i_nr = 500;
        param.i_threads = sliced ? bands : 1;
        param.b_sliced_threads = sliced;
        param.i_log_level = QENC_LOG_WARNING;
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        encode_result_t r = encode_clip( &param, clip, [&]( qenc_t *h ) {
            // The counts are read from the one encoder handle given to the callback, so blocks
            // coded by the bands appear here only once gathered into it.
            chroma_blocks[sliced] = h->nr_count_buf[0][2];
            luma_blocks[sliced] = h->nr_count_buf[0][0] + h->nr_count_buf[0][1];
        } );
        ASSERT_TRUE( r.ok ) << r.error;
        ASSERT_EQ( (int)r.pictures.size(), frames );
        int slices = 0;
        // NAL types 1 and 5 are the non-IDR and IDR slices; parameter sets and other units are not
        // counted.
        for( const out_nal_t &n : r.pictures[1].nals )
            slices += n.type == 1 || n.type == 5;
        EXPECT_EQ( slices, sliced ? bands : 1 ) << "slices of the second picture";
        std::string stream = dir + "/stream" + std::to_string( sliced ) + ".264";
        ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
        stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
        EXPECT_TRUE( check.ok ) << check.message;
        EXPECT_EQ( check.frames, frames );
    }
    // At 4 blocks for each macroblock, this asks for more than 100 inter macroblocks. It also
    // keeps the ratios below from being judged on tiny counts.
    ASSERT_GT( chroma_blocks[0], 400u ) << "the one-thread encode must code inter macroblocks";
    // Cross-multiplied to stay in integers: the sliced count must lie between 3/4 and 4/3 of the
    // other. Against 1200, 901 to 1599 passes, while a single band's share of about 300 fails.
    EXPECT_GT( chroma_blocks[1] * 4, chroma_blocks[0] * 3 ) << chroma_blocks[1] << " against " << chroma_blocks[0];
    EXPECT_LT( chroma_blocks[1] * 3, chroma_blocks[0] * 4 ) << chroma_blocks[1] << " against " << chroma_blocks[0];
    EXPECT_GT( luma_blocks[1] * 4, luma_blocks[0] * 3 ) << luma_blocks[1] << " against " << luma_blocks[0];
}

// The generator names each test after its row instead of its index.
INSTANTIATE_TEST_SUITE_P( Configurations, TrellisStream, ::testing::ValuesIn( stream_cases ),
                          []( const ::testing::TestParamInfo<trellis_stream_case_t> &i ) { return std::string( i.param.name ); } );

} // namespace
