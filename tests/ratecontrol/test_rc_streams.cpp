/* Rate control end to end, run as a user runs it: CRF, constant QP, one-pass
 * ABR, capped VBR and CBR with NAL HRD, filler, zones, the QP step limit and
 * threads.  Every stream is decoded by FFmpeg and compared with the
 * reconstruction; the HRD streams go through an independent CPB model. */
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/ratecontrol/cpb_model.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"
#include "tests/zonte/tr101290.h"

using namespace cli_test;
using namespace pellix_test;
using namespace rc_test;

namespace {

/* The shared clips: 176x144 at 15 fps (75 frames), and CIF with a cut. */
const char *const small_clip = "bus_qcif_15fps_75f.y4m";
const char *const cut_clip = "bbb_cut_cif_60f.y4m";

struct encoded_t
{
    std::string log;
    long size = -1;
    std::vector<coded_pic_t> pics;
};

/* Encodes `clip` (a shared clip) with args into dir/out, checks that FFmpeg
 * decodes exactly the reconstruction, and reads the pictures back. */
encoded_t encode( const std::string &dir, const std::string &args, const std::string &clip, int w, int h,
                  const std::string &out = "out.264" )
{
    encoded_t e;
    run_result_t r = run_pellix( dir, args + " --dump-yuv recon.yuv -o " + out + " " + quote( media_path( clip ) ) );
    EXPECT_EQ( r.status, 0 ) << args << "\n" << r.out;
    e.log = r.out;
    e.size = file_size( dir + "/" + out );
    stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon.yuv", w, h );
    EXPECT_TRUE( res.ok ) << args << ": " << res.message;
    EXPECT_TRUE( coded_pictures( dir + "/" + out, &e.pics ) ) << args;
    return e;
}

std::vector<int> qps_of_type( const std::vector<coded_pic_t> &pics, int slice_type )
{
    std::vector<int> q;
    for( auto &p : pics )
        if( p.slice_type % 5 == slice_type )
            q.push_back( p.qp );
    return q;
}

} // namespace

/* ---- CRF ---- */

TEST( RcCrf, SizeFallsAsTheRateFactorRises )
{
    std::string dir = scratch_dir( "rc_crf" );
    const std::string opts = "--frames 30 --threads 1 ";
    std::map<float, long> size;
    const float factors[] = { 16, 20, 23, 23.5f, 24, 28, 32 };
    for( float crf : factors )
    {
        char arg[32];
        snprintf( arg, sizeof(arg), "--crf %g", crf );
        encoded_t e = encode( dir, opts + arg, small_clip, 176, 144 );
        ASSERT_GT( e.size, 0 ) << arg;
        size[crf] = e.size;
    }
    ASSERT_EQ( size.size(), 7u );
    for( auto it = size.begin(); std::next( it ) != size.end(); ++it )
    {
        EXPECT_GT( it->second, std::next( it )->second ) << "crf " << it->first << " vs " << std::next( it )->first;
    }
}

/* Without the macroblock-tree the frame QP follows the pictures' complexity:
 * the P pictures of a clip with a cut do not all get one QP. */
TEST( RcCrf, PictureQpsFollowComplexity )
{
    std::string dir = scratch_dir( "rc_crf_vary" );
    encoded_t e = encode( dir, "--crf 23 --no-mbtree --bframes 0 --threads 1", cut_clip, 352, 288 );
    std::vector<int> p = qps_of_type( e.pics, 0 );
    ASSERT_GE( p.size(), 40u );
    auto mm = std::minmax_element( p.begin(), p.end() );
    EXPECT_GE( *mm.second - *mm.first, 2 ) << "P QPs all within one step";
    EXPECT_EQ( e.log.find( "final ratefactor" ), std::string::npos );
}

/* ---- Constant QP ---- */

