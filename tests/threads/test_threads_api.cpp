/* Output lag and draining with frame threads, slice bands, reconfiguration,
 * reference invalidation, close from any state, worker priority and the
 * processor count. */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "common/common.h"
#include "common/cpu.h"
#include "encoder/threads.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const y4m_clip_t &bus( int frames )
{
    static std::map<int, y4m_clip_t> cache;
    auto it = cache.find( frames );
    if( it == cache.end() )
    {
        y4m_clip_t clip;
        EXPECT_TRUE( read_y4m( media_path( "bus_qcif_15fps_75f.y4m" ), &clip, frames ) );
        it = cache.emplace( frames, std::move( clip ) ).first;
    }
    return it->second;
}

/* An encoder fed picture by picture. */
struct session_t
{
    qenc_t *h = nullptr;
    const y4m_clip_t *clip = nullptr;
    int next = 0;
    log_capture_t log;

    bool open( qenc_param_t *param, const y4m_clip_t &c )
    {
        clip = &c;
        capture_log( param, &log );
        h = qenc_encoder_open( param );
        return h != nullptr;
    }
    /* Encodes the next picture (or drains when none is given); the output
     * picture's pts, -1 when nothing came out. */
    int64_t encode( bool b_picture, int *result = nullptr )
    {
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        qenc_nal_t *nal = nullptr;
        int i_nal = 0;
        if( b_picture )
        {
            clip_image( *clip, next % clip->frames.size(), &in.img );
            in.i_pts = next++;
        }
        int r = qenc_encoder_encode( h, &nal, &i_nal, b_picture ? &in : nullptr, &out );
        if( result )
            *result = r;
        EXPECT_GE( r, 0 );
        if( r > 0 )
        {
            nals.push_back( std::vector<qenc_nal_t>( nal, nal + i_nal ) );
            types.push_back( out.i_type );
            dts.push_back( out.i_dts );
            for( int i = 0; i < i_nal; i++ )
                stream.insert( stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload );
        }
        return r > 0 ? out.i_pts : -1;
    }
    std::vector<std::vector<qenc_nal_t>> nals;   /* valid only until the next call */
    std::vector<int> types;
    std::vector<int64_t> dts;
    std::vector<uint8_t> stream;

    void close()
    {
        if( h )
            qenc_encoder_close( h );
        h = nullptr;
    }
    ~session_t() { close(); }
};

void small_param( qenc_param_t *param, const y4m_clip_t &clip, int threads, int sliced )
{
    test_param_default( param, clip.width, clip.height );
    param->i_threads = threads;
    param->b_sliced_threads = sliced;
    param->i_log_level = QENC_LOG_INFO;
    /* Constant frame rate and the lookahead on the calling thread: no
     * picture is held back for timestamps or by a lookahead thread, so the
     * lag is that of the frame threads alone. */
    param->b_vfr_input = 0;
    param->i_sync_lookahead = 0;
}

/* With three frame threads the first two pictures give nothing back; from then
 * on each call returns the picture taken two calls earlier; the delayed count
 * includes the running jobs, and draining returns every picture. */
TEST( FrameThreadLag, ThreeThreadsDelayTwoPicturesAndDrainEverything )
{
    const y4m_clip_t &clip = bus( 12 );
    qenc_param_t param;
    small_param( &param, clip, 3, 0 );
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    EXPECT_EQ( qenc_encoder_maximum_delayed_frames( s.h ), 2 );

    EXPECT_EQ( s.encode( true ), -1 );
    EXPECT_EQ( qenc_encoder_delayed_frames( s.h ), 1 );
    EXPECT_EQ( s.encode( true ), -1 );
    EXPECT_EQ( qenc_encoder_delayed_frames( s.h ), 2 );
    for( int i = 2; i < 12; i++ )
    {
        EXPECT_EQ( s.encode( true ), i - 2 );
        EXPECT_EQ( qenc_encoder_delayed_frames( s.h ), 2 );
    }
    /* Each drain call finishes one job. */
    EXPECT_EQ( s.encode( false ), 10 );
    EXPECT_EQ( qenc_encoder_delayed_frames( s.h ), 1 );
    EXPECT_EQ( s.encode( false ), 11 );
    EXPECT_EQ( qenc_encoder_delayed_frames( s.h ), 0 );
    EXPECT_EQ( s.types.size(), 12u );
}

