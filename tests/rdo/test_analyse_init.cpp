/* The lambdas by QP, the motion-vector and reference-index cost tables and
 * the per-macroblock analysis set-up. */
#include <gtest/gtest.h>

#include <math.h>

#include <thread>

#include "common/common.h"
#include "encoder/analyse.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// One expected entry. The row matters to the trellis table alone; the cases for the other tables
// leave it at 0.
struct table_value_t
{
    const char *table;
    int row, index;
    long expected;
};

// Picks the table by name. There is no branch for "chroma": any name other than the first three
// ends up in the chroma offset table, so a new table needs its own branch ahead of the last
// return.
long table_entry( const table_value_t &v )
{
    // The copy into a std::string makes the comparisons below go by text; comparing the char
    // pointers would compare addresses.
    std::string t = v.table;
    if( t == "lambda" )
        return qenc_lambda_table[v.index];
    if( t == "lambda2" )
        return qenc_lambda2_table[v.index];
    if( t == "trellis" )
        return qenc_trellis_lambda2_table[v.row][v.index];
    return qenc_chroma_lambda2_offset_table[v.index];
}

TEST( AnalysisTables, TellingValues )
{
    // Literal numbers, so a formula slip shared by the tables and the rule test below would still
    // show. The picks sit at turning points: lambda passes from 1 to 2 between QP 15 (1.41) and QP
    // 16 (1.59), and the trellis rows reach their ceiling at 65 and 67.
    const table_value_t values[] =
    {
        { "lambda", 0, 0, 1 }, { "lambda", 0, 15, 1 }, { "lambda", 0, 16, 2 }, { "lambda", 0, 18, 2 },
        { "lambda", 0, 24, 4 }, { "lambda", 0, 30, 8 }, { "lambda", 0, 51, 91 }, { "lambda", 0, 69, 724 },
        { "lambda2", 0, 0, 14 }, { "lambda2", 0, 12, 230 }, { "lambda2", 0, 51, 1887436 },
        { "lambda2", 0, 69, 120795955 },
        { "trellis", 0, 0, 46 }, { "trellis", 0, 12, 740 }, { "trellis", 0, 19, 3728 },
        { "trellis", 0, 51, 6060769 }, { "trellis", 0, 65, 134217727 }, { "trellis", 0, 69, 134217727 },
        { "trellis", 0, 81, 134217727 },
        { "trellis", 1, 0, 27 }, { "trellis", 1, 12, 433 }, { "trellis", 1, 51, 3544186 },
        { "trellis", 1, 66, 113413980 }, { "trellis", 1, 67, 134217727 }, { "trellis", 1, 81, 134217727 },
        { "chroma", 0, 0, 16 }, { "chroma", 0, 1, 20 }, { "chroma", 0, 2, 25 }, { "chroma", 0, 3, 32 },
        { "chroma", 0, 12, 256 }, { "chroma", 0, 13, 322 }, { "chroma", 0, 35, 52015 },
        { "chroma", 0, 36, 65535 },
    };
    for( auto &v : values )
        EXPECT_EQ( table_entry( v ), v.expected ) << v.table << " row " << v.row << " index " << v.index;
}

/* Every entry follows the stated rule, except the two tabulated exceptions
 * of the trellis rows. */
