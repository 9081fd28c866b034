/* The frame-type decision seen through the API: forced and automatic types
 * over a table of B-frame, pyramid and keyframe settings, read back both
 * from what encode reports and from the coded stream (trace_headers), the
 * warnings for forced types that cannot be honoured, the coded order and
 * its timestamps.  Every stream is decoded strictly and compared with the
 * reconstruction. */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/common.h"
#include "encoder/slicetype.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Picture types as characters: IDR, I, P, B-ref, B; '.' is auto (forced
 * strings only) and 'K' a keyframe request. */
char type_char( int type )
{
    switch( type )
    {
        case QENC_TYPE_IDR:  return 'D';
        case QENC_TYPE_I:    return 'I';
        case QENC_TYPE_P:    return 'P';
        case QENC_TYPE_BREF: return 'R';
        case QENC_TYPE_B:    return 'B';
        default:             return '?';
    }
}

int char_type( char c )
{
    switch( c )
    {
        case 'D': return QENC_TYPE_IDR;
        case 'I': return QENC_TYPE_I;
        case 'P': return QENC_TYPE_P;
        case 'R': return QENC_TYPE_BREF;
        case 'B': return QENC_TYPE_B;
        case 'K': return QENC_TYPE_KEYFRAME;
        default:  return QENC_TYPE_AUTO;
    }
}

/* The coded order of a display-order type string: each non-B picture, then
 * the B-refs and then the plain B pictures displayed before it (and after
 * the previous non-B picture).  Indices into the display order. */
std::vector<int> coded_order_of( const std::string &display )
{
    std::vector<int> order, pending;
    for( int i = 0; i < (int)display.size(); i++ )
    {
        if( display[i] == 'B' || display[i] == 'R' )
        {
            pending.push_back( i );
            continue;
        }
        order.push_back( i );
        for( int j : pending )
            if( display[j] == 'R' )
                order.push_back( j );
        for( int j : pending )
            if( display[j] == 'B' )
                order.push_back( j );
        pending.clear();
    }
    return order;
}

struct coded_pic_t
{
    int type, keyframe, ref_idc = -1, nal_type = -1;
    int64_t pts, dts;
};

struct run_t
{
    bool ok = false;
    std::string error;
    std::vector<coded_pic_t> pics;   /* coded order */
    log_capture_t log;
    std::string dir, stream;
};

/* Encodes frames pictures of the bus clip with the given forced types ('.'
 * or missing: auto), writes the stream and the reconstruction into a
 * scratch directory, and collects what encode reported. */
void run_types( run_t *r, const std::string &name, const std::function<void( qenc_param_t * )> &setup,
                const std::string &forced, int frames )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", frames );
    ASSERT_EQ( (int)clip.frames.size(), frames );
    r->dir = scratch_dir( "slicetype_" + name );
    r->stream = r->dir + "/out.264";
    std::string recon = r->dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_scenecut = 0;
    param.i_b_adapt = 0;
    param.rc.b_mbtree = 0;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    capture_log( &param, &r->log );
    setup( &param );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_TRUE( h );
    std::vector<uint8_t> stream;
    auto collect = [&]( int size, qenc_nal_t *nal, int i_nal, const qenc_picture_t &out ) {
        if( size <= 0 )
            return;
        coded_pic_t p;
        p.type = out.i_type;
        p.keyframe = out.b_keyframe;
        p.pts = out.i_pts;
        p.dts = out.i_dts;
        for( int k = 0; k < i_nal; k++ )
        {
            if( nal[k].i_type == 1 || nal[k].i_type == 5 )
            {
                p.ref_idc = nal[k].i_ref_idc;
                p.nal_type = nal[k].i_type;
            }
            stream.insert( stream.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
        }
        r->pics.push_back( p );
    };
    for( int i = 0; i < frames; i++ )
    {
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        clip_image( clip, i, &in.img );
        in.i_pts = i;
        in.i_type = i < (int)forced.size() ? char_type( forced[i] ) : QENC_TYPE_AUTO;
        qenc_nal_t *nal = nullptr;
        int i_nal = 0;
        int size = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
        ASSERT_GE( size, 0 ) << "picture " << i;
        collect( size, nal, i_nal, out );
    }
    for( int guard = 0; qenc_encoder_delayed_frames( h ) && guard < 100; guard++ )
    {
        qenc_picture_t out;
        qenc_picture_init( &out );
        qenc_nal_t *nal = nullptr;
        int i_nal = 0;
        int size = qenc_encoder_encode( h, &nal, &i_nal, nullptr, &out );
        ASSERT_GE( size, 0 );
        collect( size, nal, i_nal, out );
    }
    EXPECT_EQ( qenc_encoder_delayed_frames( h ), 0 );
    qenc_encoder_close( h );
    ASSERT_TRUE( write_file( r->stream, stream.data(), stream.size() ) );
    stream_check_result_t res = decode_and_compare( r->stream, recon, clip.width, clip.height );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, frames );
    r->ok = !::testing::Test::HasFatalFailure();
}

