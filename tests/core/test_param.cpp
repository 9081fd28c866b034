/*
 * Checks the encoder parameter defaults, the presets, tunes, first-pass settings and profiles laid
 * over them, and then picture allocation and fraction reduction. Most parameter tests build the
 * wanted structure from defaults() or a copy, edit the fields that should differ and compare all
 * bytes with memcmp, so a change to any other field fails too. That comparison relies on the
 * defaults setting every byte, padding included, which has its own test. Messages are checked by
 * capturing standard error around the call.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "common/common.h"
#include "common/param.h"

namespace {

// The structure needs no clearing first, because qenc_param_default writes all of it.
qenc_param_t defaults()
{
    qenc_param_t p;
    qenc_param_default( &p );
    return p;
}

/* Runs the preset/tune call with standard error captured. */
int preset_logged( qenc_param_t *p, const char *preset, const char *tune, std::string *err )
{
    // Capture starts right before the call and ends right after it, so err holds the messages of
    // this call and nothing printed by the test itself. Captures cannot be nested, so callers must
    // not have one open.
    testing::internal::CaptureStderr();
    int ret = qenc_param_default_preset( p, preset, tune );
    *err = testing::internal::GetCapturedStderr();
    return ret;
}

} // namespace

TEST( ParamDefaults, TableValues )
{
    qenc_param_t p = defaults();
    // The default flags are those of the machine running the test, so they are compared with a
    // fresh detection and not with a constant.
    EXPECT_EQ( p.cpu, qenc_cpu_detect() );
    EXPECT_EQ( p.i_threads, 0 );
    EXPECT_EQ( p.b_deterministic, 1 );
    EXPECT_EQ( p.i_sync_lookahead, -1 );
    EXPECT_EQ( p.i_csp, QENC_CSP_I420 );
    EXPECT_EQ( p.i_level, -1 );
    EXPECT_EQ( p.vui.i_videoformat, 5 );
    EXPECT_EQ( p.vui.i_colorprim, 2 );
    EXPECT_EQ( p.vui.i_transfer, 2 );
    EXPECT_EQ( p.vui.i_colormatrix, 2 );
    EXPECT_EQ( p.i_frameref, 3 );
    EXPECT_EQ( p.i_keyint, 250 );
    EXPECT_EQ( p.i_scenecut, 40 );
    EXPECT_EQ( p.i_bframes, 3 );
    EXPECT_EQ( p.i_b_adapt, 1 );
    EXPECT_EQ( p.i_b_pyramid, 2 );
    EXPECT_EQ( p.b_deblock, 1 );
    EXPECT_EQ( p.b_cabac, 1 );
    // Flat lists of 16 add up to 64 over the four 4x4 lists and to 32 over the two 8x8 lists
    // below.
    for( int i = 0; i < 16; i++ )
        EXPECT_EQ( p.cqm4iy[i] + p.cqm4ic[i] + p.cqm4py[i] + p.cqm4pc[i], 64 );
    for( int i = 0; i < 64; i++ )
        EXPECT_EQ( p.cqm8iy[i] + p.cqm8py[i], 32 );
    EXPECT_EQ( p.pf_log, &qenc_log_default );
    EXPECT_EQ( p.i_log_level, QENC_LOG_INFO );
    EXPECT_EQ( p.analyse.intra, 0x3u );
    // The preset and tune tests build on this value: adding 0x20 to 0x113 gives the 0x133 expected
    // there.
    EXPECT_EQ( p.analyse.inter, 0x113u );
    EXPECT_EQ( p.analyse.i_weightp, 2 );
    EXPECT_EQ( p.analyse.i_me, 1 );
    EXPECT_EQ( p.analyse.i_merange, 16 );
    EXPECT_EQ( p.analyse.i_mvrange, -1 );
    EXPECT_EQ( p.analyse.i_mvrange_thread, -1 );
    EXPECT_EQ( p.analyse.i_subme, 7 );
    EXPECT_EQ( p.analyse.i_trellis, 1 );
    EXPECT_FLOAT_EQ( p.analyse.f_psy_rd, 1.0f );
    EXPECT_EQ( p.analyse.i_deadzone_inter, 21 );
    EXPECT_EQ( p.analyse.i_deadzone_intra, 11 );
    EXPECT_EQ( p.rc.i_rc_method, 1 );
    EXPECT_EQ( p.rc.i_qp, 23 );
    EXPECT_EQ( p.rc.i_qpmax, 69 );
    EXPECT_EQ( p.rc.i_qpstep, 4 );
    EXPECT_FLOAT_EQ( p.rc.f_crf, 23.0f );
    EXPECT_FLOAT_EQ( p.rc.f_vbv_init, 0.9f );
    EXPECT_FLOAT_EQ( p.rc.f_ipratio, 1.4f );
    EXPECT_FLOAT_EQ( p.rc.f_pbratio, 1.3f );
    EXPECT_EQ( p.rc.i_rc_lookahead, 40 );
    // Output and input name the same file, so a second pass finds the statistics of the first
    // without further settings.
    EXPECT_STREQ( p.rc.psz_stat_out, "qenc_2pass.log" );
    EXPECT_STREQ( p.rc.psz_stat_in, "qenc_2pass.log" );
    EXPECT_FLOAT_EQ( p.rc.f_qcomp, 0.6f );
    EXPECT_FLOAT_EQ( p.rc.f_cplxblur, 20.0f );
    EXPECT_EQ( p.i_frame_packing, -1 );
    EXPECT_EQ( p.i_speed_bufsize, 30 );
    EXPECT_FLOAT_EQ( p.f_speed_init, 0.75f );
    EXPECT_EQ( p.b_repeat_headers, 1 );
    EXPECT_EQ( p.b_annexb, 1 );
    EXPECT_EQ( p.b_vfr_input, 1 );
    EXPECT_EQ( p.i_fps_num, 25u );
    EXPECT_EQ( p.i_fps_den, 1u );
    EXPECT_EQ( p.b_tff, 1 );
    EXPECT_EQ( p.psz_cqmfile, nullptr );
    EXPECT_EQ( p.rc.psz_zones, nullptr );
    EXPECT_EQ( p.param_free, nullptr );
    EXPECT_EQ( p.nalu_process, nullptr );
}

