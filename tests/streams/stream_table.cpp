/*
 * Turns one row of a stream table into an encode, a strict decode and a byte comparison. The clip
 * is made or read through a cache, and the row's settings either fill an encoder parameter set or
 * become a command line; both ways leave a coded stream and a reconstruction dump in the row's
 * scratch directory. One stream_run_t gathers what the steps produce, and the row's hook reads it
 * last. Steps report through gtest failures, so a done flag tells the runner whether to go on.
 */
#include "tests/streams/stream_table.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

namespace pellix_test {

namespace {

// Only the first two characters decide, so a command line has to begin with an option; a leading
// space would send the row down the library path.
bool is_command_line( const stream_row_t &row )
{
    return !strncmp( row.settings, "--", 2 );
}

// Splits at runs of white space and knows no quoting, so a setting's value cannot contain a space.
std::vector<std::string> words( const std::string &s )
{
    std::vector<std::string> w;
    std::istringstream in( s );
    std::string t;
    while( in >> t )
        w.push_back( t );
    return w;
}

/* The intra block sizes of a partition list ("i4x4,i8x8", "none"). */
bool parse_intra( const std::string &value, uint32_t *intra )
{
    *intra = 0;
    std::istringstream in( value );
    std::string part;
    while( std::getline( in, part, ',' ) )
    {
        // "none" adds no bit and an empty value never enters the loop, so both give 0. On a
        // refusal *intra keeps the bits read so far.
        if( part == "i4x4" )
            *intra |= QENC_ANALYSE_I4x4;
        else if( part == "i8x8" )
            *intra |= QENC_ANALYSE_I8x8;
        else if( part != "none" )
            return false;
    }
    return true;
}

/* 176x144: in the top half (left part, with "static") the two fields of
 * every picture show a bar pattern at different times, or a fixed comb, so
 * that the vertical-difference decision picks field pairs there; the bottom
 * half is a smooth, slowly moving pattern, where frame pairs win. */
y4m_clip_t synthetic_clip( int frames, bool with_static )
{
    y4m_clip_t clip;
    clip.width = 176;
    clip.height = 144;
    // The fixed seed makes the same clip in each run, so the hooks that measure field shares see
    // the same pictures.
    rng_t rng( 1 );
    uint8_t tex[8][200];
    for( auto &row : tex )
        for( auto &v : row )
            v = (uint8_t)( rng.next() & 255 );
    int w = clip.width, h = clip.height;
    for( int t = 0; t < frames; t++ )
    {
        std::vector<uint8_t> pic( w * h * 3 / 2 );
        for( int r = 0; r < h; r++ )
            for( int c = 0; c < w; c++ )
            {
                int v;
                if( r < h / 2 && with_static && c < w / 2 )
                    v = ( ( r & 1 ) ? 200 : 40 ) + tex[r % 8][c % 200] / 16;
                else if( r < h / 2 )
                {
                    // The top field is taken at time 2t and the bottom field at 2t + 1, with 13
                    // samples of movement between them: in picture 1 even rows are shifted by 26
                    // and odd rows by 39.
                    int ft = 2*t + ( r & 1 );
                    v = ( ( ( c + 13*ft ) / 8 ) % 2 ? 220 : 30 ) + tex[r % 8][c % 200] / 8;
                    v &= 255;
                }
                else
                    v = (int)( 128 + 60 * sin( ( c + t ) / 9.0 ) * cos( r / 7.0 ) );
                // Each branch stays within a byte: 40 to 215 in the comb, 30 to 251 in the bars,
                // 68 to 188 in the smooth half.
                pic[r*w + c] = (uint8_t)v;
            }
        int cw = w / 2, ch = h / 2;
        uint8_t *u = pic.data() + w*h, *vv = u + cw*ch;
        for( int r = 0; r < ch; r++ )
            for( int c = 0; c < cw; c++ )
            {
                u[r*cw + c] = (uint8_t)( r < ch / 2 ? 128 + ( c*2 + t*3 ) % 40 : 120 );
                vv[r*cw + c] = (uint8_t)( 128 - ( r + t ) % 30 );
            }
        clip.frames.push_back( std::move( pic ) );
    }
    return clip;
}

/* A real clip made interlaced: the top field of picture t from source
 * picture 2t, the bottom field from 2t + 1. */
y4m_clip_t woven_clip( const std::string &name, int frames )
{
    y4m_clip_t clip, src;
    // Two source pictures go into each coded one, so 5 pictures need 10. A shorter source gives
    // fewer pictures, which the runner's count check catches.
    EXPECT_TRUE( read_y4m( media_path( name ), &src, 2 * frames ) ) << name;
    clip.width = src.width;
    clip.height = src.height;
    for( int t = 0; 2*t + 1 < (int)src.frames.size(); t++ )
    {
        // The copy already holds the top field in its even rows; only the odd rows of the three
        // planes are replaced.
        std::vector<uint8_t> pic = src.frames[2*t];
        const std::vector<uint8_t> &odd = src.frames[2*t + 1];
        int w = src.width, h = src.height;
        for( int r = 1; r < h; r += 2 )
            memcpy( &pic[r*w], &odd[r*w], w );
        uint8_t *pc = pic.data() + w*h;
        const uint8_t *oc = odd.data() + w*h;
        for( int plane = 0; plane < 2; plane++ )
            for( int r = 1; r < h / 2; r += 2 )
                memcpy( pc + plane*(w/2)*(h/2) + r*(w/2), oc + plane*(w/2)*(h/2) + r*(w/2), w / 2 );
        clip.frames.push_back( std::move( pic ) );
    }
    return clip;
}

/* The first picture of a clip, repeated, at 25 pictures a second. */
y4m_clip_t still_clip( const std::string &name, int frames )
{
    y4m_clip_t clip;
    EXPECT_TRUE( read_y4m( media_path( name ), &clip, 1 ) ) << name;
    if( clip.frames.empty() )
        return clip;
    clip.fps_num = 25;
    clip.fps_den = 1;
    clip.frames.resize( frames, clip.frames[0] );
    return clip;
}

/* Each step sets *done as its last statement: a failed assertion returns
 * before it (HasFatalFailure cannot tell, as a caller may intercept the
 * failures). */
void run_library_row( const stream_row_t &row, const y4m_clip_t &clip, stream_run_t &run, bool *done )
{
    test_param_default( &run.param, clip.width, clip.height );
    // The clip's rate goes in before the settings, so a row can still override it.
    run.param.i_fps_num = clip.fps_num;
    run.param.i_fps_den = clip.fps_den;
    std::string settings = row.settings;
    if( row.prepare )
        settings += " " + row.prepare( run.dir );
    std::string refused = apply_stream_settings( &run.param, settings );
    ASSERT_EQ( refused, "" ) << settings;
    // The encode gets a copy, so run.param keeps the settings without the dump path and log
    // capture. The path points into run.recon, which must not change until encode_clip returns.
    qenc_param_t param = run.param;
    param.psz_dump_yuv = const_cast<char *>( run.recon.c_str() );
    capture_log( &param, &run.log );
    run.enc = encode_clip( &param, clip );
    // The copy shares the strings the settings stored, so they are released only after the encode.
    // Hooks may read plain values from run.param, not its strings.
    qenc_param_cleanup( &run.param );
    ASSERT_TRUE( run.enc.ok ) << run.enc.error;
    ASSERT_EQ( (int)run.enc.pictures.size(), row.frames );
    // The decoder is given start codes in every case; run.enc.stream keeps the bytes as the
    // encoder wrote them.
    std::vector<uint8_t> annexb = run.enc.stream;
    if( !run.param.b_annexb )
    {
        bool ok;
        annexb = length_prefixed_to_annexb( run.enc.stream, &ok );
        ASSERT_TRUE( ok ) << "length prefixes do not cover the stream exactly";
    }
    ASSERT_TRUE( write_file( run.stream, annexb.data(), annexb.size() ) );
    *done = true;
}

// Leaves run.param, run.enc and run.log at their defaults, so a hook on such a row can use only
// the files and run.out.
void run_command_row( const stream_row_t &row, stream_run_t &run, bool *done )
{
    // The two output names must match run.recon and run.stream. The clip name goes to media_path
    // as it stands, so made clips such as "synthetic" do not work here.
    cli_test::run_result_t r = cli_test::run_pellix( run.dir, std::string( row.settings ) + " --frames " +
        std::to_string( row.frames ) + " --dump-yuv recon.yuv -o stream.264 " +
        cli_test::quote( media_path( row.clip ) ) );
    run.out = r.out;
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( r.out.find( "error" ), std::string::npos ) << r.out;
    *done = true;
}

} // namespace

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// stream_row_t.
void PrintTo( const stream_row_t &row, std::ostream *os )
{
    *os << row.name << " (" << row.settings << ")";
}

// Words are applied from left to right and a later one wins: "keyint=3 ref=2 keyint=10" ends with
// 10. After a refusal the words before it stay applied.
std::string apply_stream_settings( qenc_param_t *param, const std::string &settings )
{
    for( const std::string &w : words( settings ) )
    {
        size_t eq = w.find( '=' );
        if( eq == std::string::npos || eq == 0 )
            return w + ": not key=value";
        std::string key = w.substr( 0, eq ), value = w.substr( eq + 1 );
        if( key == "preset" )
        {
            /* The preset's analysis settings on the test's picture: size,
             * colour space, rate, one thread, no B pictures, constant QP. */
            qenc_param_t keep = *param;
            if( qenc_param_default_preset( param, value.c_str(), nullptr ) )
                return w + ": unknown preset";
            param->i_width = keep.i_width;
            param->i_height = keep.i_height;
            param->i_csp = keep.i_csp;
            param->i_fps_num = keep.i_fps_num;
            param->i_fps_den = keep.i_fps_den;
            // Set outright rather than taken from keep, so a row that wants threads or B pictures
            // has to name them after the preset.
            param->i_threads = 1;
            param->i_bframes = 0;
            param->rc.i_rc_method = QENC_RC_CQP;
            continue;
        }
        if( key == "profile" )
        {
            if( qenc_param_apply_profile( param, value.c_str() ) )
                return w + ": refused profile";
            continue;
        }
        if( key == "intra" )
        {
            // Handled here because "partitions" goes through qenc_param_parse and leaves the intra
            // mask alone.
            if( !parse_intra( value, &param->analyse.intra ) )
                return w + ": unknown intra partition";
            continue;
        }
        int ret = qenc_param_parse( param, key.c_str(), value.c_str() );
        if( ret == QENC_PARAM_BAD_NAME )
            return w + ": unknown setting";
        if( ret )
            return w + ": bad value";
    }
    return "";
}

bool stream_row_threaded( const stream_row_t &row )
{
    if( is_command_line( row ) )
    {
        std::vector<std::string> w = words( row.settings );
        // Stops one word early so that w[i + 1] exists; the option and its value are read as two
        // words.
        for( size_t i = 0; i + 1 < w.size(); i++ )
            if( w[i] == "--threads" && w[i + 1] != "1" )
                return true;
        return false;
    }
    qenc_param_t p;
    test_param_default( &p, 176, 144 );
    // Refused settings count as not threaded; the run itself then reports them. The picture size
    // is a filler, as only i_threads is read.
    bool threaded = apply_stream_settings( &p, row.settings ).empty() && p.i_threads != 1;
    qenc_param_cleanup( &p );
    return threaded;
}

const y4m_clip_t &stream_clip( const std::string &name, int frames )
{
    static std::map<std::string, y4m_clip_t> cache;
    // The count is part of the key, so one clip at 4 and at 60 pictures makes two entries.
    std::string key = name + "#" + std::to_string( frames );
    auto it = cache.find( key );
    if( it != cache.end() )
        return it->second;
    y4m_clip_t clip;
    if( name == "synthetic" || name == "synthetic_static" )
        clip = synthetic_clip( frames, name == "synthetic_static" );
    else if( name.rfind( "woven:", 0 ) == 0 )
        clip = woven_clip( name.substr( 6 ), frames );
    else if( name.rfind( "still:", 0 ) == 0 )
        clip = still_clip( name.substr( 6 ), frames );
    else
        EXPECT_TRUE( read_y4m( media_path( name ), &clip, frames ) ) << name;
    // Map entries do not move, so the reference stays valid as the cache grows. A failed read is
    // kept too, as an empty clip.
    return cache.emplace( key, std::move( clip ) ).first->second;
}

void run_stream_row( const stream_row_t &row )
{
    stream_run_t run;
    run.row = &row;
    run.cli = is_command_line( row );
    /* Command lines read the clip themselves: here only its size counts. */
    const y4m_clip_t &clip = stream_clip( row.clip, row.frames );
    ASSERT_EQ( (int)clip.frames.size(), row.frames ) << row.clip;
    run.clip = &clip;
    /* The group's name as well: two groups may have rows of one name. */
    std::string group = "table";
    if( const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info() )
        group = info->test_suite_name();
    // Suite names of parameterised tests hold a slash; "BFrames/StreamRow" becomes
    // "BFrames_StreamRow", one directory name.
    for( char &ch : group )
        if( ch == '/' )
            ch = '_';
    run.dir = scratch_dir( "stream_" + group + "_" + row.name );
    run.stream = run.dir + "/stream.264";
    run.recon = run.dir + "/recon.yuv";
    bool coded = false;
    if( run.cli )
        run_command_row( row, run, &coded );
    else
        run_library_row( row, clip, run, &coded );
    if( !coded )
        return;

    stream_check_result_t check = row.scaled_dc
                                ? decode_and_compare_scaled( run.stream, run.recon, clip.width, clip.height, row.scaled_dc )
                                : decode_and_compare( run.stream, run.recon, clip.width, clip.height );
    ASSERT_TRUE( check.ok ) << check.message;
    // A tolerated decoder shortcut passes, but is printed so that it does not go unseen.
    if( check.decoder_shortcut )
        printf( "%s: %s\n", row.name, check.message.c_str() );
    EXPECT_EQ( check.frames, row.frames );

    if( row.b_min )
    {
        std::vector<cli_test::coded_pic_t> pics;
        ASSERT_TRUE( cli_test::coded_pictures( run.stream, &pics ) );
        int b = 0;
        // H.264 numbers slice types 0 to 4, and 5 to 9 when all slices of the picture agree; the
        // remainder makes 1 and 6 both B.
        for( const cli_test::coded_pic_t &p : pics )
            b += p.slice_type % 5 == 1;
        EXPECT_GE( b, row.b_min ) << "B slices";
    }
    if( row.hook )
        row.hook( run );
}

} // namespace pellix_test