/* The slice types and NAL unit types of the stream in coded order, as
 * trace_headers reads them: 'D' IDR, 'I', 'P', and 'B' for B slices (the
 * stream does not tell a B-ref from a B apart from nal_ref_idc, given too). */
void stream_types( const std::string &stream, std::string *types, std::vector<int> *ref_idc )
{
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace;
    size_t pos = 0;
    for( ;; )
    {
        size_t at = trace.find( "Slice Header", pos );
        if( at == std::string::npos )
            break;
        long nal_type = trace_field( trace, "nal_unit_type", at );
        long ref = trace_field( trace, "nal_ref_idc", at );
        long slice_type = trace_field( trace, "slice_type", at );
        ASSERT_NE( slice_type, trace_absent );
        int t = (int)( slice_type % 5 );
        types->push_back( nal_type == 5 ? 'D' : t == 2 ? 'I' : t == 0 ? 'P' : t == 1 ? 'B' : '?' );
        ref_idc->push_back( (int)ref );
        pos = at + 1;
    }
}

struct type_case_t
{
    const char *name;
    int bframes, pyramid, keyint, min_keyint, open_gop, frameref;
    const char *forced;    /* per display frame, '.' auto */
    const char *display;   /* expected types in display order */
    const char *warning;   /* a warning that must be given, or "" */
};

/* Expected strings worked out by hand from the rules: frame 0 is an IDR
 * picture (the keyframe interval has run out before it); auto frames become
 * B until --bframes of them are accepted, then P; the last frame left
 * becomes P; a group of two or more B pictures with a pyramid gets its
 * B-ref at index bframes / 2; an IDR picture met after accepted B pictures
 * turns the last of them into P; with open GOP a keyframe after the first is
 * a non-IDR I picture that the B pictures before it lead. */
const type_case_t type_cases[] =
{
    { "b3_normal",     3, 2, 250, 1, 0, 3, "",            "DBRBPBRBPP", "" },
    { "b3_none",       3, 0, 250, 1, 0, 3, "",            "DBBBPBBBPP", "" },
    { "b3_strict",     3, 1, 250, 1, 0, 3, "",            "DBRBPBRBPP", "" },
    { "b2_normal",     2, 2, 250, 1, 0, 3, "",            "DBRPBRPBRP", "" },
    { "b1",            1, 0, 250, 1, 0, 3, "",            "DBPBPBPBPP", "" },
    { "b4_normal",     4, 2, 250, 1, 0, 4, "",            "DBBRBPBRBP", "" },
    { "keyint4_b3",    3, 0, 4,   1, 0, 3, "",            "DBBPDBBPDP", "" },
    { "idr_after_bb",  3, 0, 250, 1, 0, 3, "...D",        "DBPDBBBPBP", "" },
    { "keyframe_req",  3, 0, 250, 1, 0, 3, "....K",       "DBBPDBBBPP", "" },
    { "open_gop",      2, 0, 5,   1, 1, 3, "",            "DBBPBIBBPP", "" },
    { "p_at_keyint",   0, 0, 4,   1, 0, 3, "....P",       "DPPPPDPPPD",
      "specified frame type (3) at 4 is not compatible with keyframe interval\n" },
    { "bref_none",     3, 0, 250, 1, 0, 3, "..R",         "DBBBPBBBPP",
      "B-ref at frame 2 incompatible with B-pyramid none \n" },
    { "bref_strict",   3, 1, 250, 1, 0, 3, ".RR",         "DRBBPBRBPP",
      "B-ref at frame 2 incompatible with B-pyramid strict \n" },
    { "bref_normal_4", 3, 2, 250, 1, 0, 4, ".R.R",        "DRBBPBRBPP",
      "B-ref at frame 3 incompatible with B-pyramid normal and 4 reference frames\n" },
    { "b_over_max",    2, 2, 250, 1, 0, 3, ".BBB",        "DBRPBRPBRP",
      "specified frame type is not compatible with max B-frames\n" },
    { "i_below_min",   0, 0, 10,  5, 0, 3, "..I...I",     "DPIPPPDPPP", "" },
    { "forced_p_b3",   3, 2, 250, 1, 0, 3, "..P",         "DBPBRBPBRP", "" },
};