TEST( ParamDefaults, EveryByteIsSetDeterministically )
{
    /* Starting from different garbage, the defaults must be identical
     * (padding included), so no field is left uninitialised. */
    qenc_param_t a, b;
    // 0x55 and 0xAA differ in every bit, so a byte that the defaults leave alone cannot compare
    // equal.
    memset( &a, 0x55, sizeof(a) );
    memset( &b, 0xAA, sizeof(b) );
    qenc_param_default( &a );
    qenc_param_default( &b );
    EXPECT_EQ( memcmp( &a, &b, sizeof(a) ), 0 );
}

// A preset text and the edits that turn the defaults into the result it should give.
struct preset_case_t
{
    const char *preset;
    std::function<void( qenc_param_t & )> expect;
};

TEST( ParamPreset, NamesAndNumbersApplyTheirRows )
{
    // Digits count the presets from zero, so "3" expects the same fields as "faster" and "5" the
    // same as "medium". "FAST" shows that case is ignored. Medium has an empty edit because it
    // equals the defaults.
    const preset_case_t cases[] = {
        { "ultrafast", []( qenc_param_t &p ) {
            p.i_frameref = 1; p.i_scenecut = 0; p.b_deblock = 0; p.b_cabac = 0; p.i_bframes = 0;
            p.analyse.intra = 0; p.analyse.inter = 0; p.analyse.b_8x8dct = 0; p.analyse.i_me = 0;
            p.analyse.i_subme = 0; p.rc.i_aq_mode = 0; p.analyse.b_mixed_refs = 0; p.analyse.i_trellis = 0;
            p.i_b_adapt = 0; p.rc.b_mbtree = 0; p.analyse.i_weightp = 0; p.analyse.b_weightb = 0;
            p.rc.i_rc_lookahead = 0; } },
        { "superfast", []( qenc_param_t &p ) {
            p.analyse.inter = 3; p.analyse.i_me = 0; p.analyse.i_subme = 1; p.i_frameref = 1;
            p.analyse.b_mixed_refs = 0; p.analyse.i_trellis = 0; p.rc.b_mbtree = 0; p.analyse.i_weightp = 1;
            p.rc.i_rc_lookahead = 0; } },
        { "veryfast", []( qenc_param_t &p ) {
            p.analyse.i_me = 1; p.analyse.i_subme = 2; p.i_frameref = 1; p.analyse.b_mixed_refs = 0;
            p.analyse.i_trellis = 0; p.analyse.i_weightp = 1; p.rc.i_rc_lookahead = 10; } },
        { "faster", []( qenc_param_t &p ) {
            p.analyse.b_mixed_refs = 0; p.i_frameref = 2; p.analyse.i_subme = 4; p.analyse.i_weightp = 1;
            p.rc.i_rc_lookahead = 20; } },
        { "3", []( qenc_param_t &p ) {
            p.analyse.b_mixed_refs = 0; p.i_frameref = 2; p.analyse.i_subme = 4; p.analyse.i_weightp = 1;
            p.rc.i_rc_lookahead = 20; } },
        { "FAST", []( qenc_param_t &p ) {
            p.i_frameref = 2; p.analyse.i_subme = 6; p.analyse.i_weightp = 1; p.rc.i_rc_lookahead = 30; } },
        { "medium", []( qenc_param_t & ) {} },
        { "5", []( qenc_param_t & ) {} },
        { "slow", []( qenc_param_t &p ) {
            p.analyse.i_me = 2; p.analyse.i_subme = 8; p.i_frameref = 5; p.i_b_adapt = 2;
            p.analyse.i_direct = 3; p.rc.i_rc_lookahead = 50; } },
        { "slower", []( qenc_param_t &p ) {
            p.analyse.i_me = 2; p.analyse.i_subme = 9; p.i_frameref = 8; p.i_b_adapt = 2;
            // This bit is added to the default 0x113, whereas ultrafast and superfast replace the
            // whole value.
            p.analyse.i_direct = 3; p.analyse.inter |= 0x20; p.analyse.i_trellis = 2;
            p.rc.i_rc_lookahead = 60; } },
        { "veryslow", []( qenc_param_t &p ) {
            p.analyse.i_me = 2; p.analyse.i_subme = 10; p.analyse.i_merange = 24; p.i_frameref = 16;
            p.i_b_adapt = 2; p.analyse.i_direct = 3; p.analyse.inter |= 0x20; p.analyse.i_trellis = 2;
            p.i_bframes = 8; p.rc.i_rc_lookahead = 60; } },
        { "9", []( qenc_param_t &p ) {
            p.analyse.i_me = 4; p.analyse.i_subme = 10; p.analyse.i_merange = 24; p.i_frameref = 16;
            p.i_b_adapt = 2; p.analyse.i_direct = 3; p.analyse.inter |= 0x20; p.analyse.b_fast_pskip = 0;
            p.analyse.i_trellis = 2; p.i_bframes = 16; p.rc.i_rc_lookahead = 60; } },
    };
    for( const preset_case_t &c : cases )
    {
        SCOPED_TRACE( c.preset );
        qenc_param_t want = defaults();
        c.expect( want );
        // Left unset on purpose: the preset call has to fill in the defaults before it applies its
        // row.
        qenc_param_t got;
        std::string err;
        EXPECT_EQ( preset_logged( &got, c.preset, nullptr, &err ), 0 );
        EXPECT_EQ( err, "" );
        // Catches both a wrong value in the row and a field that the preset should not have
        // touched.
        EXPECT_EQ( memcmp( &got, &want, sizeof(got) ), 0 ) << "fields outside the preset's row changed";
    }
}

