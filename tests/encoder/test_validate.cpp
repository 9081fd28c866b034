/*
 * Runs the settings checks of the encoder on a bare qenc_t and compares the return value, the
 * exact warnings and the completed settings. encoder_t supplies valid 1080p settings and routes
 * log messages into log_t, and run() applies a table of cases to qenc_validate_parameters, each on
 * a new encoder. The processor count is overridden, since thread counts and the values derived
 * from them depend on it, and is given back with 0 afterwards. The last tests call the aspect
 * ratio and level functions directly, which need an SPS set up by hand first.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/validate.h"
#include "tests/support/test_support.h"
#include "encoder/set.h"

namespace {

// Collects messages of one encoder. Two strings are kept because the cases compare warnings and
// errors exactly, while information and debug lines are only searched or compared before and after
// a call.
struct log_t
{
    std::string errors_warnings; /* "E:" / "W:" prefixed lines */
    std::string all;
};

// Works only when p_log_private points at a log_t, so the callback and the pointer must be set as
// a pair.
void capture_log( void *priv, int level, const char *fmt, va_list arg )
{
    log_t *l = (log_t *)priv;
    char buf[512];
    // Longer messages are cut at 511 characters, not overrun.
    vsnprintf( buf, sizeof(buf), fmt, arg );
    // Lower numbers are more severe, so this takes errors and warnings and leaves out information
    // and debug output.
    if( level <= QENC_LOG_WARNING )
        l->errors_warnings += std::string( level == QENC_LOG_ERROR ? "E:" : "W:" ) + buf;
    l->all += buf;
}

// Never needs to do anything: the tests look only at whether its address stays in the settings.
void dummy_nalu( qenc_t *, qenc_nal_t * ) {}

// An encoder that is not opened, just far enough set up for the checks to run. Keep it where it
// was built: the settings hold the address of its log member, which would not follow a move.
struct encoder_t
{
    // The () matters: it starts the members of a plain struct at zero, so the checks see no
    // leftover pointers or state.
    std::unique_ptr<qenc_t> h{ new qenc_t() };
    log_t log;
    encoder_t()
    {
        qenc_param_default( &h->param );
        h->param.i_width = 1920;
        h->param.i_height = 1080;
        h->param.pf_log = capture_log;
        h->param.p_log_private = &log;
        // The most detailed level the tests use, so that messages such as the chosen
        // mv_range_thread also reach the log.
        h->param.i_log_level = QENC_LOG_DEBUG;
    }
    qenc_param_t &p() { return h->param; }
};

// One change to the default settings and its full outcome. The log must match exactly, so an empty
// string also states that no warning may appear; check may be nullptr when there is nothing more
// to look at.
struct validate_case_t
{
    const char *name;
    std::function<void( qenc_param_t & )> setup;
    int ret;
    std::string log;   /* the exact errors and warnings */
    std::function<void( qenc_t * )> check;
};

// The default of 8 processors is part of the expected thread counts below, so a change here
// changes those numbers too.
void run( const std::vector<validate_case_t> &cases, int processors = 8 )
{
    qenc_cpu_set_num_processors_override( processors );
    for( const validate_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        encoder_t e;
        c.setup( e.p() );
        // The 1 asks for the checks done at opening. EXPECT is used rather than ASSERT, as a
        // return from here would skip the remaining cases and leave the processor override in
        // place.
        EXPECT_EQ( qenc_validate_parameters( e.h.get(), 1 ), c.ret );
        EXPECT_EQ( e.log.errors_warnings, c.log );
        if( c.check )
            c.check( e.h.get() );
    }
    // Gives up the override, so that later tests in the same process are not run with this count.
    qenc_cpu_set_num_processors_override( 0 );
}

// For cases that look at what the plain defaults are completed to.
auto none = []( qenc_param_t & ) {};

} // namespace

