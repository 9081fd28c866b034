/*
 * Tests the text interface of the parameter record: qenc_param_parse turns a name and a value into
 * fields, and qenc_param2string turns fields into a line of options. Table-driven parse tests go
 * through run_cases, which parses into one copy of the defaults, applies the expected edits to
 * another and compares the two byte for byte. In the tables 0 means success, -1 an unknown name
 * and -2 a rejected value. Options that store a string are tested on their own, since the address
 * of the parser's copy cannot be predicted, and qenc_param_cleanup has to release it.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/param.h"

namespace {

qenc_param_t defaults()
{
    qenc_param_t p;
    qenc_param_default( &p );
    return p;
}

/* The strings the parser copied go back through the cleanup call. */
void free_strings( qenc_param_t &p, const qenc_param_t & )
{
    qenc_param_cleanup( &p );
}

// Copies the text and releases the original with qenc_free, so callers handle no allocation. A
// null result fails the test but still yields an empty string, which lets the caller's own checks
// run.
std::string options_string( qenc_param_t *p, int geometry = 0 )
{
    char *s = qenc_param2string( p, geometry );
    EXPECT_NE( s, nullptr );
    std::string r = s ? s : "";
    qenc_free( s );
    return r;
}

// expect describes the whole outcome, including what a failed parse leaves behind: a row with ret
// = -2 may still change a field, as keyint with 12a does by storing 12.
struct parse_case_t
{
    const char *name;
    const char *value;   /* nullptr: no value given */
    int ret;
    std::function<void( qenc_param_t & )> expect;   /* applied to the defaults */
};

void run_cases( const std::vector<parse_case_t> &cases )
{
    for( const parse_case_t &c : cases )
    {
        SCOPED_TRACE( std::string( c.name ) + " = " + ( c.value ? c.value : "(none)" ) );
        qenc_param_t base = defaults();
        // Both records are copied from one base, so bytes the option does not touch start out
        // alike and memcmp can cover the whole structure. An option that also changes a field not
        // set by expect therefore fails its row.
        qenc_param_t got = base;
        qenc_param_t want = base;
        c.expect( want );
        testing::internal::CaptureStderr();
        EXPECT_EQ( qenc_param_parse( &got, c.name, c.value ), c.ret );
        EXPECT_EQ( testing::internal::GetCapturedStderr(), "" ) << "the parser never logs";
        EXPECT_EQ( memcmp( &got, &want, sizeof(got) ), 0 ) << "record differs from the expected one";
    }
}

auto same = []( qenc_param_t & ) {};

} // namespace

TEST( ParamParse, KeysValuesAndNegation )
{
    // A leading no, with or without a dash, inverts the value: no-cabac alone gives 0, and with
    // false it gives 1, the default. Without its no, non-deterministic is n-deterministic, which
    // sets b_deterministic directly, as the n_deterministic row shows. Dashes and underscores are
    // interchangeable, and a = in front of the value is skipped. Booleans are case-sensitive, so
    // TRUE is refused and leaves 0. global-header, force-cfr and nf store the opposite of their
    // value, while tff and bff switch interlacing on along with the field order.
    run_cases( {
        { "cabac", nullptr, 0, same },
        { "cabac", "0", 0, []( qenc_param_t &p ) { p.b_cabac = 0; } },
        { "no-cabac", nullptr, 0, []( qenc_param_t &p ) { p.b_cabac = 0; } },
        { "nocabac", nullptr, 0, []( qenc_param_t &p ) { p.b_cabac = 0; } },
        { "no-cabac", "false", 0, same },
        { "cabac", "yes", 0, same },
        { "cabac", "TRUE", -2, []( qenc_param_t &p ) { p.b_cabac = 0; } },
        { "cabac", "=0", 0, []( qenc_param_t &p ) { p.b_cabac = 0; } },
        { "no-psnr", nullptr, 0, same },
        { "psnr", nullptr, 0, []( qenc_param_t &p ) { p.analyse.b_psnr = 1; } },
        { "no-ref", nullptr, -2, []( qenc_param_t &p ) { p.i_frameref = 0; } },
        { "ref", nullptr, -2, []( qenc_param_t &p ) { p.i_frameref = 0; } },
        { "ref", "5", 0, []( qenc_param_t &p ) { p.i_frameref = 5; } },
        { "frameref", "2", 0, []( qenc_param_t &p ) { p.i_frameref = 2; } },
        { "b_adapt", "2", 0, []( qenc_param_t &p ) { p.i_b_adapt = 2; } },
        { "b-adapt", "false", 0, []( qenc_param_t &p ) { p.i_b_adapt = 0; } },
        { "non-deterministic", nullptr, 0, []( qenc_param_t &p ) { p.b_deterministic = 0; } },
        { "n_deterministic", "1", 0, same },
        { "no-mixed_refs", nullptr, 0, []( qenc_param_t &p ) { p.analyse.b_mixed_refs = 0; } },
        { "nosuchkey", "1", -1, same },
        { "no_such_key", "1", -1, same },
        { "no", nullptr, -1, same },
        { "", "1", -1, same },
        { "global-header", nullptr, 0, []( qenc_param_t &p ) { p.b_repeat_headers = 0; } },
        { "force-cfr", nullptr, 0, []( qenc_param_t &p ) { p.b_vfr_input = 0; } },
        { "nf", nullptr, 0, []( qenc_param_t &p ) { p.b_deblock = 0; } },
        { "tff", nullptr, 0, []( qenc_param_t &p ) { p.b_interlaced = 1; p.b_tff = 1; } },
        { "bff", nullptr, 0, []( qenc_param_t &p ) { p.b_interlaced = 1; p.b_tff = 0; } },
        { "no-tff", nullptr, 0, []( qenc_param_t &p ) { p.b_interlaced = 0; p.b_tff = 0; } },
        { "annexb", "0", 0, []( qenc_param_t &p ) { p.b_annexb = 0; } },
    } );
    // The null name is checked outside the table because run_cases builds a std::string from the
    // name, which must not be null.
    qenc_param_t p = defaults();
    EXPECT_EQ( qenc_param_parse( &p, nullptr, "1" ), -1 );
}