TEST( ParamPreset, UnknownTextsAreRefusedAfterTheDefaults )
{
    // A number must be in range and make up the whole text, so "10", "-1" and "3x" are refused. A
    // name must match to its end, so "mediumx" is refused, and so is an empty text.
    for( const char *bad : { "10", "-1", "3x", "", "mediumx", " 3a" } )
    {
        SCOPED_TRACE( bad );
        qenc_param_t p;
        // The fill shows that the defaults are really written before the refusal, and not left
        // over from an earlier call.
        memset( &p, 0x5a, sizeof(p) );
        std::string err;
        EXPECT_EQ( preset_logged( &p, bad, nullptr, &err ), -1 );
        // The message repeats the text as it was given, with its blanks.
        EXPECT_EQ( err, std::string( "qenc [error]: invalid preset '" ) + bad + "'\n" );
        qenc_param_t want = defaults();
        EXPECT_EQ( memcmp( &p, &want, sizeof(p) ), 0 ) << "the defaults stand";
    }
}

// A tune list with its return value, the exact text logged and the edits that should remain
// afterwards, even when the call fails.
struct tune_case_t
{
    const char *tune;
    int ret;
    const char *log;
    std::function<void( qenc_param_t & )> expect;
};

TEST( ParamTune, ListsMatchingAndPsyExclusivity )
{
    // Each lambda holds the edits of one tune, so that a list of tunes can be expected by calling
    // them in the order in which they are named.
    auto film = []( qenc_param_t &p ) { p.i_deblock_alpha = p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.15f; };
    auto fastdecode = []( qenc_param_t &p ) { p.b_deblock = 0; p.b_cabac = 0; p.analyse.b_weightb = 0; p.analyse.i_weightp = 0; };
    auto grain = []( qenc_param_t &p ) {
        p.i_deblock_alpha = p.i_deblock_beta = -2; p.analyse.f_psy_trellis = 0.25f; p.analyse.b_dct_decimate = 0;
        p.rc.f_pbratio = 1.1f; p.rc.f_ipratio = 1.1f; p.rc.f_aq_strength = 0.5f;
        p.analyse.i_deadzone_inter = 6; p.analyse.i_deadzone_intra = 6; p.rc.f_qcomp = 0.8f; };
    auto still = []( qenc_param_t &p ) {
        p.i_deblock_alpha = p.i_deblock_beta = -3; p.analyse.f_psy_rd = 2.0f; p.analyse.f_psy_trellis = 0.7f;
        p.rc.f_aq_strength = 1.2f; };
    auto zerolatency = []( qenc_param_t &p ) {
        p.rc.i_rc_lookahead = 0; p.i_sync_lookahead = 0; p.i_bframes = 0; p.b_sliced_threads = 1;
        p.b_vfr_input = 0; p.rc.b_mbtree = 0; };
    // Comma, plus, dot, slash and hyphen all separate tunes. The first psy tune wins; a second one
    // is skipped with a warning and the call still returns 0. fastdecode and zerolatency are
    // outside that limit and combine with film. "grainy" is taken as grain and "still" as
    // stillimage, but "fast" is not taken as fastdecode.
    const tune_case_t cases[] = {
        { "film", 0, "", film },
        { "film,touhou", 0, "qenc [warning]: only 1 psy tuning can be used: ignoring tune touhou\n", film },
        { "film+fastdecode", 0, "", [&]( qenc_param_t &p ) { film( p ); fastdecode( p ); } },
        { "fastdecode.zerolatency/film", 0, "", [&]( qenc_param_t &p ) { fastdecode( p ); zerolatency( p ); film( p ); } },
        { "grainy", 0, "", grain },
        { "GRAIN", 0, "", grain },
        { "stillimage", 0, "", still },
        { "still", 0, "", still },
        { "psnr-ssim", 0, "qenc [warning]: only 1 psy tuning can be used: ignoring tune ssim\n",
          []( qenc_param_t &p ) { p.rc.i_aq_mode = 0; p.analyse.b_psy = 0; } },
        { "ssim", 0, "", []( qenc_param_t &p ) { p.rc.i_aq_mode = 2; p.analyse.b_psy = 0; } },
        { "animation", 0, "", []( qenc_param_t &p ) {
            // The 6 references are the default 3 doubled; the same doubling appears in the touhou
            // row.
            p.i_deblock_alpha = p.i_deblock_beta = 1; p.analyse.f_psy_rd = 0.4f; p.i_frameref = 6;
            p.rc.f_aq_strength = 0.6f; p.i_bframes = 5; } },
        { "touhou", 0, "", []( qenc_param_t &p ) {
            p.i_deblock_alpha = p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.2f; p.i_frameref = 6;
            p.rc.f_aq_strength = 1.3f; p.analyse.inter |= 0x20; } },
        { "fast", -1, "qenc [error]: invalid tune 'fast'\n", []( qenc_param_t & ) {} },
        /* Tunes before the bad token stay applied. */
        { "film,bogus,fastdecode", -1, "qenc [error]: invalid tune 'bogus'\n", film },
    };
    for( const tune_case_t &c : cases )
    {
        SCOPED_TRACE( c.tune );
        qenc_param_t want = defaults();
        c.expect( want );
        qenc_param_t got;
        std::string err;
        // A null preset means the defaults alone, so the differences come from the tune list.
        EXPECT_EQ( preset_logged( &got, nullptr, c.tune, &err ), c.ret );
        EXPECT_EQ( err, c.log );
        EXPECT_EQ( memcmp( &got, &want, sizeof(got) ), 0 );
    }
}