TEST( AnalysisTables, EntriesFollowTheirRules )
{
    for( int qp = 0; qp <= QENC_QP_MAX; qp++ )
    {
        // Rounded to nearest with a floor of 1: QP 0 gives 2^-2 = 0.25, which would round to 0 and
        // make every bit free.
        EXPECT_EQ( qenc_lambda_table[qp], std::max( 1L, lround( pow( 2.0, ( qp - 12 ) / 6.0 ) ) ) ) << qp;
        // Truncated, not rounded. QP 0 gives 230.4 / 16 = 14.4, stored as 14.
        EXPECT_EQ( qenc_lambda2_table[qp], (long)floor( 230.4 * pow( 2.0, ( qp - 12 ) / 3.0 ) ) ) << qp;
    }
    for( int qp = 0; qp < 82; qp++ )
        for( int row = 0; row < 2; row++ )
        {
            // The rows differ in the squared factor alone. Row 0 at QP 12 is 0.7225 * 64 * 16 =
            // 739.84, stored as 740. From QP 65 in row 0 and QP 67 in row 1 the value is capped at
            // 2^27 - 1.
            double f = ( row ? 0.65 * 0.65 : 0.85 * 0.85 ) * 64 * pow( 2.0, qp / 3.0 );
            long expected = std::min( 134217727L, lround( f ) );
            // These two entries are one below the rounded value: row 0 at QP 19 computes to about
            // 3728.56 but holds 3728, and row 1 at QP 51 computes to 3544186.88 but holds 3544186.
            if( ( row == 0 && qp == 19 ) || ( row == 1 && qp == 51 ) )
                expected--;
            EXPECT_EQ( qenc_trellis_lambda2_table[row][qp], expected ) << row << " " << qp;
        }
    // Index 12 stands for equal weight, 256, and three steps double it. The last entry would be
    // 256 * 256 = 65536, one too many for 16 bits, hence the cap at 65535.
    for( int i = 0; i < 37; i++ )
        EXPECT_EQ( qenc_chroma_lambda2_offset_table[i],
                   std::min( 65535L, (long)( 256 * pow( 2.0, ( i - 12 ) / 3.0 ) ) ) ) << i;
}

// Changes the caller's parameters as well as opening the encoder. The caller owns the result, has
// to check it for null and closes it with qenc_encoder_close.
qenc_t *open_encoder( qenc_param_t *param )
{
    log_capture_t log;
    capture_log( param, &log );
    param->i_log_level = QENC_LOG_WARNING;
    return qenc_encoder_open( param );
}

// Length in bits of the unsigned Exp-Golomb code for v, which must not be negative. The loop finds
// n = floor( log2( v + 1 ) ): for v = 3, 4 >> 1 and 4 >> 2 are non-zero and 4 >> 3 is zero, so n =
// 2 and the code takes 5 bits.
int ue_bits( int v )
{
    int n = 0;
    while( ( v + 1 ) >> ( n + 1 ) )
        n++;
    return 2*n + 1;
}

