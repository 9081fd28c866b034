/* The CABAC coder against the plain encoder of clause 9.3.4, its counting
 * form and the context initialisation. */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/common.h"
#include "tests/cabac/cabac_reference.h"
#include "tests/support/test_support.h"

using pellix_test::rng_t;

namespace {

constexpr int GUARD = 0x5a;

/* One coder writing into a buffer with a guard byte before it (the coder's
 * first output adds a zero carry to the byte before its start) and room
 * behind it. */
struct coder_fixture_t
{
    std::vector<uint8_t> buf;
    qenc_cabac_t cb{};
    std::unique_ptr<qenc_t> h{ new qenc_t{} };

    explicit coder_fixture_t( size_t size = 1 << 20 ) : buf( size + 1, 0 )
    {
        buf[0] = GUARD;
        qenc_cabac_encode_init( &cb, buf.data() + 1, buf.data() + buf.size() );
    }
    std::vector<uint8_t> output() const
    {
        return std::vector<uint8_t>( cb.p_begin, cb.p_cur );
    }
};

int state_byte( const cabac_ref::context_t &c )
{
    return 2 * ( 63 - c.p_state ) + c.val_mps;
}

cabac_ref::context_t from_state_byte( int s )
{
    return { 63 - ( s >> 1 ), s & 1 };
}

/* Random states for both coders; pStateIdx 63 is reserved for the
 * terminating context and never reached by a coded context. */
void random_states( rng_t &rng, qenc_cabac_t &cb, cabac_ref::encoder_t &ref )
{
    for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
    {
        int s = rng.range( 2, 127 );
        cb.state[i] = (uint8_t)s;
        ref.ctx[i] = from_state_byte( s );
    }
}

/* Codes one random bin (a decision on a random context, a bypass bin or a
 * terminating 0) into both coders. */
void random_bin( rng_t &rng, qenc_cabac_t &cb, cabac_ref::encoder_t &ref )
{
    int kind = rng.range( 0, 15 );
    if( kind < 11 )
    {
        int ctx = rng.range( 0, QENC_CABAC_CONTEXTS - 1 );
        /* Mostly the likely bin, so that long MPS runs happen too. */
        int mps = ref.ctx[ctx].val_mps;
        int bin = rng.range( 0, 3 ) ? mps : rng.range( 0, 1 );
        qenc_cabac_encode_decision( &cb, ctx, bin );
        ref.decision( ctx, bin );
    }
    else if( kind < 15 )
    {
        int bin = rng.range( 0, 1 );
        qenc_cabac_encode_bypass( &cb, -bin );
        ref.bypass( bin );
    }
    else
    {
        qenc_cabac_encode_terminal( &cb );
        ref.terminate( 0 );
    }
}

/* Codes bins whose intervals hold a point next to 512 of the 10-bit
 * register, 512 - e or 512 + e for an infinitely small e (so the point never
 * sits on an interval boundary): while the interval straddles it, every
 * renormalisation leaves the bit undecided, so the coder holds back one
 * outstanding byte after another.  Below 512 the run ends without a carry,
 * above it with one. */
void straddling_run( rng_t &rng, qenc_cabac_t &cb, cabac_ref::encoder_t &ref, int n, bool above )
{
    auto inside = [&]() {
        return above ? ( ref.low <= 512 && 512 < ref.low + ref.range )
                     : ( ref.low < 512 && 512 <= ref.low + ref.range );
    };
    for( int guard = 0; !inside() && guard < 1000; guard++ )
        random_bin( rng, cb, ref );
    ref.track = 512;
    ref.tracking = true;
    for( int i = 0; i < n; i++ )
    {
        if( rng.range( 0, 2 ) )
        {
            int ctx = rng.range( 0, QENC_CABAC_CONTEXTS - 1 );
            const cabac_ref::context_t &c = ref.ctx[ctx];
            int lps = cabac_ref::tables().range_lps[c.p_state][( ref.range >> 6 ) & 3];
            int64_t boundary = ref.low + ref.range - lps;
            bool lower = above ? ref.track < boundary : ref.track <= boundary;
            int bin = lower ? c.val_mps : 1 - c.val_mps;
            qenc_cabac_encode_decision( &cb, ctx, bin );
            ref.decision( ctx, bin );
        }
        else
        {
            int64_t boundary = 2 * (int64_t)ref.low + ref.range;
            int bin = above ? 2 * ref.track >= boundary : 2 * ref.track > boundary;
            qenc_cabac_encode_bypass( &cb, -bin );
            ref.bypass( bin );
        }
    }
    ref.tracking = false;
}

void expect_same_states( const qenc_cabac_t &cb, const cabac_ref::encoder_t &ref )
{
    for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
        ASSERT_EQ( cb.state[i], state_byte( ref.ctx[i] ) ) << "ctxIdx " << i;
}

} // namespace