TEST( RcCqp, ConstantQpWithTypeOffsets )
{
    struct cqp_case_t
    {
        const char *name, *args;
        int i, p, b, bref;   /* slice QPs by type; -1 not expected */
    };
    /* I: int(26 + 0.5 - 6 log2 1.4) = 23; B: int(26 + 0.5 + 6 log2 1.3) = 28;
     * a B used as reference takes (28 + 26) / 2 = 27. */
    const cqp_case_t cases[] =
    {
        { "plain", "--qp 26 --bframes 3 --b-pyramid none", 23, 26, 28, -1 },
        { "pyramid", "--qp 26 --bframes 3 --b-pyramid normal --b-adapt 0", 23, 26, 28, 27 },
        { "ratios", "--qp 30 --ipratio 2 --pbratio 2 --bframes 2 --b-pyramid none", 24, 30, 36, -1 },
    };
    std::string dir = scratch_dir( "rc_cqp" );
    for( const auto &c : cases )
    {
        encoded_t e = encode( dir, std::string( "--frames 20 --threads 1 " ) + c.args, small_clip, 176, 144 );
        std::vector<std::string> types;
        std::vector<std::vector<int>> mbqp;
        ASSERT_TRUE( decoded_mb_qps( dir + "/out.264", 11, 9, &mbqp ) ) << c.name;
        ASSERT_EQ( mbqp.size(), e.pics.size() ) << c.name;
        int seen[3] = {};
        std::vector<int> slice_qps, picture_qps;
        for( size_t k = 0; k < e.pics.size(); k++ )
        {
            int t = e.pics[k].slice_type % 5;
            int want = t == 2 ? c.i : t == 0 ? c.p : c.b;
            if( t == 1 && c.bref >= 0 && e.pics[k].qp == c.bref )
                want = c.bref;
            seen[t]++;
            EXPECT_EQ( e.pics[k].qp, want ) << c.name << " picture " << k;
            slice_qps.push_back( e.pics[k].qp );
            /* Every macroblock of a picture at the picture's QP (the
             * decoder reports the pictures in its own order). */
            for( int q : mbqp[k] )
            {
                ASSERT_EQ( q, mbqp[k][0] ) << c.name << " decoded picture " << k;
            }
            picture_qps.push_back( mbqp[k][0] );
        }
        if( c.bref >= 0 )
        {
            EXPECT_NE( std::find( slice_qps.begin(), slice_qps.end(), c.bref ), slice_qps.end() )
                << c.name << ": no B picture used as reference";
        }
        std::sort( slice_qps.begin(), slice_qps.end() );
        std::sort( picture_qps.begin(), picture_qps.end() );
        EXPECT_EQ( slice_qps, picture_qps ) << c.name;
        EXPECT_GT( seen[0], 0 ) << c.name;
        EXPECT_GT( seen[1], 0 ) << c.name;
        EXPECT_GT( seen[2], 0 ) << c.name;
    }
}

/* The QP range and the quantiser-curve compression take effect: CRF stays
 * inside --qpmin/--qpmax, and with --qcomp 1 every P picture of a clip with a
 * cut gets one QP (the complexity no longer counts). */
TEST( RcCrf, QpRangeAndCompression )
{
    struct range_case_t { const char *name, *args; int min, max; bool one_p_qp; };
    const range_case_t cases[] =
    {
        { "qpmin", "--crf 10 --qpmin 30", 30, 69, false },
        { "qpmax", "--crf 45 --qpmax 25", 0, 25, false },
        { "both", "--crf 23 --qpmin 27 --qpmax 28", 27, 28, false },
        { "qcomp 1", "--crf 26 --qcomp 1 --no-mbtree --aq-mode 0", 0, 69, true },
    };
    std::string dir = scratch_dir( "rc_range" );
    for( const auto &c : cases )
    {
        encoded_t e = encode( dir, std::string( "--threads 1 --bframes 0 " ) + c.args, cut_clip, 352, 288 );
        ASSERT_EQ( e.pics.size(), 60u ) << c.name;
        std::vector<std::vector<int>> mbqp;
        ASSERT_TRUE( decoded_mb_qps( dir + "/out.264", 22, 18, &mbqp ) ) << c.name;
        int n = 0;
        for( auto &pic : mbqp )
            for( int q : pic )
            {
                ASSERT_GE( q, c.min ) << c.name;
                ASSERT_LE( q, c.max ) << c.name;
                n++;
            }
        EXPECT_EQ( n, 60 * 22 * 18 ) << c.name;
        if( c.one_p_qp )
        {
            std::vector<int> p = qps_of_type( e.pics, 0 );
            ASSERT_GE( p.size(), 40u );
            auto mm = std::minmax_element( p.begin(), p.end() );
            EXPECT_LE( *mm.second - *mm.first, 1 ) << c.name;
        }
    }
}

/* ---- One-pass ABR ---- */

