/* Encoder open: its refusals and their messages, the processor and profile
 * lines, the reconstruction dump's checks. */
#include <gtest/gtest.h>

#include <math.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include "common/common.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// The log routine has to be in place before open, because the messages checked here are issued
// during the open call itself. The log object must outlive the encoder, which also logs when it
// closes. A null result means the settings were refused; otherwise the caller owns the encoder and
// closes it.
qenc_t *open_with( qenc_param_t *param, log_capture_t *log )
{
    capture_log( param, log );
    return qenc_encoder_open( param );
}

TEST( PipelineOpen, OpensAndClosesWithOneContext )
{
    qenc_param_t param;
    test_param_default( &param, 176, 144 );
    log_capture_t log;
    qenc_t *h = open_with( &param, &log );
    ASSERT_NE( h, nullptr );
    EXPECT_EQ( qenc_encoder_delayed_frames( h ), 0 );
    qenc_encoder_close( h );
}

// One change to otherwise accepted settings, and the complete error line it must cause, newline
// included, since the text is compared whole.
struct refusal_t
{
    const char *name;
    std::function<void( qenc_param_t * )> set;
    const char *message;
};

TEST( PipelineOpen, RefusalsAndTheirMessages )
{
    // The denominator 2147483648 is 2^31, one more than the largest value that opens. In the two
    // frame rate cases only one half of the fraction is zeroed, so the expected texts 0/1 and 25/0
    // also show the default of the other half.
    const refusal_t cases[] =
    {
        { "timebase", []( qenc_param_t *p ) { p->b_vfr_input = 1; p->i_timebase_num = 1; p->i_timebase_den = 2147483648u; },
          "Effective timebase denominator 2147483648 exceeds H.264 maximum\n" },
        { "fps_num_0", []( qenc_param_t *p ) { p->i_fps_num = 0; p->b_vfr_input = 0; }, "invalid frame rate 0/1\n" },
        { "fps_den_0", []( qenc_param_t *p ) { p->i_fps_den = 0; p->b_vfr_input = 0; }, "invalid frame rate 25/0\n" },
        { "bad_zone", []( qenc_param_t *p ) {
              // CRF replaces the constant QP of the test defaults. The zone text holds a single
              // number, with no end frame after it.
              p->rc.i_rc_method = QENC_RC_CRF; p->rc.psz_zones = const_cast<char *>( "0" ); },
          "failed to parse zones\n" },
    };
    for( auto &c : cases )
    {
        qenc_param_t param;
        test_param_default( &param, 176, 144 );
        c.set( &param );
        log_capture_t log;
        qenc_t *h = open_with( &param, &log );
        EXPECT_EQ( h, nullptr ) << c.name;
        // A wrongly accepted setting is only recorded as a failure, so the encoder has to be
        // closed here before the next case runs.
        if( h )
            qenc_encoder_close( h );
        // Other lines may be logged around the refusal, so the whole capture is searched, and a
        // line counts only if both its level and its full text match.
        bool found = false;
        for( auto &l : log.lines )
            found |= l.first == QENC_LOG_ERROR && l.second == c.message;
        EXPECT_TRUE( found ) << c.name << ": no error \"" << c.message << "\"";
    }
}

// The accepted side of the limit: 2147483647 is 2^31 - 1, one below the denominator refused above.
TEST( PipelineOpen, LargestTimebaseDenominatorPasses )
{
    qenc_param_t param;
    test_param_default( &param, 176, 144 );
    param.b_vfr_input = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 2147483647u;
    log_capture_t log;
    qenc_t *h = open_with( &param, &log );
    ASSERT_NE( h, nullptr );
    qenc_encoder_close( h );
}