TEST( CabacCoder, MatchesPlainEncoderOnRandomBins )
{
    rng_t rng( pellix_test::test_seed() );
    int max_outstanding = 0, carries = 0, kept = 0;
    for( int trial = 0; trial < 40; trial++ )
    {
        coder_fixture_t f;
        f.h->i_frame = trial;
        cabac_ref::encoder_t ref;
        random_states( rng, f.cb, ref );
        int segments = rng.range( 1, 30 );
        for( int s = 0; s < segments; s++ )
        {
            if( rng.range( 0, 1 ) )
                straddling_run( rng, f.cb, ref, rng.range( 8, 1500 ), rng.range( 0, 1 ) );
            int n = rng.range( 0, 400 );
            for( int i = 0; i < n; i++ )
            {
                random_bin( rng, f.cb, ref );
                /* The bit position counts every renormalisation step. */
                ASSERT_EQ( qenc_cabac_pos( &f.cb ) + 9, ref.shifts );
            }
        }
        expect_same_states( f.cb, ref );
        qenc_cabac_encode_flush( f.h.get(), &f.cb );
        ref.terminate( 1 );
        ref.align_zero();
        ASSERT_EQ( f.output(), ref.bytes() ) << "trial " << trial;
        EXPECT_EQ( f.buf[0], GUARD );
        EXPECT_EQ( f.cb.i_bytes_outstanding, 0 );
        max_outstanding = std::max( max_outstanding, ref.max_outstanding );
        carries += ref.long_carries;
        kept += ref.long_runs_kept;
    }
    /* The runs must really have been long, and settled both ways. */
    EXPECT_GE( max_outstanding, 200 );
    EXPECT_GT( carries, 0 );
    EXPECT_GT( kept, 0 );
}

TEST( CabacCoder, FlushOfFreshCoderAndZeroPadding )
{
    /* Whatever the frame number, the bits after the stop bit are zero. */
    for( int i_frame : { 0, 1, 2, 7, 31, 32, 33, 1000, 123457 } )
    {
        coder_fixture_t f;
        f.h->i_frame = i_frame;
        qenc_cabac_encode_flush( f.h.get(), &f.cb );
        EXPECT_EQ( f.output(), ( std::vector<uint8_t>{ 0xfe, 0x80 } ) ) << "frame " << i_frame;
    }
}

TEST( CabacCoder, FlushLeavesAlignmentBitsZeroForEveryFrameNumber )
{
    rng_t rng( pellix_test::test_seed() + 1 );
    for( int i_frame = 0; i_frame < 64; i_frame++ )
    {
        coder_fixture_t f;
        f.h->i_frame = i_frame;
        cabac_ref::encoder_t ref;
        random_states( rng, f.cb, ref );
        /* The stop bit falls on every bit position across the frames. */
        int n = rng.range( 0, 200 );
        for( int i = 0; i < n; i++ )
            random_bin( rng, f.cb, ref );
        qenc_cabac_encode_flush( f.h.get(), &f.cb );
        ref.terminate( 1 );
        ref.align_zero();
        ASSERT_EQ( f.output(), ref.bytes() ) << "frame " << i_frame;
    }
}