// Settings that must be turned down with -1 and an exact message, next to one similar set that
// must still be accepted.
TEST( Validate, Refusals )
{
    const std::string ffmpeg =
        "E:broken ffmpeg default settings detected\n"
        "E:use an encoding preset (e.g. -vpre medium)\n"
        "E:preset usage: -vpre <speed> -vpre <profile>\n"
        "E:speed presets are listed in qenc --help\n"
        "E:profile is optional; qenc defaults to high\n";
    // Two cases guard sums. A crop of 960 + 960 leaves no column of 1920, so equality is already
    // refused. A top crop of 4294967295 plus 2 wraps to 1 in 32 bits and would look harmless if it
    // were simply added up. QENC_CSP_VFLIP alone is refused because it is a modifier without a
    // colour format.
    run( {
        { "no width", []( qenc_param_t &p ) { p.i_width = 0; p.i_height = 48; }, -1, "E:invalid width x height (0x48)\n", nullptr },
        { "negative height", []( qenc_param_t &p ) { p.i_height = -2; }, -1, "E:invalid width x height (1920x-2)\n", nullptr },
        { "odd width", []( qenc_param_t &p ) { p.i_width = 65; p.i_height = 48; }, -1, "E:width or height not divisible by 2 (65x48)\n", nullptr },
        { "odd height", []( qenc_param_t &p ) { p.i_height = 1079; }, -1, "E:width or height not divisible by 2 (1920x1079)\n", nullptr },
        { "csp", []( qenc_param_t &p ) { p.i_csp = 4; }, -1, "E:invalid CSP (only I420/YV12/NV12 supported)\n", nullptr },
        { "csp none", []( qenc_param_t &p ) { p.i_csp = QENC_CSP_VFLIP; }, -1, "E:invalid CSP (only I420/YV12/NV12 supported)\n", nullptr },
        { "fps 0", []( qenc_param_t &p ) { p.i_fps_num = 0; }, -1, "E:invalid frame rate 0/1\n", nullptr },
        { "fps 30/0", []( qenc_param_t &p ) { p.i_fps_num = 30; p.i_fps_den = 0; }, -1, "E:invalid frame rate 30/0\n", nullptr },
        { "crop width", []( qenc_param_t &p ) { p.crop_rect.i_left = 960; p.crop_rect.i_right = 960; }, -1, "E:invalid crop-rect 960,0,960,0\n", nullptr },
        { "crop wraps", []( qenc_param_t &p ) { p.crop_rect.i_top = 0xffffffffu; p.crop_rect.i_bottom = 2; }, -1, "E:invalid crop-rect 0,4294967295,0,2\n", nullptr },
        { "foreign defaults", []( qenc_param_t &p ) { p.analyse.i_merange = 0; p.rc.i_qpstep = 3; p.i_keyint = 12;
                                                      // The fifth telltale value, together with i_merange
                                                      // 0, i_qpstep 3, i_keyint 12 and i_qpmin 2. "four
                                                      // signs pass" uses the same set without i_qpmax 31
                                                      // and is accepted, so five are needed for a refusal.
                                                      p.rc.i_qpmin = 2; p.rc.i_qpmax = 31; }, -1, ffmpeg, nullptr },
        { "foreign defaults by ratios", []( qenc_param_t &p ) { p.rc.f_qcomp = 0.5f; p.rc.f_ipratio = 1.25f; p.rc.f_pbratio = 1.255f;
                                                                // Reaches the refusal by mostly different values:
                                                                // the three ratios, i_qpmax, and the pair of inter 0
                                                                // with i_subme 8.
                                                                p.analyse.inter = 0; p.analyse.i_subme = 8; p.rc.i_qpmax = 31; }, -1, ffmpeg, nullptr },
        { "four signs pass", []( qenc_param_t &p ) { p.analyse.i_merange = 0; p.rc.i_qpstep = 3; p.i_keyint = 12; p.rc.i_qpmin = 2; },
          0, "", nullptr },
        { "rc method", []( qenc_param_t &p ) { p.rc.i_rc_method = 3; }, -1, "E:no ratecontrol method specified\n", nullptr },
        { "level", []( qenc_param_t &p ) { p.i_level = 33; }, -1, "E:invalid level_idc: 33\n", nullptr },
    } );
}

// Automatic and given thread counts, and how the picture height limits slice threads.
TEST( Validate, ThreadsFromProcessorsAndResolution )
{
    run( {
        { "frame threads", none, 0, "", []( qenc_t *h ) {
            // Frame threads are one and a half times the processors: 8 * 3 / 2 = 12.
            EXPECT_EQ( h->param.i_threads, 12 );
            EXPECT_EQ( h->i_thread_frames, 12 );
            EXPECT_EQ( h->param.i_sync_lookahead, 4 );
        } },
        { "sliced threads", []( qenc_param_t &p ) { p.b_sliced_threads = 1; }, 0, "", []( qenc_t *h ) {
            // With slice threads there is one thread per processor and a single frame in work, so
            // the slices follow the threads and no lookahead frames are held for synchronising.
            EXPECT_EQ( h->param.i_threads, 8 );
            EXPECT_EQ( h->i_thread_frames, 1 );
            EXPECT_EQ( h->param.i_slices, 8 );
            EXPECT_EQ( h->param.i_sync_lookahead, 0 );
        } },
        { "sliced threads capped by rows", []( qenc_param_t &p ) { p.b_sliced_threads = 1; p.i_threads = 40; }, 0, "", []( qenc_t *h ) {
            // A slice thread needs four macroblock rows: 1080 lines are 68 rows, and 68 / 4 = 17
            // is the limit however many were asked for.
            EXPECT_EQ( h->param.i_threads, 17 );
            EXPECT_EQ( h->param.i_slices, 17 );
        } },
        { "small picture: one thread, sliced threading off", []( qenc_param_t &p ) { p.b_sliced_threads = 1; p.i_width = 64; p.i_height = 48; },
          0, "", []( qenc_t *h ) {
            // 48 lines are 3 macroblock rows, too few for even one full share of four. One thread
            // remains, and with one thread slice threading is switched off.
            EXPECT_EQ( h->param.i_threads, 1 );
            EXPECT_EQ( h->param.b_sliced_threads, 0 );
            EXPECT_EQ( h->i_thread_frames, 1 );
            EXPECT_LE( h->param.i_slices, 1 );
        } },
        { "112 rows: one thread, sliced threading off", []( qenc_param_t &p ) { p.b_sliced_threads = 1; p.i_threads = 4; p.i_height = 112; },
          0, "", []( qenc_t *h ) {
            // 112 lines are 7 macroblock rows and 7 / 4 = 1, so the four requested threads drop to
            // one.
            EXPECT_EQ( h->param.i_threads, 1 );
            EXPECT_EQ( h->param.b_sliced_threads, 0 );
        } },
        { "114 rows: two sliced threads", []( qenc_param_t &p ) { p.b_sliced_threads = 1; p.i_threads = 4; p.i_height = 114; },
          0, "", []( qenc_t *h ) {
            // Two lines more start an eighth macroblock row, and 8 / 4 = 2 threads are allowed.
            // Together with the case before, this fixes the exact edge.
            EXPECT_EQ( h->param.i_threads, 2 );
            EXPECT_EQ( h->param.b_sliced_threads, 1 );
        } },
        { "clip", []( qenc_param_t &p ) { p.i_threads = 500; }, 0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.i_threads, 128 ); } },
        { "nalu_process only with one frame thread", []( qenc_param_t &p ) { p.nalu_process = dummy_nalu; }, 0, "",
          []( qenc_t *h ) { EXPECT_EQ( h->param.nalu_process, nullptr ); } },
    } );
    // The same entry with one processor, where 1 * 3 / 2 is still 1 and threading is off in both
    // modes.
    run( {
        { "one processor", []( qenc_param_t &p ) { p.b_sliced_threads = 1; p.nalu_process = dummy_nalu; }, 0, "", []( qenc_t *h ) {
            EXPECT_EQ( h->param.i_threads, 1 );
            EXPECT_EQ( h->param.b_sliced_threads, 0 );
            EXPECT_EQ( h->i_thread_frames, 1 );
            // The callback survives here because only one frame is encoded at a time; with 12
            // frame threads, as tested above, it is cleared.
            EXPECT_EQ( h->param.nalu_process, &dummy_nalu );
        } },
        { "one processor frame threads", none, 0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.i_threads, 1 ); } },
    }, 1 );
}