TEST( PipelineOpen, ProcessorLine )
{
    // The line names only the strongest member of a family: MMX is left out beside MMX2, SSE
    // beside SSE2, SSE2 beside SSE2Fast and SSE3 beside SSSE3.
    struct { uint32_t cpu; const char *line; } cases[] =
    {
        { 0, "using cpu capabilities: none!\n" },
        { QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2, "using cpu capabilities: MMX2 SSE2\n" },
        { QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_SSE3 | QENC_CPU_SSSE3,
          "using cpu capabilities: MMX2 SSE2Fast SSSE3\n" },
    };
    uint32_t host = qenc_cpu_detect();
    for( auto &c : cases )
    {
        // A set is tried only if the host has every flag in it, since the encoder would otherwise
        // be told to use instructions the processor lacks. The empty set passes this check on any
        // host.
        if( ( c.cpu & host ) != c.cpu )
            continue;
        qenc_param_t param;
        test_param_default( &param, 176, 144 );
        param.cpu = c.cpu;
        log_capture_t log;
        qenc_t *h = open_with( &param, &log );
        ASSERT_NE( h, nullptr );
        qenc_encoder_close( h );
        std::string line = log.find( "using cpu capabilities:" );
        EXPECT_EQ( line, c.line );
    }
}

TEST( PipelineOpen, ProfileAndLevelLine )
{
    // Level -1 leaves the choice to the encoder, which settles on 1.1 for 176x144. An explicit
    // level is ten times the printed number, so 30 prints as 3.0, while 9 stands for 1b.
    struct { int level; int cif; const char *line; } cases[] =
    {
        { -1, 0, "profile Constrained Baseline, level 1.1\n" },
        { 9, 0, "profile Constrained Baseline, level 1b\n" },
        { 30, 1, "profile Constrained Baseline, level 3.0\n" },
    };
    for( auto &c : cases )
    {
        qenc_param_t param;
        test_param_default( &param, c.cif ? 352 : 176, c.cif ? 288 : 144 );
        param.i_level = c.level;
        // Neither the 8x8 transform nor weighted prediction exists in Baseline, so both must be
        // off for the expected profile name. The CAVLC coding it also needs comes from the test
        // defaults.
        param.analyse.b_8x8dct = 0;
        param.analyse.i_weightp = 0;
        log_capture_t log;
        qenc_t *h = open_with( &param, &log );
        ASSERT_NE( h, nullptr ) << c.level;
        qenc_encoder_close( h );
        EXPECT_EQ( log.find( "profile " ), c.line ) << c.level;
    }
}

TEST( PipelineOpen, DumpFileMustBeRegular )
{
    std::string dir = scratch_dir( "pipeline_dump_checks" );
    std::string fifo = dir + "/fifo";
    // mkfifo fails on an existing path, so the scratch directory must not hold a FIFO from an
    // earlier run.
    ASSERT_EQ( mkfifo( fifo.c_str(), 0600 ), 0 );
    // A directory, a FIFO and a character device share one message. The last path fails for
    // another reason, its parent directory does not exist, and has its own text.
    struct { std::string path; std::string message; } cases[] =
    {
        { dir, "dump_yuv: incompatible with non-regular file " + dir + "\n" },
        { fifo, "dump_yuv: incompatible with non-regular file " + fifo + "\n" },
        { "/dev/null", "dump_yuv: incompatible with non-regular file /dev/null\n" },
        { dir + "/missing/recon.yuv", "dump_yuv: can't write to " + dir + "/missing/recon.yuv\n" },
    };
    for( auto &c : cases )
    {
        qenc_param_t param;
        test_param_default( &param, 176, 144 );
        // The parameter record holds a bare pointer into the case's string, which therefore has to
        // live until the encoder is closed.
        param.psz_dump_yuv = const_cast<char *>( c.path.c_str() );
        log_capture_t log;
        qenc_t *h = open_with( &param, &log );
        EXPECT_EQ( h, nullptr ) << c.path;
        if( h )
            qenc_encoder_close( h );
        EXPECT_TRUE( log.has( c.message ) ) << c.message;
    }
    /* A regular file is created empty (truncated). */
    std::string file = dir + "/recon.yuv";
    // The file starts with three bytes so that truncation shows: no picture is encoded below, yet
    // its size must drop from 3 to 0.
    ASSERT_TRUE( write_file( file, "xyz", 3 ) );
    qenc_param_t param;
    test_param_default( &param, 176, 144 );
    param.psz_dump_yuv = const_cast<char *>( file.c_str() );
    log_capture_t log;
    qenc_t *h = open_with( &param, &log );
    ASSERT_NE( h, nullptr );
    qenc_encoder_close( h );
    struct stat st;
    ASSERT_EQ( stat( file.c_str(), &st ), 0 );
    EXPECT_EQ( st.st_size, 0 );
}

