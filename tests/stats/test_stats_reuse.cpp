/* What a later pass takes from the first pass's statistics, read back from
 * the coded streams with trace_headers: the explicit weights of the "w:"
 * groups (3 numbers: luma; 8: luma and chroma), list 0 in the order of the
 * first pass's reference use (reference 0 first, then the most used), and
 * the direct mode of each B picture with --direct auto.  Every stream
 * decodes exactly; a damaged weight group is refused at open. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/stats/stats_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;
using namespace cli_test;
using namespace stats_test;

namespace {

/* ---- the statistics text ---- */

struct stats_line_t
{
    int in = -1, out = -1;
    char type = 0, direct = 0;
    std::vector<int> refs;
    std::vector<int> weights;    /* the numbers of the "w:" group, if any */
};

bool parse_line( const std::string &l, stats_line_t *s )
{
    int n = 0;
    if( sscanf( l.c_str(), "in:%d out:%d type:%c", &s->in, &s->out, &s->type ) != 3 )
        return false;
    size_t d = l.find( " d:" ), r = l.find( " ref:" );
    if( d == std::string::npos || r == std::string::npos )
        return false;
    s->direct = l[d + 3];
    const char *p = l.c_str() + r + 5;
    int v;
    while( sscanf( p, "%d %n", &v, &n ) == 1 && n )
    {
        s->refs.push_back( v );
        p += n;
        n = 0;
    }
    if( !strncmp( p, "w:", 2 ) )
    {
        p += 2;
        while( sscanf( p, "%d%n", &v, &n ) == 1 )
        {
            s->weights.push_back( v );
            p += n;
            if( *p != ',' )
                break;
            p++;
        }
    }
    return true;
}

/* The frame lines of a statistics text by input number. */
std::map<int, stats_line_t> stats_by_input( const std::string &text )
{
    std::map<int, stats_line_t> m;
    std::vector<std::string> lines = split_lines( text );
    for( size_t i = 1; i < lines.size(); i++ )
    {
        stats_line_t s;
        EXPECT_TRUE( parse_line( lines[i], &s ) ) << lines[i];
        m[s.in] = s;
    }
    return m;
}

/* The text with every frame line passed through f (the header kept). */
std::string edit_lines( const std::string &text, const std::function<std::string( const std::string & )> &f )
{
    std::vector<std::string> lines = split_lines( text );
    for( size_t i = 1; i < lines.size(); i++ )
        lines[i] = f( lines[i] );
    return join_lines( lines );
}

/* A frame line with its reference counts and weight group replaced. */
std::string with_refs( const std::string &line, const std::string &refs_and_weights )
{
    return line.substr( 0, line.find( "ref:" ) + 4 ) + refs_and_weights + ";";
}

std::string refs_of( const std::string &line )
{
    size_t r = line.find( "ref:" ) + 4, w = line.find( "w:" );
    return line.substr( r, ( w == std::string::npos ? line.find( ';' ) : w ) - r );
}

int count_numbers( const std::string &s )
{
    return (int)std::count( s.begin(), s.end(), ' ' );
}

std::string weights_of( const std::string &line )
{
    size_t w = line.find( "w:" );
    return w == std::string::npos ? "" : line.substr( w, line.find( ';' ) - w );
}

/* ---- slice headers as trace_headers shows them ---- */

struct weight_entry_t
{
    long luma_flag = 0, luma_weight = 0, luma_offset = 0;
    long chroma_flag = 0, chroma_weight[2] = { 0, 0 }, chroma_offset[2] = { 0, 0 };
    bool operator==( const weight_entry_t &o ) const
    {
        if( luma_flag != o.luma_flag || chroma_flag != o.chroma_flag )
            return false;
        if( luma_flag && ( luma_weight != o.luma_weight || luma_offset != o.luma_offset ) )
            return false;
        for( int i = 0; i < 2 && chroma_flag; i++ )
            if( chroma_weight[i] != o.chroma_weight[i] || chroma_offset[i] != o.chroma_offset[i] )
                return false;
        return true;
    }
};