// Integers follow the C base prefixes, so 0x20 is 32 and 010 is 8. What could be read is stored
// even on failure: 99999999999 is too large for int and leaves its low 32 bits, 1215752191. Small
// level numbers are scaled by ten, so 4.1 gives 41 and 5 gives 50, while 31 stays as it is.
// min-keyint lifts keyint when it is the larger one: 300 raises the default 250, 10 does not.
// chromaloc stores 6 although it refuses it.
TEST( ParamParse, NumericValueForms )
{
    // In the float fields NaN, infinity and values that overflow to it, such as 1e39, store 0 and
    // return -2, except that ratetol turns inf into 1e9. fps takes a fraction as it stands, or
    // scales a decimal by 1000 and rounds: 29.97 becomes 29970/1000. One deblock number sets both
    // offsets, but one psy-rd number leaves f_psy_trellis alone. qp and bitrate also select the
    // rate control method. pass uses two bits: 7 & 1 = 1 for writing, 7 & 2 = 2 for reading, and
    // -4 has neither.
    run_cases( {
        { "level", "4.1", 0, []( qenc_param_t &p ) { p.i_level = 41; } },
        { "level", "31", 0, []( qenc_param_t &p ) { p.i_level = 31; } },
        { "level", "1b", 0, []( qenc_param_t &p ) { p.i_level = 9; } },
        { "level", "5", 0, []( qenc_param_t &p ) { p.i_level = 50; } },
        { "level-idc", "1.3", 0, []( qenc_param_t &p ) { p.i_level = 13; } },
        { "level", "x", -2, []( qenc_param_t &p ) { p.i_level = 0; } },
        { "keyint", "0x20", 0, []( qenc_param_t &p ) { p.i_keyint = 32; } },
        { "keyint", "010", 0, []( qenc_param_t &p ) { p.i_keyint = 8; } },
        { "keyint", "infinite", 0, []( qenc_param_t &p ) { p.i_keyint = 1 << 30; } },
        { "keyint", "12a", -2, []( qenc_param_t &p ) { p.i_keyint = 12; } },
        { "keyint", "", -2, []( qenc_param_t &p ) { p.i_keyint = 0; } },
        { "keyint", "99999999999", -2, []( qenc_param_t &p ) { p.i_keyint = (int)99999999999ll; } },
        { "min-keyint", "300", 0, []( qenc_param_t &p ) { p.i_min_keyint = 300; p.i_keyint = 300; } },
        { "keyint-min", "10", 0, []( qenc_param_t &p ) { p.i_min_keyint = 10; } },
        { "fps", "29.97", 0, []( qenc_param_t &p ) { p.i_fps_num = (uint32_t)( 29.97f * 1000.0f + 0.5f ); p.i_fps_den = 1000; } },
        { "fps", "30000/1001", 0, []( qenc_param_t &p ) { p.i_fps_num = 30000; p.i_fps_den = 1001; } },
        { "fps", "1e30", -2, same },
        { "fps", "-5", -2, same },
        { "fps", "nan", -2, same },
        { "scenecut", "40", 0, []( qenc_param_t &p ) { p.i_scenecut = 40; } },
        { "scenecut", "false", 0, []( qenc_param_t &p ) { p.i_scenecut = 0; } },
        { "scenecut", "1", 0, []( qenc_param_t &p ) { p.i_scenecut = 1; } },
        { "scenecut", "true", -2, []( qenc_param_t &p ) { p.i_scenecut = 0; } },
        { "no-scenecut", nullptr, 0, []( qenc_param_t &p ) { p.i_scenecut = 0; } },
        { "b-pyramid", "strict", 0, []( qenc_param_t &p ) { p.i_b_pyramid = 1; } },
        { "b-pyramid", "0", 0, []( qenc_param_t &p ) { p.i_b_pyramid = 0; } },
        { "b-pyramid", "sometimes", -2, []( qenc_param_t &p ) { p.i_b_pyramid = 0; } },
        { "chromaloc", "5", 0, []( qenc_param_t &p ) { p.vui.i_chromaloc = 5; } },
        { "chromaloc", "6", -2, []( qenc_param_t &p ) { p.vui.i_chromaloc = 6; } },
        { "chromaloc", "left", -2, []( qenc_param_t &p ) { p.vui.i_chromaloc = 0; } },
        { "sar", "16:11", 0, []( qenc_param_t &p ) { p.vui.i_sar_width = 16; p.vui.i_sar_height = 11; } },
        { "sar", "4/3", 0, []( qenc_param_t &p ) { p.vui.i_sar_width = 4; p.vui.i_sar_height = 3; } },
        { "sar", "4", -2, same },
        { "deblock", "-2:1", 0, []( qenc_param_t &p ) { p.i_deblock_alpha = -2; p.i_deblock_beta = 1; } },
        { "filter", "1,2", 0, []( qenc_param_t &p ) { p.i_deblock_alpha = 1; p.i_deblock_beta = 2; } },
        { "deblock", "-3", 0, []( qenc_param_t &p ) { p.i_deblock_alpha = p.i_deblock_beta = -3; } },
        { "no-deblock", nullptr, 0, []( qenc_param_t &p ) { p.b_deblock = 0; } },
        { "deblock", nullptr, 0, same },
        { "deblock", "maybe", -2, []( qenc_param_t &p ) { p.b_deblock = 0; } },
        { "psy-rd", "0.5:0.2", 0, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0.5f; p.analyse.f_psy_trellis = 0.2f; } },
        { "psy-rd", "0.7|0.1", 0, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0.7f; p.analyse.f_psy_trellis = 0.1f; } },
        { "psy-rd", "1.5", 0, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 1.5f; } },
        { "psy-rd", "x", 0, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0; } },
        { "crf", "18.5", 0, []( qenc_param_t &p ) { p.rc.f_crf = 18.5f; } },
        { "crf", "1e38", 0, []( qenc_param_t &p ) { p.rc.f_crf = 1e38f; } },
        { "crf", "2x", -2, []( qenc_param_t &p ) { p.rc.f_crf = 2.0f; } },
        /* Values that are not numbers, or infinite, reach no field. */
        { "crf", "nan", -2, []( qenc_param_t &p ) { p.rc.f_crf = 0; } },
        { "crf", "-inf", -2, []( qenc_param_t &p ) { p.rc.f_crf = 0; } },
        { "ipratio", "inf", -2, []( qenc_param_t &p ) { p.rc.f_ipratio = 0; } },
        { "aq-strength", "NAN", -2, []( qenc_param_t &p ) { p.rc.f_aq_strength = 0; } },
        { "qcomp", "1e39", -2, []( qenc_param_t &p ) { p.rc.f_qcomp = 0; } },
        { "psy-rd", "nan:0.2", -2, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0; } },
        { "psy-rd", "1.0,inf", -2, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0; } },
        { "psy-rd", "infinity", -2, []( qenc_param_t &p ) { p.analyse.f_psy_rd = 0; } },
        { "qp", "0", 0, []( qenc_param_t &p ) { p.rc.i_qp = 0; p.rc.i_rc_method = 0; } },
        { "bitrate", "800", 0, []( qenc_param_t &p ) { p.rc.i_bitrate = 800; p.rc.i_rc_method = 2; } },
        { "ratetol", "inf", 0, []( qenc_param_t &p ) { p.rc.f_ratetol = 1e9f; } },
        { "pass", "7", 0, []( qenc_param_t &p ) { p.rc.b_stat_write = 1; p.rc.b_stat_read = 2; } },
        { "pass", "-4", 0, same },
        { "pass", "2", 0, []( qenc_param_t &p ) { p.rc.b_stat_read = 2; } },
        { "threads", "auto", 0, same },
        { "threads", "6", 0, []( qenc_param_t &p ) { p.i_threads = 6; } },
        { "sync-lookahead", "auto", 0, same },
        { "sync-lookahead", "0", 0, []( qenc_param_t &p ) { p.i_sync_lookahead = 0; } },
        { "crop-rect", "1,2,3,4", 0, []( qenc_param_t &p ) {
            p.crop_rect.i_left = 1; p.crop_rect.i_top = 2; p.crop_rect.i_right = 3; p.crop_rect.i_bottom = 4; } },
        { "crop-rect", "1,2,3", -2, same },
        { "analyse", "none", 0, []( qenc_param_t &p ) { p.analyse.inter = 0; } },
        { "partitions", "all,i4x4", 0, []( qenc_param_t &p ) { p.analyse.inter = ~0u; } },
        { "analyse", "p8x8,b8x8", 0, []( qenc_param_t &p ) { p.analyse.inter = 0x110; } },
    } );
}