/* A dump that disappears after open is skipped with a single warning. */
TEST( PipelineOpen, LostDumpFileWarnsOnce )
{
    y4m_clip_t clip;
    ASSERT_TRUE( read_y4m( media_path( "bus_qcif_15fps_75f.y4m" ), &clip, 5 ) );
    std::string dir = scratch_dir( "pipeline_dump_lost" );
    std::string file = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.psz_dump_yuv = const_cast<char *>( file.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    // On POSIX a descriptor that is still open stays writable after unlink, so the expected
    // warning depends on the encoder going back to the path when it writes a picture.
    ASSERT_EQ( unlink( file.c_str() ), 0 );
    int outputs = 0;
    // One round more than there are pictures: the last passes a null picture to drain the encoder.
    // The index is clamped there only to keep the plane pointers valid.
    for( size_t i = 0; i <= clip.frames.size(); i++ )
    {
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        uint8_t *base = clip.frames[QENC_MIN( i, clip.frames.size() - 1 )].data();
        in.img.i_csp = QENC_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = base;
        // For 176x144 the U plane starts at byte 25344 and the V plane 6336 bytes later, at 31680.
        in.img.plane[1] = base + clip.width * clip.height;
        in.img.plane[2] = in.img.plane[1] + clip.width * clip.height / 4;
        in.img.i_stride[0] = clip.width;
        in.img.i_stride[1] = in.img.i_stride[2] = clip.width / 2;
        in.i_pts = (int64_t)i;
        qenc_nal_t *nal;
        int i_nal;
        int size = qenc_encoder_encode( h, &nal, &i_nal, i < clip.frames.size() ? &in : nullptr, &out );
        ASSERT_GE( size, 0 );
        outputs += size > 0;
    }
    qenc_encoder_close( h );
    // Several pictures must have come out after the loss, or a single warning would not prove that
    // it is not repeated for each picture.
    EXPECT_GE( outputs, 3 );
    EXPECT_EQ( log.count( "dump_yuv: can't write to " + file ), 1 );
    struct stat st;
    EXPECT_NE( stat( file.c_str(), &st ), 0 ) << "the dump must not be created again";
}

} // namespace

namespace {

/* The payload buffer never starts below a million bytes; a large picture gets
 * more, and the shared NAL buffer half as much again. */
TEST( PipelineOpen, OutputBufferSizes )
{
    // The small picture needs 16 * 16 * 4 = 1024 bytes before the ratio is applied, so the
    // million-byte floor decides; the large one needs at least 8355840 and exceeds it.
    struct { int w, hh; } cases[] = { { 16, 16 }, { 1920, 1088 } };
    for( auto &c : cases )
    {
        qenc_param_t param;
        test_param_default( &param, c.w, c.hh );
        param.rc.i_qp = 0;   /* lossless: the largest pictures */
        param.analyse.b_psy = 0;
        log_capture_t log;
        qenc_t *h = open_with( &param, &log );
        ASSERT_NE( h, nullptr );
        // The power is 0.95 raised to the QP, which is 1 at QP 0. The ratio is read back from the
        // open encoder, so the formula uses the value in effect there.
        int expect = std::max( 1000000, (int)( c.w * c.hh * 4 * pow( 0.95, 0 ) * std::max( 1.f, h->param.rc.f_ipratio ) ) );
        EXPECT_EQ( h->out.i_bitstream, expect );
        // With the floor of 1000000 bytes this asks for at least 1500004.
        EXPECT_GE( h->nal_buffer_size, h->out.i_bitstream * 3 / 2 + 4 );
        // With one thread the encoder is its own first context, and the next slot stays null.
        EXPECT_EQ( h->thread[0], h );
        EXPECT_EQ( h->thread[1], nullptr );
        qenc_encoder_close( h );
    }
}

} // namespace