TEST( CabacCoder, IPcmFlushAndRestart )
{
    /* A slice with I_PCM macroblocks: terminating bin 1 and flush, the
     * pcm_alignment_zero_bits, the samples, a restart of the engine with the
     * states kept, then more bins. */
    rng_t rng( pellix_test::test_seed() + 2 );
    for( int trial = 0; trial < 32; trial++ )
    {
        coder_fixture_t f;
        f.h->i_frame = trial;
        cabac_ref::encoder_t ref;
        random_states( rng, f.cb, ref );
        for( int pcm = 0; pcm < 3; pcm++ )
        {
            int n = rng.range( 0, 300 );
            for( int i = 0; i < n; i++ )
                random_bin( rng, f.cb, ref );
            if( trial & 1 )
                straddling_run( rng, f.cb, ref, 200, trial & 2 );
            qenc_cabac_encode_flush( f.h.get(), &f.cb );
            ref.terminate( 1 );
            ref.align_zero();
            ASSERT_EQ( f.output(), ref.bytes() );
            for( int i = 0; i < 384; i++ )
            {
                /* Samples of 0xFF and 0x00 next to the restarted engine. */
                uint8_t v = (uint8_t)( i < 8 ? 0xff : rng.next() );
                *f.cb.p_cur++ = v;
                ref.put_byte( v );
            }
            qenc_cabac_encode_init_core( &f.cb );
            ref.init_engine();
            EXPECT_EQ( f.cb.i_low, 0 );
            EXPECT_EQ( f.cb.i_range, 510 );
            EXPECT_EQ( f.cb.i_queue, -9 );
        }
        for( int i = 0; i < 100; i++ )
            random_bin( rng, f.cb, ref );
        expect_same_states( f.cb, ref );
        qenc_cabac_encode_flush( f.h.get(), &f.cb );
        ref.terminate( 1 );
        ref.align_zero();
        ASSERT_EQ( f.output(), ref.bytes() ) << "trial " << trial;
    }
}

TEST( CabacCoder, OutstandingBytesWithAndWithoutCarry )
{
    /* A straddling run holds back a long row of 0xFF bytes.  When the
     * interval still reaches above the point 512, 1 bins settle the row with
     * a carry: 0x00 bytes after an incremented byte; 0 bins settle it as
     * 0xFF bytes. */
    for( int last : { 0, 1 } )
    {
        bool done = false;
        for( uint64_t seed = 1; seed < 200 && !done; seed++ )
        {
            coder_fixture_t f;
            cabac_ref::encoder_t ref;
            for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
                ref.ctx[i] = from_state_byte( f.cb.state[i] = 126 );
            rng_t rng( seed );
            straddling_run( rng, f.cb, ref, 400, false );
            if( f.cb.i_bytes_outstanding < 20 || ( last && ref.low + ref.range == 512 ) )
                continue;
            done = true;
            std::vector<uint8_t> before = f.output();
            for( int i = 0; i < 12; i++ )
            {
                qenc_cabac_encode_bypass( &f.cb, -last );
                ref.bypass( last );
            }
            EXPECT_EQ( f.cb.i_bytes_outstanding, 0 );
            std::vector<uint8_t> out = f.output();
            ASSERT_GT( out.size(), before.size() + 20 );
            ASSERT_FALSE( before.empty() );
            /* The bytes written before the run change only by the carry. */
            EXPECT_EQ( out[before.size() - 1], (uint8_t)( before.back() + last ) );
            for( size_t i = 0; i < 20; i++ )
                EXPECT_EQ( out[before.size() + i], last ? 0x00 : 0xff );
            qenc_cabac_encode_flush( f.h.get(), &f.cb );
            ref.terminate( 1 );
            ref.align_zero();
            ASSERT_EQ( f.output(), ref.bytes() );
        }
        EXPECT_TRUE( done ) << "last bin " << last;
    }
}

TEST( CabacCoder, OutstandingBytesAtFlushComeOutAs0xFF )
{
    coder_fixture_t f;
    cabac_ref::encoder_t ref;
    for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
        ref.ctx[i] = from_state_byte( f.cb.state[i] = 126 );
    rng_t rng( 5 );
    straddling_run( rng, f.cb, ref, 300, false );
    ASSERT_GE( f.cb.i_bytes_outstanding, 10 );
    qenc_cabac_encode_flush( f.h.get(), &f.cb );
    ref.terminate( 1 );
    ref.align_zero();
    EXPECT_EQ( f.output(), ref.bytes() );
    EXPECT_EQ( f.cb.i_bytes_outstanding, 0 );
}