TEST( ParamTune, ReferenceDoublingOnlyAboveOne )
{
    // The doubling starts from the reference count left by the preset: 2 becomes 4 with fast, 3
    // becomes 6 with medium and 16 becomes 32 with placebo, so no upper limit applies at this
    // stage. Touhou turns 0x113 into 0x133, but leaves the 0 of ultrafast alone.
    struct { const char *preset; const char *tune; int ref; uint32_t inter; } cases[] = {
        { "ultrafast", "animation", 1, 0 },      /* ref 1 stays 1 */
        { "ultrafast", "touhou", 1, 0 },         /* no p8x8, so no p4x4 either */
        { "medium", "animation", 6, 0x113 },
        { "fast", "touhou", 4, 0x133 },
        { "placebo", "animation", 32, 0x133 },
    };
    for( auto &c : cases )
    {
        SCOPED_TRACE( std::string( c.preset ) + "/" + c.tune );
        qenc_param_t p;
        ASSERT_EQ( qenc_param_default_preset( &p, c.preset, c.tune ), 0 );
        EXPECT_EQ( p.i_frameref, c.ref );
        EXPECT_EQ( p.analyse.inter, c.inter );
    }
}

TEST( ParamFastFirstPass, OnlyAWritingNonReadingPass )
{
    // Of the four pass values, 1 is the one that should lead to the cheaper settings; the others
    // must leave every byte as it was.
    struct { const char *pass; bool changes; } cases[] = { { "1", true }, { "2", false }, { "3", false }, { "0", false } };
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.pass );
        qenc_param_t p;
        // Placebo is a useful start because its values differ from the first-pass ones in all
        // seven fields, for example 16 references against 1 and subme 10 against 2, so a missing
        // assignment would show.
        ASSERT_EQ( qenc_param_default_preset( &p, "placebo", nullptr ), 0 );
        ASSERT_EQ( qenc_param_parse( &p, "pass", c.pass ), 0 );
        // Copied after the pass option was parsed, so the fields changed by parsing are the same
        // on both sides and just the first-pass step is measured.
        qenc_param_t want = p;
        if( c.changes )
        {
            want.i_frameref = 1;
            want.analyse.b_8x8dct = 0;
            want.analyse.inter = 0;
            want.analyse.i_me = 0;
            want.analyse.i_subme = 2;
            want.analyse.i_trellis = 0;
            want.analyse.b_fast_pskip = 1;
        }
        qenc_param_apply_fastfirstpass( &p );
        EXPECT_EQ( memcmp( &p, &want, sizeof(p) ), 0 );
    }
    qenc_param_t p;
    ASSERT_EQ( qenc_param_default_preset( &p, "ultrafast", nullptr ), 0 );
    // Sets the write flag directly, without the option parser. Ultrafast already has subme 0, so
    // plainly assigning the first-pass value of 2 would raise it.
    p.rc.b_stat_write = 1;
    qenc_param_apply_fastfirstpass( &p );
    EXPECT_EQ( p.analyse.i_subme, 0 ) << "subme only goes down";
}