TEST( ParamParse, NameLists )
{
    // A name is stored as its number, so umh gives 2 and fakecbr gives 4. Matching is
    // case-sensitive, which is why UMH and ycgco are refused. A failed lookup leaves the field as
    // it was, unlike the numeric options, which can store a value and still return -2.
    run_cases( {
        { "me", "umh", 0, []( qenc_param_t &p ) { p.analyse.i_me = 2; } },
        { "me", "UMH", -2, same },
        { "direct", "auto", 0, []( qenc_param_t &p ) { p.analyse.i_direct = 3; } },
        { "colorprim", "bt470bg", 0, []( qenc_param_t &p ) { p.vui.i_colorprim = 5; } },
        { "colorprim", "", 0, []( qenc_param_t &p ) { p.vui.i_colorprim = 0; } },
        { "transfer", "log316", 0, []( qenc_param_t &p ) { p.vui.i_transfer = 10; } },
        { "colormatrix", "YCgCo", 0, []( qenc_param_t &p ) { p.vui.i_colormatrix = 8; } },
        { "colormatrix", "ycgco", -2, same },
        { "overscan", "crop", 0, []( qenc_param_t &p ) { p.vui.i_overscan = 2; } },
        { "videoformat", "ntsc", 0, []( qenc_param_t &p ) { p.vui.i_videoformat = 2; } },
        { "fullrange", "on", 0, []( qenc_param_t &p ) { p.vui.b_fullrange = 1; } },
        { "nal-hrd", "fakecbr", 0, []( qenc_param_t &p ) { p.i_nal_hrd = 4; } },
        { "nal_hrd", "vbr", 0, []( qenc_param_t &p ) { p.i_nal_hrd = 1; } },
        { "nal-hrd", nullptr, -2, same },
    } );
}