// How the rate control fields are completed and made consistent with each other. Contradictory
// settings are corrected with a warning, not refused, so each case returns 0.
TEST( Validate, RateControlCompletion )
{
    run( {
        { "keyint 1", []( qenc_param_t &p ) { p.i_keyint = 1; p.b_intra_refresh = 1; }, 0, "", []( qenc_t *h ) {
            // With every frame a keyframe there is nothing to predict from, so B-frames, the
            // macroblock tree, P weighting and intra refresh all go, without a warning.
            EXPECT_EQ( h->param.i_bframes, 0 );
            EXPECT_EQ( h->param.rc.b_mbtree, 0 );
            EXPECT_EQ( h->param.analyse.i_weightp, 0 );
            EXPECT_EQ( h->param.b_intra_refresh, 0 );
        } },
        { "cqp ratios", []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 26; }, 0, "", []( qenc_t *h ) {
            // Constant QP narrows the allowed range to the QPs the frame types can get around 26.
            // Adaptive quantisation and the tree are dropped, since both would vary the QP.
            EXPECT_EQ( h->param.rc.i_qpmin, 23 );
            EXPECT_EQ( h->param.rc.i_qpmax, 29 );
            EXPECT_EQ( h->param.rc.i_aq_mode, 0 );
            EXPECT_EQ( h->param.rc.b_mbtree, 0 );
        } },
        { "crf 0 lossless", []( qenc_param_t &p ) { p.rc.f_crf = 0; p.i_cqm = 1; p.b_cabac = 0; p.analyse.i_subme = 5; }, 0, "", []( qenc_t *h ) {
            // CRF 0 is turned into constant QP 0, which is lossless. Tools that trade quality for
            // bits have no use then, so trellis, psy and the scaling matrices are cleared,
            // although the case asked for i_cqm 1.
            EXPECT_EQ( h->mb.b_lossless, 1 );
            EXPECT_EQ( h->param.rc.i_rc_method, 0 );
            EXPECT_EQ( h->param.rc.i_qp, 0 );
            EXPECT_EQ( h->param.i_bframes, 0 );
            EXPECT_EQ( h->param.analyse.i_trellis, 0 );
            EXPECT_EQ( h->param.analyse.b_psy, 0 );
            EXPECT_EQ( h->param.i_cqm, 0 );
            EXPECT_EQ( h->param.analyse.b_8x8dct, 0 );
            EXPECT_EQ( h->mb.i_psy_rd, 0 );
        } },
        { "crf 18.7", []( qenc_param_t &p ) { p.rc.f_crf = 18.7f; p.rc.i_bitrate = 500; }, 0, "", []( qenc_t *h ) {
            // The fraction is cut off, not rounded: 18.7 gives 18. The bitrate is cleared because
            // CRF does not use one.
            EXPECT_EQ( h->param.rc.i_qp, 18 );
            EXPECT_EQ( h->param.rc.i_bitrate, 0 );
            EXPECT_EQ( h->mb.b_lossless, 0 );
        } },
        { "abr buffer without maxrate", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 800; p.rc.i_vbv_bufsize = 1000; },
          0, "W:VBV maxrate unspecified, assuming CBR\n", []( qenc_t *h ) { EXPECT_EQ( h->param.rc.i_vbv_maxrate, 800 ); } },
        { "crf buffer without maxrate", []( qenc_param_t &p ) { p.rc.i_vbv_bufsize = 1000; },
          0, "W:VBV bufsize set but maxrate unspecified, ignored\n", []( qenc_t *h ) { EXPECT_EQ( h->param.rc.i_vbv_bufsize, 0 ); } },
        { "cqp buffer", []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_vbv_bufsize = 1000; p.rc.i_vbv_maxrate = 1000; },
          0, "W:VBV is incompatible with constant QP, ignored.\n", []( qenc_t *h ) {
            // Both VBV fields are cleared, so that later steps cannot take the stream for rate
            // limited. The cases around it show the other repairs: ABR fills a missing maxrate
            // with the bitrate, while CRF has no bitrate to use and drops the buffer.
            EXPECT_EQ( h->param.rc.i_vbv_bufsize, 0 );
            EXPECT_EQ( h->param.rc.i_vbv_maxrate, 0 );
        } },
        { "maxrate below bitrate", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 800; p.rc.i_vbv_bufsize = 1000; p.rc.i_vbv_maxrate = 500; },
          0, "W:max bitrate less than average bitrate, assuming CBR\n", []( qenc_t *h ) { EXPECT_EQ( h->param.rc.i_vbv_maxrate, 800 ); } },
        { "maxrate without buffer", []( qenc_param_t &p ) { p.rc.i_vbv_maxrate = 500; },
          0, "W:VBV maxrate specified, but no bufsize, ignored\n", []( qenc_t *h ) { EXPECT_EQ( h->param.rc.i_vbv_maxrate, 0 ); } },
        { "lookahead clamped to keyint", []( qenc_param_t &p ) { p.i_keyint = 24; }, 0, "", []( qenc_t *h ) {
            // Looking ahead beyond the next keyframe brings nothing, so the lookahead is held to
            // the keyint of 24. The minimum keyint is a tenth of it: 24 / 10 = 2.
            EXPECT_EQ( h->param.rc.i_rc_lookahead, 24 );
            EXPECT_EQ( h->param.i_min_keyint, 2 );
        } },
        { "lookahead reaches the buffer", []( qenc_param_t &p ) { p.i_keyint = 24; p.rc.i_vbv_bufsize = 3000; p.rc.i_vbv_maxrate = 1000; },
          0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.rc.i_rc_lookahead, 40 ); } },
        { "lookahead at most 250", []( qenc_param_t &p ) { p.rc.i_rc_lookahead = 900; p.i_keyint = 1000; }, 0, "",
          []( qenc_t *h ) { EXPECT_EQ( h->param.rc.i_rc_lookahead, 250 ); } },
        { "keyint minimum", none, 0, "", []( qenc_t *h ) {
            // The default minimum keyint, and the timebase, which is filled in as the inverse of
            // the frame rate.
            EXPECT_EQ( h->param.i_min_keyint, 25 );
            EXPECT_EQ( h->param.i_timebase_num, 1u );
            EXPECT_EQ( h->param.i_timebase_den, 25u );
        } },
        { "lookaheadless mbtree", []( qenc_param_t &p ) { p.rc.i_rc_lookahead = 0; },
          0, "W:lookaheadless mb-tree requires intra refresh or infinite keyint\n", []( qenc_t *h ) {
            // Without a lookahead the tree needs another way to work, so it is switched off with a
            // warning, not left on.
            EXPECT_EQ( h->param.rc.b_mbtree, 0 );
        } },
        { "nal hrd fakecbr", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 5000; p.rc.i_vbv_maxrate = 6000;
                                                     // i_nal_hrd 4 is kept although bitrate and maxrate
                                                     // differ; the user is only warned. Compare the next
                                                     // case, where mode 2 is changed.
                                                     p.rc.i_vbv_bufsize = 6000; p.i_nal_hrd = 4; },
          0, "W:CBR HRD requires constant bitrate\n", []( qenc_t *h ) { EXPECT_EQ( h->param.i_nal_hrd, 4 ); } },
        { "nal hrd cbr", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 5000; p.rc.i_vbv_maxrate = 6000;
                                                 // Real CBR needs maxrate equal to bitrate. With 6000
                                                 // against 5000, mode 2 is lowered to 1.
                                                 p.rc.i_vbv_bufsize = 6000; p.i_nal_hrd = 2; },
          0, "W:CBR HRD requires constant bitrate\n", []( qenc_t *h ) { EXPECT_EQ( h->param.i_nal_hrd, 1 ); } },
        { "nal hrd cbr ok", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 5000; p.rc.i_vbv_maxrate = 5000;
                                                    // Also shows the range check: 9 is limited to 4, and
                                                    // as both rates are 5000 there is no warning.
                                                    p.rc.i_vbv_bufsize = 6000; p.i_nal_hrd = 9; },
          0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.i_nal_hrd, 4 ); } },
        { "nal hrd without vbv", []( qenc_param_t &p ) { p.i_nal_hrd = 1; },
          0, "W:NAL HRD parameters require VBV parameters\n", []( qenc_t *h ) { EXPECT_EQ( h->param.i_nal_hrd, 0 ); } },
    } );
}