std::ostream &operator<<( std::ostream &os, const weight_entry_t &w )
{
    os << "{luma " << w.luma_flag;
    if( w.luma_flag )
        os << " " << w.luma_weight << "," << w.luma_offset;
    os << " chroma " << w.chroma_flag;
    if( w.chroma_flag )
        os << " " << w.chroma_weight[0] << "," << w.chroma_offset[0] << " " << w.chroma_weight[1] << "," << w.chroma_offset[1];
    return os << "}";
}

struct slice_t
{
    long type = -1, frame_num = -1, direct_spatial = -1;
    long num_l0 = 0, reorder_l0 = 0, adaptive_marking = 0;
    std::vector<std::pair<long, long>> mod_l0;   /* (idc, abs_diff_pic_num_minus1) */
    long luma_denom = -1, chroma_denom = -1;
    std::vector<weight_entry_t> w;
    std::vector<long> l0;                         /* picture numbers of list 0 (P slices) */
};

/* Reads the slice headers of a stream in coded order; list 0 of each P
 * slice as picture numbers: from the reordering commands when present,
 * else the default descending order (every earlier picture of these
 * streams is a short-term reference). */
bool read_slices( const std::string &stream, std::vector<slice_t> *slices, std::string *why )
{
    std::string trace;
    if( !trace_headers( stream, &trace ) )
    {
        *why = trace.substr( 0, 2000 );
        return false;
    }
    long log2_max_frame_num = -1, l0_default = -1;
    bool in_l0 = false;
    slice_t *cur = nullptr;
    for( const std::string &line : split_lines( trace ) )
    {
        size_t b = line.find( "] " );
        if( b == std::string::npos )
            continue;
        char name[128];
        long value;
        if( sscanf( line.c_str() + b + 2, "%*s %127s %*s = %ld", name, &value ) != 2 )
            continue;
        std::string n = name;
        size_t br = n.find( '[' );
        int idx = 0, idx2 = 0;
        if( br != std::string::npos )
        {
            sscanf( n.c_str() + br, "[%d][%d]", &idx, &idx2 );
            n = n.substr( 0, br );
        }
        if( n == "log2_max_frame_num_minus4" )
            log2_max_frame_num = value + 4;
        else if( n == "num_ref_idx_l0_default_active_minus1" )
            l0_default = value + 1;
        else if( n == "slice_type" )
        {
            slices->push_back( slice_t() );
            cur = &slices->back();
            cur->type = value % 5;
            cur->num_l0 = l0_default;
            in_l0 = false;
        }
        if( !cur )
            continue;
        if( n == "frame_num" )
            cur->frame_num = value;
        else if( n == "direct_spatial_mv_pred_flag" )
            cur->direct_spatial = value;
        else if( n == "num_ref_idx_l0_active_minus1" )
            cur->num_l0 = value + 1;
        else if( n == "ref_pic_list_modification_flag_l0" )
        {
            cur->reorder_l0 = value;
            in_l0 = true;
        }
        else if( n == "ref_pic_list_modification_flag_l1" )
            in_l0 = false;
        else if( n == "modification_of_pic_nums_idc" && in_l0 && value != 3 )
            cur->mod_l0.push_back( { value, -1 } );
        else if( n == "abs_diff_pic_num_minus1" && in_l0 && !cur->mod_l0.empty() )
            cur->mod_l0.back().second = value;
        else if( n == "adaptive_ref_pic_marking_mode_flag" )
            cur->adaptive_marking = value;
        else if( n == "luma_log2_weight_denom" )
            cur->luma_denom = value;
        else if( n == "chroma_log2_weight_denom" )
            cur->chroma_denom = value;
        else if( n.rfind( "luma_", 0 ) == 0 || n.rfind( "chroma_", 0 ) == 0 )
        {
            if( n.find( "_l0" ) == std::string::npos )
                continue;
            if( (int)cur->w.size() <= idx )
                cur->w.resize( idx + 1 );
            weight_entry_t &e = cur->w[idx];
            if( n == "luma_weight_l0_flag" ) e.luma_flag = value;
            else if( n == "luma_weight_l0" ) e.luma_weight = value;
            else if( n == "luma_offset_l0" ) e.luma_offset = value;
            else if( n == "chroma_weight_l0_flag" ) e.chroma_flag = value;
            else if( n == "chroma_weight_l0" ) e.chroma_weight[idx2 & 1] = value;
            else if( n == "chroma_offset_l0" ) e.chroma_offset[idx2 & 1] = value;
        }
    }
    if( log2_max_frame_num < 0 || l0_default < 0 )
    {
        *why = "no SPS or PPS in the trace";
        return false;
    }
    const long max_pic_num = 1L << log2_max_frame_num;
    for( slice_t &s : *slices )
    {
        if( s.type != 0 )
            continue;
        if( !s.reorder_l0 )
            for( long i = 1; i <= s.num_l0; i++ )
                s.l0.push_back( s.frame_num - i );
        else
        {
            long pred = s.frame_num;
            for( const auto &m : s.mod_l0 )
            {
                if( m.first > 1 || m.second < 0 )
                {
                    *why = "unexpected reordering command";
                    return false;
                }
                long no_wrap = m.first == 0 ? pred - ( m.second + 1 ) : pred + ( m.second + 1 );
                if( no_wrap < 0 )
                    no_wrap += max_pic_num;
                if( no_wrap >= max_pic_num )
                    no_wrap -= max_pic_num;
                pred = no_wrap;
                s.l0.push_back( no_wrap > s.frame_num ? no_wrap - max_pic_num : no_wrap );
            }
            if( (long)s.l0.size() != s.num_l0 )
            {
                *why = "reordering commands do not cover list 0";
                return false;
            }
        }
        s.w.resize( std::max<size_t>( s.w.size(), s.num_l0 ) );
    }
    return true;
}