/* With a lookahead thread of its own, a picture handed in is taken in only
 * after the frame coded in the same call has gone to a worker.  The pictures
 * still come out as without the thread: the same bytes, types and
 * timestamps, each call handing back one picture once the delay is filled,
 * also with the thread holding the fewest pictures it may (one) and with
 * variable-rate input, whose first B-frame delay is measured from the
 * pictures taken in. */
TEST( FrameThreadLag, LookaheadThreadLeavesTheOutputAsWithoutIt )
{
    const y4m_clip_t &clip = bus( 24 );
    struct sync_case_t { int threads, bframes, pyramid, vfr, sync; };
    const sync_case_t cases[] =
    {
        { 3, 0, 0, 0, 1 }, { 4, 3, 2, 0, 1 }, { 4, 3, 2, 1, 1 },
        { 8, 2, 0, 1, 1 }, { 2, 1, 0, 1, 4 }, { 6, 3, 2, 0, -1 },
    };
    std::string dir = scratch_dir( "threads_lookahead_lag" );
    int checked = 0;
    for( const sync_case_t &c : cases )
    {
        std::vector<uint8_t> stream[2];
        std::vector<int> types[2];
        std::vector<int64_t> dts[2];
        for( int b_thread = 0; b_thread <= 1; b_thread++ )
        {
            qenc_param_t param;
            small_param( &param, clip, c.threads, 0 );
            param.i_bframes = c.bframes;
            param.i_b_pyramid = c.pyramid;
            param.b_vfr_input = c.vfr;
            param.i_sync_lookahead = b_thread ? c.sync : 0;
            std::string recon = dir + "/recon" + std::to_string( checked ) + ".yuv";
            if( b_thread )
                param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
            session_t s;
            ASSERT_TRUE( s.open( &param, clip ) );
            int delay = qenc_encoder_maximum_delayed_frames( s.h );
            for( int i = 0; i < 24; i++ )
            {
                s.encode( true );
                /* The delay filled, every call gives one picture back. */
                EXPECT_EQ( (int)s.types.size(), std::max( 0, i + 1 - delay ) ) << "picture " << i;
            }
            while( qenc_encoder_delayed_frames( s.h ) )
                s.encode( false );
            ASSERT_EQ( s.types.size(), 24u );
            s.close();
            if( b_thread )
            {
                std::string file = dir + "/stream" + std::to_string( checked ) + ".264";
                ASSERT_TRUE( write_file( file, s.stream.data(), s.stream.size() ) );
                stream_check_result_t check = decode_and_compare( file, recon, clip.width, clip.height );
                EXPECT_TRUE( check.ok ) << check.message;
                EXPECT_EQ( check.frames, 24 );
            }
            stream[b_thread] = s.stream;
            types[b_thread] = s.types;
            dts[b_thread] = s.dts;
        }
        std::string name = std::to_string( c.threads ) + " threads, " + std::to_string( c.bframes ) + " B, vfr " +
                           std::to_string( c.vfr ) + ", sync " + std::to_string( c.sync );
        EXPECT_EQ( types[1], types[0] ) << name;
        EXPECT_EQ( dts[1], dts[0] ) << name;
        EXPECT_TRUE( stream[1] == stream[0] ) << name;
        checked++;
    }
    EXPECT_EQ( checked, (int)( sizeof(cases) / sizeof(cases[0]) ) );
}

/* Headers asked for between pictures while frame threads still code some:
 * they come out whole and the pictures in flight are not disturbed. */
