/* Scene cuts and B placement: the bias ramp, and the picture types that the
 * proposals give synthetic clips (static, motion, a hard cut, a one-frame
 * flash, a fade) under every B placement method and B-frame count.  A small
 * driver settles each proposed group the way the type decision does (the
 * leading B-frames up to the first P or I; a keyframe closer than
 * min-keyint is a plain I), so the whole type string of a clip shows. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/slicetype/lowres_env.h"

using namespace pellix_test;

namespace {

// Builds synthetic 128x96 clips, runs the slice type analysis on them and checks the picture types
// that come out. clips() gives pixels by frame and position, run_types() repeats analysis and
// settling until the whole clip has letters, and the tests read that string. The rounds share the
// lookahead's work list, last_nonb and i_last_keyframe, so each one depends on the round before
// it. Two tests work without that loop: one checks the scene cut threshold on hand-set costs, the
// other looks at the proposals left by a single analysis call.
const int W = 128, H = 96;

using clip_fn = std::function<int( int, int, int )>;   /* frame, x, y */

struct run_param_t
{
    int b_adapt = 1, bframes = 3, scenecut = 40, keyint = 250, min_keyint = 25, pyramid = 0;
};

/* Picture types in display order: 'I' keyframe, 'i' plain I, 'P', 'B'. */
std::string run_types( const clip_fn &clip, int n, const run_param_t &rp )
{
    lowres_env_t e( W, H, rp.bframes, 7, [&]( qenc_param_t *p ) {
        p->i_b_adapt = rp.b_adapt;
        p->i_scenecut = rp.scenecut;
        p->i_keyint = rp.keyint;
        p->i_min_keyint = rp.min_keyint;
        p->i_b_pyramid = rp.pyramid;
    } );
    if( !e.h )
        return "open failed";
    for( int i = 0; i < n; i++ )
        e.add( [&, i]( int x, int y ) { return clip( i, x, y ); } );
    qenc_t *h = e.h;
    qenc_lookahead_t *look = h->lookahead;
    // The encoder's own list is replaced by one sized for the whole clip: a round holds at most n
    // - 1 frames and the null after them.
    qenc_sync_frame_list_delete( &look->work_list );
    if( qenc_sync_frame_list_init( &look->work_list, n + 1 ) )
        return "list failed";

    for( qenc_frame_t *f : e.frames )
        f->i_type = QENC_TYPE_AUTO;
    std::string types( n, '?' );
    types[0] = 'I';
    look->i_last_keyframe = 0;
    look->last_nonb = e.frames[0];
    int next = 1;
    while( next < n )
    {
        look->work_list.i_size = 0;
        /* proposals beyond the group stay as the analysis left them */
        for( int i = next; i < n; i++ )
            look->work_list.list[look->work_list.i_size++] = e.frames[i];
        look->work_list.list[look->work_list.i_size] = nullptr;
        qenc_slicetype_analyse( h, 0 );

        /* settle the group */
        int bf = 0, end = next;
        for( int i = next; i < n; i++ )
        {
            qenc_frame_t *f = e.frames[i];
            int t = f->i_type;
            // An undecided frame extends the B run until the run is full or no later frame is left
            // to predict from. With bframes 2, three undecided frames become B B P.
            if( t == QENC_TYPE_AUTO )
                t = ( bf == rp.bframes || i == n - 1 ) ? QENC_TYPE_P : QENC_TYPE_B;
            if( f->i_frame - look->i_last_keyframe >= rp.keyint && t != QENC_TYPE_B )
                t = QENC_TYPE_I;
            if( t == QENC_TYPE_I && bf )
            {
                /* an I after B-frames waits: the last B becomes P */
                types[i - 1] = 'P';
                end = i - 1;
                break;
            }
            if( t == QENC_TYPE_B && ( bf == rp.bframes || i == n - 1 ) )
                t = QENC_TYPE_P;
            if( t == QENC_TYPE_B )
            {
                types[i] = 'B';
                bf++;
                continue;
            }
            if( t == QENC_TYPE_I )
            {
                bool key = f->i_frame - look->i_last_keyframe >= rp.min_keyint;
                types[i] = key ? 'I' : 'i';
                if( key )
                    look->i_last_keyframe = f->i_frame;
            }
            else
                types[i] = 'P';
            end = i;
            break;
        }
        look->last_nonb = e.frames[end];
        next = end + 1;
    }
    /* the frames are the environment's: leave the lists empty */
    for( int i = 0; i <= n; i++ )
        look->work_list.list[i] = nullptr;
    look->work_list.i_size = 0;
    look->last_nonb = nullptr;
    return types;
}