TEST( CabacCoder, ExpGolombBypassSuffix )
{
    rng_t rng( pellix_test::test_seed() + 3 );
    for( int k : { 0, 3 } )
    {
        coder_fixture_t f;
        cabac_ref::encoder_t ref;
        random_states( rng, f.cb, ref );
        std::vector<int> values = { 0, 1, 2, 7, 8, 9, 15, 16, 255, 256, 4095, 65535 - 1, ( 1 << ( k + 16 ) ) - ( 1 << k ) - 1 };
        for( int i = 0; i < 400; i++ )
            values.push_back( rng.range( 0, ( 1 << rng.range( k + 1, k + 16 ) ) - ( 1 << k ) - 1 ) );
        for( int v : values )
        {
            for( int i = rng.range( 0, 3 ); i > 0; i-- )
                random_bin( rng, f.cb, ref );
            if( rng.range( 0, 7 ) == 0 )
                straddling_run( rng, f.cb, ref, 50, rng.range( 0, 1 ) );
            int pos = qenc_cabac_pos( &f.cb );
            std::vector<int> bins = cabac_ref::uegk_suffix( k, v );
            qenc_cabac_encode_ue_bypass( &f.cb, k, v );
            for( int b : bins )
                ref.bypass( b );
            ASSERT_EQ( qenc_cabac_pos( &f.cb ) - pos, (int)bins.size() ) << "k " << k << " value " << v;
        }
        qenc_cabac_encode_flush( f.h.get(), &f.cb );
        ref.terminate( 1 );
        ref.align_zero();
        ASSERT_EQ( f.output(), ref.bytes() ) << "k " << k;
    }
    /* The shortest codes. */
    EXPECT_EQ( cabac_ref::uegk_suffix( 0, 0 ), std::vector<int>{ 0 } );
    EXPECT_EQ( cabac_ref::uegk_suffix( 3, 0 ), ( std::vector<int>{ 0, 0, 0, 0 } ) );
}

namespace {

/* 256 x -log2 of the symbol's probability in a state byte (x = state ^ bin). */
int model_cost( int x )
{
    int p_state = 63 - ( x >> 1 );
    double p_lps = 0.5 * std::pow( 0.01875 / 0.5, p_state / 63.0 );
    double p = ( x & 1 ) ? p_lps : 1.0 - p_lps;
    return (int)std::floor( -256.0 * std::log2( p ) + 0.5 );
}

} // namespace

TEST( CabacCounting, CostTable )
{
    EXPECT_EQ( qenc_cabac_bit_cost[0], 7 );
    EXPECT_EQ( qenc_cabac_bit_cost[1], 1469 );
    EXPECT_EQ( qenc_cabac_bit_cost[123], 295 );
    EXPECT_EQ( qenc_cabac_bit_cost[126], 256 );
    EXPECT_EQ( qenc_cabac_bit_cost[127], 256 );
    for( int x = 0; x < 128; x++ )
    {
        if( x != 123 )
        {
            EXPECT_EQ( qenc_cabac_bit_cost[x], model_cost( x ) ) << "index " << x;
        }
    }
}