TEST( FrameThreadLag, HeadersWhileJobsRun )
{
    const y4m_clip_t &clip = bus( 12 );
    std::string dir = scratch_dir( "threads_headers_midstream" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    small_param( &param, clip, 3, 0 );
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    std::vector<uint8_t> first_headers;
    for( int i = 0; i < 12; i++ )
    {
        s.encode( true );
        qenc_nal_t *nal = nullptr;
        int i_nal = 0;
        int size = qenc_encoder_headers( s.h, &nal, &i_nal );
        ASSERT_GT( size, 0 );
        ASSERT_EQ( i_nal, 3 );
        EXPECT_EQ( nal[0].i_type, 7 );
        EXPECT_EQ( nal[1].i_type, 8 );
        EXPECT_EQ( nal[2].i_type, 6 );
        std::vector<uint8_t> bytes;
        for( int k = 0; k < i_nal; k++ )
            bytes.insert( bytes.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
        EXPECT_EQ( (int)bytes.size(), size );
        if( i == 0 )
            first_headers = bytes;
        else
            EXPECT_EQ( bytes, first_headers ) << "after picture " << i;
    }
    while( qenc_encoder_delayed_frames( s.h ) )
        s.encode( false );
    s.close();
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, s.stream.data(), s.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, 12 );
}

/* Bands of macroblock rows: 4 bands on 68 rows start at 0, 17, 34 and 51;
 * bands always tile the picture, also for rows of macroblock pairs. */
TEST( SliceBands, BandsTileThePicture )
{
    int start, end;
    const int expect[4] = { 0, 17, 34, 51 };
    for( int i = 0; i < 4; i++ )
    {
        qenc_thread_band( 68, 0, 4, i, 4, &start, &end );
        EXPECT_EQ( start, expect[i] );
        EXPECT_EQ( end, i < 3 ? expect[i + 1] : 68 );
    }
    for( int rows : { 9, 18, 45, 68, 135 } )
        for( int n = 1; n <= 8; n++ )
            for( int interlaced = 0; interlaced <= 1; interlaced++ )
            {
                int r = rows & ~interlaced, prev = 0;
                for( int i = 0; i < n; i++ )
                {
                    qenc_thread_band( r, interlaced, n, i, n, &start, &end );
                    EXPECT_EQ( start, prev );
                    EXPECT_GE( end, start );
                    EXPECT_EQ( start & interlaced, 0 );
                    prev = end;
                }
                EXPECT_EQ( prev, r ) << rows << " rows, " << n << " bands";
            }
}

/* The slices of a picture coded in 4 bands begin at the bands' first rows. */
TEST( SliceBands, SlicesStartAtTheBands )
{
    y4m_clip_t clip;
    ASSERT_TRUE( read_y4m( media_path( "foreman_cif_60f.y4m" ), &clip, 3 ) );
    qenc_param_t param;
    small_param( &param, clip, 4, 1 );
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    for( int i = 0; i < 3; i++ )
    {
        ASSERT_EQ( s.encode( true ), i );
        std::vector<int> first;
        for( const qenc_nal_t &n : s.nals.back() )
            if( n.i_type == 1 || n.i_type == 5 )
                first.push_back( n.i_first_mb );
        const int w = 22;   /* 18 rows: bands from 0, 5, 9, 14 */
        EXPECT_EQ( first, ( std::vector<int>{ 0, 5 * w, 9 * w, 14 * w } ) );
    }
}

/* Settings reconfiguration may change, and those it must keep. */
TEST( Reconfig, MethodsRangesAndSwitches )
{
    const y4m_clip_t &clip = bus( 4 );
    struct me_case_t { int me_open, merange_open, me_new, merange_new, me_expect, merange_expect; };
    const me_case_t cases[] =
    {
        { QENC_ME_DIA, 16, QENC_ME_ESA, 16, QENC_ME_DIA, 16 },   /* exhaustive search not set up */
        { QENC_ME_ESA, 16, QENC_ME_HEX, 16, QENC_ME_HEX, 16 },
        { QENC_ME_UMH, 16, QENC_ME_UMH, 32, QENC_ME_UMH, 32 },
        { QENC_ME_ESA, 16, QENC_ME_ESA, 32, QENC_ME_ESA, 16 },   /* buffers sized at open */
        { QENC_ME_ESA, 16, QENC_ME_ESA, 8,  QENC_ME_ESA, 8 },
        { QENC_ME_TESA, 16, QENC_ME_DIA, 16, QENC_ME_DIA, 16 },
    };
    for( const me_case_t &c : cases )
    {
        qenc_param_t param;
        small_param( &param, clip, 1, 0 );
        param.analyse.i_me = c.me_open;
        param.analyse.i_merange = c.merange_open;
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        qenc_param_t p;
        qenc_encoder_parameters( s.h, &p );
        p.analyse.i_me = c.me_new;
        p.analyse.i_merange = c.merange_new;
        EXPECT_EQ( qenc_encoder_reconfig( s.h, &p ), 0 );
        qenc_param_t back;
        qenc_encoder_parameters( s.h, &back );
        EXPECT_EQ( back.analyse.i_me, c.me_expect ) << c.me_open << "->" << c.me_new;
        EXPECT_EQ( back.analyse.i_merange, c.merange_expect ) << c.merange_open << "->" << c.merange_new;
    }

    /* Scene-cut detection and sub-pixel refinement cannot be switched on;
     * VBV cannot be switched on either. */
    qenc_param_t param;
    small_param( &param, clip, 1, 0 );
    param.i_scenecut = 0;
    param.analyse.i_subme = 0;
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    qenc_param_t p;
    qenc_encoder_parameters( s.h, &p );
    p.i_scenecut = 40;
    p.analyse.i_subme = 7;
    p.rc.i_vbv_maxrate = 1000;
    p.rc.i_vbv_bufsize = 1000;
    p.i_deblock_alpha = -2;
    EXPECT_EQ( qenc_encoder_reconfig( s.h, &p ), 0 );
    qenc_param_t back;
    qenc_encoder_parameters( s.h, &back );
    EXPECT_EQ( back.i_scenecut, 0 );
    EXPECT_EQ( back.analyse.i_subme, 0 );
    EXPECT_EQ( back.rc.i_vbv_maxrate, 0 );
    EXPECT_EQ( back.rc.i_vbv_bufsize, 0 );
    EXPECT_EQ( back.i_deblock_alpha, -2 );
}

/* Switches whose buffers or headers were fixed at open. */
TEST( Reconfig, WhatOpenFixed )
{
    const y4m_clip_t &clip = bus( 2 );
    struct fixed_case_t
    {
        const char *name;
        std::function<void( qenc_param_t * )> at_open, change;
        std::function<bool( const qenc_param_t & )> expect;
    };
    const fixed_case_t cases[] =
    {
        { "8x8dct off at open stays off",
          []( qenc_param_t *p ) { p->analyse.b_8x8dct = 0; },
          []( qenc_param_t *p ) { p->analyse.b_8x8dct = 1; },
          []( const qenc_param_t &p ) { return p.analyse.b_8x8dct == 0; } },
        { "8x8dct on at open can go off",
          []( qenc_param_t *p ) { p->analyse.b_8x8dct = 1; },
          []( qenc_param_t *p ) { p->analyse.b_8x8dct = 0; },
          []( const qenc_param_t &p ) { return p.analyse.b_8x8dct == 0; } },
        { "esa without 4x4 partitions at open gets none",
          []( qenc_param_t *p ) { p->analyse.i_me = QENC_ME_ESA; p->analyse.inter &= ~0x20u; },
          []( qenc_param_t *p ) { p->analyse.inter |= 0x20u; },
          []( const qenc_param_t &p ) { return !( p.analyse.inter & 0x20u ); } },
        { "VBV rates change when VBV was on",
          []( qenc_param_t *p ) { p->rc.i_rc_method = QENC_RC_CRF; p->rc.i_vbv_maxrate = 1000; p->rc.i_vbv_bufsize = 1000; },
          []( qenc_param_t *p ) { p->rc.i_vbv_maxrate = 2000; p->rc.i_vbv_bufsize = 1500; },
          []( const qenc_param_t &p ) { return p.rc.i_vbv_maxrate == 2000 && p.rc.i_vbv_bufsize == 1500; } },
        { "VBV stays off when it was off",
          []( qenc_param_t *p ) { p->rc.i_rc_method = QENC_RC_CRF; },
          []( qenc_param_t *p ) { p->rc.i_vbv_maxrate = 2000; p->rc.i_vbv_bufsize = 1500; },
          []( const qenc_param_t &p ) { return p.rc.i_vbv_maxrate == 0 && p.rc.i_vbv_bufsize == 0; } },
        { "rate factor changes",
          []( qenc_param_t *p ) { p->rc.i_rc_method = QENC_RC_CRF; p->rc.f_crf = 23; },
          []( qenc_param_t *p ) { p->rc.f_crf = 30; },
          []( const qenc_param_t &p ) { return p.rc.f_crf == 30; } },
        { "fewer references",
          []( qenc_param_t *p ) { p->i_frameref = 3; },
          []( qenc_param_t *p ) { p->i_frameref = 1; },
          []( const qenc_param_t &p ) { return p.i_frameref == 1; } },
    };
    for( const fixed_case_t &c : cases )
    {
        qenc_param_t param;
        small_param( &param, clip, 1, 0 );
        c.at_open( &param );
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) ) << c.name;
        qenc_param_t p;
        qenc_encoder_parameters( s.h, &p );
        c.change( &p );
        EXPECT_EQ( qenc_encoder_reconfig( s.h, &p ), 0 ) << c.name;
        qenc_param_t back;
        qenc_encoder_parameters( s.h, &back );
        EXPECT_TRUE( c.expect( back ) ) << c.name;
        s.encode( true );
    }
}