TEST( AnalysisTables, MotionVectorAndReferenceCosts )
{
    qenc_param_t param;
    test_param_default( &param, 64, 64 );
    param.rc.i_qpmin = 20;
    param.rc.i_qpmax = 40;
    qenc_t *h = open_encoder( &param );
    ASSERT_NE( h, nullptr );
    // The range is read back from the encoder, not from the local param, so the test follows
    // whatever limits the open call settled on. The lower end is held to 51, the highest QP that
    // can be coded.
    int lo = std::min( h->param.rc.i_qpmin, 51 ), hi = h->param.rc.i_qpmax;
    // With the lookahead's QP inside the range, the separate condition for it below would prove
    // nothing, and neither would the nearest-table check at QP 0.
    ASSERT_GT( lo, QENC_LOOKAHEAD_QP ) << "the range leaves out the lookahead's QP";
    int checked = 0;
    for( int qp = 0; qp <= QENC_QP_MAX; qp++ )
    {
        bool built = ( qp >= lo && qp <= hi ) || qp == QENC_LOOKAHEAD_QP;
        ASSERT_EQ( h->mv_cost_table[qp] != nullptr, built ) << qp;
        EXPECT_EQ( h->fpel_mv_cost_table[qp][0], nullptr ) << "only the exhaustive searches get full-pel tables";
        if( !built )
            continue;
        double lambda = qenc_lambda_table[qp];
        // Small vectors are checked one by one, where the logarithm is steepest; beyond 64 a
        // stride of 97 samples the rest.
        for( int i = 0; i <= 16384; i += ( i < 64 ? 1 : 97 ) )
        {
            // The modelled vector length in bits, with zero as a special case. For the value 2013
            // at QP 12, lambda is 1 and 2 * log2( 2014 ) + 1.718 is about 23.67, which rounds to
            // the 24 expected further down.
            double bits = i ? 2 * log2( i + 1.0 ) + 1.718 : 0.718;
            double v = lambda * bits;
            long expected = v < 65534.5 ? (long)( v + 0.5 ) : 65535;
            // A tolerance of 0 asks for an exact match.
            ASSERT_NEAR( h->mv_cost_table[qp][i], expected, 0 ) << qp << " " << i;
            // The table pointer stands at the entry for a zero difference, so negative indices are
            // valid and the cost is symmetric.
            ASSERT_EQ( h->mv_cost_table[qp][-i], h->mv_cost_table[qp][i] );
            checked++;
        }
        for( int i = 0; i <= 32; i++ )
        {
            // Row 0 is for a single reference, whose index needs no bits. Row 1 is for two, where
            // one bit tells them apart. Row 2 is for three or more and charges the Exp-Golomb
            // length: index 3 costs 5 * lambda.
            EXPECT_EQ( ref_cost_table[qp][0][i], 0 );
            EXPECT_EQ( ref_cost_table[qp][1][i], qenc_lambda_table[qp] );
            EXPECT_EQ( ref_cost_table[qp][2][i], std::min( 65535, qenc_lambda_table[qp] * ue_bits( i ) ) );
        }
    }
    EXPECT_GT( checked, 0 );
    EXPECT_EQ( h->mv_cost_table[12][2013], 24 );
    EXPECT_EQ( ue_bits( 0 ) + ue_bits( 1 ) + ue_bits( 3 ) + ue_bits( 7 ), 1 + 3 + 5 + 7 );

    /* Loading: the references of each list pick the row. */
    qenc_mb_analysis_t a;
    // The QP and the reference counts in h->mb are the inputs set for the load; the rest of the
    // analysis struct stays uninitialised here.
    a.i_qp = hi;
    // Counts 1 to 5 map to rows 0, 1, 2, 2, 2. List 1 is held at one reference to show that each
    // list picks its row by its own count.
    for( int refs = 1; refs <= 5; refs++ )
    {
        h->mb.i_fref[0] = refs;
        h->mb.i_fref[1] = 1;
        qenc_analysis_load_costs( h, &a );
        EXPECT_EQ( a.p_cost_mv, h->mv_cost_table[hi] );
        EXPECT_EQ( a.p_cost_ref[0], ref_cost_table[hi][std::min( refs - 1, 2 )] ) << refs;
        EXPECT_EQ( a.p_cost_ref[1], ref_cost_table[hi][0] );
    }
    /* A forced QP outside the built range takes the nearest built table. */
    a.i_qp = hi + 3;
    qenc_analysis_load_costs( h, &a );
    EXPECT_EQ( a.p_cost_mv, h->mv_cost_table[hi] );
    // One step below the range, the low end of the range is nearer than the lookahead's table, so
    // the lookup must not drop to the latter.
    a.i_qp = lo - 1;
    qenc_analysis_load_costs( h, &a );
    EXPECT_EQ( a.p_cost_mv, h->mv_cost_table[lo] );
    // From QP 0 the lookahead's table is the nearest one, since it lies below the range.
    a.i_qp = 0;
    qenc_analysis_load_costs( h, &a );
    EXPECT_EQ( a.p_cost_mv, h->mv_cost_table[QENC_LOOKAHEAD_QP] );
    qenc_encoder_close( h );
}

TEST( AnalysisTables, FullPelTablesForExhaustiveSearch )
{
    qenc_param_t param;
    test_param_default( &param, 64, 64 );
    param.analyse.i_me = QENC_ME_ESA;
    param.rc.i_qpmin = 25;
    param.rc.i_qpmax = 30;
    qenc_t *h = open_encoder( &param );
    ASSERT_NE( h, nullptr );
    for( int qp : { 12, h->param.rc.i_qpmin, h->param.rc.i_qpmax } )
        for( int j = 0; j < 4; j++ )
        {
            // There is one table for each quarter-pel remainder j, with f[i] equal to the cost at
            // 4*i + j. A search moving by whole pels can thus read neighbouring entries. The
            // lowest index reached is 4 * -4096 = -16384 and the highest is 4 * 4095 + 3 = 16383.
            const uint16_t *f = h->fpel_mv_cost_table[qp][j];
            ASSERT_NE( f, nullptr ) << qp << " " << j;
            for( int i = -4096; i < 4096; i += 7 )
                ASSERT_EQ( f[i], h->mv_cost_table[qp][4*i + j] ) << qp << " " << j << " " << i;
            // The stride of 7 ends at 4094, so the last entry needs its own check.
            ASSERT_EQ( f[4095], h->mv_cost_table[qp][4*4095 + j] );
            ASSERT_EQ( f[-4096], h->mv_cost_table[qp][-4*4096 + j] );
        }
    EXPECT_EQ( h->fpel_mv_cost_table[h->param.rc.i_qpmax + 1][0], nullptr );
    qenc_encoder_close( h );
}