// B-frame structure, analysis options and flags, mostly options that exclude or require one
// another. Where a case expects several warnings their order is part of the check.
TEST( Validate, StructureAndAnalysis )
{
    run( {
        { "intra refresh", []( qenc_param_t &p ) { p.b_intra_refresh = 1; p.b_open_gop = 1; },
          0, "W:b-pyramid normal + intra-refresh is not supported\n"
             "W:ref > 1 + intra-refresh is not supported\n"
             "W:intra-refresh is not compatible with open-gop\n", []( qenc_t *h ) {
            // Intra refresh allows neither the normal pyramid nor several references nor open
            // GOPs. The first two are in the defaults, so only b_open_gop had to be set by the
            // case.
            EXPECT_EQ( h->param.i_b_pyramid, 1 );
            EXPECT_EQ( h->param.i_frameref, 1 );
            EXPECT_EQ( h->param.b_open_gop, 0 );
        } },
        { "subme 0 temporal", []( qenc_param_t &p ) { p.analyse.i_subme = 0; p.analyse.i_direct = 2; },
          0, "W:subme=0 + direct=temporal is not supported\n", []( qenc_t *h ) { EXPECT_EQ( h->param.analyse.i_direct, 1 ); } },
        { "bframes and keyint", []( qenc_param_t &p ) { p.i_bframes = 20; p.i_keyint = 10; p.i_b_bias = 500; }, 0, "", []( qenc_t *h ) {
            // At most keyint - 1 B-frames fit between two keyframes: 10 - 1 = 9. The bias is
            // limited to 100.
            EXPECT_EQ( h->param.i_bframes, 9 );
            EXPECT_EQ( h->param.i_b_bias, 100 );
        } },
        { "one bframe: no pyramid", []( qenc_param_t &p ) { p.i_bframes = 1; }, 0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.i_b_pyramid, 0 ); } },
        { "no bframes", []( qenc_param_t &p ) { p.i_bframes = -3; p.b_open_gop = 1; }, 0, "", []( qenc_t *h ) {
            // A negative count is taken as 0, and the options that only have a meaning for
            // B-frames are cleared with it.
            EXPECT_EQ( h->param.i_bframes, 0 );
            EXPECT_EQ( h->param.analyse.i_direct, 0 );
            EXPECT_EQ( h->param.analyse.b_weightb, 0 );
            EXPECT_EQ( h->param.i_b_adapt, 0 );
            EXPECT_EQ( h->param.b_open_gop, 0 );
        } },
        { "bluray", []( qenc_param_t &p ) { p.b_bluray_compat = 1; p.i_bframes = 5; p.i_frameref = 9; p.b_fake_interlaced = 1;
                                            p.rc.i_rc_method = 2; p.rc.i_bitrate = 5000; p.rc.i_vbv_maxrate = 5000; p.rc.i_vbv_bufsize = 5000; },
          0, "", []( qenc_t *h ) {
            // Blu-ray mode tightens whatever exceeds its limits (5 B-frames to 3, 9 references to
            // 6, weightp 2 to 1) and switches on what discs need, access unit delimiters and HRD
            // data. It does so without a warning.
            EXPECT_EQ( h->param.i_bframes, 3 );
            EXPECT_EQ( h->param.i_b_pyramid, 1 );
            EXPECT_EQ( h->param.b_aud, 1 );
            EXPECT_EQ( h->param.i_nal_hrd, 1 );
            EXPECT_EQ( h->param.i_frameref, 6 );
            EXPECT_EQ( h->param.b_pic_struct, 1 );
            EXPECT_EQ( h->param.analyse.i_weightp, 1 );
        } },
        { "motion search", []( qenc_param_t &p ) { p.analyse.i_me = 9; p.analyse.i_merange = 64; }, 0, "", []( qenc_t *h ) {
            // An unknown search method becomes 1, and this simple method is held to a range of 16,
            // so the 64 given by the case is cut.
            EXPECT_EQ( h->param.analyse.i_me, 1 );
            EXPECT_EQ( h->param.analyse.i_merange, 16 );
        } },
        { "tesa at low subme", []( qenc_param_t &p ) { p.analyse.i_me = 4; p.analyse.i_subme = 1; p.analyse.i_merange = 2000; },
          0, "", []( qenc_t *h ) {
            // Method 4 is lowered to 3 at this subme. The exhaustive methods may search further
            // than 16, and the range is only limited to 1024.
            EXPECT_EQ( h->param.analyse.i_me, 3 );
            EXPECT_EQ( h->param.analyse.i_merange, 1024 );
        } },
        { "partitions", []( qenc_param_t &p ) { p.analyse.inter = ~0u & ~0x10u; p.analyse.intra = ~0u; p.analyse.b_8x8dct = 0; p.i_frameref = 1; },
          0, "", []( qenc_t *h ) {
            // All bits but 0x10 were asked for. Dropping 0x10 and the 8x8 transform takes
            // dependent partition types along, and undefined bits are masked off. Mixed references
            // need more than one reference, so they go as well.
            EXPECT_EQ( h->param.analyse.inter, 0x101u );
            EXPECT_EQ( h->param.analyse.intra, 0x1u );
            EXPECT_EQ( h->param.analyse.b_mixed_refs, 0 );
        } },
        { "psy weights and chroma offset", none, 0, "", []( qenc_t *h ) {
            // Psy strengths become fixed point, with 1.0 as 256. As psy tends to move bits away
            // from chroma, the chroma QP offset is lowered to -2 to make up for it.
            EXPECT_EQ( h->mb.i_psy_rd, 256 );
            EXPECT_EQ( h->mb.i_psy_trellis, 0 );
            EXPECT_EQ( h->param.analyse.i_chroma_qp_offset, -2 );
            EXPECT_EQ( h->param.analyse.i_weightp, 2 );
        } },
        { "psy trellis", []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0.2f; p.analyse.f_psy_trellis = 0.5f; p.analyse.i_chroma_qp_offset = -11; },
          0, "", []( qenc_t *h ) {
            // 0.2 * 256 = 51.2 is cut to 51, while psy trellis uses a quarter of that scale: 0.5 *
            // 64 = 32. The offset started at -11 and stops at -12, the lowest value the syntax
            // allows.
            EXPECT_EQ( h->mb.i_psy_rd, 51 );
            EXPECT_EQ( h->mb.i_psy_trellis, 32 );
            EXPECT_EQ( h->param.analyse.i_chroma_qp_offset, -12 );
        } },
        { "psnr with psy", []( qenc_param_t &p ) { p.analyse.b_psnr = 1; },
          0, "W:--psnr used with psy on: results will be invalid!\n"
             "W:--tune psnr should be used if attempting to benchmark psnr!\n", nullptr },
        { "ssim with aq off", []( qenc_param_t &p ) { p.analyse.b_ssim = 1; p.analyse.b_psy = 0; p.rc.i_aq_mode = 0; p.rc.b_mbtree = 0; },
          0, "W:--ssim used with AQ off: results will be invalid!\n"
             "W:--tune ssim should be used if attempting to benchmark ssim!\n", []( qenc_t *h ) {
            // With psy off its strength is zeroed too, so code that only reads the strength sees
            // none.
            EXPECT_EQ( h->param.analyse.f_psy_rd, 0.0f );
            EXPECT_EQ( h->param.analyse.i_weightp, 2 );
        } },
        { "psnr with aq", []( qenc_param_t &p ) { p.analyse.b_psnr = 1; p.analyse.b_psy = 0; },
          0, "W:--psnr used with AQ on: results will be invalid!\n"
             "W:--tune psnr should be used if attempting to benchmark psnr!\n", nullptr },
        { "mbtree needs aq", []( qenc_param_t &p ) { p.rc.i_aq_mode = 0; p.analyse.i_weightp = 0; }, 0, "", []( qenc_t *h ) {
            // The tree works through the AQ offsets, so AQ is switched back on, but with strength
            // 0 it adds nothing of its own.
            EXPECT_EQ( h->param.rc.i_aq_mode, 1 );
            EXPECT_EQ( h->param.rc.f_aq_strength, 0.0f );
            EXPECT_EQ( h->param.analyse.i_weightp, -1 ) << "weights for the lookahead only";
        } },
        { "subme 10", []( qenc_param_t &p ) { p.analyse.i_subme = 12; }, 0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.analyse.i_subme, 9 ); } },
        { "interlaced", []( qenc_param_t &p ) { p.b_interlaced = 3; p.analyse.i_me = 3; },
          0, "W:interlace + me=esa is not implemented\nW:interlace + weightp is not implemented\n", []( qenc_t *h ) {
            // The flag is reduced to 1. Motion vectors are counted in field rows, so the range is
            // half the limit of the level, 512 / 2 = 256.
            EXPECT_EQ( h->param.b_interlaced, 1 );
            EXPECT_EQ( h->param.analyse.i_me, 2 );
            EXPECT_EQ( h->param.analyse.i_weightp, -1 );
            EXPECT_EQ( h->param.b_pic_struct, 1 );
            EXPECT_EQ( h->param.analyse.i_mvrange, 256 );
        } },
        { "flags", []( qenc_param_t &p ) { p.b_cabac = 7; p.rc.b_stat_read = 2; p.b_annexb = -1; p.analyse.b_psnr = 4; p.i_log_level = 1; },
          0, "", []( qenc_t *h ) {
            // Any nonzero flag becomes exactly 1, including -1. PSNR is dropped because the log
            // level of 1 would not show the result; for that reason no benchmark warning appears
            // either, although psy is on.
            EXPECT_EQ( h->param.b_cabac, 1 );
            EXPECT_EQ( h->param.rc.b_stat_read, 1 );
            EXPECT_EQ( h->param.b_annexb, 1 );
            EXPECT_EQ( h->param.analyse.b_psnr, 0 );
            // A pass that reads statistics has its frame decisions already, so it needs no
            // lookahead.
            EXPECT_EQ( h->param.rc.i_rc_lookahead, 0 );
        } },
        { "misc clips", []( qenc_param_t &p ) { p.i_sps_id = 40; p.rc.f_ratetol = -1; p.f_speed = 0; p.i_frame_packing = 9;
                                                p.i_deblock_alpha = -9; p.i_cqm = 5; p.rc.f_aq_strength = 0; },
          0, "", []( qenc_t *h ) {
            // The id is masked to five bits, not clipped: 40 & 31 = 8. The other fields are
            // limited to the nearest allowed value, except i_cqm, where the unknown 5 falls back
            // to flat.
            EXPECT_EQ( h->param.i_sps_id, 8 );
            EXPECT_EQ( h->param.rc.f_ratetol, 0.0f );
            EXPECT_EQ( h->param.i_speed_bufsize, 0 );
            EXPECT_EQ( h->param.i_frame_packing, 5 );
            EXPECT_EQ( h->param.i_deblock_alpha, -6 );
            EXPECT_EQ( h->param.i_cqm, 0 );
            EXPECT_EQ( h->param.rc.i_aq_mode, 1 ) << "switched off by strength 0, then back on for the tree";
        } },
    } );
}