/* Over 525 pictures (the small clip forwards and backwards, through a
 * pipe) the total lands within 5 % of the target. */
TEST( RcAbr, LongRunMeetsTheBitrate )
{
    std::string dir = scratch_dir( "rc_abr" );
    std::vector<uint8_t> clip;
    ASSERT_TRUE( read_file( media_path( small_clip ), clip ) );
    size_t frame = 6 + 176 * 144 * 3 / 2;
    size_t header = clip.size() - 75 * frame;
    ASSERT_EQ( clip[header], 'F' );
    std::vector<uint8_t> looped( clip.begin(), clip.begin() + header );
    int frames = 0;
    for( int pass = 0; pass < 7; pass++ )
        for( int k = 0; k < 75; k++, frames++ )
        {
            int f = pass & 1 ? 74 - k : k;
            looped.insert( looped.end(), clip.begin() + header + f * frame, clip.begin() + header + ( f + 1 ) * frame );
        }
    ASSERT_TRUE( write_bytes( dir + "/loop.y4m", looped ) );
    for( int kbps : { 150, 400 } )
    {
        run_result_t r = run_shell( dir, "cat loop.y4m | " + quote( pellix_bin() ) + " --bitrate " + std::to_string( kbps )
                                         + " --threads 1 --dump-yuv recon.yuv -o out.264 --demuxer y4m -" );
        ASSERT_EQ( r.status, 0 ) << r.out;
        int n;
        double fps, rate;
        ASSERT_TRUE( summary( r.out, &n, &fps, &rate ) );
        EXPECT_EQ( n, frames );
        /* The stream's own size over the clip's duration at 15 fps. */
        double kbits = file_size( dir + "/out.264" ) * 8 / 1000.0;
        double actual = kbits / ( frames / 15.0 );
        EXPECT_NEAR( actual, kbps, 0.05 * kbps ) << kbps;
        EXPECT_NE( r.out.find( "final ratefactor: " ), std::string::npos ) << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 176, 144 );
        EXPECT_TRUE( res.ok ) << res.message;
    }
}

/* The QP of one picture type moves by at most qpstep from one picture of
 * the type to the next (twice that after a large overflow).  At a low rate
 * on a clip with a cut the rate control wants larger moves. */
TEST( RcAbr, QpStepLimitsTheChangePerPicture )
{
    std::string dir = scratch_dir( "rc_qpstep" );
    struct step_case_t { int qpstep; int max_change; bool exceeds; };
    const step_case_t cases[] = { { 1, 2, false }, { 4, 8, false }, { 20, 40, true } };
    for( const auto &c : cases )
    {
        encoded_t e = encode( dir, "--bitrate 60 --no-mbtree --bframes 0 --threads 1 --qpstep " + std::to_string( c.qpstep ),
                              cut_clip, 352, 288 );
        std::vector<int> p = qps_of_type( e.pics, 0 );
        ASSERT_GE( p.size(), 40u );
        int largest = 0;
        for( size_t k = 1; k < p.size(); k++ )
            largest = std::max( largest, abs( p[k] - p[k - 1] ) );
        EXPECT_LE( largest, c.max_change ) << "qpstep " << c.qpstep;
        if( c.exceeds )
        {
            EXPECT_GT( largest, 2 ) << "qpstep " << c.qpstep << ": the clip never needs a large move";
        }
    }
}

/* ---- VBV and NAL HRD ---- */