// The setup edits the defaults before the profile is applied; ret and log are what the call should
// then return and print.
struct profile_case_t
{
    const char *profile;
    std::function<void( qenc_param_t & )> setup;
    int ret;
    const char *log;
};

TEST( ParamProfile, LimitsAndRefusals )
{
    auto none = []( qenc_param_t & ) {};
    // Lossless means a quantiser of 0 with method 0, or a crf below 1 with method 1: 0.9 and -3
    // are refused, while 1.0 passes. Method 2 with i_qp 0 is not lossless. 1e38 lies far outside
    // the range of int and must still be accepted. Messages repeat the profile name in the case it
    // was typed, as with MAIN.
    const profile_case_t cases[] = {
        { "baseline", none, 0, "" },
        { "Baseline", []( qenc_param_t &p ) { p.b_interlaced = 1; }, -1, "qenc [error]: baseline profile doesn't support interlacing\n" },
        { "baseline", []( qenc_param_t &p ) { p.b_fake_interlaced = 1; }, -1, "qenc [error]: baseline profile doesn't support fake interlacing\n" },
        { "main", none, 0, "" },
        { "main", []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 0; }, -1, "qenc [error]: main profile doesn't support lossless\n" },
        { "MAIN", []( qenc_param_t &p ) { p.rc.i_rc_method = 1; p.rc.f_crf = 0.9f; }, -1, "qenc [error]: MAIN profile doesn't support lossless\n" },
        { "high", []( qenc_param_t &p ) { p.rc.i_rc_method = 1; p.rc.f_crf = -3.0f; }, -1, "qenc [error]: high profile doesn't support lossless\n" },
        { "high", []( qenc_param_t &p ) { p.rc.i_rc_method = 1; p.rc.f_crf = 1.0f; }, 0, "" },
        { "high10", []( qenc_param_t &p ) { p.rc.i_rc_method = 1; p.rc.f_crf = 1e38f; }, 0, "" },
        { "high", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_qp = 0; }, 0, "" },
        { "high444", none, -1, "qenc [error]: invalid profile: high444\n" },
    };
    for( const profile_case_t &c : cases )
    {
        SCOPED_TRACE( c.profile );
        qenc_param_t p = defaults();
        // A custom matrix and a file name are set so that baseline and main have something to
        // clear and high has something to keep.
        p.i_cqm = 2;
        p.psz_cqmfile = (char *)"m.cfg";
        c.setup( p );
        testing::internal::CaptureStderr();
        EXPECT_EQ( qenc_param_apply_profile( &p, c.profile ), c.ret );
        EXPECT_EQ( testing::internal::GetCapturedStderr(), c.log );
        // These checks also run for refused calls, so a baseline or main profile must have applied
        // its limits even when it returns -1. The comparison ignores case because the table does.
        if( !strcasecmp( c.profile, "baseline" ) )
        {
            EXPECT_EQ( p.b_cabac, 0 );
            EXPECT_EQ( p.i_bframes, 0 );
            EXPECT_EQ( p.analyse.i_weightp, 0 );
        }
        if( !strcasecmp( c.profile, "baseline" ) || !strcasecmp( c.profile, "main" ) )
        {
            EXPECT_EQ( p.analyse.b_8x8dct, 0 );
            EXPECT_EQ( p.i_cqm, 0 );
            EXPECT_EQ( p.psz_cqmfile, nullptr );
        }
        // High keeps the 8x8 transform and the matrix choice, including in the row where it
        // refuses a negative crf.
        if( !strcasecmp( c.profile, "high" ) )
        {
            EXPECT_EQ( p.analyse.b_8x8dct, 1 );
            EXPECT_EQ( p.i_cqm, 2 );
        }
    }
    qenc_param_t p = defaults();
    // A null profile is a valid request for no limits: it returns 0 and must not change a byte.
    qenc_param_t want = p;
    EXPECT_EQ( qenc_param_apply_profile( &p, nullptr ), 0 );
    EXPECT_EQ( memcmp( &p, &want, sizeof(p) ), 0 );
}