/* Encoders of one process share the reference cost table: opened and run
 * at the same time they give what they give one after the other. */
TEST( AnalysisTables, ConcurrentEncodersGiveTheSameBytes )
{
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 6 );
    ASSERT_FALSE( clip.frames.empty() );
    // The calls below use QP 24 and 32, giving ranges 20 to 28 and 28 to 36. The encoders have
    // different settings but both need the costs of QP 28.
    auto setup = []( qenc_param_t *p, int qp ) {
        test_param_default( p, 352, 288 );
        p->i_frameref = 3;
        p->rc.i_qp = qp;
        p->rc.i_qpmin = qp - 4;
        p->rc.i_qpmax = qp + 4;
        p->i_log_level = QENC_LOG_WARNING;
    };
    encode_result_t seq[2], par[2];
    for( int k = 0; k < 2; k++ )
    {
        qenc_param_t p;
        setup( &p, 24 + 8*k );
        seq[k] = encode_clip( &p, clip );
    }
    std::thread t[2];
    // k is captured by value because the loop goes on changing it while the threads run. Each
    // thread has its own parameters and writes its own element of par; the clip is shared.
    for( int k = 0; k < 2; k++ )
        t[k] = std::thread( [&, k]() {
            qenc_param_t p;
            setup( &p, 24 + 8*k );
            par[k] = encode_clip( &p, clip );
        } );
    // Both joins must come before par is read, and before an ASSERT can leave the test: destroying
    // a std::thread that is still joinable ends the process.
    for( auto &x : t )
        x.join();
    for( int k = 0; k < 2; k++ )
    {
        ASSERT_TRUE( seq[k].ok ) << seq[k].error;
        ASSERT_TRUE( par[k].ok ) << par[k].error;
        EXPECT_FALSE( seq[k].stream.empty() );
        EXPECT_EQ( seq[k].stream, par[k].stream ) << k;
    }
}

// Owns one encoder on a 160 x 96 picture, 10 x 6 macroblocks, opened for the full QP range. A
// constructor cannot use ASSERT, so each test checks h for null itself, and the destructor allows
// for a failed open.
struct init_fixture_t
{
    qenc_t *h = nullptr;
    qenc_param_t param;
    explicit init_fixture_t( const std::function<void( qenc_param_t * )> &set = nullptr )
    {
        test_param_default( &param, 160, 96 );
        param.rc.i_qpmin = 0;
        param.rc.i_qpmax = QENC_QP_MAX;
        // Runs after the defaults and before the open, so a test can override any of the settings
        // above.
        if( set )
            set( &param );
        h = open_encoder( &param );
    }
    ~init_fixture_t() { if( h ) qenc_encoder_close( h ); }
};