TEST( RcHrd, CpbNeverUnderflowsOrOverflows )
{
    struct hrd_case_t { const char *name, *args; int cbr; };
    const hrd_case_t cases[] =
    {
        { "capped crf", "--crf 18 --vbv-maxrate 300 --vbv-bufsize 600 --nal-hrd vbr", 0 },
        { "capped crf small buffer", "--crf 16 --vbv-maxrate 400 --vbv-bufsize 100 --nal-hrd vbr", 0 },
        { "capped crf init 0.5", "--crf 18 --vbv-maxrate 250 --vbv-bufsize 1000 --vbv-init 0.5 --nal-hrd vbr", 0 },
        { "capped abr", "--bitrate 200 --vbv-maxrate 300 --vbv-bufsize 300 --nal-hrd vbr", 0 },
        { "cbr", "--bitrate 300 --vbv-maxrate 300 --vbv-bufsize 300 --nal-hrd cbr", 1 },
        { "cbr big buffer", "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 1000 --nal-hrd cbr", 1 },
        { "cbr init kbit", "--bitrate 500 --vbv-maxrate 500 --vbv-bufsize 1000 --vbv-init 300 --nal-hrd cbr", 1 },
        { "cbr b-frames", "--bitrate 250 --vbv-maxrate 250 --vbv-bufsize 250 --bframes 3 --nal-hrd cbr", 1 },
    };
    std::string dir = scratch_dir( "rc_hrd" );
    for( const auto &c : cases )
    {
        encoded_t e = encode( dir, std::string( "--aud --threads 1 " ) + c.args, small_clip, 176, 144 );
        EXPECT_EQ( e.log.find( "underflow" ), std::string::npos ) << c.name << "\n" << e.log;
        hrd_stream_t s;
        std::string error;
        ASSERT_TRUE( read_hrd_stream( dir + "/out.264", &s, &error ) ) << c.name << ": " << error;
        EXPECT_EQ( s.units.size(), 75u ) << c.name;
        EXPECT_EQ( s.cbr, c.cbr ) << c.name;
        std::string excursion = check_cpb( s );
        EXPECT_EQ( excursion, "" ) << c.name;
    }
}

/* CBR pads what the pictures leave of the rate with filler units, each at
 * least 5 bytes with its start code: the buffer model then sees a constant
 * arrival, and the stream's bits per second equal the signalled rate. */
TEST( RcHrd, CbrFillerKeepsTheRateConstant )
{
    std::string dir = scratch_dir( "rc_filler" );
    encoded_t e = encode( dir, "--aud --threads 1 --bitrate 1500 --vbv-maxrate 1500 --vbv-bufsize 500 --nal-hrd cbr",
                          small_clip, 176, 144 );
    hrd_stream_t s;
    std::string error;
    ASSERT_TRUE( read_hrd_stream( dir + "/out.264", &s, &error ) ) << error;
    EXPECT_EQ( check_cpb( s ), "" );
    int fillers = 0;
    for( auto &u : s.units )
        for( int f : u.filler_sizes )
        {
            EXPECT_GE( f, 5 );
            fillers++;
        }
    EXPECT_GT( fillers, 0 );

    /* The model sees the faults it is there for: without the filler the
     * CBR buffer overflows; a picture a buffer larger arrives late. */
    hrd_stream_t no_filler = s;
    for( auto &u : no_filler.units )
        for( int f : u.filler_sizes )
            u.bits -= 8 * f;
    EXPECT_NE( check_cpb( no_filler ).find( "overflow" ), std::string::npos );
    hrd_stream_t late = s;
    late.units[40].bits += s.cpb_size;
    EXPECT_NE( check_cpb( late ).find( "underflow at unit 40" ), std::string::npos );
    late.cbr = 0;
    EXPECT_NE( check_cpb( late ).find( "underflow at unit 40" ), std::string::npos );
    /* Bits up to the last removal, spread over the time to it, against
     * the rate (the buffer holds at most its size at any removal). */
    double bits = 0;
    for( size_t n = 0; n + 1 < s.units.size(); n++ )
        bits += s.units[n].bits;
    double arrived = s.bit_rate * s.units.back().removal;
    EXPECT_LE( arrived - bits, (double)s.cpb_size + s.bit_rate / 90000.0 + 16 );
    EXPECT_GE( arrived - bits, (double)s.units.back().bits - s.bit_rate / 90000.0 - 16 );
}

/* In Matroska and FLV every unit carries a 4-byte length in place of the
 * start code, so the smallest filler unit is 6 bytes: the length, the unit
 * header and the stop bit, with nothing between.  The units are read back
 * from the container by FFmpeg's demuxer (packets as stored), each filler
 * unit checked for its size and its bytes (0xFF payload, then 0x80). */