/* A change takes effect from the next picture encode starts, also with frame
 * threads: the slice headers carry the new deblocking offsets from there on. */
TEST( Reconfig, TakesEffectOnTheNextPicture )
{
    const y4m_clip_t &clip = bus( 10 );
    for( int threads : { 1, 3 } )
    {
        qenc_param_t param;
        small_param( &param, clip, threads, 0 );
        param.i_keyint = 100;
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        for( int i = 0; i < 5; i++ )
            s.encode( true );
        qenc_param_t p;
        qenc_encoder_parameters( s.h, &p );
        p.i_deblock_alpha = 3;
        p.i_deblock_beta = 3;
        ASSERT_EQ( qenc_encoder_reconfig( s.h, &p ), 0 );
        /* With frame threads the change waits for the next picture, but the
         * parameters read back already show it. */
        qenc_param_t back;
        qenc_encoder_parameters( s.h, &back );
        EXPECT_EQ( back.i_deblock_alpha, 3 );
        for( int i = 5; i < 10; i++ )
            s.encode( true );
        while( qenc_encoder_delayed_frames( s.h ) )
            s.encode( false );
        s.close();
        std::string dir = scratch_dir( "threads_reconfig_next" );
        std::string stream = dir + "/s" + std::to_string( threads ) + ".264";
        ASSERT_TRUE( write_file( stream, s.stream.data(), s.stream.size() ) );
        std::string trace;
        ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace;
        size_t pos = 0, next = 0;
        int picture = 0;
        long v;
        while( ( v = trace_field( trace, "slice_alpha_c0_offset_div2", pos, &next ) ) != trace_absent )
        {
            if( next <= pos )
                break;
            EXPECT_EQ( v, picture < 5 ? 0 : 3 ) << "picture " << picture << ", " << threads << " threads";
            picture++;
            pos = next;
        }
        EXPECT_EQ( picture, 10 );
    }
}