TEST( ParamParse, QuantisationMatrices )
{
    auto join = []( int n, int first, int step ) {
        char buf[8];
        std::string s;
        for( int i = 0; i < n; i++ )
        {
            snprintf( buf, sizeof(buf), i ? ",%d" : "%d", first + step * i );
            s.append( buf );
        }
        return s;
    };
    // m16 runs from 1 to 16, m15 from 100 to 114 and is one entry short, and m64 from 255 down to
    // 192. The strings are named variables because the rows hold c_str() pointers that must stay
    // valid until run_cases returns.
    std::string m16 = join( 16, 1, 1 ), m15 = join( 15, 100, 1 ), m64 = join( 64, 255, -1 );
    auto fill16 = []( uint8_t *m ) { for( int i = 0; i < 16; i++ ) m[i] = (uint8_t)( i + 1 ); };
    auto fill64 = []( uint8_t *m ) { for( int i = 0; i < 64; i++ ) m[i] = (uint8_t)( 255 - i ); };
    // with0 and with256 place a value just outside 1 to 255 at the first and at the last position,
    // so the parse fails with nothing stored in one case and with 15 entries stored in the other.
    std::string with0 = "0," + m16.substr( m16.find( ',' ) + 1 );
    std::string with256 = m16.substr( 0, m16.rfind( ',' ) ) + ",256";
    std::string longer = m16 + ",77,junk";

    // i_cqm becomes 2 for each cqm4 and cqm8 row, even a failing one, and entries read before the
    // failure stay: m15 fills 15 places and the last keeps its default. Reading ends at the
    // required count, so the extra text in longer is ignored. A shorter name fills a group: cqm4i
    // covers cqm4iy and cqm4ic, cqm4 all four. cqm8p stores the 16 entries it gets, then returns
    // -2 because it needs 64.
    run_cases( {
        { "cqm4iy", m16.c_str(), 0, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill16( p.cqm4iy ); } },
        { "cqm4iy", longer.c_str(), 0, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill16( p.cqm4iy ); } },
        { "cqm4iy", m15.c_str(), -2, [&]( qenc_param_t &p ) {
            p.i_cqm = 2; for( int i = 0; i < 15; i++ ) p.cqm4iy[i] = (uint8_t)( 100 + i ); } },
        { "cqm4pc", with0.c_str(), -2, []( qenc_param_t &p ) { p.i_cqm = 2; } },
        { "cqm4ic", with256.c_str(), -2, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill16( p.cqm4ic ); p.cqm4ic[15] = 16; } },
        { "cqm4", m16.c_str(), 0, [&]( qenc_param_t &p ) {
            p.i_cqm = 2; fill16( p.cqm4iy ); fill16( p.cqm4ic ); fill16( p.cqm4py ); fill16( p.cqm4pc ); } },
        { "cqm4i", m16.c_str(), 0, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill16( p.cqm4iy ); fill16( p.cqm4ic ); } },
        { "cqm4p", m16.c_str(), 0, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill16( p.cqm4py ); fill16( p.cqm4pc ); } },
        { "cqm8", m64.c_str(), 0, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill64( p.cqm8iy ); fill64( p.cqm8py ); } },
        { "cqm8i", m64.c_str(), 0, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill64( p.cqm8iy ); } },
        { "cqm8p", m16.c_str(), -2, [&]( qenc_param_t &p ) { p.i_cqm = 2; fill16( p.cqm8py ); } },
        { "cqm", "jvt", 0, []( qenc_param_t &p ) { p.i_cqm = 1; } },
        { "cqm", "flat", 0, []( qenc_param_t &p ) { p.i_cqm = 0; } },
    } );

    // A cqm value other than the keywords jvt and flat is kept as a string in psz_cqmfile, and
    // i_cqm stays 0. The stored pointer rules out a table row.
    qenc_param_t base = defaults();
    qenc_param_t p = base;
    EXPECT_EQ( qenc_param_parse( &p, "cqm", "my.cfg" ), 0 );
    ASSERT_NE( p.psz_cqmfile, nullptr );
    EXPECT_STREQ( p.psz_cqmfile, "my.cfg" );
    EXPECT_EQ( p.i_cqm, 0 );
    free_strings( p, base );
}