TEST( RcHrd, CbrFillerInLengthPrefixedContainers )
{
    int checked = 0;
    for( const char *ext : { "mkv", "flv" } )
    {
        SCOPED_TRACE( ext );
        std::string dir = scratch_dir( std::string( "rc_filler_" ) + ext );
        std::string out = std::string( "out." ) + ext;
        run_result_t r = run_pellix( dir, "--threads 1 --frames 20 --bitrate 1500 --vbv-maxrate 1500 --vbv-bufsize 500 "
                                     "--nal-hrd cbr --dump-yuv recon.yuv -o " + out + " " + quote( media_path( small_clip ) ) );
        ASSERT_EQ( r.status, 0 ) << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon.yuv", 176, 144 );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( res.frames, 20 );

        std::string log;
        ASSERT_EQ( run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -i " + quote( dir + "/" + out ) +
                                " -map 0:v -c:v copy -f data -y " + quote( dir + "/units.raw" ), &log ), 0 ) << log;
        EXPECT_EQ( log, "" );
        std::vector<uint8_t> d;
        ASSERT_TRUE( read_file( dir + "/units.raw", d ) );
        int units = 0, fillers = 0;
        size_t i = 0;
        while( i + 5 <= d.size() )
        {
            size_t n = (size_t)d[i] << 24 | d[i+1] << 16 | d[i+2] << 8 | d[i+3];
            ASSERT_GE( n, 1u ) << "empty unit at byte " << i;
            ASSERT_LE( i + 4 + n, d.size() ) << "unit at byte " << i << " runs past the packets";
            const uint8_t *u = &d[i + 4];
            EXPECT_EQ( u[0] & 0x80, 0 ) << "forbidden bit at byte " << i;
            if( ( u[0] & 0x1f ) == 12 )
            {
                EXPECT_GE( 4 + n, 6u ) << "filler unit at byte " << i;
                EXPECT_EQ( u[n - 1], 0x80 ) << "filler unit at byte " << i << " lacks its stop bit";
                for( size_t k = 1; k + 1 < n; k++ )
                    ASSERT_EQ( u[k], 0xff ) << "filler unit at byte " << i << ", payload byte " << k;
                fillers++;
            }
            units++;
            i += 4 + n;
        }
        EXPECT_EQ( i, d.size() ) << "the lengths do not cover the packets exactly";
        EXPECT_GT( units, 20 );
        EXPECT_GT( fillers, 0 );
        checked++;
    }
    EXPECT_EQ( checked, 2 );
}

/* ---- Zones ---- */

TEST( RcZones, ForcedQpZoneAndRefusals )
{
    std::string dir = scratch_dir( "rc_zones" );
    encoded_t e = encode( dir, "--frames 30 --threads 1 --bframes 0 --crf 30 --zones 10,19,q=18", small_clip, 176, 144 );
    ASSERT_EQ( e.pics.size(), 30u );
    for( int k = 10; k <= 19; k++ )
    {
        EXPECT_EQ( e.pics[k].qp, 18 ) << k;
    }
    EXPECT_GT( e.pics[25].qp, 18 );

    struct bad_t { const char *zones, *message; };
    const bad_t cases[] =
    {
        { "0", "invalid zone: \"0\"" },
        { "10,5", "invalid zone: start=10 end=5" },
        { "0,9,b=0", "invalid zone: bitrate_factor=0.000000" },
    };
    for( const auto &c : cases )
    {
        run_result_t r = run_pellix( dir, std::string( "--frames 5 --zones " ) + c.zones + " -o bad.264 " + quote( media_path( small_clip ) ) );
        EXPECT_NE( r.status, 0 ) << c.zones;
        EXPECT_NE( r.out.find( c.message ), std::string::npos ) << c.zones << "\n" << r.out;
        EXPECT_NE( r.out.find( "failed to parse zones" ), std::string::npos ) << c.zones;
    }
}

/* ---- Threads ---- */

/* Frame and sliced threads give streams that decode exactly, and without
 * VBV the same bytes on every run. */
struct thread_case_t { const char *name, *args; bool deterministic; };

static void check_thread_cases( const char *scratch, const thread_case_t *cases, int n )
{
    ASSERT_GT( n, 0 );
    std::string dir = scratch_dir( scratch );
    for( int i = 0; i < n; i++ )
    {
        const thread_case_t &c = cases[i];
        std::vector<uint8_t> first, second;
        encode( dir, std::string( "--frames 40 " ) + c.args, small_clip, 176, 144, "a.264" );
        ASSERT_TRUE( read_file( dir + "/a.264", first ) );
        if( !c.deterministic )
            continue;
        encode( dir, std::string( "--frames 40 " ) + c.args, small_clip, 176, 144, "b.264" );
        ASSERT_TRUE( read_file( dir + "/b.264", second ) );
        EXPECT_TRUE( first == second ) << c.name;
    }
}