TEST( AnalysisInit, QuantiserSetUp )
{
    init_fixture_t f( []( qenc_param_t *p ) { p->analyse.i_trellis = 1; p->analyse.b_psy = 1; } );
    qenc_t *h = f.h;
    ASSERT_NE( h, nullptr );
    int checked = 0;
    for( int qp = 0; qp <= QENC_QP_MAX; qp++ )
    {
        qenc_mb_analysis_t a;
        // The RD level is an input to the QP set-up, as the trellis 2 checks at the end show, so
        // it has to be set before the call.
        a.i_mbrd = 0;
        qenc_analysis_init_qp( h, &a, qp );
        // QPs above 51 cannot be coded. The excess lives on in the lambdas: at QP 60 the coded QP
        // is 51, lambda is that of 60, and the chroma trellis index is the chroma QP of 51 plus 9.
        int coded = std::min( qp, 51 );
        int cqp = h->chroma_qp_table[coded] + std::max( qp - 51, 0 );
        EXPECT_EQ( a.i_lambda, qenc_lambda_table[qp] );
        EXPECT_EQ( a.i_lambda2, qenc_lambda2_table[qp] );
        EXPECT_EQ( a.i_qp, coded );
        EXPECT_EQ( h->mb.i_qp, coded );
        EXPECT_EQ( h->mb.i_chroma_qp, h->chroma_qp_table[coded] );
        EXPECT_EQ( h->mb.b_trellis, 0 ) << "trellis 1 stays off outside the final encode";
        EXPECT_EQ( h->mb.i_trellis_lambda2[0][0], qenc_trellis_lambda2_table[0][qp] );
        EXPECT_EQ( h->mb.i_trellis_lambda2[0][1], qenc_trellis_lambda2_table[1][qp] );
        EXPECT_EQ( h->mb.i_trellis_lambda2[1][0], qenc_trellis_lambda2_table[0][cqp] );
        EXPECT_EQ( h->mb.i_trellis_lambda2[1][1], qenc_trellis_lambda2_table[1][cqp] );
        EXPECT_EQ( h->mb.i_psy_rd_lambda, qenc_lambda_table[qp] );
        // Chroma is weighted by how far its QP lies below luma's. With equal QPs the index is 12
        // and the weight 256; three steps lower gives index 15 and 512. The index stops at 36, the
        // end of the table.
        EXPECT_EQ( h->mb.i_chroma_lambda2_offset, qenc_chroma_lambda2_offset_table[std::min( qp - cqp + 12, 36 )] );
        EXPECT_EQ( h->mb.b_noise_reduction, qp > 51 ) << qp;
        if( qp > 51 )
        {
            // Each QP above 51 has its own set of offsets, starting with index 0 for QP 52, while
            // the statistics go to the second buffer, apart from those of normal QPs.
            EXPECT_EQ( (const void *)h->nr_offset, (const void *)h->denoise_level_offsets[qp - 52] );
            EXPECT_EQ( (const void *)h->nr_residual_sum, (const void *)h->nr_residual_sum_buf[1] );
            EXPECT_EQ( h->nr_count, h->nr_count_buf[1] );
        }
        else
        {
            EXPECT_EQ( (const void *)h->nr_offset, (const void *)h->nr_offset_denoise );
            EXPECT_EQ( (const void *)h->nr_residual_sum, (const void *)h->nr_residual_sum_buf[0] );
            EXPECT_EQ( h->nr_count, h->nr_count_buf[0] );
        }
        checked++;
    }
    // QPs 0 to 69 make 70 rounds, which also pins QENC_QP_MAX.
    EXPECT_EQ( checked, 70 );

    /* Trellis 2 is on wherever RD decides; psy off weighs chroma equally. */
    init_fixture_t g( []( qenc_param_t *p ) { p->analyse.i_trellis = 2; p->analyse.b_psy = 0; } );
    ASSERT_NE( g.h, nullptr );
    qenc_mb_analysis_t a;
    a.i_mbrd = 1;
    qenc_analysis_init_qp( g.h, &a, 30 );
    EXPECT_EQ( g.h->mb.b_trellis, 1 );
    EXPECT_EQ( g.h->mb.i_chroma_lambda2_offset, 256 );
    a.i_mbrd = 0;
    qenc_analysis_init_qp( g.h, &a, 30 );
    EXPECT_EQ( g.h->mb.b_trellis, 0 );
}