/* The list-0 order a later pass gives a picture of n references from the
 * first pass's use counts: index 0 first, then repeatedly the most used of
 * those left, the lowest index among equals.  No change (identity) when
 * the counts are not one per reference. */
std::vector<int> order_from_counts( const std::vector<int> &counts, int n )
{
    std::vector<int> order( n );
    for( int i = 0; i < n; i++ )
        order[i] = i;
    if( (int)counts.size() != n )
        return order;
    std::vector<bool> used( n, false );
    for( int p = 1; p < n; p++ )
    {
        int best = -1;
        for( int i = 1; i < n; i++ )
            if( !used[i] && ( best < 0 || counts[i] > counts[best] ) )
                best = i;
        used[best] = true;
        order[p] = best;
    }
    return order;
}

/* ---- clips and passes ---- */

std::string bus() { return media_path( "bus_qcif_15fps_75f.y4m" ); }

/* The bus clip fading out over 12 pictures: picture i at (1 - 0.06 i) of
 * its luma, chroma drawn towards grey by the same factor. */
std::string write_fade( const std::string &dir )
{
    std::string d = read_text( bus() );
    size_t nl = d.find( '\n' ) + 1;
    const size_t luma = 176 * 144, size = luma * 3 / 2;
    std::string out = d.substr( 0, nl );
    size_t p = nl;
    for( int i = 0; i < 12; i++ )
    {
        EXPECT_EQ( d.compare( p, 6, "FRAME\n" ), 0 );
        std::string pic = d.substr( p + 6, size );
        p += 6 + size;
        float a = 1.f - 0.06f * i;
        for( size_t k = 0; k < pic.size(); k++ )
        {
            int v = (uint8_t)pic[k];
            pic[k] = (char)(uint8_t)( k < luma ? (int)( v * a + 0.5f ) : (int)( ( v - 128 ) * a + 128.5f ) );
        }
        out += "FRAME\n" + pic;
    }
    EXPECT_TRUE( write_bytes( dir + "/fade.y4m", std::vector<uint8_t>( out.begin(), out.end() ) ) );
    return "fade.y4m";
}

void write_text( const std::string &path, const std::string &s )
{
    ASSERT_TRUE( write_bytes( path, std::vector<uint8_t>( s.begin(), s.end() ) ) );
}