TEST( RcThreads, BitExactAndDeterministic )
{
    const thread_case_t cases[] =
    {
        { "frame crf", "--threads 4 --crf 24", true },
        { "frame abr", "--threads 3 --bitrate 200", true },
        { "sliced crf", "--threads 4 --sliced-threads --crf 24", true },
    };
    check_thread_cases( "rc_threads", cases, (int)( sizeof(cases) / sizeof(cases[0]) ) );
}

/* With a VBV buffer the row control of each frame thread reads the size
 * estimates of the pictures other threads are coding without a lock (a
 * stale value only makes the plan more cautious), so timing may change the
 * bytes: only exact decoding holds, and these runs stay out of the
 * ThreadSanitizer pass. */
TEST( VbvThreads, BitExact )
{
    const thread_case_t cases[] =
    {
        { "frame vbv", "--threads 4 --bitrate 200 --vbv-maxrate 200 --vbv-bufsize 200 --nal-hrd cbr --aud", false },
        { "sliced vbv", "--threads 3 --sliced-threads --crf 22 --vbv-maxrate 250 --vbv-bufsize 250", false },
    };
    check_thread_cases( "rc_threads_vbv", cases, (int)( sizeof(cases) / sizeof(cases[0]) ) );
}

/* ---- Transport stream from the command line ---- */

namespace {

/* Packet times of the video stream in 90 kHz ticks, in stream order. */
bool video_packet_times( const std::string &ts, std::vector<int64_t> *pts, std::vector<int64_t> *dts )
{
    std::string out;
    if( run_command( quote( ffprobe_bin() ) + " -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 "
                     + quote( ts ), &out ) )
        return false;
    size_t pos = 0;
    while( pos < out.size() )
    {
        size_t eol = out.find( '\n', pos );
        std::string line = out.substr( pos, eol == std::string::npos ? std::string::npos : eol - pos );
        pos = eol == std::string::npos ? out.size() : eol + 1;
        if( line.empty() )
            continue;
        long long p, d;
        if( sscanf( line.c_str(), "%lld,%lld", &p, &d ) != 2 )
            return false;
        pts->push_back( p );
        dts->push_back( d );
    }
    return !pts->empty();
}

} // namespace

/* The broadcast command lines: the multiplex passes the TR 101 290 checks at
 * the exact mux rate, FFmpeg reads every picture back as reconstructed, and
 * each picture's DTS and PTS are its CPB removal and DPB output times from
 * the HRD (initial delay, removal and output delays), behind the
 * multiplexer's 10 s start. */
TEST( RcTransportStream, CbrMultiplexFromTheCommandLine )
{
    struct ts_case_t { const char *name, *args; bool cbr_mux; };
    const ts_case_t cases[] =
    {
        { "generic cbr", "--nal-hrd cbr --ts-muxrate 600000 --ts-cbr", true },
        { "dvb", "--nal-hrd cbr --ts-type dvb --ts-muxrate 600000 --ts-cbr", true },
        { "cablelabs", "--nal-hrd cbr --ts-type cablelabs --ts-muxrate 700000 --ts-cbr", true },
        { "vbr hrd, vbr mux", "--nal-hrd vbr --ts-muxrate 800000", false },
        { "b-frames", "--nal-hrd cbr --bframes 3 --ts-muxrate 600000 --ts-cbr", true },
    };
    std::string dir = scratch_dir( "rc_ts" );
    for( const auto &c : cases )
    {
        std::string args = std::string( "--threads 1 --bitrate 400 --vbv-maxrate 400 --vbv-bufsize 400 " ) + c.args;
        encode( dir, args, small_clip, 176, 144, "out.ts" );
        std::vector<uint8_t> ts;
        ASSERT_TRUE( read_file( dir + "/out.ts", ts ) );
        ASSERT_EQ( ts.size() % 188, 0u ) << c.name;
        int muxrate = atoi( strstr( c.args, "--ts-muxrate " ) + 13 );
        tr101290::report_t rep = tr101290::check( ts, {}, muxrate );
        /* A variable-rate multiplex read from a file has no arrival times:
         * its PCR accuracy cannot be judged from the PCRs alone. */
        if( !c.cbr_mux )
            rep.errors.erase( "2.4 PCR_accuracy_error" );
        EXPECT_TRUE( rep.clean() ) << c.name << ": " << rep.summary();
        if( c.cbr_mux )
        {
            EXPECT_NEAR( rep.cbr_rate / muxrate, 1.0, 1e-6 ) << c.name << ": " << rep.summary();
        }

        /* The video elementary stream as FFmpeg's demuxer hands it out. */
        std::string es = dir + "/es.264";
        ASSERT_EQ( run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -y -i " + quote( dir + "/out.ts" )
                                + " -map 0:v -c copy -f h264 " + quote( es ) ), 0 ) << c.name;
        hrd_stream_t s;
        std::string error;
        ASSERT_TRUE( read_hrd_stream( es, &s, &error ) ) << c.name << ": " << error;
        EXPECT_EQ( check_cpb( s ), "" ) << c.name;
        std::vector<int64_t> pts, dts;
        ASSERT_TRUE( video_packet_times( dir + "/out.ts", &pts, &dts ) ) << c.name;
        ASSERT_EQ( pts.size(), s.units.size() ) << c.name;
        ASSERT_EQ( pts.size(), 75u ) << c.name;
        double tc = (double)s.num_units_in_tick / s.time_scale;
        for( size_t n = 0; n < pts.size(); n++ )
        {
            const access_unit_t &u = s.units[n];
            int64_t want_dts = 900000 + llround( u.removal * 90000 );
            int64_t want_pts = 900000 + llround( ( u.removal + u.dpb_output_delay * tc ) * 90000 );
            EXPECT_NEAR( (double)dts[n], (double)want_dts, 1.0 ) << c.name << " picture " << n;
            EXPECT_NEAR( (double)pts[n], (double)want_pts, 1.0 ) << c.name << " picture " << n;
        }
    }
}