TEST( AnalysisInit, RdLevelPcmCostAndIntraReuse )
{
    struct case_t { int subme, slice, psy_rd, trellis, nr, lossless, mbrd, skip_intra; bool pcm; };
    // The last three columns are the expected results. B slices reach RD levels 1 and 2 one subme
    // step later than P slices. Intra reuse is 0 when lossless, 2 with any RD level, and otherwise
    // 1 unless trellis or noise reduction is on. A PCM cost is expected when there is an RD level
    // and psy RD is 0.
    const case_t cases[] =
    {
        { 5, SLICE_TYPE_P, 0, 0, 0, 0, 0, 1, false },
        { 5, SLICE_TYPE_P, 0, 1, 0, 0, 0, 0, false },
        { 5, SLICE_TYPE_P, 0, 0, 100, 0, 0, 0, false },
        { 6, SLICE_TYPE_P, 0, 0, 0, 0, 1, 2, true },
        { 6, SLICE_TYPE_B, 0, 0, 0, 0, 0, 1, false },
        { 7, SLICE_TYPE_B, 0, 0, 0, 0, 1, 2, true },
        { 8, SLICE_TYPE_P, 0, 0, 0, 0, 2, 2, true },
        { 8, SLICE_TYPE_P, 256, 0, 0, 0, 2, 2, false },
        { 9, SLICE_TYPE_B, 0, 0, 0, 0, 2, 2, true },
        { 10, SLICE_TYPE_P, 0, 0, 0, 0, 3, 2, true },
        { 10, SLICE_TYPE_B, 0, 0, 0, 0, 3, 2, true },
        { 10, SLICE_TYPE_I, 0, 0, 0, 1, 3, 0, true },
        { 4, SLICE_TYPE_I, 0, 0, 0, 1, 0, 0, false },
    };
    init_fixture_t f;
    qenc_t *h = f.h;
    ASSERT_NE( h, nullptr );
    for( auto &c : cases )
    {
        h->param.analyse.i_subme = c.subme;
        h->param.analyse.i_trellis = c.trellis;
        h->param.analyse.i_nr = c.nr;
        h->sh.i_type = c.slice;
        h->sh.i_first_mb = 0;
        h->mb.i_mb_x = h->mb.i_mb_y = h->mb.i_mb_xy = 0;
        h->mb.i_psy_rd = c.psy_rd;
        h->mb.b_lossless = c.lossless;
        // This flag, b_skip_mc and the RD level of -1 start at values the set-up must replace, so
        // a missing reset shows up.
        h->mb.b_transform_8x8 = 1;
        h->mb.b_skip_mc = 1;
        qenc_mb_analysis_t a;
        a.i_mbrd = -1;
        qenc_analysis_init( h, &a, 26 );
        EXPECT_EQ( a.i_mbrd, c.mbrd ) << c.subme << " " << c.slice;
        EXPECT_EQ( h->mb.i_skip_intra, c.skip_intra ) << c.subme;
        // Rounded to nearest in 1/256 units. At QP 26 lambda2 is 5851, so the cost is ( 3088 *
        // 5851 + 128 ) >> 8 = 70578.
        EXPECT_EQ( a.i_cost_pcm, c.pcm ? ( 3088 * qenc_lambda2_table[26] + 128 ) >> 8 : COST_MAX ) << c.subme;
        EXPECT_EQ( a.i_cost_i16x16, COST_MAX );
        EXPECT_EQ( a.i_cost_i4x4, COST_MAX );
        EXPECT_EQ( a.i_cost_i8x8, COST_MAX );
        EXPECT_EQ( a.i_cost_chroma, COST_MAX );
        EXPECT_EQ( h->mb.b_transform_8x8, 0 );
        EXPECT_EQ( h->mb.b_skip_mc, 0 );
        EXPECT_EQ( a.b_fast_intra, 0 ) << "never at the first macroblocks of a slice";
        // The struct is not cleared beforehand, so inter costs are read just for slice types that
        // use them: list 0 for P and B, list 1 and the bi-predictive costs for B.
        if( c.slice != SLICE_TYPE_I )
        {
            EXPECT_EQ( a.l0.me16x16.cost, COST_MAX );
            EXPECT_EQ( a.l0.i_rd16x16, COST_MAX );
        }
        if( c.slice == SLICE_TYPE_B )
        {
            EXPECT_EQ( a.l1.me16x16.cost, COST_MAX );
            EXPECT_EQ( a.i_rd8x8bi, COST_MAX );
            EXPECT_EQ( a.i_cost8x8direct[3], COST_MAX );
        }
    }
    /* The largest PCM cost still fits: 3088 x lambda2 is computed in 64 bits. */
    h->param.analyse.i_subme = 6;
    h->sh.i_type = SLICE_TYPE_I;
    // Psy RD has to be 0 here, or the PCM cost would be COST_MAX as in the table above.
    h->mb.i_psy_rd = 0;
    h->mb.b_lossless = 0;
    qenc_mb_analysis_t a;
    qenc_analysis_init( h, &a, 69 );
    // The product is about 373 billion, far beyond 32 bits, yet after the shift it is 1457101207
    // and fits an int.
    EXPECT_EQ( a.i_cost_pcm, (int)( ( 3088LL * 120795955 + 128 ) >> 8 ) );
    EXPECT_GT( a.i_cost_pcm, 0 );
}