/* One pass whose stream decodes exactly; its slice headers. */
std::vector<slice_t> run_pass( const std::string &dir, const std::string &args, const std::string &input,
                               const std::string &name, std::string *log = nullptr )
{
    std::vector<slice_t> slices;
    run_result_t r = run_pellix( dir, args + " --dump-yuv " + name + ".yuv -o " + name + ".264 " + input );
    EXPECT_EQ( r.status, 0 ) << r.out;
    if( log )
        *log = r.out;
    if( r.status )
        return slices;
    stream_check_result_t res = decode_and_compare( dir + "/" + name + ".264", dir + "/" + name + ".yuv", 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
    std::string why;
    EXPECT_TRUE( read_slices( dir + "/" + name + ".264", &slices, &why ) ) << why;
    return slices;
}

/* The weights a "w:" group asks of reference 0, as a slice header says them. */
weight_entry_t group_entry( const std::vector<int> &g, long *luma_denom, long *chroma_denom )
{
    weight_entry_t e;
    e.luma_flag = 1;
    *luma_denom = g[0];
    e.luma_weight = g[1];
    e.luma_offset = g[2];
    if( g.size() == 8 )
    {
        e.chroma_flag = 1;
        *chroma_denom = g[3];
        e.chroma_weight[0] = g[4];
        e.chroma_offset[0] = g[5];
        e.chroma_weight[1] = g[6];
        e.chroma_offset[1] = g[7];
    }
    return e;
}

/* Each P slice of the later pass: list 0 and its weights are the first
 * pass's, in the order its reference counts give (coded order is the same
 * in both passes, and without B-frames it is the input order). */
int check_p_slices_follow_counts( const std::vector<slice_t> &p1, const std::vector<slice_t> &p2,
                                  const std::map<int, stats_line_t> &stats, int *reordered )
{
    EXPECT_EQ( p1.size(), p2.size() );
    int checked = 0;
    for( size_t k = 0; k < p1.size() && k < p2.size(); k++ )
    {
        SCOPED_TRACE( testing::Message() << "picture " << k );
        const slice_t &a = p1[k], &b = p2[k];
        EXPECT_EQ( a.type, b.type );
        EXPECT_EQ( a.num_l0, b.num_l0 );
        EXPECT_EQ( stats.count( (int)k ), 1u );
        if( a.type != 0 || a.type != b.type || a.num_l0 != b.num_l0 || !stats.count( (int)k ) )
            continue;
        std::vector<int> order = order_from_counts( stats.at( (int)k ).refs, (int)a.num_l0 );
        for( int p = 0; p < a.num_l0; p++ )
        {
            EXPECT_EQ( b.l0[p], a.l0[order[p]] ) << "list-0 place " << p;
            EXPECT_EQ( b.w[p], a.w[order[p]] ) << "weights of list-0 place " << p;
        }
        if( a.w[0].luma_flag )
        {
            EXPECT_EQ( b.luma_denom, a.luma_denom );
        }
        if( a.w[0].chroma_flag )
        {
            EXPECT_EQ( b.chroma_denom, a.chroma_denom );
        }
        *reordered += b.l0 != a.l0;
        checked++;
    }
    return checked;
}

/* ---- weights ---- */

/* A first pass on a fade writes a weight group for its weighted P
 * pictures, the same weights its slice headers carry; the second pass
 * codes them again (and, with several references, in the order of the
 * first pass's reference use). */
TEST( StatsReuse, FirstPassWeightsReturnInTheSecondPass )
{
    struct { const char *name, *rate, *tools; } cases[] = {
        { "weightp1", "--qp 27", "--weightp 1 --ref 1 --bframes 0" },
        { "weightp2_ref3", "--qp 27", "--weightp 2 --ref 3 --bframes 0 --slow-firstpass" },
        { "weightp2_bitrate", "--bitrate 400", "--weightp 2 --ref 3 --bframes 0 --slow-firstpass" },
        /* one thread weights whole reference planes at once, frame threads row by row */
        { "weightp2_one_thread", "--qp 27", "--weightp 2 --ref 3 --bframes 0 --slow-firstpass --threads 1" },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        std::string dir = scratch_dir( std::string( "stats_reuse_w_" ) + c.name );
        std::string fade = write_fade( dir );
        std::string opts = std::string( " --stats s.log " ) + c.rate + " " + c.tools + " --keyint 250";
        std::vector<slice_t> p1 = run_pass( dir, "--pass 1" + opts, fade, "p1" );
        std::string text = read_text( dir + "/s.log" );
        std::map<int, stats_line_t> stats = stats_by_input( text );
        ASSERT_EQ( p1.size(), 12u );
        ASSERT_EQ( stats.size(), 12u );

        /* the first pass's groups say what its headers carry */
        int groups = 0, eights = 0;
        for( int k = 0; k < 12; k++ )
        {
            SCOPED_TRACE( testing::Message() << "picture " << k );
            const stats_line_t &s = stats[k];
            if( p1[k].type != 0 )
            {
                EXPECT_TRUE( s.weights.empty() );
                continue;
            }
            if( s.weights.empty() )
            {
                EXPECT_EQ( p1[k].w[0].luma_flag, 0 );
                continue;
            }
            ASSERT_TRUE( s.weights.size() == 3 || s.weights.size() == 8 ) << s.weights.size();
            long ld = -1, cd = -1;
            weight_entry_t e = group_entry( s.weights, &ld, &cd );
            EXPECT_EQ( p1[k].w[0], e );
            EXPECT_EQ( p1[k].luma_denom, ld );
            if( cd >= 0 )
            {
                EXPECT_EQ( p1[k].chroma_denom, cd );
            }
            groups++;
            eights += s.weights.size() == 8;
        }
        EXPECT_GE( groups, 9 ) << text;
        EXPECT_GE( eights, 1 ) << "the fade's chroma is weighted too";

        int reordered = 0;
        std::vector<slice_t> p2 = run_pass( dir, "--pass 2" + opts, fade, "p2" );
        EXPECT_GE( check_p_slices_follow_counts( p1, p2, stats, &reordered ), 11 );
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* Hand-made groups on the lines of a first pass: three numbers weight
 * luma only, eight luma and both chroma planes with the chroma
 * denominator, none leaves the picture unweighted; another count is
 * ignored with a warning. */
TEST( StatsReuse, WeightGroupsOfThreeOrEightNumbers )
{
    std::string dir = scratch_dir( "stats_reuse_groups" );
    std::string fade = write_fade( dir );
    const std::string opts = " --qp 27 --weightp 1 --ref 1 --bframes 0 --keyint 250";
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log" + opts + " -o p1.264 " + fade );
    ASSERT_EQ( r.status, 0 ) << r.out;
    const std::string text = read_text( dir + "/s.log" );

    struct { int in; const char *group; std::vector<int> expect; } cases[] = {
        { 2, "w:5,40,-3 ", { 5, 40, -3 } },
        { 3, "w:6,70,2,5,30,-4,34,6 ", { 6, 70, 2, 5, 30, -4, 34, 6 } },
        { 4, "", {} },
        { 5, "w:0,1,-128 ", { 0, 1, -128 } },
        { 6, "w:7,127,127,7,0,-128,127,127 ", { 7, 127, 127, 7, 0, -128, 127, 127 } },
        { 7, "w:6,70,2,5,30 ", {} },
    };
    std::string edited = edit_lines( text, [&]( const std::string &l ) {
        stats_line_t s;
        EXPECT_TRUE( parse_line( l, &s ) );
        for( auto &c : cases )
            if( c.in == s.in )
                return with_refs( l, refs_of( l ) + c.group );
        return l; } );
    write_text( dir + "/in.log", edited );
    std::string log;
    std::vector<slice_t> p2 = run_pass( dir, "--pass 2 --stats in.log" + opts, fade, "p2", &log );
    ASSERT_EQ( p2.size(), 12u );
    EXPECT_NE( log.find( "weights at stats line 7 are not 3 or 8 numbers, ignored" ), std::string::npos ) << log;
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.group );
        const slice_t &s = p2[c.in];
        ASSERT_EQ( s.type, 0 );
        ASSERT_FALSE( s.w.empty() );
        if( c.expect.empty() )
        {
            EXPECT_EQ( s.w[0].luma_flag, 0 );
            EXPECT_EQ( s.w[0].chroma_flag, 0 );
        }
        else
        {
            long ld = -1, cd = -1;
            weight_entry_t e = group_entry( c.expect, &ld, &cd );
            /* a weight that changes nothing is not sent */
            if( e.luma_weight == 1L << ld && e.luma_offset == 0 )
                e.luma_flag = 0;
            EXPECT_EQ( s.w[0], e );
            if( e.luma_flag )
            {
                EXPECT_EQ( s.luma_denom, ld );
            }
            if( cd >= 0 )
            {
                EXPECT_EQ( s.chroma_denom, cd );
            }
        }
        ran++;
    }
    EXPECT_EQ( ran, 6 );
}

/* Values no weight can take are damage: refused at open, nothing coded. */
TEST( StatsReuse, DamagedWeightGroupsAreRefused )
{
    std::string dir = scratch_dir( "stats_reuse_damaged" );
    std::string fade = write_fade( dir );
    const std::string opts = " --qp 27 --weightp 1 --ref 1 --bframes 0 --keyint 250";
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log" + opts + " -o p1.264 " + fade );
    ASSERT_EQ( r.status, 0 ) << r.out;
    const std::string text = read_text( dir + "/s.log" );
    const char *groups[] = {
        "w:8,40,0 ",                  /* luma denominator above 7 */
        "w:-1,40,0 ",
        "w:5,128,0 ",                 /* luma scale */
        "w:5,-3,0 ",
        "w:5,40,128 ",                /* luma offset */
        "w:5,40,-129 ",
        "w:5,40,0,8,60,0,60,0 ",      /* chroma denominator */
        "w:5,40,0,6,300,0,60,0 ",     /* Cb scale */
        "w:5,40,0,6,60,0,60,-200 ",   /* Cr offset */
        "w:5,40,99999,6,60,0,60,0 ",
    };
    int ran = 0;
    for( const char *g : groups )
    {
        SCOPED_TRACE( g );
        /* line 3 of the file holds input 3 */
        std::vector<std::string> lines = split_lines( text );
        ASSERT_EQ( lines[4].rfind( "in:3 ", 0 ), 0u ) << lines[4];
        lines[4] = with_refs( lines[4], refs_of( lines[4] ) + g );
        write_text( dir + "/in.log", join_lines( lines ) );
        r = run_pellix( dir, "--pass 2 --stats in.log" + opts + " -o p2.264 " + fade );
        EXPECT_NE( r.status, 0 ) << r.out;
        EXPECT_NE( r.out.find( "weights at stats line 3 are out of range" ), std::string::npos ) << r.out;
        EXPECT_EQ( r.out.find( "encoded " ), std::string::npos ) << r.out;
        ran++;
    }
    EXPECT_EQ( ran, 10 );
}

/* ---- reference order ---- */

/* A second pass with three references reorders list 0 as the first pass's
 * counts say: with the counts as written, with counts that put the oldest
 * reference second, with equal counts (the order stays), and with fewer
 * counts than references (the order stays). */
TEST( StatsReuse, ListZeroFollowsTheFirstPassReferenceUse )
{
    std::string dir = scratch_dir( "stats_reuse_refs" );
    const std::string opts = " --qp 26 --ref 3 --bframes 0 --weightp 0 --slow-firstpass --keyint 250 --frames 20";
    std::vector<slice_t> p1 = run_pass( dir, "--pass 1 --stats s.log" + opts, quote( bus() ), "p1" );
    const std::string text = read_text( dir + "/s.log" );
    ASSERT_EQ( p1.size(), 20u );

    struct { const char *name; std::function<std::string( const std::string & )> edit; bool reorders; } cases[] = {
        { "as written", []( const std::string &l ) { return l; }, false },
        { "oldest most used", []( const std::string &l ) {
              return count_numbers( refs_of( l ) ) == 3 ? with_refs( l, "1 2 3 " ) : l; }, true },
        { "equal counts", []( const std::string &l ) {
              std::string r = refs_of( l );
              std::string eq;
              for( char ch : r )
                  if( ch == ' ' )
                      eq += "4 ";
              return with_refs( l, eq ); }, false },
        { "fewer counts", []( const std::string &l ) {
              return refs_of( l ).empty() ? l : with_refs( l, "0 9 " ); }, false },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        std::string edited = edit_lines( text, c.edit );
        write_text( dir + "/in.log", edited );
        std::vector<slice_t> p2 = run_pass( dir, "--pass 2 --stats in.log" + opts, quote( bus() ), "p2" );
        int reordered = 0;
        EXPECT_EQ( check_p_slices_follow_counts( p1, p2, stats_by_input( edited ), &reordered ), 19 );
        if( c.reorders )
        {
            /* a picture with three references: fn-1, then fn-3, then fn-2 */
            int three = 0;
            for( const slice_t &s : p2 )
                if( s.type == 0 && s.num_l0 == 3 )
                {
                    EXPECT_EQ( s.reorder_l0, 1 );
                    std::vector<std::pair<long, long>> expect = { { 0, 0 }, { 0, 1 }, { 1, 0 } };
                    EXPECT_EQ( s.mod_l0, expect );
                    three++;
                }
            EXPECT_GE( three, 15 );
            EXPECT_GE( reordered, 15 );
        }
        else if( strcmp( c.name, "as written" ) )
        {
            EXPECT_EQ( reordered, 0 );
        }
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* Counts that rise with the index reverse the later places of list 0:
 * every P or B picture with three or more references and a count for each
 * is coded with a reordered list 0, and the stream decodes exactly, with
 * B-frames and weighted duplicates, macroblock-adaptive fields and sliced
 * threads. */
TEST( StatsReuse, ReorderedListsDecodeInEveryCodingMode )
{
    const char *cases[] = {
        "--ref 4 --bframes 2 --b-pyramid none --weightp 2",
        "--ref 4 --bframes 2 --b-pyramid none --interlaced",
        "--ref 4 --bframes 2 --b-pyramid none --weightp 2 --sliced-threads --threads 3",
    };
    int ran = 0;
    for( const char *c : cases )
    {
        SCOPED_TRACE( c );
        std::string dir = scratch_dir( "stats_reuse_refs_modes_" + std::to_string( ran ) );
        const std::string opts = std::string( " --qp 26 --slow-firstpass --keyint 250 --frames 30 " ) + c;
        run_pass( dir, "--pass 1 --stats s.log" + opts, quote( bus() ), "p1" );
        const std::string text = read_text( dir + "/s.log" );
        std::string edited = edit_lines( text, []( const std::string &l ) {
            std::string asc;
            for( int i = 1; i <= count_numbers( refs_of( l ) ); i++ )
                asc += std::to_string( i ) + " ";
            return with_refs( l, asc + weights_of( l ) ); } );
        write_text( dir + "/in.log", edited );
        std::vector<slice_t> p2 = run_pass( dir, "--pass 2 --stats in.log" + opts, quote( bus() ), "p2" );
        std::map<int, stats_line_t> stats = stats_by_input( edited );
        std::map<int, int> by_coded;
        for( auto &kv : stats )
            by_coded[kv.second.out] = kv.first;
        /* one slice per picture, or the sliced threads' slices in turn */
        int slices_per_picture = std::max<int>( 1, (int)p2.size() / 30 );
        EXPECT_EQ( (int)p2.size(), 30 * slices_per_picture );
        EXPECT_EQ( slices_per_picture > 1, strstr( c, "sliced" ) != nullptr );
        int reordered[2] = { 0, 0 };
        for( size_t k = 0; k < p2.size(); k++ )
        {
            const slice_t &sl = p2[k];
            const stats_line_t &s = stats[by_coded[(int)k / slices_per_picture]];
            if( sl.type <= 1 && sl.num_l0 >= 3 && (int)s.refs.size() == sl.num_l0 )
            {
                EXPECT_EQ( sl.reorder_l0, 1 ) << "slice " << k;
                reordered[sl.type]++;
            }
        }
        EXPECT_GE( reordered[0], 10 );
        EXPECT_GE( reordered[1], 1 );
        ran++;
    }
    EXPECT_EQ( ran, 3 );
}

/* ---- direct mode ---- */

/* With --direct auto the second pass takes each B picture's direct mode
 * from the first pass's letter ('s' spatial, 't' temporal), whatever it
 * would choose itself. */
TEST( StatsReuse, DirectModeFromTheFirstPassLetter )
{
    std::string dir = scratch_dir( "stats_reuse_direct" );
    const std::string opts = " --qp 26 --bframes 3 --b-adapt 0 --direct auto --keyint 250 --frames 40";
    run_pass( dir, "--pass 1 --stats s.log" + opts, quote( bus() ), "p1" );
    const std::string text = read_text( dir + "/s.log" );
    int letters = 0;
    for( auto &kv : stats_by_input( text ) )
        letters += kv.second.direct == 's' || kv.second.direct == 't';
    ASSERT_GE( letters, 20 ) << text;

    auto set_letter = []( const std::string &l, const std::function<char( int )> &pick ) {
        stats_line_t s;
        EXPECT_TRUE( parse_line( l, &s ) );
        std::string out = l;
        if( s.type == 'b' || s.type == 'B' )
            out[l.find( " d:" ) + 3] = pick( s.in );
        return out; };
    struct { const char *name; std::function<char( int )> pick; } cases[] = {
        { "as written", nullptr },
        { "all temporal", []( int ) { return 't'; } },
        { "all spatial", []( int ) { return 's'; } },
        { "by parity", []( int in ) { return in & 1 ? 's' : 't'; } },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        std::string edited = c.pick ? edit_lines( text, [&]( const std::string &l ) { return set_letter( l, c.pick ); } ) : text;
        write_text( dir + "/in.log", edited );
        std::vector<slice_t> p2 = run_pass( dir, "--pass 2 --stats in.log" + opts, quote( bus() ), "p2" );
        std::map<int, char> letter_by_coded;
        for( auto &kv : stats_by_input( edited ) )
            letter_by_coded[kv.second.out] = kv.second.direct;
        int b = 0, spatial = 0;
        for( size_t k = 0; k < p2.size(); k++ )
        {
            if( p2[k].type != 1 )
                continue;
            char l = letter_by_coded[(int)k];
            if( l != 's' && l != 't' )
                continue;
            EXPECT_EQ( p2[k].direct_spatial, l == 's' ? 1 : 0 ) << "picture " << k;
            spatial += l == 's';
            b++;
        }
        EXPECT_GE( b, 20 );
        if( c.pick && !strcmp( c.name, "by parity" ) )
        {
            EXPECT_TRUE( spatial > 0 && spatial < b );
        }
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* A first pass made with another direct mode holds no letters: the second
 * pass with --direct auto says so and chooses for itself, scoring both
 * modes as a third pass on the same file does (which scores them to write
 * its letters): the same choice for every B picture. */
TEST( StatsReuse, DirectAutoAfterAnotherFirstPassChoosesItself )
{
    std::string dir = scratch_dir( "stats_reuse_direct_none" );
    const std::string common = " --qp 26 --bframes 3 --b-adapt 0 --no-scenecut --keyint 250 --frames 40";
    run_pass( dir, "--pass 1 --stats s.log --direct temporal" + common, quote( bus() ), "p1" );
    for( auto &kv : stats_by_input( read_text( dir + "/s.log" ) ) )
        EXPECT_EQ( kv.second.direct, '-' );
    std::string log;
    std::vector<slice_t> p2 = run_pass( dir, "--pass 2 --stats s.log --direct auto" + common, quote( bus() ), "p2", &log );
    EXPECT_NE( log.find( "direct=auto not used on the first pass" ), std::string::npos ) << log;
    write_text( dir + "/copy.log", read_text( dir + "/s.log" ) );
    std::vector<slice_t> one = run_pass( dir, "--pass 3 --stats copy.log --direct auto" + common, quote( bus() ), "p3" );
    ASSERT_EQ( p2.size(), one.size() );
    int b = 0, spatial = 0;
    for( size_t k = 0; k < p2.size(); k++ )
    {
        ASSERT_EQ( p2[k].type, one[k].type );
        if( p2[k].type != 1 )
            continue;
        EXPECT_EQ( p2[k].direct_spatial, one[k].direct_spatial ) << "picture " << k;
        b++;
        spatial += one[k].direct_spatial == 1;
    }
    EXPECT_GE( b, 20 );
    EXPECT_TRUE( spatial > 0 && spatial < b ) << spatial << " of " << b << " spatial";
}

} // namespace