// Choosing a level when none is given, and the vertical motion range that follows from it. The
// range per thread keeps a frame thread from referring to rows that another thread has not
// finished.
TEST( Validate, LevelAndMotionVectorRanges )
{
    run( {
        { "auto 1080p25", none, 0, "", []( qenc_t *h ) {
            EXPECT_EQ( h->param.i_level, 40 );
            EXPECT_EQ( h->param.analyse.i_mvrange, 512 );
            /* 12 frame threads: ((1104 / 12) - 24) / 2 = 34, rounded up to a row. */
            EXPECT_EQ( h->param.analyse.i_mvrange_thread, 40 );
        } },
        { "auto small", []( qenc_param_t &p ) { p.i_width = 64; p.i_height = 48; }, 0, "", []( qenc_t *h ) {
            // The smallest level that fits is taken, and its limit then gives the range of 64.
            EXPECT_EQ( h->param.i_level, 10 );
            EXPECT_EQ( h->param.analyse.i_mvrange, 64 );
        } },
        { "auto small interlaced", []( qenc_param_t &p ) { p.i_width = 64; p.i_height = 48; p.b_interlaced = 1; }, 0,
          "W:interlace + weightp is not implemented\n", []( qenc_t *h ) {
            // Levels below 2.1 do not allow interlaced coding, so the same small picture starts at
            // 21. Its limit of 256 is halved for fields.
            EXPECT_EQ( h->param.i_level, 21 );
            EXPECT_EQ( h->param.analyse.i_mvrange, 128 );
        } },
        { "auto with abr counts twice the rate", []( qenc_param_t &p ) { p.i_width = 352; p.i_height = 288; p.rc.i_rc_method = 2;
                                                                         p.rc.i_bitrate = 1500; }, 0, "", []( qenc_t *h ) {
            // An average rate can be exceeded for a while, so the choice uses 2 * 1500 = 3000.
            // Level 2 allows 2000, or 2500 with the High profile factor of 1.25, which is too
            // little.
            EXPECT_EQ( h->param.i_level, 21 ) << "3000 kbit/s needs level 2.1";
            EXPECT_EQ( h->param.rc.i_vbv_maxrate, 0 ) << "the maxrate is restored";
        } },
        { "auto beyond every level", []( qenc_param_t &p ) { p.i_width = 8192; p.i_height = 8192; }, 0, "",
          []( qenc_t *h ) { EXPECT_EQ( h->param.i_level, 51 ); } },
        { "given level", []( qenc_param_t &p ) { p.i_level = 31; p.analyse.i_mvrange = 1000; p.i_threads = 4; }, 0, "", []( qenc_t *h ) {
            // A range above the limit of the level is cut to it, here 1000 to 512.
            EXPECT_EQ( h->param.analyse.i_mvrange, 512 );
            /* ((1104 / 4) - 24) / 2 = 126, then (126 & ~15) + 8 = 120 is below it: 136. */
            EXPECT_EQ( h->param.analyse.i_mvrange_thread, 136 );
        } },
        { "level 1b given", []( qenc_param_t &p ) { p.i_level = 9; p.i_width = 64; p.i_height = 48; p.analyse.i_mvrange = 3; },
          0, "", []( qenc_t *h ) { EXPECT_EQ( h->param.analyse.i_mvrange, 32 ); } },
        { "mvrange thread given", []( qenc_param_t &p ) { p.analyse.i_mvrange_thread = 200; p.i_threads = 4; }, 0, "", []( qenc_t *h ) {
            // A given value is used without the rounding applied to the automatic one.
            EXPECT_EQ( h->param.analyse.i_mvrange_thread, 200 );
            // Looked up in all, because the message is below warning level and the case expects no
            // warnings.
            EXPECT_NE( ( (log_t *)h->param.p_log_private )->all.find( "using mv_range_thread = 200\n" ), std::string::npos );
        } },
    } );
}