std::function<int( int, int )> tex( uint32_t seed ) { return texture( seed, 2 * W, 2 * H ); }

// Noise from -4 to 4 that depends only on frame and position, so a second run of a clip gets the
// same pixels while two frames of the static clip still differ a little.
int noise( int i, int x, int y )
{
    uint32_t v = ( (uint32_t)x * 73856093u ) ^ ( (uint32_t)y * 19349663u ) ^ ( (uint32_t)i * 83492791u );
    v ^= v >> 13; v *= 0x5bd1e995u; v ^= v >> 15;
    return (int)( v % 9 ) - 4;
}

// cut is the first frame of the second scene, flash the single odd frame, fade_from and fade_to
// the ends of the cross-fade; -1 means the clip has none. The tests compare these with 0, so no
// event may sit at frame 0.
struct clip_t { const char *name; clip_fn fn; int n; int cut; int flash; int fade_from, fade_to; };

std::vector<clip_t> clips()
{
    auto a = tex( 101 ), b = tex( 202 ), c = tex( 303 );
    std::vector<clip_t> v;
    v.push_back( { "static", [a]( int i, int x, int y ) { return a( x, y ) + noise( i, x, y ); }, 30, -1, -1, -1, -1 } );
    v.push_back( { "motion", [a]( int i, int x, int y ) { return a( x - 3 * i, y - i ) + noise( i, x, y ); }, 30, -1, -1, -1, -1 } );
    v.push_back( { "fast motion", [a]( int i, int x, int y ) { return a( x - 9 * i, y + 5 * i ) + noise( i, x, y ); }, 20, -1, -1, -1, -1 } );
    v.push_back( { "cut", [a, b]( int i, int x, int y ) {
        return ( i < 13 ? a( x - 2 * i, y ) : b( x + ( i - 13 ) / 2, y ) ) + noise( i, x, y ); }, 30, 13, -1, -1, -1 } );
    v.push_back( { "flash", [a, c]( int i, int x, int y ) {
        return ( i == 11 ? c( x, y ) : a( x - 2 * i, y ) ) + noise( i, x, y ); }, 30, -1, 11, -1, -1 } );
    v.push_back( { "fade", [a, b]( int i, int x, int y ) {
        // k is the weight of b in eighths: frame 10 is still all a, frame 14 half and half, frame
        // 18 all b. The noise comes after the mix and keeps its strength.
        int k = std::clamp( i - 10, 0, 8 );   /* frames 10..18 cross-fade */
        return ( a( x - i, y ) * ( 8 - k ) + b( x, y + i ) * k ) / 8 + noise( i, x, y ); }, 30, -1, -1, 10, 18 } );
    return v;
}

/* Longest run of B-frames. */
int max_b_run( const std::string &t )
{
    int run = 0, best = 0;
    for( char ch : t )
    {
        run = ch == 'B' ? run + 1 : 0;
        best = std::max( best, run );
    }
    return best;
}

int count_intra( const std::string &t, int from, int to )
{
    int n = 0;
    for( int i = from; i <= to && i < (int)t.size(); i++ )
        n += t[i] == 'I' || t[i] == 'i';
    return n;
}

} // namespace

TEST( ScenecutBias, RampOverTheGop )
{
    /* scenecut 40, min-keyint 25, keyint 250: thresholds 0.4 and 0.1 */
    lowres_env_t e( W, H, 1, 7, []( qenc_param_t *p ) { p->i_scenecut = 40; p->i_min_keyint = 25; p->i_keyint = 250; } );
    ASSERT_TRUE( e.h );
    // The expected values are a quarter of the lower threshold at gop 1 and 6 (0.1 / 4 = 0.025), a
    // share of it at gop 20 (0.1 x 20 / 25 = 0.08), 0.1 at min-keyint and 0.4 at keyint.
    struct { int gop; float bias; } cases[] = { { 6, 0.025f }, { 20, 0.08f }, { 250, 0.4f }, { 1, 0.025f }, { 25, 0.1f } };
    for( auto c : cases )
        EXPECT_NEAR( qenc_scenecut_bias( e.h, c.gop ), c.bias, 1e-6 ) << c.gop;

    /* the test itself: a cut when pcost >= (1 - bias) x icost, on cached costs */
    auto t = tex( 1 );
    e.add( t );
    e.add( t );
    e.h->lookahead->i_last_keyframe = 1 - 20;   /* gop 20: bias 0.08 */
    e.frames[1]->i_cost_est[0][0] = 10000;
    // Bias 0.08 puts the limit at 0.92 x 10000 = 9200, so 9201 is a cut and 9199 is not. The costs
    // are written into the frame's cache, which keeps the texture out of the result.
    for( auto pc : { std::pair<int, int>{ 9201, 1 }, { 9199, 0 }, { 10000, 1 }, { 0, 0 } } )
    {
        e.frames[1]->i_cost_est[1][0] = pc.first;
        EXPECT_EQ( qenc_scenecut_test( e.h, &e.a, e.frames.data(), 0, 1, 0 ), pc.second ) << pc.first;
    }
    /* min-keyint equal to keyint: a flat ramp at the maximum */
    e.h->param.i_min_keyint = e.h->param.i_keyint = 50;
    EXPECT_NEAR( qenc_scenecut_bias( e.h, 60 ), 0.4f, 1e-6 );
}