/* Vector limits in quarter pels, as the picture border and the mv range
 * give them, on a 10 x 6 macroblock picture. */
TEST( AnalysisInit, VectorLimits )
{
    init_fixture_t f( []( qenc_param_t *p ) { p->analyse.i_mvrange = 64; } );
    qenc_t *h = f.h;
    ASSERT_NE( h, nullptr );
    // The expected limits are built on this range, so the test stops if the open call changed it.
    ASSERT_EQ( h->param.analyse.i_mvrange, 64 );
    const int R = 4 * 64;
    struct pos_t { int x, y; };
    const pos_t positions[] = { { 0, 0 }, { 3, 0 }, { 9, 0 }, { 0, 2 }, { 5, 2 }, { 0, 5 }, { 9, 5 } };
    int checked = 0;
    for( auto &p : positions )
    {
        h->sh.i_type = SLICE_TYPE_P;
        h->sh.i_first_mb = 0;
        h->mb.i_mb_x = p.x;
        h->mb.i_mb_y = p.y;
        h->mb.i_mb_xy = p.x + p.y * h->mb.i_mb_stride;
        // Makes each position the first macroblock of its slice.
        h->sh.i_first_mb = h->mb.i_mb_xy;
        qenc_mb_analysis_t a;
        qenc_analysis_init( h, &a, 26 );
        // Vectors may point up to 24 pels past the picture edge. At column 0 this gives -96 to 672
        // quarter pels, at column 9 it gives -672 to 96.
        int min_x = 4 * ( -16*p.x - 24 ), max_x = 4 * ( 16 * ( 10 - p.x - 1 ) + 24 );
        int min_y = 4 * ( -16*p.y - 24 ), max_y = 4 * ( 16 * ( 6 - p.y - 1 ) + 24 );
        EXPECT_EQ( h->mb.mv_min[0], min_x );
        EXPECT_EQ( h->mb.mv_max[0], max_x );
        EXPECT_EQ( h->mb.mv_min[1], min_y );
        EXPECT_EQ( h->mb.mv_max[1], max_y );
        // The sub-pel limits are the border limits clipped to the vector range of -256 to 255:
        // column 9 has its minimum raised from -672 to -256, column 0 its maximum lowered from 672
        // to 255.
        int sx0 = std::clamp( min_x, -R, R - 1 ), sx1 = std::clamp( max_x, -R, R - 1 );
        int sy0 = std::clamp( min_y, -R, R ), sy1 = std::clamp( max_y, -R, R - 1 );
        EXPECT_EQ( h->mb.mv_min_spel[0], sx0 );
        EXPECT_EQ( h->mb.mv_max_spel[0], sx1 );
        EXPECT_EQ( h->mb.mv_min_spel[1], sy0 );
        EXPECT_EQ( h->mb.mv_max_spel[1], sy1 );
        // Full-pel limits are rounded down to whole pels and drawn in by 6 on each side: -256
        // becomes -64 + 6 = -58, and 255 becomes 63 - 6 = 57.
        EXPECT_EQ( h->mb.mv_min_fpel[0], ( sx0 >> 2 ) + 6 );
        EXPECT_EQ( h->mb.mv_max_fpel[0], ( sx1 >> 2 ) - 6 );
        EXPECT_EQ( h->mb.mv_min_fpel[1], ( sy0 >> 2 ) + 6 );
        EXPECT_EQ( h->mb.mv_max_fpel[1], ( sy1 >> 2 ) - 6 );
        checked++;
    }
    EXPECT_EQ( checked, 7 );
    /* Both sides of the range clip are covered: at column 9 the left border
     * lies beyond the range, at column 0 the right one. */
    EXPECT_LT( 4 * ( -16*9 - 24 ), -R );
    EXPECT_GT( 4 * ( 16*9 + 24 ), R - 1 );
    h->sh.i_type = SLICE_TYPE_I;
}

} // namespace