void PrintTo( const type_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class SliceTypes : public ::testing::TestWithParam<type_case_t> {};

TEST_P( SliceTypes, ForcedAndAutomaticTypesInDisplayAndCodedOrder )
{
    const type_case_t &c = GetParam();
    std::string display_expected = c.display;
    int frames = (int)display_expected.size();
    run_t r;
    run_types( &r, c.name, [&]( qenc_param_t *p ) {
        p->i_bframes = c.bframes;
        p->i_b_pyramid = c.pyramid;
        p->i_keyint = c.keyint;
        p->i_min_keyint = c.min_keyint;
        p->b_open_gop = c.open_gop;
        p->i_frameref = c.frameref;
    }, c.forced, frames );
    ASSERT_TRUE( r.ok );
    ASSERT_EQ( (int)r.pics.size(), frames );

    /* Display order from the presentation times. */
    std::string display( frames, '?' );
    for( auto &p : r.pics )
    {
        ASSERT_GE( p.pts, 0 );
        ASSERT_LT( p.pts, frames );
        display[p.pts] = type_char( p.type );
    }
    EXPECT_EQ( display, display_expected );

    /* Coded order, and the decoding times: increasing, never after the
     * presentation time. */
    std::vector<int> order = coded_order_of( display_expected );
    ASSERT_EQ( (int)order.size(), frames );
    for( int k = 0; k < frames; k++ )
    {
        EXPECT_EQ( r.pics[k].pts, order[k] ) << "coded position " << k;
        EXPECT_LE( r.pics[k].dts, r.pics[k].pts ) << "coded position " << k;
        if( k )
        {
            EXPECT_GT( r.pics[k].dts, r.pics[k-1].dts ) << "coded position " << k;
        }
        bool b_ref = r.pics[k].type != QENC_TYPE_B;
        EXPECT_EQ( r.pics[k].ref_idc != 0, b_ref ) << "coded position " << k;
        EXPECT_EQ( r.pics[k].keyframe != 0, r.pics[k].type == QENC_TYPE_IDR ||
                   ( c.open_gop && r.pics[k].type == QENC_TYPE_I ) ) << "coded position " << k;
    }

    /* The stream says the same. */
    std::string coded_stream;
    std::vector<int> ref_idc;
    stream_types( r.stream, &coded_stream, &ref_idc );
    std::string coded_expected;
    for( int i : order )
        coded_expected += display_expected[i] == 'R' ? 'B' : display_expected[i];
    EXPECT_EQ( coded_stream, coded_expected );
    ASSERT_EQ( ref_idc.size(), order.size() );
    for( size_t k = 0; k < order.size(); k++ )
        EXPECT_EQ( ref_idc[k] != 0, display_expected[order[k]] != 'B' ) << "coded position " << k;

    if( *c.warning )
    {
        EXPECT_TRUE( r.log.has( c.warning ) ) << c.warning;
    }
    else
    {
        EXPECT_EQ( r.log.count( "incompatible" ) + r.log.count( "not compatible" ), 0 );
    }
}

INSTANTIATE_TEST_SUITE_P( Cases, SliceTypes, ::testing::ValuesIn( type_cases ),
                          []( const ::testing::TestParamInfo<type_case_t> &i ) { return std::string( i.param.name ); } );

/* The HRD delays of a group in coded order.  Checked against what the
 * delays mean: a picture leaves the coded picture buffer at its removal
 * time (fields since the keyframe) and is shown dpb_output_delay fields
 * later, so in display order the output times must follow each other by the
 * display durations, and no delay may be negative.  Also the worked values
 * of one pyramid group (reorder depth 2, two fields a frame): I0 4; P4 from
 * 2, shown 10 later; R2 from 4 shown 4 later; B1 from 6 at once; B3 from 8,
 * 2 later. */
struct hrd_case_t
{
    const char *name;
    int bframes, pyramid;
    std::vector<int> coded;     /* display numbers in coded order */
    std::vector<int> keyframes; /* display numbers of keyframes */
    std::vector<int> durations; /* fields per display number; 2 when missing */
};

TEST( SliceTypeDurations, DelaysShowEveryPictureInDisplayOrder )
{
    const hrd_case_t cases[] =
    {
        { "pyramid", 3, 2, { 0, 4, 2, 1, 3, 8, 6, 5, 7 }, { 0 }, {} },
        { "plain_b", 3, 0, { 0, 4, 1, 2, 3, 8, 5, 6, 7 }, { 0 }, {} },
        { "no_b",    0, 0, { 0, 1, 2, 3, 4, 5 }, { 0, 3 }, {} },
        { "b2_idr",  2, 0, { 0, 3, 1, 2, 4, 7, 5, 6 }, { 0, 4 }, {} },
        /* A long P coded before its B: the B would be shown before it can
         * be removed, so it is removed earlier instead. */
        { "long_p",  1, 0, { 0, 2, 1, 4, 3 }, { 0 }, { 6, 2, 6, 2, 2 } },
    };
    int checked = 0;
    for( const hrd_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        qenc_param_t param;
        test_param_default( &param, 64, 64 );
        param.i_bframes = c.bframes;
        param.i_b_pyramid = c.pyramid;
        param.i_log_level = QENC_LOG_ERROR;
        qenc_t *h = qenc_encoder_open( &param );
        ASSERT_TRUE( h );
        const int n = (int)c.coded.size();
        std::vector<qenc_frame_t> frames( n );
        memset( (void *)frames.data(), 0, n * sizeof(qenc_frame_t) );
        std::vector<int> dur( n, 2 ), field_count( n, 0 );
        for( int d = 0; d < (int)c.durations.size(); d++ )
            dur[d] = c.durations[d];
        for( int d = 1; d < n; d++ )
            field_count[d] = field_count[d-1] + dur[d-1];
        int64_t cpb_delay = 0, coded_fields = 0, total = 0;
        for( int k = 0; k < n; k++ )
        {
            qenc_frame_t *f = &frames[k];
            int disp = c.coded[k];
            f->i_duration_fields = dur[disp];
            f->i_field_count = field_count[disp];
            total += dur[disp];
            f->b_keyframe = std::find( c.keyframes.begin(), c.keyframes.end(), disp ) != c.keyframes.end();
            qenc_slicetype_calculate_durations( h, f, &cpb_delay, &coded_fields );
            EXPECT_GE( f->i_cpb_removal_delay, 0 ) << "coded position " << k;
            EXPECT_GE( f->i_dpb_output_delay, 0 ) << "coded position " << k;
            EXPECT_EQ( f->i_cpb_duration_fields, dur[disp] );
        }
        EXPECT_EQ( coded_fields, total );
        /* Removal times run from the last keyframe: rebuild absolute times. */
        std::vector<int64_t> shown( n, -1 );
        int64_t base = 0, last_removal = -1;
        for( int k = 0; k < n; k++ )
        {
            qenc_frame_t *f = &frames[k];
            int64_t removal = base + f->i_cpb_removal_delay;
            EXPECT_GT( removal, last_removal ) << "coded position " << k;
            last_removal = removal;
            shown[c.coded[k]] = removal + f->i_dpb_output_delay;
            if( f->b_keyframe )
                base = removal;
        }
        for( int d = 1; d < n; d++ )
            EXPECT_EQ( shown[d] - shown[d-1], dur[d-1] ) << "display " << d;
        if( !strcmp( c.name, "pyramid" ) )
        {
            const int64_t removal[5] = { 0, 2, 4, 6, 8 }, output[5] = { 4, 10, 4, 0, 2 };
            for( int k = 0; k < 5; k++ )
            {
                EXPECT_EQ( frames[k].i_cpb_removal_delay, removal[k] ) << "coded position " << k;
                EXPECT_EQ( frames[k].i_dpb_output_delay, output[k] ) << "coded position " << k;
            }
        }
        qenc_encoder_close( h );
        checked++;
    }
    EXPECT_EQ( checked, 5 );
}

} // namespace