/* A new sample aspect ratio waits for the next IDR picture: the SPS of the
 * running sequence never changes. */
TEST( Reconfig, AspectRatioChangesAtTheNextIdr )
{
    const y4m_clip_t &clip = bus( 14 );
    qenc_param_t param;
    small_param( &param, clip, 1, 0 );
    param.vui.i_sar_width = 1;
    param.vui.i_sar_height = 1;
    param.i_keyint = 10;
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    for( int i = 0; i < 3; i++ )
        s.encode( true );
    qenc_param_t p;
    qenc_encoder_parameters( s.h, &p );
    p.vui.i_sar_width = 16;
    p.vui.i_sar_height = 11;
    ASSERT_EQ( qenc_encoder_reconfig( s.h, &p ), 0 );
    qenc_param_t back;
    qenc_encoder_parameters( s.h, &back );
    EXPECT_EQ( back.vui.i_sar_width, 16 );
    for( int i = 3; i < 14; i++ )
        s.encode( true );
    s.close();
    std::string stream = scratch_dir( "threads_reconfig_sar" ) + "/s.264";
    ASSERT_TRUE( write_file( stream, s.stream.data(), s.stream.size() ) );
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace;
    /* 1:1 and 16:11 are the table's ratios 1 and 4; the trace may show the
     * first SPS twice (as extradata too). */
    std::vector<long> idc;
    size_t pos = 0, next = 0;
    long v;
    while( ( v = trace_field( trace, "aspect_ratio_idc", pos, &next ) ) != trace_absent )
    {
        idc.push_back( v );
        pos = next;
    }
    ASSERT_GE( idc.size(), 2u );
    EXPECT_EQ( idc.back(), 4 );
    for( size_t i = 0; i + 1 < idc.size(); i++ )
        EXPECT_EQ( idc[i], 1 );
    /* The second SPS belongs to picture 10, the next IDR. */
    EXPECT_EQ( s.types[10], QENC_TYPE_IDR );
}