TEST( ParamParse, StringFieldsAreCopies )
{
    qenc_param_t base = defaults();
    qenc_param_t p = base;
    char value[] = "stats.log";
    ASSERT_EQ( qenc_param_parse( &p, "stats", value ), 0 );
    // Overwriting the caller's buffer shows that the record has its own copy: a borrowed pointer
    // would now read Xtats.log.
    value[0] = 'X';
    EXPECT_STREQ( p.rc.psz_stat_out, "stats.log" );
    EXPECT_STREQ( p.rc.psz_stat_in, "stats.log" );
    EXPECT_NE( p.rc.psz_stat_out, p.rc.psz_stat_in ) << "two separate copies";
    ASSERT_EQ( qenc_param_parse( &p, "zones", "0,10,q=20" ), 0 );
    EXPECT_STREQ( p.rc.psz_zones, "0,10,q=20" );
    ASSERT_EQ( qenc_param_parse( &p, "dump_yuv", "rec.yuv" ), 0 );
    EXPECT_STREQ( p.psz_dump_yuv, "rec.yuv" );
    ASSERT_EQ( qenc_param_parse( &p, "cqmfile", "m.cfg" ), 0 );
    EXPECT_STREQ( p.psz_cqmfile, "m.cfg" );
    free_strings( p, base );
}