// Validates settings with open set to 0, as for a change while encoding. The settings combine
// things that would be refused or warned about at opening.
TEST( Validate, ReconfigurationSkipsOpeningSteps )
{
    qenc_cpu_set_num_processors_override( 2 );
    encoder_t e;
    e.p().analyse.b_psnr = 1;
    // The same five values that Refusals expects to be turned down with -1.
    e.p().analyse.i_merange = 0; e.p().rc.i_qpstep = 3; e.p().i_keyint = 12; e.p().rc.i_qpmin = 2; e.p().rc.i_qpmax = 31;
    EXPECT_EQ( qenc_validate_parameters( e.h.get(), 0 ), 0 ) << "the foreign-defaults check is for opening only";
    EXPECT_EQ( e.log.errors_warnings, "" ) << "no benchmark warnings either";
    EXPECT_EQ( e.p().analyse.i_chroma_qp_offset, 0 ) << "the chroma offset is lowered only at opening";
    // EXPECT is used above so that this line is reached even when a check fails.
    qenc_cpu_set_num_processors_override( 0 );
}

// A ratio to set, the ratio in place before and the one expected after. Log lines start with the
// level number, since the level is part of what is checked.
struct sar_case_t
{
    int w, h, initial;
    int set_w, set_h; /* the current values */
    int want_w, want_h;
    std::string log;
};