TEST( SliceTypeAnalyse, SyntheticClipsUnderEveryPlacement )
{
    int runs = 0;
    for( const clip_t &c : clips() )
        for( int b_adapt : { 0, 1, 2 } )
            for( int bframes : { 0, 1, 2, 3, 5, 8, 16 } )
            {
                run_param_t rp;
                rp.b_adapt = b_adapt;
                rp.bframes = bframes;
                // The cut is at frame 13. The default min-keyint of 25 would make it a plain I;
                // with 2 it can be the keyframe that the check below expects.
                rp.min_keyint = 2;
                std::string t = run_types( c.fn, c.n, rp );
                SCOPED_TRACE( testing::Message() << c.name << " b-adapt " << b_adapt << " bframes " << bframes << ": " << t );
                ASSERT_EQ( (int)t.size(), c.n );
                ASSERT_EQ( t.find( '?' ), std::string::npos );
                runs++;
                EXPECT_LE( max_b_run( t ), bframes );
                // Static and motion are the clips left here, as the others may break the pattern.
                // The last frame is not compared because the driver never leaves it B. With
                // bframes 3, frames 1 to 4 read B B B P.
                if( b_adapt == 0 && bframes && c.cut < 0 && c.flash < 0 && c.fade_from < 0 && std::string( c.name ) != "fast motion" )
                {
                    /* the fixed pattern: runs of exactly bframes B-frames */
                    for( int i = 1; i + 1 < c.n; i++ )
                    {
                        EXPECT_EQ( t[i], i % ( bframes + 1 ) ? 'B' : 'P' ) << i;
                    }
                }
                if( c.cut > 0 )
                {
                    EXPECT_EQ( t[c.cut], 'I' );
                    // With 8 fixed B-frames, frame 12 would lie inside a run (12 % 9 = 3), so the
                    // group has to be closed early with a P.
                    EXPECT_NE( t[c.cut - 1], 'B' ) << "a B run straddles the cut";
                    EXPECT_EQ( count_intra( t, 1, c.n - 1 ), 1 );
                }
                else if( c.flash > 0 )
                {
                    /* without B-frames nothing looks ahead: the flash is cut */
                    if( bframes )
                    {
                        EXPECT_EQ( count_intra( t, 1, c.n - 1 ), 0 ) << "a flash is not a cut";
                    }
                }
                else if( c.fade_from > 0 )
                {
                    if( bframes )
                    {
                        EXPECT_LE( count_intra( t, c.fade_from, c.fade_to + 1 ), 1 ) << "a fade is cut once at most";
                    }
                }
                else if( std::string( c.name ) != "fast motion" )
                {
                    EXPECT_EQ( count_intra( t, 1, c.n - 1 ), 0 );
                }
                if( std::string( c.name ) == "static" && bframes && b_adapt )
                {
                    // The bound (30 - 1) / 2 = 14 is just what bframes 1 can reach: B on the odd
                    // frames 1 to 27, while frame 29 ends the clip as P.
                    EXPECT_GE( (int)std::count( t.begin(), t.end(), 'B' ), ( c.n - 1 ) / 2 ) << "static pictures want B-frames";
                }
                if( std::string( c.name ) == "fast motion" && bframes && b_adapt )
                {
                    /* fewer B-frames than the same settings give static pictures */
                    std::string st = run_types( clips()[0].fn, c.n, rp );
                    // The static clip is run over the same 20 frames, so the two counts compare
                    // directly.
                    EXPECT_LT( std::count( t.begin(), t.end(), 'B' ), std::count( st.begin(), st.end(), 'B' ) ) << st;
                }
            }
    EXPECT_EQ( runs, 6 * 3 * 7 );
}