TEST( ParamParse, AsmForms )
{
    uint32_t detected = qenc_cpu_detect();
    // A number sets the mask directly, in decimal or hex, up to 4294967295; one more no longer
    // fits 32 bits and is refused. Names are matched without regard to case and their bits
    // combined: MMX2 gives 0x18, Cache64 0x2 and slowatom 0x200000. If a list holds an unknown
    // name or ends in a comma, the call returns -2 but keeps the bits found so far, as sse2,sse5
    // does with 0x78.
    struct { const char *value; int ret; uint32_t cpu; } cases[] = {
        { nullptr, 0, detected },
        { "auto", 0, detected },
        { "true", 0, detected },
        { "false", 0, 0 },
        { "0", 0, 0 },
        { "0x400", 0, 0x400 },
        { "4294967295", 0, 0xffffffffu },
        { "4294967296", -2, 0 },
        { "sse2", 0, 0x78 },
        { "MMX2,Cache64,slowatom", 0, 0x18 | 0x2 | 0x200000 },
        { "SSE4.2,avx,LZCNT", 0, 0x6678 | 0x400000 | 0x10000 },
        { "neon,altivec,armv6", 0, 0x40000 | 0x4 | 0x20000 },
        { "sse2,sse5", -2, 0x78 },
        { "sse2,", -2, 0x78 },
    };
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.value ? c.value : "(none)" );
        qenc_param_t p = defaults();
        p.cpu = 0x12345678;
        EXPECT_EQ( qenc_param_parse( &p, "asm", c.value ), c.ret );
        // After a failure the mask is compared only if the row gives a nonzero one, so the 0 in
        // the 4294967296 row says nothing about what p.cpu holds then.
        if( c.ret == 0 || c.cpu )
        {
            EXPECT_EQ( p.cpu, c.cpu );
        }
    }
    qenc_param_t p = defaults();
    EXPECT_EQ( qenc_param_parse( &p, "no-asm", nullptr ), 0 );
    EXPECT_EQ( p.cpu, 0u );
}

TEST( ParamParse, ValueReaders )
{
    // The readers report failure by setting e to 1 and may still return a value: Yes gives 0 with
    // e = 1. The test clears e by hand after each failure, so that an old error cannot pass for a
    // new one.
    int e = 0;
    EXPECT_EQ( qenc_atobool( "yes", &e ), 1 );
    EXPECT_EQ( qenc_atobool( "no", &e ), 0 );
    EXPECT_EQ( e, 0 );
    EXPECT_EQ( qenc_atobool( "Yes", &e ), 0 );
    EXPECT_EQ( e, 1 );
    e = 0;
    EXPECT_EQ( qenc_atoi( "-0x10", &e ), -16 );
    EXPECT_EQ( qenc_atoi( "  7", &e ), 7 );
    EXPECT_EQ( e, 0 );
    qenc_atoi( "7 ", &e );
    EXPECT_EQ( e, 1 );
    e = 0;
    EXPECT_FLOAT_EQ( qenc_atof( "-2.5e1", &e ), -25.0f );
    EXPECT_EQ( e, 0 );
    qenc_atof( "1.0f", &e );
    EXPECT_EQ( e, 1 );
    int dst = 9;
    // Names have to match in full: hexagon begins with the known name hex but is refused, and dst
    // keeps its 9.
    EXPECT_NE( qenc_parse_enum( "hexagon", qenc_motion_est_names, &dst ), 0 );
    EXPECT_EQ( dst, 9 );
    EXPECT_EQ( qenc_parse_enum( "tesa", qenc_motion_est_names, &dst ), 0 );
    EXPECT_EQ( dst, 4 );
    uint8_t m[4] = { 9, 9, 9, 9 };
    // Entries are written as they are read, so 1 and 2 are already stored when x fails, and m[2]
    // keeps its 9. The next list shows that a blank after a comma is accepted.
    EXPECT_EQ( qenc_parse_cqm_list( "1,2,x,4", m, 4 ), -1 );
    EXPECT_EQ( m[0], 1 );
    EXPECT_EQ( m[1], 2 );
    EXPECT_EQ( m[2], 9 );
    EXPECT_EQ( qenc_parse_cqm_list( "5, 6,7,8", m, 4 ), 0 );
    EXPECT_EQ( m[1], 6 );
    EXPECT_EQ( m[3], 8 );
}

TEST( ParamString, DefaultsBeginAndContain )
{
    qenc_param_t p = defaults();
    std::string s = options_string( &p );
    // rfind with start position 0 can match at the very beginning and nowhere else, so a result of
    // 0 means that the text starts with this prefix.
    EXPECT_EQ( s.rfind( "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1", 0 ), 0u ) << s;
    EXPECT_NE( s.find( "rc=crf mbtree=1 crf=23.0" ), std::string::npos ) << s;
    EXPECT_EQ( s,
        "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1"
        " me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0"
        " threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0"
        " bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2"
        " keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=40 rc=crf mbtree=1 crf=23.0"
        " qcomp=0.60 qpmin=0 qpmax=69 qpstep=4 ip_ratio=1.40 aq=1:1.00" );

    std::string g = options_string( &p, 1 );
    EXPECT_EQ( g.rfind( "0x0 fps=25/1 timebase=0/0 bitdepth=8 cabac=1 ref=3", 0 ), 0u ) << g;
}