// Checks how a ratio is reduced, made to fit the 16-bit fields of the SPS, and copied into the
// SPS.
TEST( AspectRatio, ReduceHalveAndRefillTheSps )
{
    // 131072:65537 has no common factor and is too large, so both are halved, giving 65536:32768
    // and thus 2:1. For 200000:1 the halving takes the 1 to 0, so no ratio can be made and 0:0 is
    // stored. With initial 1 the ratio is logged at level 2 even if unchanged; otherwise a change
    // is logged at level 3 and no change says nothing.
    const sar_case_t cases[] = {
        { 40000, 30000, 1, 0, 0, 4, 3, "2:using SAR=4/3\n" },
        { 131072, 65537, 1, 0, 0, 2, 1, "2:using SAR=2/1\n" },
        { 64, 45, 0, 0, 0, 64, 45, "3:using SAR=64/45\n" },
        { 32, 22, 0, 16, 11, 16, 11, "" },           /* unchanged after reduction: nothing */
        { 32, 22, 1, 16, 11, 16, 11, "2:using SAR=16/11\n" },
        { 200000, 1, 1, 5, 5, 0, 0, "1:cannot create valid sample aspect ratio\n" },
        { 0, 5, 1, 7, 9, 7, 9, "" },                 /* not both above 0: nothing */
        { 5, -1, 1, 7, 9, 7, 9, "" },
    };
    for( const sar_case_t &c : cases )
    {
        SCOPED_TRACE( std::to_string( c.w ) + ":" + std::to_string( c.h ) );
        encoder_t e;
        struct cap_t { std::string s; } cap;
        // Replaces both the pointer and the callback of encoder_t. They must change together, as
        // each callback casts the pointer to its own type.
        e.p().p_log_private = &cap;
        e.p().pf_log = []( void *priv, int level, const char *fmt, va_list arg ) {
            char buf[256];
            vsnprintf( buf, sizeof(buf), fmt, arg );
            ( (cap_t *)priv )->s += std::to_string( level ) + ":" + buf;
        };
        e.p().vui.i_sar_width = c.set_w;
        e.p().vui.i_sar_height = c.set_h;
        e.h->sps = e.h->sps_array;
        // Must come after the current ratio is set and before the call below: the SPS has to
        // exist, and in the cases where nothing happens it already has to hold that ratio.
        qenc_sps_init( e.h->sps, 0, &e.p() );
        // The function takes the height before the width, the reverse of the struct and of the
        // names in the log.
        qenc_set_aspect_ratio( e.h.get(), c.h, c.w, c.initial );
        EXPECT_EQ( e.p().vui.i_sar_width, c.want_w );
        EXPECT_EQ( e.p().vui.i_sar_height, c.want_h );
        EXPECT_EQ( cap.s, c.log );
        // The SPS stores a ratio only if both parts are above 0, so the failed case expects 0
        // there.
        EXPECT_EQ( e.h->sps->vui.i_sar_width, c.want_w > 0 && c.want_h > 0 ? c.want_w : 0 ) << "the SPS follows";
    }
}

// The log is written without the "W:" prefix, one message per line. Each line must end with a
// newline, because the loop in the test finds its next position by it.
struct level_case_t
{
    const char *name;
    std::function<void( qenc_param_t & )> setup;
    int ret;
    std::string log;
};