/* Routes the multiplexer cannot serve are refused before a byte is written
 * (the output file stays empty); the fake HRD modes still time every
 * picture. */
TEST( RcTransportStream, RefusalsAndFakeHrd )
{
    std::string dir = scratch_dir( "rc_ts_refuse" );
    struct refusal_t { const char *args, *message; };
    const refusal_t cases[] =
    {
        { "--bitrate 400 --vbv-maxrate 400 --vbv-bufsize 400 --nal-hrd cbr", "[ts] TS muxing requires a muxing rate" },
        { "--bitrate 400 --ts-muxrate 600000", "must have VBV and NAL HRD parameters enabled" },
        { "--qp 26 --vbv-maxrate 400 --vbv-bufsize 400 --nal-hrd vbr --ts-muxrate 600000", "can't set outfile param" },
    };
    for( const auto &c : cases )
    {
        remove( ( dir + "/r.ts" ).c_str() );
        run_result_t r = run_pellix( dir, std::string( "--frames 5 " ) + c.args + " -o r.ts " + quote( media_path( small_clip ) ) );
        EXPECT_NE( r.status, 0 ) << c.args;
        EXPECT_NE( r.out.find( c.message ), std::string::npos ) << c.args << "\n" << r.out;
        EXPECT_LE( file_size( dir + "/r.ts" ), 0 ) << c.args;
    }

    for( const char *mode : { "fakevbr", "fakecbr" } )
    {
        encode( dir, std::string( "--threads 1 --bframes 2 --bitrate 400 --vbv-maxrate 400 --vbv-bufsize 400 --ts-muxrate 600000 --nal-hrd " ) + mode,
                small_clip, 176, 144, "fake.ts" );
        std::vector<int64_t> pts, dts;
        ASSERT_TRUE( video_packet_times( dir + "/fake.ts", &pts, &dts ) ) << mode;
        ASSERT_EQ( pts.size(), 75u ) << mode;
        /* One frame at 15 fps is 6000 ticks; decoding times step by it. */
        for( size_t n = 1; n < dts.size(); n++ )
        {
            EXPECT_EQ( dts[n] - dts[n - 1], 6000 ) << mode << " picture " << n;
        }
        for( size_t n = 0; n < pts.size(); n++ )
        {
            EXPECT_GE( pts[n], dts[n] ) << mode << " picture " << n;
        }
        EXPECT_GT( dts[0], 900000 ) << mode;
    }
}

/* Audio carried beside the video through the TS options: each format the
 * multiplexer takes (MPEG audio layer II, AC-3, AAC in ADTS) is made by
 * FFmpeg's own audio encoders from a tone, multiplexed under the CBR
 * command line, and comes back from FFmpeg's demuxer as the same bytes, on
 * the PID and with the language given; the multiplex stays clean at its
 * exact rate and the pictures are those reconstructed. */