TEST( SliceTypeAnalyse, KeyintForcesAnIEvenOverAB )
{
    for( int b_adapt : { 0, 1, 2 } )
        for( int keyint : { 7, 10, 12 } )
        {
            run_param_t rp;
            rp.b_adapt = b_adapt;
            rp.bframes = 3;
            rp.keyint = keyint;
            rp.min_keyint = 2;
            const clip_t c = clips()[0];   /* static: B-frames everywhere */
            std::string t = run_types( c.fn, 40, rp );
            SCOPED_TRACE( testing::Message() << "b-adapt " << b_adapt << " keyint " << keyint << ": " << t );
            for( int i = 0; i < 40; i++ )
            {
                EXPECT_EQ( t[i] == 'I', i % keyint == 0 ) << i;
            }
        }
}

TEST( SliceTypeAnalyse, MinKeyintMakesCloseCutsPlainI )
{
    /* cuts at 8 and 14 with min-keyint 10: the first comes too early after
     * frame 0 and is a plain I, the second opens a new GOP */
    auto a = tex( 11 ), b = tex( 12 ), c = tex( 13 );
    clip_fn fn = [=]( int i, int x, int y ) {
        return ( i < 8 ? a( x - i, y ) : i < 14 ? b( x, y - i ) : c( x + i, y ) ) + noise( i, x, y ); };
    for( int b_adapt : { 1, 2 } )
    {
        run_param_t rp;
        rp.b_adapt = b_adapt;
        rp.bframes = 2;
        rp.min_keyint = 10;
        std::string t = run_types( fn, 24, rp );
        SCOPED_TRACE( t );
        EXPECT_EQ( t[8], 'i' );
        EXPECT_EQ( t[14], 'I' );
        EXPECT_EQ( count_intra( t, 1, 23 ), 2 );
    }
}

TEST( SliceTypeAnalyse, WhatOneStepLeavesProposed )
{
    /* window after frame 0: entries 1..12 */
    auto a = tex( 71 ), b = tex( 72 );
    struct case_t { const char *name; int cut; int b_keyframe; };
    const case_t cases[] = {
        { "a cut at entry 1: I, nothing else proposed", 1, 0 },
        { "keyframe mode: every proposal back to auto", -1, 1 },
        { "normal mode: the first group only", -1, 0 },
    };
    for( const case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        lowres_env_t e( W, H, 3, 7, []( qenc_param_t *p ) { p->i_b_adapt = 2; p->i_scenecut = 40; p->i_min_keyint = 1; } );
        ASSERT_TRUE( e.h );
        const int n = 13;
        for( int i = 0; i < n; i++ )
            ASSERT_TRUE( e.add( [&, i]( int x, int y ) {
                return ( c.cut > 0 && i >= c.cut ? b( x, y ) : a( x - i, y ) ) + noise( i, x, y ); } ) );
        qenc_lookahead_t *look = e.h->lookahead;
        qenc_sync_frame_list_delete( &look->work_list );
        ASSERT_EQ( qenc_sync_frame_list_init( &look->work_list, n + 1 ), 0 );
        look->last_nonb = e.frames[0];
        look->i_last_keyframe = 0;
        for( int i = 1; i < n; i++ )
        {
            e.frames[i]->i_type = QENC_TYPE_AUTO;
            look->work_list.list[look->work_list.i_size++] = e.frames[i];
        }
        qenc_slicetype_analyse( e.h, c.b_keyframe );
        std::string t;
        for( int i = 1; i < n; i++ )
        {
            int ty = e.frames[i]->i_type;
            // These are the raw types after one call, not settled ones: a dot is a frame still
            // undecided, ? a type with no letter here.
            t += ty == QENC_TYPE_AUTO ? '.' : ty == QENC_TYPE_I ? 'I' : ty == QENC_TYPE_P ? 'P' : ty == QENC_TYPE_B ? 'B' : '?';
        }
        for( int i = 0; i <= n; i++ )
            look->work_list.list[i] = nullptr;
        look->work_list.i_size = 0;
        look->last_nonb = nullptr;
        SCOPED_TRACE( t );
        if( c.cut > 0 )
            EXPECT_EQ( t, "I..........." );
        else if( c.b_keyframe )
            EXPECT_EQ( t, std::string( n - 1, '.' ) );
        else
        {
            /* B-frames up to a P, then nothing */
            size_t p = t.find( 'P' );
            ASSERT_NE( p, std::string::npos );
            // bframes is 3, so the P is at index 3 at the latest. BBBP must then be followed by 13
            // - 2 - 3 = 8 dots.
            EXPECT_LE( p, 3u );
            EXPECT_EQ( t.substr( 0, p ), std::string( p, 'B' ) );
            EXPECT_EQ( t.substr( p + 1 ), std::string( n - 2 - p, '.' ) );
        }
    }
}