// Exceeds the limits of a level one by one and checks that each gives its own message.
TEST( Levels, EveryLimitWarns )
{
    // The starting point sits exactly on two limits of level 31: 1280x720 is 80 * 45 = 3600
    // macroblocks, and at 30 frames 108000 per second. "fits" thus shows that reaching a limit is
    // allowed. "frame too wide" has only 170 macroblocks, but a side may not exceed the square
    // root of 8 times the frame limit, and 170 * 170 = 28900 is above 28800.
    const level_case_t cases[] = {
        { "fits", []( qenc_param_t & ) {}, 0, "" },
        { "frame size", []( qenc_param_t &p ) { p.i_width = 2048; p.i_height = 1088; },
          1, "frame MB size (128x68) > level limit (3600)\nDPB size (4 frames, 13369344 bytes) > level limit (2 frames, 6912000 bytes)\n"
             "MB rate (261120) > level limit (108000)\n" },
        { "frame too wide", []( qenc_param_t &p ) { p.i_width = 16 * 170; p.i_height = 16; p.i_frameref = 1; p.i_bframes = 0; p.i_b_pyramid = 0; },
          1, "frame MB size (170x1) > level limit (3600)\n" },
        { "dpb", []( qenc_param_t &p ) { p.i_frameref = 16; }, 1, "DPB size (16 frames, 22118400 bytes) > level limit (5 frames, 6912000 bytes)\n" },
        { "vbv rate", []( qenc_param_t &p ) { p.rc.i_vbv_maxrate = 17501; p.rc.i_vbv_bufsize = 17500; }, 1, "VBV bitrate (17501) > level limit (17500)\n" },
        { "vbv rate main", []( qenc_param_t &p ) { p.analyse.b_8x8dct = 0; p.rc.i_vbv_maxrate = 14001; }, 1, "VBV bitrate (14001) > level limit (14000)\n" },
        { "vbv buffer", []( qenc_param_t &p ) { p.rc.i_vbv_bufsize = 17501; }, 1, "VBV buffer (17501) > level limit (17500)\n" },
        { "mv range", []( qenc_param_t &p ) { p.analyse.i_mvrange = 513; }, 1, "MV range (513) > level limit (512)\n" },
        { "interlaced", []( qenc_param_t &p ) { p.i_level = 42; p.b_interlaced = 1; }, 1, "interlaced (1) > level limit (0)\n" },
        { "fake interlaced", []( qenc_param_t &p ) { p.i_level = 50; p.b_fake_interlaced = 1; }, 1, "fake interlaced (1) > level limit (0)\n" },
        { "mb rate", []( qenc_param_t &p ) { p.i_fps_num = 30000; p.i_fps_den = 1001; }, 0, "" },
        { "mb rate 61", []( qenc_param_t &p ) { p.i_fps_num = 61; }, 1, "MB rate (219600) > level limit (108000)\n" },
        { "unknown level", []( qenc_param_t &p ) { p.i_level = 33; p.i_width = 16; p.i_height = 16; p.i_fps_den = 0; },
          1, "frame MB size (1x1) > level limit (0)\nDPB size (4 frames, 1536 bytes) > level limit (0 frames, 0 bytes)\nMV range (512) > level limit (0)\n" },
    };
    // Frame memory is counted as 384 bytes per macroblock: 3600 * 384 = 1382400, so 6912000 bytes
    // hold 5 frames. The High profile raises the bitrate limit by a quarter, 14000 to 17500. An
    // unknown level is measured against limits of 0, and with i_fps_den 0 no macroblock rate is
    // worked out.
    for( const level_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        encoder_t e;
        qenc_param_t &p = e.p();
        p.i_width = 1280;
        p.i_height = 720;
        p.i_level = 31;
        p.i_fps_num = 30;
        p.analyse.i_mvrange = 512;
        c.setup( p );
        e.h->sps = e.h->sps_array;
        // The level check works on the SPS as well as the settings, so it must be filled after
        // c.setup has made its changes.
        qenc_sps_init( e.h->sps, 0, &p );
        // Taken before the first call, in case the setup has already logged something.
        std::string quiet = e.log.all;
        // The 0 asks for a silent check. The result must be the same as with messages, so that a
        // level can be searched for without filling the log.
        EXPECT_EQ( qenc_validate_levels( e.h.get(), 0 ), c.ret );
        EXPECT_EQ( e.log.all, quiet ) << "quiet mode logs nothing";
        EXPECT_EQ( qenc_validate_levels( e.h.get(), 1 ), c.ret );
        std::string want;
        // Splits the expected text into lines and puts "W:" in front of each, as capture_log does
        // for each message.
        for( size_t pos = 0; pos < c.log.size(); )
        {
            size_t nl = c.log.find( '\n', pos );
            want += "W:" + c.log.substr( pos, nl + 1 - pos );
            pos = nl + 1;
        }
        EXPECT_EQ( e.log.errors_warnings, want );
    }
}

// Compares the built-in limits with a table of 12 numbers per row. Only the columns that have a
// field in qenc_level_t are used, and the order of the rows must match the order of the array.
TEST( Levels, TableMatchesTheStandard )
{
    std::vector<long> t = pellix_test::read_table_numbers( "level_limits.txt" );
    // A remainder would mean a damaged row, after which each later column would be read from the
    // wrong place.
    ASSERT_EQ( t.size() % 12, 0u );
    ASSERT_GE( t.size() / 12, 16u );
    for( int i = 0; i < 16; i++ )
    {
        const long *r = &t[12 * i];
        const qenc_level_t &l = qenc_level_limits[i];
        SCOPED_TRACE( l.level_idc );
        EXPECT_EQ( l.level_idc, r[0] );
        EXPECT_EQ( l.mbps, r[3] );
        EXPECT_EQ( l.frame_size, r[4] );
        EXPECT_EQ( l.dpb, r[6] );
        EXPECT_EQ( l.bitrate, r[7] );
        EXPECT_EQ( l.cpb, r[8] );
        EXPECT_EQ( l.mv_range, r[9] );
        EXPECT_EQ( l.mincr, r[10] );
    }
    // The entry after the 16 levels has level_idc 0 and marks the end of the array, so loops over
    // it can stop without knowing its length.
    EXPECT_EQ( qenc_level_limits[16].level_idc, 0 );
}