TEST( Picture, AllocLayoutByColourSpace )
{
    // Offsets are in bytes from the first plane, and -1 means that the plane must be null. For
    // I420 at 640x480, luma takes 307200 bytes and each chroma plane 320 * 240 = 76800, so the
    // third starts at 384000. NV12 keeps both chroma parts in one plane with the full stride. High
    // depth doubles strides and sizes: 16x8 needs 256 + 64 + 64 = 384.
    struct { int csp; int w, h; int planes; int size; int stride[3]; int off[3]; } cases[] = {
        { QENC_CSP_NV12, 640, 480, 2, 460800, { 640, 640, 0 }, { 0, 307200, -1 } },
        { QENC_CSP_I420, 640, 480, 3, 460800, { 640, 320, 320 }, { 0, 307200, 384000 } },
        { QENC_CSP_YV12, 6, 4, 3, 36, { 6, 3, 3 }, { 0, 24, 30 } },
        { QENC_CSP_I420 | QENC_CSP_HIGH_DEPTH, 16, 8, 3, 384, { 32, 16, 16 }, { 0, 256, 320 } },
        { QENC_CSP_I420 | QENC_CSP_VFLIP, 16, 8, 3, 192, { 16, 8, 8 }, { 0, 128, 160 } },
    };
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.csp );
        qenc_picture_t pic;
        // The fill makes sure that the null pointers and zero type checked below were set by the
        // allocation and not there by chance.
        memset( &pic, 0x33, sizeof(pic) );
        ASSERT_EQ( qenc_picture_alloc( &pic, c.csp, c.w, c.h ), 0 );
        EXPECT_EQ( pic.img.i_csp, c.csp );
        EXPECT_EQ( pic.img.i_plane, c.planes );
        // The first plane must start on a 16-byte boundary; the other planes are checked by their
        // distance from it.
        EXPECT_EQ( (uintptr_t)pic.img.plane[0] % 16, 0u );
        for( int i = 0; i < 3; i++ )
        {
            EXPECT_EQ( pic.img.i_stride[i], c.stride[i] ) << "plane " << i;
            if( c.off[i] >= 0 )
                EXPECT_EQ( pic.img.plane[i] - pic.img.plane[0], c.off[i] ) << "plane " << i;
            else
                EXPECT_EQ( pic.img.plane[i], nullptr );
        }
        EXPECT_EQ( pic.img.plane[3], nullptr );
        EXPECT_EQ( pic.i_type, 0 );
        EXPECT_EQ( pic.param, nullptr );
        EXPECT_EQ( pic.opaque, nullptr );
        memset( pic.img.plane[0], 0x80, c.size ); /* the whole block is usable (ASan checks) */
        // Comes after the last use of the planes, since it releases the block. It also has to
        // reset the pointer and the colour space, so that the picture no longer refers to freed
        // memory.
        qenc_picture_clean( &pic );
        EXPECT_EQ( pic.img.plane[0], nullptr );
        EXPECT_EQ( pic.img.i_csp, 0 );
    }
}