TEST( CabacCounting, AddsTheTableCosts )
{
    rng_t rng( pellix_test::test_seed() + 4 );
    const cabac_ref::tables_t &t = cabac_ref::tables();
    qenc_cabac_t live{};
    for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
        live.state[i] = (uint8_t)rng.range( 0, 127 );
    live.i_low = 123;
    live.i_range = 300;

    qenc_cabac_t cb;
    memset( &cb, 0xcc, sizeof(cb) );
    qenc_cabac_copy_counting( &cb, &live );
    /* Only the count and the states are copied. */
    EXPECT_EQ( cb.i_bits_q8, 0 );
    EXPECT_EQ( cb.i_range, (int32_t)0xcccccccc );
    EXPECT_EQ( memcmp( cb.state, live.state, QENC_CABAC_CONTEXTS ), 0 );

    cabac_ref::context_t ctx[QENC_CABAC_CONTEXTS];
    for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
        ctx[i] = from_state_byte( live.state[i] );
    int64_t expected = 0;
    for( int i = 0; i < 100000; i++ )
    {
        int kind = rng.range( 0, 9 );
        if( kind < 7 )
        {
            int c = rng.range( 0, QENC_CABAC_CONTEXTS - 1 );
            int bin = rng.range( 0, 1 );
            cabac_ref::context_t &s = ctx[c];
            int lps = bin != s.val_mps;
            if( s.p_state == 2 && lps )
                expected += 295;
            else
                expected += model_cost( 2 * ( 63 - s.p_state ) + lps );
            /* The non-adapting state 63 stays; others follow Table 9-45. */
            if( s.p_state != 63 )
            {
                if( lps )
                {
                    if( s.p_state == 0 )
                        s.val_mps = 1 - s.val_mps;
                    s.p_state = t.trans_lps[s.p_state];
                }
                else
                    s.p_state = t.trans_mps[s.p_state];
            }
            qenc_cabac_size_decision( &cb, c, bin );
        }
        else if( kind < 9 )
        {
            expected += 256;
            qenc_cabac_size_bypass( &cb );
        }
        else
        {
            expected += 7;
            qenc_cabac_size_terminal( &cb );
        }
        ASSERT_EQ( cb.i_bits_q8, expected ) << "step " << i;
    }
    for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
        ASSERT_EQ( cb.state[i], state_byte( ctx[i] ) ) << "ctxIdx " << i;
    EXPECT_EQ( live.i_bits_q8, 0 );
}

TEST( CabacCounting, NonAdaptingStateCosts )
{
    qenc_cabac_t cb{};
    cb.state[10] = 0;
    cb.state[11] = 1;
    qenc_cabac_size_decision( &cb, 10, 0 );
    EXPECT_EQ( cb.i_bits_q8, 7 );
    qenc_cabac_size_decision( &cb, 10, 1 );
    EXPECT_EQ( cb.i_bits_q8, 7 + 1469 );
    qenc_cabac_size_decision( &cb, 11, 1 );
    EXPECT_EQ( cb.i_bits_q8, 7 + 1469 + 7 );
    EXPECT_EQ( cb.state[10], 0 );
    EXPECT_EQ( cb.state[11], 1 );
}

TEST( CabacContexts, InitialisationMatchesFormula )
{
    qenc_cabac_init();
    qenc_cabac_init(); /* a second call changes nothing */
    const cabac_ref::tables_t &t = cabac_ref::tables();
    int clipped = 0;
    /* Slice types: 0 P, 1 B, 2 I. */
    for( int slice_type = 0; slice_type < 3; slice_type++ )
        for( int idc = 0; idc < 3; idc++ )
            for( int qp = -4; qp <= 56; qp++ )
            {
                qenc_cabac_t cb{};
                qenc_cabac_context_init( &cb, slice_type, qp, idc );
                int model = slice_type == 2 ? 0 : 1 + idc;
                for( int k = 0; k < QENC_CABAC_CONTEXTS; k++ )
                {
                    /* ctxIdx 276 is the terminating bin, which this coder
                     * codes without a context. */
                    if( k == 276 )
                        continue;
                    int m = t.mn[k][model][0], n = t.mn[k][model][1];
                    cabac_ref::context_t c = cabac_ref::init_context( m, n, qp );
                    ASSERT_EQ( cb.state[k], state_byte( c ) )
                        << "slice type " << slice_type << " idc " << idc << " qp " << qp << " ctxIdx " << k;
                    int pre = (int)std::floor( m * std::clamp( qp, 0, 51 ) / 16.0 ) + n;
                    if( pre <= 0 || pre >= 127 )
                    {
                        EXPECT_TRUE( cb.state[k] == 2 || cb.state[k] == 3 );
                        clipped++;
                    }
                }
            }
    EXPECT_GT( clipped, 0 );
}