// setup edits fresh defaults before the line is printed. A fragment that spans several items also
// fixes their order and shows that nothing is printed between them.
struct string_case_t
{
    std::function<void( qenc_param_t & )> setup;
    std::vector<const char *> present;
    std::vector<const char *> absent;
};

TEST( ParamString, ConditionalItems )
{
    // In these rows pb_ratio appears once mbtree is off, and rc_lookahead needs mbtree or a VBV
    // buffer. Method 2 prints as abr, as 2pass when statistics are read, and as cbr when the
    // maximum rate equals the bitrate, here 800 and 800. crf_max goes with crf and VBV. cqp drops
    // qcomp, and qp=0 drops ip_ratio and aq as well. Zones print as their text if there is one, or
    // as the bare word zones when just i_zones is set.
    const string_case_t cases[] = {
        { []( qenc_param_t &p ) { p.analyse.b_psy = 0; }, { " psy=0 mixed_ref=1" }, { "psy_rd" } },
        { []( qenc_param_t &p ) { p.i_slices = 4; p.i_slice_max_size = 1500; p.i_slice_max_mbs = 99; },
          { " sliced_threads=0 slices=4 slice_max_size=1500 slice_max_mbs=99 nr=0" }, {} },
        { []( qenc_param_t &p ) { p.b_interlaced = 1; p.b_tff = 0; }, { " interlaced=bff " }, {} },
        { []( qenc_param_t &p ) { p.b_interlaced = 1; }, { " interlaced=tff " }, {} },
        { []( qenc_param_t &p ) { p.b_fake_interlaced = 1; }, { " interlaced=fake " }, {} },
        { []( qenc_param_t &p ) { p.i_bframes = 0; p.analyse.i_weightp = -1; },
          { " bframes=0 weightp=0 keyint=" }, { "b_pyramid", "pb_ratio" } },
        { []( qenc_param_t &p ) { p.i_keyint = 1 << 30; }, { " keyint=infinite keyint_min=0" }, {} },
        { []( qenc_param_t &p ) { p.rc.b_mbtree = 0; }, { " intra_refresh=0 rc=crf mbtree=0", " pb_ratio=1.30 aq=" }, { "rc_lookahead" } },
        { []( qenc_param_t &p ) { p.rc.b_mbtree = 0; p.rc.i_vbv_bufsize = 1000; p.rc.i_vbv_maxrate = 900; p.i_nal_hrd = 2; },
          { " rc_lookahead=40 rc=crf", " qpstep=4 vbv_maxrate=900 vbv_bufsize=1000 crf_max=0.0 nal_hrd=cbr ip_ratio" }, {} },
        { []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 800; },
          { " rc=abr mbtree=1 bitrate=800 ratetol=1.0 qcomp=0.60" }, { "crf" } },
        { []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_bitrate = 800; p.rc.i_vbv_maxrate = 800; p.rc.i_vbv_bufsize = 800; },
          { " rc=cbr ", " vbv_maxrate=800 vbv_bufsize=800 nal_hrd=none ip_ratio" }, { "crf_max" } },
        { []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.b_stat_read = 2; },
          { " rc=2pass ", " qpstep=4 cplxblur=20.0 qblur=0.5 ip_ratio" }, {} },
        { []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 30; }, { " rc=cqp mbtree=1 qp=30 ip_ratio=1.40" }, { "qcomp" } },
        { []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 30; p.rc.i_vbv_bufsize = 10; p.i_nal_hrd = 1; },
          { " qp=30 nal_hrd=vbr ip_ratio" }, {} },
        { []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 0; p.crop_rect.i_bottom = 8; p.i_frame_packing = 3; },
          { " qp=0 crop_rect=0,0,0,8 frame-packing=3" }, { "ip_ratio", "aq=" } },
        { []( qenc_param_t &p ) { p.rc.i_aq_mode = 0; }, { " aq=0" }, { "aq=0:" } },
        { []( qenc_param_t &p ) { p.rc.i_zones = 2; }, { " aq=1:1.00 zones" }, {} },
        { []( qenc_param_t &p ) { p.rc.i_zones = 2; p.rc.psz_zones = (char *)"0,99,b=2"; }, { " zones=0,99,b=2" }, {} },
        /* Out-of-range enumerations print as numbers instead of reading past the list. */
        { []( qenc_param_t &p ) { p.analyse.i_me = 9; }, { " me=9 subme" }, {} },
        { []( qenc_param_t &p ) { p.rc.i_vbv_bufsize = 1; p.rc.i_vbv_maxrate = 1; p.i_nal_hrd = -3; }, { " nal_hrd=-3" }, {} },
    };
    int n = 0;
    for( const string_case_t &c : cases )
    {
        SCOPED_TRACE( n++ );
        qenc_param_t p = defaults();
        c.setup( p );
        std::string s = options_string( &p );
        for( const char *t : c.present )
            EXPECT_NE( s.find( t ), std::string::npos ) << "missing '" << t << "' in " << s;
        for( const char *t : c.absent )
            EXPECT_EQ( s.find( t ), std::string::npos ) << "unexpected '" << t << "' in " << s;
    }
}