// Covers bad colour spaces first and sizes second. At two bytes a sample, 65536 x 32768 needs 2^32
// bytes for luma alone, which would become 0 in a 32-bit size.
TEST( Picture, AllocRefusals )
{
    qenc_picture_t pic;
    // The base value decides, whatever flag is combined with it: 0x1000 alone is refused like 0.
    for( int csp : { 0, 4, 0x1000, 0x2000 | 5, 0xff } )
        EXPECT_EQ( qenc_picture_alloc( &pic, csp, 16, 16 ), -1 ) << csp;
    /* Sizes beyond what one block can hold are refused, not wrapped. */
    EXPECT_EQ( qenc_picture_alloc( &pic, QENC_CSP_I420 | QENC_CSP_HIGH_DEPTH, 65536, 32768 ), -1 );
    // A negative width has to be caught before it takes part in a size calculation.
    EXPECT_EQ( qenc_picture_alloc( &pic, QENC_CSP_I420, -16, 16 ), -1 );
    // Puts the picture into a defined empty state, which the clean call needs since nothing was
    // allocated.
    qenc_picture_init( &pic );
    qenc_picture_clean( &pic ); /* nothing allocated: still safe */
}

TEST( Fraction, Reduce32And64 )
{
    // A pair with a zero in it must come back unchanged. 30000/1001 has no common factor and stays
    // as it is, while 40000/30000 divides by 10000.
    struct { uint64_t n, d, rn, rd; } cases[] = {
        { 30000, 1001, 30000, 1001 },
        { 50, 2, 25, 1 },
        { 0, 5, 0, 5 },
        { 5, 0, 5, 0 },
        { 40000, 30000, 4, 3 },
        { 4294967295u, 4294967295u, 1, 1 },
        { 1920 * 1080, 1080 * 16, 120, 1 },
    };
    for( auto &c : cases )
    {
        // All table values fit in 32 bits, so the casts lose nothing and one table serves both
        // widths.
        uint32_t n = (uint32_t)c.n, d = (uint32_t)c.d;
        qenc_reduce_fraction( &n, &d );
        EXPECT_EQ( n, c.rn ) << c.n << "/" << c.d;
        EXPECT_EQ( d, c.rd ) << c.n << "/" << c.d;
        // Shifting both sides by 20 adds a common factor of 2^20, so the reduced result stays the
        // same, and the largest row no longer fits in 32 bits.
        uint64_t n64 = c.n << 20, d64 = c.d << 20;
        qenc_reduce_fraction64( &n64, &d64 );
        // Rows with a zero are left out because their expected values are the unshifted ones.
        if( c.n && c.d )
        {
            EXPECT_EQ( n64, c.rn );
            EXPECT_EQ( d64, c.rd );
        }
    }
    // The numerator is exactly twice the denominator, so the result is 2/1 even at the top of the
    // 64-bit range.
    uint64_t n = 0xFFFFFFFFFFFFFFFEull, d = 0x7FFFFFFFFFFFFFFFull;
    qenc_reduce_fraction64( &n, &d );
    EXPECT_EQ( n, 2u );
    EXPECT_EQ( d, 1u );
}