/* Refusals of reference invalidation, and its effect. */
TEST( InvalidateReference, RefusalsAndEffect )
{
    const y4m_clip_t &clip = bus( 8 );
    {
        qenc_param_t param;
        small_param( &param, clip, 1, 0 );
        param.i_bframes = 2;
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        EXPECT_EQ( qenc_encoder_invalidate_reference( s.h, 0 ), -1 );
        EXPECT_TRUE( s.log.has( "qenc_encoder_invalidate_reference is not supported with B-frames enabled\n" ) );
    }
    {
        qenc_param_t param;
        small_param( &param, clip, 1, 0 );
        param.b_intra_refresh = 1;
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        EXPECT_EQ( qenc_encoder_invalidate_reference( s.h, 0 ), -1 );
        EXPECT_TRUE( s.log.has( "qenc_encoder_invalidate_reference is not supported with intra refresh enabled\n" ) );
    }
    for( int threads : { 1, 2 } )
    {
        qenc_param_t param;
        small_param( &param, clip, threads, 0 );
        param.i_keyint = 100;
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        for( int i = 0; i < 4; i++ )
            s.encode( true );
        /* Below the last IDR picture: nothing is marked. */
        EXPECT_EQ( qenc_encoder_invalidate_reference( s.h, -5 ), 0 );
        s.encode( true );
        /* From pts 0 on every reference is lost: the next picture taken is an
         * IDR picture. */
        EXPECT_EQ( qenc_encoder_invalidate_reference( s.h, 0 ), 0 );
        for( int i = 5; i < 8; i++ )
            s.encode( true );
        while( qenc_encoder_delayed_frames( s.h ) )
            s.encode( false );
        ASSERT_EQ( s.types.size(), 8u );
        for( int i = 0; i < 8; i++ )
            EXPECT_EQ( s.types[i], i == 0 || i == 5 ? QENC_TYPE_IDR : QENC_TYPE_P ) << i << ", " << threads << " threads";
    }
}

/* Close from every state frees everything (the leak checker of the sanitizer
 * build fails the program otherwise) and prints the report of what was
 * coded. */
TEST( Close, FromAnyState )
{
    const y4m_clip_t &clip = bus( 9 );
    struct close_case_t { int threads, sliced, pictures; bool drain; };
    const close_case_t cases[] =
    {
        { 1, 0, 0, false }, { 3, 0, 0, false }, { 4, 1, 0, false },
        { 1, 0, 5, false }, { 3, 0, 1, false }, { 3, 0, 2, false }, { 3, 0, 9, false },
        { 8, 0, 5, false }, { 2, 1, 5, false }, { 3, 0, 9, true },
    };
    for( const close_case_t &c : cases )
    {
        qenc_param_t param;
        small_param( &param, clip, c.threads, c.sliced );
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        for( int i = 0; i < c.pictures; i++ )
            s.encode( true );
        if( c.drain )
            while( qenc_encoder_delayed_frames( s.h ) )
                s.encode( false );
        size_t out = s.types.size();
        s.close();
        if( out )
        {
            EXPECT_TRUE( !s.log.find( "frame I:" ).empty() || !s.log.find( "frame P:" ).empty() )
                << c.threads << " threads after " << c.pictures << " pictures";
        }
        if( c.drain )
        {
            EXPECT_EQ( out, (size_t)c.pictures );
        }
    }
}