TEST( RcTransportStream, ExtraAudioStreams )
{
    std::string dir = scratch_dir( "rc_ts_audio" );
    /* Six seconds of a stereo tone, longer than the five-second clip. */
    std::vector<uint8_t> pcm;
    for( int i = 0; i < 48000 * 6; i++ )
        for( double f : { 440.0, 660.0 } )
        {
            int16_t v = (int16_t)lrint( 8000.0 * sin( 2.0 * M_PI * f * i / 48000.0 ) );
            pcm.push_back( (uint8_t)( v & 0xff ) );
            pcm.push_back( (uint8_t)( ( v >> 8 ) & 0xff ) );
        }
    ASSERT_TRUE( write_bytes( dir + "/tone.pcm", pcm ) );

    struct audio_case_t { const char *codec, *file, *probe_name; };
    const audio_case_t cases[] =
    {
        { "mp2", "a.mp2", "mp2" },
        { "ac3", "a.ac3", "ac3" },
        { "aac", "a.aac", "aac" },
    };
    int checked = 0;
    for( const auto &c : cases )
    {
        ASSERT_EQ( run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -y -f s16le -ar 48000 -ac 2 -i "
                                + quote( dir + "/tone.pcm" ) + " -c:a " + c.codec + " -b:a 192k "
                                + quote( dir + "/" + c.file ) ), 0 ) << c.codec;
        std::vector<uint8_t> audio;
        ASSERT_TRUE( read_file( dir + "/" + c.file, audio ) ) << c.codec;
        ASSERT_GT( audio.size(), 100000u ) << c.codec;

        std::string args = std::string( "--threads 1 --bitrate 400 --vbv-maxrate 400 --vbv-bufsize 400 --nal-hrd cbr "
                                         "--ts-muxrate 900000 --ts-cbr --ts-extra audio:filename=" ) + c.file
                           + ",pid=500,lang=eng,bitrate=192000";
        run_result_t r = run_pellix( dir, args + " --dump-yuv recon.yuv -o audio.ts " + quote( media_path( small_clip ) ) );
        ASSERT_EQ( r.status, 0 ) << c.codec << "\n" << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/audio.ts", dir + "/recon.yuv", 176, 144 );
        EXPECT_TRUE( res.ok ) << c.codec << ": " << res.message;
        std::vector<uint8_t> ts;
        ASSERT_TRUE( read_file( dir + "/audio.ts", ts ) ) << c.codec;
        tr101290::report_t rep = tr101290::check( ts, {}, 900000 );
        EXPECT_TRUE( rep.clean() ) << c.codec << ": " << rep.summary();
        EXPECT_NEAR( rep.cbr_rate / 900000, 1.0, 1e-6 ) << c.codec << ": " << rep.summary();

        std::string streams;
        ASSERT_EQ( run_command( quote( ffprobe_bin() ) + " -v error -show_entries stream=id,codec_name:stream_tags=language "
                                "-of csv=p=0 " + quote( dir + "/audio.ts" ), &streams ), 0 ) << c.codec;
        EXPECT_NE( streams.find( "h264" ), std::string::npos ) << streams;
        EXPECT_NE( streams.find( std::string( c.probe_name ) + ",0x1f4,eng" ), std::string::npos ) << c.codec << ": " << streams;

        /* The audio as the demuxer hands it out: the input's first bytes,
         * frame for frame, for at least the four seconds before the last
         * picture's time. */
        std::string back = dir + "/back.bin";
        ASSERT_EQ( run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -y -i " + quote( dir + "/audio.ts" )
                                + " -map 0:a -c copy -f data " + quote( back ) ), 0 ) << c.codec;
        std::vector<uint8_t> out;
        ASSERT_TRUE( read_file( back, out ) ) << c.codec;
        EXPECT_GE( out.size(), audio.size() * 4 / 6 ) << c.codec;
        ASSERT_LE( out.size(), audio.size() ) << c.codec;
        EXPECT_TRUE( std::equal( out.begin(), out.end(), audio.begin() ) ) << c.codec << ": the audio bytes differ";
        checked++;
    }
    EXPECT_EQ( checked, 3 );
}