TEST( ParamString, GrowsForHugeValues )
{
    /* Every unclipped float at 1e38 prints 39 digits; together with long zones
     * this is far beyond any fixed first block. */
    qenc_param_t p = defaults();
    // Method 2 with statistics read makes ratetol, cplxblur and qblur appear, and b_mbtree = 0
    // below brings in pb_ratio. Without these settings fewer of the nine large floats would be
    // printed.
    p.rc.i_rc_method = 2;
    p.rc.b_stat_read = 2;
    p.rc.i_vbv_bufsize = 1;
    p.analyse.f_psy_rd = p.analyse.f_psy_trellis = 1e38f;
    p.rc.f_ratetol = p.rc.f_qcomp = p.rc.f_cplxblur = p.rc.f_qblur = 1e38f;
    p.rc.f_ipratio = p.rc.f_pbratio = p.rc.f_aq_strength = 1e38f;
    p.rc.b_mbtree = 0;
    std::string zones( 3000, 'z' );
    p.rc.psz_zones = (char *)zones.c_str();
    std::string s = options_string( &p );
    EXPECT_GT( s.size(), 3000u + 9 * 39 );
    EXPECT_NE( s.find( " psy_rd=9999999" ), std::string::npos );
    EXPECT_NE( s.find( " pb_ratio=9999999" ), std::string::npos );
    // zones is the last item, so comparing the tail catches text cut off at the end of the block,
    // which the searches further forward would miss.
    std::string tail = " zones=" + zones;
    ASSERT_GE( s.size(), tail.size() );
    EXPECT_EQ( s.substr( s.size() - tail.size() ), tail ); /* the end is intact */

    // crf is printed under method 1 but not under method 2, so covering it takes a second string.
    p.rc.psz_zones = nullptr;
    p.rc.f_crf = 1e38f;
    p.rc.i_rc_method = 1;
    s = options_string( &p );
    EXPECT_NE( s.find( " crf=9999999" ), std::string::npos );
    EXPECT_NE( s.find( " aq=1:" ), std::string::npos );
}

TEST( ParamParse, ParsedStringsAreReleasedByCleanup )
{
    /* Repeated string settings must not leak the earlier copies (the leak
     * checker of the sanitizer build catches it), and a copy of a record
     * releases only what was parsed into the copy. */
    qenc_param_t p;
    qenc_param_default( &p );
    for( const char *v : { "a.log", "b.log", "c.log" } )
        ASSERT_EQ( qenc_param_parse( &p, "stats", v ), 0 );
    ASSERT_EQ( qenc_param_parse( &p, "dump-yuv", "recon.yuv" ), 0 );
    ASSERT_EQ( qenc_param_parse( &p, "zones", "0,10,q=20" ), 0 );
    EXPECT_STREQ( p.rc.psz_stat_in, "c.log" );
    EXPECT_STREQ( p.rc.psz_stat_out, "c.log" );

    // A structure copy duplicates the pointers, so both records share the strings parsed so far
    // and m.cfg alone belongs to copy. Cleaning up copy has to clear that field and leave the
    // shared texts readable through both records.
    qenc_param_t copy = p;
    ASSERT_EQ( qenc_param_parse( &copy, "cqmfile", "m.cfg" ), 0 );
    qenc_param_cleanup( &copy );
    EXPECT_EQ( copy.psz_cqmfile, nullptr );
    EXPECT_STREQ( copy.psz_dump_yuv, "recon.yuv" ); /* still the original's */
    EXPECT_STREQ( p.psz_dump_yuv, "recon.yuv" );

    // The original is cleaned up last: after this call the shared pointers still held in copy
    // dangle, so the checks on copy have to come before it.
    qenc_param_cleanup( &p );
    EXPECT_EQ( p.psz_dump_yuv, nullptr );
    EXPECT_EQ( p.rc.psz_zones, nullptr );
    EXPECT_EQ( p.p_parsed_strings, nullptr );
    qenc_param_cleanup( &p ); /* a second call is harmless */
}