/* An open that fails after the workers and contexts exist leaves nothing
 * behind (the dump path names a directory). */
TEST( Close, FailedOpenReleasesThreads )
{
    const y4m_clip_t &clip = bus( 2 );
    std::string dir = scratch_dir( "threads_failed_open" );
    for( int sliced : { 0, 1 } )
    {
        qenc_param_t param;
        small_param( &param, clip, sliced ? 2 : 4, sliced );
        param.psz_dump_yuv = const_cast<char *>( dir.c_str() );
        log_capture_t log;
        capture_log( &param, &log );
        EXPECT_EQ( qenc_encoder_open( &param ), nullptr );
        EXPECT_TRUE( log.has( "dump_yuv: incompatible with non-regular file " + dir + "\n" ) );
    }
}

/* An interrupted run: the front end stops feeding and does not drain; the
 * pictures still being coded by other threads are dropped at close. */
TEST( Close, AfterInterruptionWithJobsRunning )
{
    const y4m_clip_t &clip = bus( 20 );
    qenc_param_t param;
    small_param( &param, clip, 8, 0 );
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    for( int i = 0; i < 20; i++ )
        s.encode( true );
    EXPECT_EQ( qenc_encoder_delayed_frames( s.h ), 7 );
    EXPECT_EQ( s.types.size(), 13u );
    s.close();
    std::string line = s.log.find( "frame I:" );
    EXPECT_FALSE( line.empty() );
}

/* The worker priority: lowered by 10 where the policy has no priorities
 * through the nice value of the one thread; other threads keep theirs. */
TEST( WorkerPriority, LowersOnlyTheCallingThread )
{
    errno = 0;
    int before_main = getpriority( PRIO_PROCESS, (id_t)syscall( SYS_gettid ) );
    int before = 0, after = 0, r = -2;
    std::thread t( [&] {
        id_t tid = (id_t)syscall( SYS_gettid );
        before = getpriority( PRIO_PROCESS, tid );
        r = qenc_thread_lower_priority( 10 );
        after = getpriority( PRIO_PROCESS, tid );
    } );
    t.join();
    EXPECT_EQ( r, 0 );
    EXPECT_EQ( after, std::min( before + 10, 19 ) );
    EXPECT_EQ( getpriority( PRIO_PROCESS, (id_t)syscall( SYS_gettid ) ), before_main );
}

/* The most pictures the encoder holds: the lookahead's delay, the frame
 * threads but one, the lookahead thread and one for variable-rate input. */
TEST( DelayedFrames, MaximumDelayOfOpen )
{
    const y4m_clip_t &clip = bus( 2 );
    qenc_param_t param;
    small_param( &param, clip, 1, 0 );
    param.rc.i_rc_method = QENC_RC_CRF;
    param.i_bframes = 3;
    param.i_b_adapt = 1;
    param.rc.b_mbtree = 1;
    param.rc.i_rc_lookahead = 40;
    param.i_keyint = 250;
    param.i_sync_lookahead = 0;
    param.b_vfr_input = 1;
    session_t s;
    ASSERT_TRUE( s.open( &param, clip ) );
    EXPECT_EQ( qenc_encoder_maximum_delayed_frames( s.h ), 41 );
}

/* The workers' start routine lowers the priority only when a lookahead
 * thread exists. */