namespace {

/* The weighted copy of a list-0 reference grows just ahead of the rows
 * asked for, never shrinks, and holds the explicitly weighted samples. */
TEST( AnalysisInit, WeightedPlanesGrowAheadOfTheSearch )
{
    init_fixture_t f( []( qenc_param_t *p ) { p->analyse.i_weightp = 2; } );
    qenc_t *h = f.h;
    ASSERT_NE( h, nullptr );
    ASSERT_NE( h->mb.p_weight_buf[0], nullptr );
    qenc_frame_t *ref = h->fdec;
    int stride = ref->i_stride[0];
    int padv = QENC_PADV << h->param.b_interlaced;
    int lines = ref->i_lines[0] + 2*padv;
    // Top left of the padded plane, not of the picture: the weighted copy covers the borders too,
    // so the pattern has to fill them.
    pixel *src = ref->filtered[0] - stride*padv - QENC_PADH;
    for( int y = 0; y < lines; y++ )
        for( int x = 0; x < ref->i_width[0] + 2*QENC_PADH; x++ )
            src[x + y*stride] = (pixel)( ( 7*x + 13*y ) & 255 );

    // A shallow copy: the weighted pointer and the line count can be changed without touching the
    // reference, while the sample planes stay shared.
    qenc_frame_t fenc_copy = *h->fdec;
    qenc_frame_t *saved_fenc = h->fenc;
    h->fenc = &fenc_copy;
    h->i_ref[0] = 1;
    h->fref[0][0] = ref;
    h->fenc->weighted[0] = h->mb.p_weight_buf[0] + stride*padv + QENC_PADH;
    h->fenc->i_lines_weighted = 0;
    pixel *dst = h->fenc->weighted[0] - stride*padv - QENC_PADH;
    // Marks every row as untouched, so that rows weighted too early can be told from those still
    // waiting.
    memset( dst, 0xEE, (size_t)stride * lines );
    qenc_weight_t &w = h->sh.weight[0][0];
    w.i_denom = 5;
    w.i_scale = 27;
    w.i_offset = -3;
    // Has to follow the three assignments, since it prepares the weighting function from them. A
    // null function means no weighting, as the end of the test uses.
    qenc_weight_cache( h, &w );
    ASSERT_NE( w.weightfn, nullptr );

    // Explicit weighting with rounding, offset and clipping. For 100 it is ( 2700 + 16 ) >> 5 =
    // 84, less 3 is 81; for 0 the result of -3 is clipped to 0.
    auto weighted = [&]( int v ) {
        return std::clamp( ( ( v * 27 + 16 ) >> 5 ) - 3, 0, 255 );
    };
    int checked = 0;
    // The order matters: 8 after 16 asks for fewer rows than are done and must change nothing, and
    // 1000 runs past the plane and must stop at its last row.
    for( int end : { 0, 16, 8, 40, 1000 } )
    {
        int before = h->fenc->i_lines_weighted;
        qenc_refresh_weighted_planes( h, end );
        // Without the padding, the requests 0, 16, 8 and 40 leave 16, 32, 32 and 56 rows done.
        int want = std::max( before, std::min( end + 16 + padv, lines ) );
        EXPECT_EQ( h->fenc->i_lines_weighted, want ) << "end " << end;
        for( int y = 0; y < lines; y++ )
        {
            // One sample per row is enough; the column moves on by 3 each row so that the checks
            // sweep across the width, borders included.
            int x = ( 3*y ) % ( ref->i_width[0] + 2*QENC_PADH );
            int v = dst[x + y*stride];
            if( y < want )
                ASSERT_EQ( v, weighted( src[x + y*stride] ) ) << "row " << y;
            else
                ASSERT_EQ( v, 0xEE ) << "row " << y << " was weighted before it was needed";
            checked++;
        }
    }
    EXPECT_GT( checked, 0 );
    /* Nothing weighted: nothing to do. */
    w.weightfn = nullptr;
    h->fenc->i_lines_weighted = 0;
    qenc_refresh_weighted_planes( h, 100 );
    EXPECT_EQ( h->fenc->i_lines_weighted, 0 );
    // fenc_copy lives on the stack and goes away before the fixture closes the encoder, so the
    // encoder must have its own frame back by then.
    h->fenc = saved_fenc;
    h->i_ref[0] = 0;
}

} // namespace