TEST( WorkerPriority, StartRoutineFollowsItsSettings )
{
    for( int lower : { 0, 1 } )
    {
        int before = 0, after = 0;
        std::thread t( [&] {
            id_t tid = (id_t)syscall( SYS_gettid );
            before = getpriority( PRIO_PROCESS, tid );
            qenc_encoder_thread_init( (void *)(intptr_t)( lower ? QENC_THREAD_INIT_LOWER_PRIORITY : 0 ) );
            after = getpriority( PRIO_PROCESS, tid );
        } );
        t.join();
        EXPECT_EQ( after, lower ? std::min( before + 10, 19 ) : before );
    }
}

/* Automatic thread counts follow the processor count reported. */
TEST( ProcessorCount, AutomaticThreadsFollowTheInjectedCount )
{
    const y4m_clip_t &clip = bus( 2 );
    y4m_clip_t big;
    ASSERT_TRUE( read_y4m( media_path( "foreman_cif_60f.y4m" ), &big, 2 ) );
    struct cpu_case_t { int cpus, sliced; const y4m_clip_t *clip; int expect; };
    const cpu_case_t cases[] =
    {
        { 1, 0, &clip, 1 }, { 2, 0, &clip, 3 }, { 4, 0, &clip, 6 }, { 8, 0, &clip, 12 },
        { 4, 1, &big, 4 }, { 8, 1, &big, 4 }, { 2, 1, &big, 2 },
    };
    for( const cpu_case_t &c : cases )
    {
        qenc_cpu_set_num_processors_override( c.cpus );
        EXPECT_EQ( qenc_cpu_num_processors(), c.cpus );
        qenc_param_t param;
        small_param( &param, *c.clip, 0, c.sliced );
        session_t s;
        ASSERT_TRUE( s.open( &param, *c.clip ) );
        qenc_param_t back;
        qenc_encoder_parameters( s.h, &back );
        EXPECT_EQ( back.i_threads, c.expect ) << c.cpus << " processors";
        s.encode( true );
        s.encode( true );
        while( qenc_encoder_delayed_frames( s.h ) )
            s.encode( false );
        EXPECT_EQ( s.types.size(), 2u );
    }
    qenc_cpu_set_num_processors_override( 0 );
}

} // namespace

namespace {
int g_caller_frees;
void counting_free( void *p )
{
    g_caller_frees++;
    free( p );
}
} // namespace

/* Pictures still inside the encoder at close hand back the caller's own
 * parameters and SEI payloads (the leak checker catches what is not). */
TEST( Close, UncodedPicturesReleaseCallerData )
{
    const y4m_clip_t &clip = bus( 6 );
    for( int threads : { 1, 3 } )
    {
        qenc_param_t param;
        small_param( &param, clip, threads, 0 );
        param.i_bframes = 3;            /* a lookahead of three pictures holds */
        param.i_b_adapt = 0;            /* back all that are given */
        session_t s;
        ASSERT_TRUE( s.open( &param, clip ) );
        g_caller_frees = 0;
        const int pictures = 3;
        int given = 0;
        for( int i = 0; i < pictures; i++ )
        {
            qenc_picture_t in, out;
            qenc_picture_init( &in );
            qenc_picture_init( &out );
            clip_image( clip, i, &in.img );
            in.i_pts = i;
            qenc_param_t *pp = (qenc_param_t *)malloc( sizeof(qenc_param_t) );
            *pp = param;
            pp->param_free = counting_free;
            in.param = pp;
            qenc_sei_payload_t *payloads = (qenc_sei_payload_t *)calloc( 1, sizeof(qenc_sei_payload_t) );
            payloads[0].payload_size = 16;
            payloads[0].payload_type = 5;
            payloads[0].payload = (uint8_t *)calloc( 1, 16 );
            in.extra_sei.num_payloads = 1;
            in.extra_sei.payloads = payloads;
            in.extra_sei.sei_free = counting_free;
            given += 3;
            qenc_nal_t *nal;
            int i_nal;
            ASSERT_EQ( qenc_encoder_encode( s.h, &nal, &i_nal, &in, &out ), 0 );
        }
        EXPECT_EQ( g_caller_frees, 0 );
        s.close();
        EXPECT_EQ( g_caller_frees, given ) << threads << " threads";
    }
}
