/*
 * Checks and times the motion-compensation table: prediction, averaging, weighting, copies,
 * half-pixel planes, integral rows and cost propagation. The usual path is to fill a source, mark
 * two destinations, call the reference and the tested routine with equal arguments, and let
 * compare_output separate wrong samples from stray writes. Routines that depend on other slots of
 * their table, above all the weighting ones, are registered with the whole table and set up
 * through prepare_weight. Benchmarks share one set of planes, and add_benches attaches some of
 * them by entry name once the list is complete.
 */
#include "tests/checkasm/check_mc.h"

#include <math.h>
#include <stdlib.h>

#include <functional>
#include <memory>

#include "common/common.h"

namespace pellix_check {

// Walks both buffers byte by byte, margins included, and turns the first relevant difference into
// a row and column relative to origin. A difference inside the region is a wrong sample, one in
// the slack columns of a valid row is ignored, and one elsewhere is a stray write. Returns false
// after recording the failure.
bool compare_output( const guarded_buf_t &ref, const guarded_buf_t &tst, int origin, int stride,
                     const region_t &r, context_t &c, const char *what )
{
    const int margin = guarded_buf_t::MARGIN;
    // Starting at -margin and ending past size() takes in the guard bytes on both sides, so writes
    // just outside the buffer are reported here too.
    for( int i = -margin; i < ref.size() + margin; i++ )
    {
        uint8_t a = ref.data()[i], b = tst.data()[i];
        if( a == b )
            continue;
        int rel = i - origin;
        // Division is rounded down for negative offsets: with stride 64, rel = -1 gives y = -1 and
        // x = 63, where plain division would give row 0.
        int y = rel >= 0 ? rel / stride : -( ( -rel + stride - 1 ) / stride );
        int x = rel - y * stride;
        /* a column left of the origin belongs to the row before it only when
         * it lies beyond the left slack */
        if( x >= stride - r.slack_left && y + 1 >= r.y0 && y + 1 < r.y1 )
        {
            // With stride 256 and a left slack of 24, rel = -8 first reads as row -1, column 248.
            // As 248 is at least 232 and row 0 is valid, it becomes row 0, column -8.
            x -= stride;
            y += 1;
        }
        bool rows = y >= r.y0 && y < r.y1;
        bool inside = rows && x >= r.x0 && x < r.x1;
        bool slack = rows && x >= r.x0 - r.slack_left && x < r.x1 + r.slack_right;
        if( !inside && slack )
            continue;
        if( inside )
            c.fail( "%s: sample (%d, %d) expected %d, got %d", what, x, y, a, b );
        else
            c.fail( "%s: wrote outside its output at (%d, %d) (byte %d)", what, x, y, i );
        return false;
    }
    return true;
}

namespace {

using table_t = qenc_mc_functions_t;
using entries_t = std::vector<entry_t<table_t>>;

// Indexed by block size number, so the order must match qenc_pixel_size and the QENC_PIXEL
// constants that are passed to slot_name.
const char *const size_names[10] = { "16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4", "4x2", "2x4", "2x2" };

// Builds names such as "mc.avg[8x8]"; without an index only the prefix is added. add_benches looks
// entries up by this exact spelling.
std::string slot_name( const char *slot, int i = -1 )
{
    std::string s = std::string( "mc." ) + slot;
    if( i >= 0 )
        s += std::string( "[" ) + size_names[i] + "]";
    return s;
}

/* Four luma planes in one buffer, spaced by multiples of 64 bytes with a
 * stride that is a multiple of 64, as frames have them; the block under test
 * sits far enough inside that every vector reaches only buffer samples. */
struct luma_planes_t
{
    // 192 is 3 * 64, so each row and each plane starts at the same position within a 64-byte line
    // as the buffer does.
    static constexpr int STRIDE = 192, ROWS = 96, PLANE = STRIDE * ROWS;
    guarded_buf_t buf{ 4 * PLANE };
    pixel *plane( int k ) { return buf.data() + k * PLANE; }
    void fill_all( int pattern, pellix_test::rng_t &rng )
    {
        for( int k = 0; k < 4; k++ )
            fill( plane( k ), STRIDE, STRIDE, ROWS, pattern, rng );
    }
};

/* Prepares a weight record with a table's own cache form.  The vector forms
 * choose among the table's weighting slots, so they get a context whose
 * motion-compensation table is the one under test. */
void prepare_weight( const table_t &t, qenc_weight_t *w )
{
    // One context per thread is reused for all calls. The table must be copied in before
    // weight_cache runs, since the cache form reads its slots from there.
    static thread_local std::unique_ptr<qenc_t> h( new qenc_t() );
    h->mc = t;
    t.weight_cache( h.get(), w );
}

// Kind 0 sets the scale to 1 << denom, a pure offset, and kind 1 has no offset; the other two
// leave both random. Denominator 7 makes the pure-offset scale 128, one above the random range.
void random_weight( qenc_weight_t *w, context_t &c )
{
    memset( w, 0, sizeof(*w) );
    w->i_denom = c.range( 0, 7 );
    int kind = c.range( 0, 3 );
    w->i_scale = kind == 0 ? 1 << w->i_denom : c.range( -128, 127 );
    w->i_offset = kind == 1 ? 0 : c.range( -128, 127 );
}

// One body serves two slots: mc_luma, which writes its block to the destination, and get_ref,
// which may instead return a pointer into a reference plane. GET_REF selects the widths, the extra
// row and the way results are compared.
template<bool GET_REF>
void check_luma( const table_t &ref, const table_t &tst, context_t &c )
{
    static const int widths_mc[] = { 4, 8, 16 };
    static const int widths_ref[] = { 4, 8, 12, 16, 20 };
    luma_planes_t planes;
    guarded_buf_t dr( 64 * 24 ), dt( 64 * 24 );
    for( int t = 0; t < 400 && !c.failed(); t++ )
    {
        int pattern = t < PAT_COUNT ? t : PAT_RANDOM;
        // Filling four planes is costly next to one call, so after the pattern trials they are
        // refilled only every fiftieth trial, while size, vector, position and weight keep
        // changing.
        if( t < PAT_COUNT || t % 50 == 0 )
            planes.fill_all( pattern, c.rng );
        int w = GET_REF ? widths_ref[c.range( 0, 4 )] : widths_mc[c.range( 0, 2 )];
        int h = 2 * c.range( 1, 8 );
        // Every third trial uses a square block, with 20-wide blocks limited to 16 rows; the
        // others have an even height from 2 to 16.
        if( t % 3 == 0 ) h = w == 20 ? 16 : QENC_MIN( w, 16 );
        /* the half-pixel search asks for one row more than the block */
        if( GET_REF && t % 5 == 1 ) h = QENC_MIN( h, 16 ) + 1;
        /* the block starts at every offset within a 64-byte line */
        int bx = 32 + ( t & 63 ), by = 32;
        // Vectors are in quarter samples, so 96 moves the block by 24. From column 32 the leftmost
        // read starts at 8, and from column 95 a 20-wide block ends near 140, well inside the 192
        // columns.
        int mvx = c.range( -96, 96 ), mvy = c.range( -96, 96 );
        pixel *src[4];
        for( int k = 0; k < 4; k++ )
            src[k] = planes.plane( k ) + by * luma_planes_t::STRIDE + bx;
        qenc_weight_t wr, wt;
        bool weighted = c.range( 0, 3 ) == 0;
        if( weighted )
        {
            random_weight( &wr, c );
            // The parameters are copied before either table prepares its record, so both start
            // from the same weight but each keeps the cache form and functions of its own table.
            wt = wr;
            prepare_weight( ref, &wr );
            prepare_weight( tst, &wt );
        }
        else
        {
            // A zeroed record stands for no weighting.
            memset( &wr, 0, sizeof(wr) );
            wt = wr;
        }
        int ds = c.range( 0, 1 ) ? 32 : 64;
        dr.mark();
        dt.mark();
        uint64_t h_planes = planes.buf.hash();
        char what[128];
        snprintf( what, sizeof(what), "%s %dx%d at mv (%d, %d)%s, block offset %d", pattern_name( pattern ), w, h, mvx, mvy,
                  weighted ? " weighted" : "", bx & 63 );
        if( !GET_REF )
        {
            ref.mc_luma( dr.data(), ds, src, luma_planes_t::STRIDE, mvx, mvy, w, h, &wr );
            tst.mc_luma( dt.data(), ds, src, luma_planes_t::STRIDE, mvx, mvy, w, h, &wt );
            compare_output( dr, dt, 0, ds, { 0, w, 0, h }, c, what );
        }
        else
        {
            // The stride is an in-out argument: each version gets its own variable, because one
            // may return its destination and the other a plane with another stride.
            int sr = ds, st = ds;
            pixel *pr = ref.get_ref( dr.data(), &sr, src, luma_planes_t::STRIDE, mvx, mvy, w, h, &wr );
            pixel *pt = tst.get_ref( dt.data(), &st, src, luma_planes_t::STRIDE, mvx, mvy, w, h, &wt );
            // The returned pointers are followed with their own strides, so only the samples of
            // the prediction have to agree, not where they are stored. The break leaves the inner
            // loop, and the failed state ends the outer one.
            for( int y = 0; y < h && !c.failed(); y++ )
                for( int x = 0; x < w; x++ )
                    if( pr[y * sr + x] != pt[y * st + x] )
                    {
                        c.fail( "%s: sample (%d, %d) expected %d, got %d", what, x, y, pr[y * sr + x], pt[y * st + x] );
                        break;
                    }
            /* what lies in dst beyond the block is not the prediction */
            bool in_dst = pt == dt.data();
            if( in_dst && !compare_output( dt, dt, 0, ds, { 0, w, 0, h }, c, what ) )
                break;
            // A pointer other than the destination must lie in a reference plane, so the stride
            // handed back has to be that of the planes.
            if( !in_dst && st != luma_planes_t::STRIDE )
                c.fail( "%s: returned a plane pointer with stride %d", what, st );
        }
        if( planes.buf.hash() != h_planes )
            c.fail( "%s: changed the reference planes", what );
    }
}

// Predicts two chroma blocks from one plane of interleaved samples and compares each output
// separately. All seven block sizes are drawn at random.
void check_chroma( qenc_mc_chroma_t ref, qenc_mc_chroma_t tst, context_t &c )
{
    const int S = 256, ROWS = 64;
    guarded_buf_t src( S * ROWS ), ur( 32 * 10 ), ut( 32 * 10 ), vr( 32 * 10 ), vt( 32 * 10 );
    const int sizes[][2] = { { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 }, { 4, 2 }, { 2, 4 }, { 2, 2 } };
    for( int t = 0; t < 300 && !c.failed(); t++ )
    {
        int pattern = t < PAT_COUNT ? t : PAT_RANDOM;
        if( t < PAT_COUNT || t % 40 == 0 )
            fill( src.data(), S, S, ROWS, pattern, c.rng );
        const int *sz = sizes[c.range( 0, 6 )];
        // Chroma vectors are in eighth samples, so 128 moves the block by 16 samples, or 32 bytes
        // of interleaved data. The smallest start, byte 48 and row 24, therefore stays inside the
        // plane.
        int mvx = c.range( -128, 128 ), mvy = c.range( -128, 128 );
        // The offset is even so that the block starts on the first sample of an interleaved pair;
        // an odd one would swap the two outputs.
        int bx = 2 * ( 24 + ( t & 31 ) ), by = 24;
        int ds = c.range( 0, 1 ) ? 16 : 32;
        ur.mark(); ut.mark(); vr.mark(); vt.mark();
        ref( ur.data(), vr.data(), ds, src.data() + by * S + bx, S, mvx, mvy, sz[0], sz[1] );
        tst( ut.data(), vt.data(), ds, src.data() + by * S + bx, S, mvx, mvy, sz[0], sz[1] );
        char what[96];
        snprintf( what, sizeof(what), "%s %dx%d at mv (%d, %d)", pattern_name( pattern ), sz[0], sz[1], mvx, mvy );
        // The second output is compared only when the first one matches, which keeps the report to
        // one failure per trial.
        if( compare_output( ur, ut, 0, ds, { 0, sz[0], 0, sz[1] }, c, what ) )
            compare_output( vr, vt, 0, ds, { 0, sz[0], 0, sz[1] }, c, what );
    }
}

void check_avg( qenc_mc_avg_t ref, qenc_mc_avg_t tst, context_t &c, int i )
{
    const int w = qenc_pixel_size[i][0], h = qenc_pixel_size[i][1];
    guarded_buf_t s1( 64 * 20 ), s2( 64 * 20 ), dr( 32 * 16 ), dt( 32 * 16 );
    /* Implicit bi-prediction weights run from -64 to 128. */
    const int weights[] = { 32, 0, 64, -63, 127, 1, 63, -64, 128 };
    const int n_weights = QENC_ARRAY_ELEMS( weights );
    for( int t = 0; t < 100 && !c.failed(); t++ )
    {
        // The first nine trials set a maximal source against a zero one, where weights outside 0
        // to 64 push the result beyond 8 bits and make it clip. The next nine repeat the weights
        // on the checker and extreme patterns.
        int p1 = t < n_weights ? PAT_MAX : PAT_RANDOM, p2 = t < n_weights ? PAT_ZERO : PAT_RANDOM;
        if( t >= n_weights && t < 2 * n_weights ) { p1 = PAT_CHECKER; p2 = PAT_EXTREME; }
        // Trial 12 takes weights[3], which is -63. After the eighteen fixed trials, two of three
        // use 32, the plain average, and the rest draw from the full range.
        int weight = t < 2 * n_weights ? weights[t % n_weights] : c.range( 0, 2 ) ? 32 : c.range( -64, 128 );
        // The sources have different strides and any offset from 0 to 15, so a version may not
        // assume aligned input or a shared stride.
        int st1 = c.range( 0, 1 ) ? 32 : 64, st2 = c.range( 0, 1 ) ? 16 : 48;
        int o1 = c.range( 0, 15 ), o2 = c.range( 0, 15 );
        fill( s1.data(), 64, 64, 20, p1, c.rng );
        fill( s2.data(), 64, 64, 20, p2, c.rng );
        int ds = c.range( 0, 1 ) ? 16 : 32;
        dr.mark();
        dt.mark();
        ref( dr.data(), ds, s1.data() + o1, st1, s2.data() + o2, st2, weight );
        tst( dt.data(), ds, s1.data() + o1, st1, s2.data() + o2, st2, weight );
        char what[96];
        snprintf( what, sizeof(what), "weight %d, strides %d/%d, offsets %d/%d", weight, st1, st2, o1, o2 );
        compare_output( dr, dt, 0, ds, { 0, w, 0, h }, c, what );
    }
}

// Calls each width's function in a weighting table directly by index. i_offset_sign tells which
// table is under test: 0 for general weighting, 1 for added and -1 for subtracted offsets.
void check_weight_table( const qenc_weight_fn_t *ref, const qenc_weight_fn_t *tst, context_t &c,
                         const table_t &rt, const table_t &tt, int i_offset_sign )
{
    // Position k here must name the width that function k of the table handles; the message and
    // the slack depend on it.
    const int widths[QENC_WEIGHT_WIDTHS] = { 2, 4, 8, 12, 16, 20 };
    guarded_buf_t src( 64 * 16 ), dr( 64 * 16 ), dt( 64 * 16 );
    for( int t = 0; t < 200 && !c.failed(); t++ )
    {
        int k = t % QENC_WEIGHT_WIDTHS;
        qenc_weight_t w;
        random_weight( &w, c );
        // The record must suit the table being called, because the functions rely on the form
        // weight_cache prepared. Offset tables therefore get pure offsets, and the general table
        // has such a scale lowered by one.
        if( i_offset_sign )
        {
            /* the offset tables serve pure offsets of their sign */
            w.i_scale = 1 << w.i_denom;
            // The range runs to 128 for both signs, yet an offset is a signed byte: -128 is kept
            // and 128 is cut to 127. Zero is left to the adding table.
            w.i_offset = i_offset_sign * c.range( i_offset_sign > 0 ? 0 : 1, 128 );
            if( w.i_offset > 127 ) w.i_offset = 127;
        }
        else if( w.i_scale == 1 << w.i_denom )
            w.i_scale--;  /* the vector cache forms send pure offsets to the offset tables */
        qenc_weight_t wr = w, wt = w;
        prepare_weight( rt, &wr );
        prepare_weight( tt, &wt );
        int pattern = t < PAT_COUNT ? t : PAT_RANDOM;
        fill( src.data(), 64, 64, 16, pattern, c.rng );
        int h = 2 * c.range( 1, 8 );
        int ds = c.range( 0, 1 ) ? 32 : 64;
        dr.mark();
        dt.mark();
        ref[k]( dr.data(), ds, src.data(), 64, &wr, h );
        tst[k]( dt.data(), ds, src.data(), 64, &wt, h );
        char what[128];
        snprintf( what, sizeof(what), "width %d, denom %d scale %d offset %d, %s", widths[k], w.i_denom, w.i_scale, w.i_offset,
                  pattern_name( pattern ) );
        /* widths 2 and 12 may be served by the 4- and 16-wide routines,
         * which fill the destination's spare columns */
        int slack = widths[k] == 2 ? 2 : widths[k] == 12 ? 4 : 0;
        compare_output( dr, dt, 0, ds, { 0, widths[k], 0, h, 0, slack }, c, what );
    }
}

// Compares a fixed-width copy for heights of 4 to 16 rows with independent strides. No slack is
// allowed, so a copy wider than w fails.
void check_copy( qenc_mc_copy_t ref, qenc_mc_copy_t tst, context_t &c, int w, int i_align_src )
{
    guarded_buf_t src( 64 * 16 + 16 ), dr( 64 * 16 ), dt( 64 * 16 );
    for( int t = 0; t < 40 && !c.failed(); t++ )
    {
        int h = 4 * c.range( 1, 4 );
        // Rounds the offset down to a multiple of the alignment: 16 always gives 0, while 1 keeps
        // any offset from 0 to 15. The 16 spare source bytes hold the largest shift.
        int off = c.range( 0, 15 ) / i_align_src * i_align_src;
        fill( src.data(), 64, 64, 16, PAT_RANDOM, c.rng );
        int ds = c.range( 0, 1 ) ? 32 : 64, ss = c.range( 0, 1 ) ? 32 : 64;
        dr.mark();
        dt.mark();
        ref( dr.data(), ds, src.data() + off, ss, h );
        tst( dt.data(), ds, src.data() + off, ss, h );
        char what[64];
        snprintf( what, sizeof(what), "height %d, source offset %d", h, off );
        compare_output( dr, dt, 0, ds, { 0, w, 0, h }, c, what );
    }
}

// The two 8x8 inputs lie side by side in one reconstruction-layout block, the second 16 columns to
// the right. The output is 8 rows of 16 interleaved bytes.
void check_store_interleave( qenc_store_interleave_t ref, qenc_store_interleave_t tst, context_t &c )
{
    guarded_buf_t src( QENC_FDEC_STRIDE * 8 ), dr( 64 * 8 ), dt( 64 * 8 );
    for( int t = 0; t < 20 && !c.failed(); t++ )
    {
        fill( src.data(), QENC_FDEC_STRIDE, QENC_FDEC_STRIDE, 8, t < PAT_COUNT ? t : PAT_RANDOM, c.rng );
        int ds = c.range( 0, 1 ) ? 16 : 64;
        dr.mark();
        dt.mark();
        ref( dr.data(), ds, src.data(), src.data() + 16 );
        tst( dt.data(), ds, src.data(), src.data() + 16 );
        compare_output( dr, dt, 0, ds, { 0, 16, 0, 8 }, c, "interleaved block" );
    }
}

// Splits interleaved rows into two 8x8 blocks that share one destination, the second starting half
// a stride in. With stride 16 they touch, so no slack is possible; with a wider stride the first
// may spill 8 columns.
void check_load_deinterleave( qenc_load_deinterleave_t ref, qenc_load_deinterleave_t tst, context_t &c, int dst_stride )
{
    guarded_buf_t src( 64 * 8 ), dr( dst_stride * 8 ), dt( dst_stride * 8 );
    for( int t = 0; t < 20 && !c.failed(); t++ )
    {
        fill( src.data(), 64, 64, 8, t < PAT_COUNT ? t : PAT_RANDOM, c.rng );
        int ss = c.range( 0, 1 ) ? 16 : 64;
        dr.mark();
        dt.mark();
        ref( dr.data(), src.data(), ss );
        tst( dt.data(), src.data(), ss );
        /* U at columns 0-7, V at columns 8-15 (encode layout) or 16-23 */
        if( compare_output( dr, dt, 0, dst_stride, { 0, 8, 0, 8, 0, dst_stride == 16 ? 0 : 8 }, c, "U block" ) )
            compare_output( dr, dt, dst_stride / 2, dst_stride, { 0, 8, 0, 8 }, c, "V block" );
    }
}

/* Plane copies: aligned planes of every width; vector cores may write each
 * destination row up to its stride. */
template<int KIND>
void check_plane_copy( const table_t &ref, const table_t &tst, context_t &c )
{
    // KIND selects plain copy, interleaving or deinterleaving. A stride of 1024 in the buffers
    // leaves room for the widest interleaved row: width 368 needs a stride of 768.
    const int S = 1024, H = 12;
    guarded_buf_t su( S * H ), sv( S * H ), dr( S * H ), dt( S * H ), dr2( S * H ), dt2( S * H );
    for( int t = 0; t < 40 && !c.failed(); t++ )
    {
        // The first trials use 16, 32, 48 and 64, then 320 to 368, all multiples of 16 that suit
        // vector loops. Later widths are arbitrary, which exercises the tails.
        int w = t < 4 ? 16 * ( t + 1 ) : t < 8 ? 256 + 16 * t : c.range( 1, KIND == 0 ? 400 : 200 );
        int h = c.range( 1, H );
        // Gives the next multiple of 16 above the row length plus 16: 1 byte gives 32 and 16 bytes
        // give 48. At least 17 spare bytes thus follow each row, and the slack passed below covers
        // them.
        int ds = KIND == 1 ? ( ( 2 * w + 16 ) | 15 ) + 1 : ( ( w + 16 ) | 15 ) + 1;
        int ss = KIND == 2 ? ( ( 2 * w + 16 ) | 15 ) + 1 : ( ( w + 16 ) | 15 ) + 1;
        fill( su.data(), S, S, H, PAT_RANDOM, c.rng );
        fill( sv.data(), S, S, H, PAT_RANDOM, c.rng );
        dr.mark(); dt.mark(); dr2.mark(); dt2.mark();
        char what[64];
        snprintf( what, sizeof(what), "%dx%d", w, h );
        if( KIND == 0 )
        {
            ref.plane_copy( dr.data(), ds, su.data(), ss, w, h );
            tst.plane_copy( dt.data(), ds, su.data(), ss, w, h );
            compare_output( dr, dt, 0, ds, { 0, w, 0, h, 0, ds - w }, c, what );
        }
        else if( KIND == 1 )
        {
            ref.plane_copy_interleave( dr.data(), ds, su.data(), ss, sv.data(), ss, w, h );
            tst.plane_copy_interleave( dt.data(), ds, su.data(), ss, sv.data(), ss, w, h );
            compare_output( dr, dt, 0, ds, { 0, 2 * w, 0, h, 0, ds - 2 * w }, c, what );
        }
        else
        {
            ref.plane_copy_deinterleave( dr.data(), ds, dr2.data(), ds, su.data(), ss, w, h );
            tst.plane_copy_deinterleave( dt.data(), ds, dt2.data(), ds, su.data(), ss, w, h );
            if( compare_output( dr, dt, 0, ds, { 0, w, 0, h, 0, ds - w }, c, what ) )
                compare_output( dr2, dt2, 0, ds, { 0, w, 0, h, 0, ds - w }, c, what );
        }
    }
}

// Builds the three half-pixel planes with both versions from one band and compares them in turn,
// stopping at the first plane that differs. Each plane has its own buffer, so a write to the wrong
// one is visible.
void check_hpel( qenc_hpel_filter_t ref, qenc_hpel_filter_t tst, context_t &c )
{
    const int S = 256, ROWS = 40, PAD = 32;
    guarded_buf_t src( S * ROWS );
    guarded_buf_t out[2][3] = { { guarded_buf_t( S * ROWS ), guarded_buf_t( S * ROWS ), guarded_buf_t( S * ROWS ) },
                                { guarded_buf_t( S * ROWS ), guarded_buf_t( S * ROWS ), guarded_buf_t( S * ROWS ) } };
    // Each version gets its own scratch row, so neither can profit from intermediate values the
    // other left behind.
    std::vector<int16_t> br( 2 * S + 64 ), bt( 2 * S + 64 );
    for( int t = 0; t < 32 && !c.failed(); t++ )
    {
        int pattern = t < PAT_COUNT ? t : PAT_RANDOM;
        fill( src.data(), S, S, ROWS, pattern, c.rng );
        if( t >= 30 )
        {
            /* the largest six-tap sums: columns and rows follow 1 0 1 1 0 1
             * (or its complement), so the vertical sums read 42 x 255,
             * -10 x 255, 42 x 255, ... and the centre sums exceed 16 bits */
            static const int on[6] = { 1, 0, 1, 1, 0, 1 };
            // A pixel is white when its row and column entries agree, so a row reads either the
            // pattern or its complement. Trial 31 shifts the rows by 1 and the columns by 93 % 6 =
            // 3 against trial 30.
            for( int y = 0; y < ROWS; y++ )
                for( int x = 0; x < S; x++ )
                    src.data()[y * S + x] = ( on[( y + t ) % 6] ^ !on[( x + 3 * t ) % 6] ) ? 255 : 0;
        }
        /* a band of a frame: from 8 columns left of an aligned picture start */
        int w = 16 * c.range( 1, 10 ) + 16;
        // At most 24 rows are filtered, starting at row 8, which keeps 8 rows above and below for
        // the vertical taps.
        int h = c.range( 1, ROWS - 2 * 8 );
        // Even trials start at column 24 and odd ones at column 32. The left slack of PAD - 8 = 24
        // columns then reaches back to column 0 at the lower start, but not into the row before.
        int origin = 8 * S + PAD - 8 + ( t & 1 ) * 8;
        for( auto &set : out )
            for( auto &b : set )
                b.mark();
        uint64_t h_src = src.hash();
        ref( out[0][0].data() + origin, out[0][1].data() + origin, out[0][2].data() + origin, src.data() + origin, S, w, h, br.data() );
        tst( out[1][0].data() + origin, out[1][1].data() + origin, out[1][2].data() + origin, src.data() + origin, S, w, h, bt.data() );
        if( src.hash() != h_src )
            c.fail( "changed its source plane" );
        char what[64];
        snprintf( what, sizeof(what), "%s band %dx%d", pattern_name( pattern ), w, h );
        /* the vertical plane is defined at columns -2 .. width+2; rounded-up
         * lengths may write into the frame border */
        if( compare_output( out[0][0], out[1][0], origin, S, { 0, w, 0, h, PAD - 8, PAD }, c, ( std::string( "horizontal, " ) + what ).c_str() )
         && compare_output( out[0][1], out[1][1], origin, S, { -2, w + 3, 0, h, PAD - 10, PAD - 3 }, c, ( std::string( "vertical, " ) + what ).c_str() ) )
            compare_output( out[0][2], out[1][2], origin, S, { 0, w, 0, h, PAD - 8, PAD }, c, ( std::string( "centre, " ) + what ).c_str() );
    }
}

// Makes four reduced planes from one picture with each version. Widths are multiples of 8 up to
// 152 and no slack is granted, although the stride of 176 would leave room for it.
void check_lowres( qenc_frame_init_lowres_core_t ref, qenc_frame_init_lowres_core_t tst, context_t &c )
{
    const int S = 320, ROWS = 66, DS = 176;
    guarded_buf_t src( S * ROWS );
    std::vector<guarded_buf_t *> d;
    // Entries 0 to 3 are the reference outputs and 4 to 7 the tested ones. This function owns
    // them, so the loop must end by its condition or a break to reach the deletes below.
    for( int k = 0; k < 8; k++ )
        d.push_back( new guarded_buf_t( DS * 34 ) );
    for( int t = 0; t < 24 && !c.failed(); t++ )
    {
        int pattern = t < PAT_COUNT ? t : PAT_RANDOM;
        fill( src.data(), S, S, ROWS, pattern, c.rng );
        int w = 8 * c.range( 1, 19 ), h = c.range( 1, 32 );
        for( auto *b : d ) b->mark();
        ref( src.data(), d[0]->data(), d[1]->data(), d[2]->data(), d[3]->data(), S, DS, w, h );
        tst( src.data(), d[4]->data(), d[5]->data(), d[6]->data(), d[7]->data(), S, DS, w, h );
        char what[64];
        snprintf( what, sizeof(what), "%s %dx%d", pattern_name( pattern ), w, h );
        for( int k = 0; k < 4; k++ )
            if( !compare_output( *d[k], *d[k + 4], 0, DS, { 0, w, 0, h }, c, what ) )
                break;
    }
    for( auto *b : d ) delete b;
}

/* Integral rows: the entries within the portable range must match; vector
 * versions also fill the last 4 or 8 entries of the row. */
template<int KIND>
void check_integral( const table_t &ref, const table_t &tst, context_t &c )
{
    // The odd kinds, which are the 8-wide sums, use a stride of 192 and the others 128.
    const int S = 128 + 64 * ( KIND & 1 );
    std::vector<uint8_t> pix( S * 2 );
    for( int t = 0; t < 30 && !c.failed(); t++ )
    {
        // The first trial is all black and the second all white, the two extremes of the sums; the
        // rest are random.
        for( auto &p : pix ) p = (uint8_t)( t < 2 ? 255 * t : c.rng.next() );
        std::vector<uint16_t> ar( S * 18 ), at;
        // Both arrays begin with the same random contents, so sums that build on values already
        // stored start from equal ground, and entries a routine should not touch can be compared
        // as well.
        for( auto &v : ar ) v = (uint16_t)c.rng.next();
        at = ar;
        // Row 9 lies in the middle of the 18 rows, which leaves valid memory before and after the
        // row being written.
        int row = 9 * S;
        int last = 0;
        switch( KIND )
        {
            case 0: ref.integral_init4h( &ar[row], pix.data(), S ); tst.integral_init4h( &at[row], pix.data(), S ); last = S - 4; break;
            case 1: ref.integral_init8h( &ar[row], pix.data(), S ); tst.integral_init8h( &at[row], pix.data(), S ); last = S - 8; break;
            case 2: ref.integral_init4v( &ar[S], &ar[0], S ); tst.integral_init4v( &at[S], &at[0], S ); last = S - 8; break;
            case 3: ref.integral_init8v( &ar[0], S ); tst.integral_init8v( &at[0], S ); last = S - 8; break;
        }
        // The whole array is compared, not just the target row, so a write to another row is
        // found. Columns from last onwards are exempt in every row.
        for( int i = 0; i < (int)ar.size(); i++ )
        {
            int x = i % S;
            if( ar[i] != at[i] && x < last )
            {
                c.fail( "stride %d: entry %d of row %d expected %u, got %u", S, x, i / S, ar[i], at[i] );
                break;
            }
        }
    }
}

// Lengths are multiples of 16 from 16 to 4096. The buffer is treated as a single row of 4096, so
// anything written past n counts as a stray write.
void check_memcpy( qenc_memcpy_aligned_t ref, qenc_memcpy_aligned_t tst, context_t &c )
{
    guarded_buf_t src( 4096 ), dr( 4096 ), dt( 4096 );
    for( int t = 0; t < 20 && !c.failed(); t++ )
    {
        int n = 16 * c.range( 1, 256 );
        fill( src.data(), 4096, 4096, 1, PAT_RANDOM, c.rng );
        dr.mark();
        dt.mark();
        ref( dr.data(), src.data(), n );
        tst( dt.data(), src.data(), n );
        char what[32];
        snprintf( what, sizeof(what), "%d bytes", n );
        compare_output( dr, dt, 0, 4096, { 0, n, 0, 1 }, c, what );
    }
}

void check_memzero( qenc_memzero_aligned_t ref, qenc_memzero_aligned_t tst, context_t &c )
{
    guarded_buf_t dr( 4096 ), dt( 4096 );
    for( int t = 0; t < 20 && !c.failed(); t++ )
    {
        // The routine is called with multiples of 128 only, up to the full 4096 bytes. The marker
        // fill beforehand makes bytes that were not cleared stand out.
        int n = 128 * c.range( 1, 32 );
        dr.mark();
        dt.mark();
        ref( dr.data(), n );
        tst( dt.data(), n );
        char what[32];
        snprintf( what, sizeof(what), "%d bytes", n );
        compare_output( dr, dt, 0, 4096, { 0, n, 0, 1 }, c, what );
    }
}

void check_prefetch( const table_t &, const table_t &tst, context_t & )
{
    /* cache hints only: they must accept the macroblock loop's arguments */
    guarded_buf_t y( 64 * 64 ), uv( 64 * 32 );
    // Nothing is compared: the test passes when the calls return. The pointers start 16 luma and 8
    // chroma rows into the buffers.
    tst.prefetch_fenc( y.data() + 16 * 64, 64, uv.data() + 8 * 64, 64, 1 );
    tst.prefetch_ref( y.data() + 16 * 64, 64, 0 );
    tst.prefetch_ref( y.data() + 16 * 64, 64, 1 );
}

/* The vector versions use an approximate reciprocal refined by one Newton
 * step, so their results may differ slightly from the portable ones. */
void check_mbtree( qenc_mbtree_propagate_cost_t ref, qenc_mbtree_propagate_cost_t tst, context_t &c )
{
    const int N = 100;
    // Sixteen spare entries let a vector version read and write whole groups beyond the last valid
    // one.
    uint16_t prop[N + 16], intra[N + 16], inter[N + 16], qs[N + 16];
    int32_t dr[N + 16], dt[N + 16];
    for( int t = 0; t < 20 && !c.failed(); t++ )
    {
        for( int i = 0; i < N + 16; i++ )
        {
            // The intra cost is at least 1 because the routine divides by it. The first two trials
            // use the full 16-bit range and later ones more ordinary values.
            intra[i] = (uint16_t)c.range( 1, t < 2 ? 65535 : 20000 );
            // The top two bits are random flags, and the low 14 bits never exceed those of the
            // intra cost: intra 20000 limits them to 20000 & 0x3fff = 3616.
            inter[i] = (uint16_t)( ( c.rng.next() & 0xc000 ) | c.range( 0, intra[i] & 0x3fff ) );
            prop[i] = (uint16_t)c.range( 0, t < 2 ? 65535 : 5000 );
            qs[i] = (uint16_t)c.range( 1, t < 2 ? 65535 : 1024 );
        }
        float fps = t < 2 ? 1.0f : (float)c.range( 100, 2000 ) / 1000.0f;
        int n = c.range( 1, N );
        for( int i = 0; i < N + 16; i++ ) dr[i] = dt[i] = 0x5a5a5a5a;
        ref( dr, prop, intra, inter, qs, &fps, n );
        tst( dt, prop, intra, inter, qs, &fps, n );
        // The allowed error is one thousandth of the expected value but at least 1: an expected
        // 50000 may be off by 50, and 1500 by 1.
        for( int i = 0; i < n; i++ )
            if( abs( dr[i] - dt[i] ) > QENC_MAX( 1, abs( dr[i] ) / 1000 ) )
            {
                c.fail( "entry %d of %d: expected %d, got %d", i, n, dr[i], dt[i] );
                break;
            }
        // Writes are tolerated up to the next multiple of 16. For n = 20 entries 20 to 31 may
        // change, while 32 to 99 must keep their filler.
        for( int i = n; i < N; i++ )
            if( dt[i] != 0x5a5a5a5a && i >= ( ( n + 15 ) & ~15 ) )
            {
                c.fail( "wrote entry %d of a row of %d", i, n );
                break;
            }
    }
}

// Registers a slot whose checker needs only the two function pointers. The overload below takes a
// benchmark as well; entries made here can still get one from add_benches.
template<class Get, class Check>
void add( entries_t &e, std::string name, Get get, Check check )
{
    e.push_back( make_entry<table_t>( std::move( name ), get, check ) );
}

template<class Get, class Check, class Bench>
void add( entries_t &e, std::string name, Get get, Check check, Bench bench )
{
    e.push_back( make_entry<table_t>( std::move( name ), get, check, bench ) );
}

/* Fixed inputs for the benchmarks. */
struct bench_planes_t
{
    luma_planes_t luma;
    guarded_buf_t dst{ 64 * 64 }, dst2{ 64 * 64 }, dst3{ 64 * 64 };
    std::vector<int16_t> buf = std::vector<int16_t>( 512 );
    bench_planes_t()
    {
        pellix_test::rng_t rng( 1 );
        luma.fill_all( PAT_RANDOM, rng );
    }
    // Row 32, column 32 of a plane, far enough in for the small vectors and offsets the benchmarks
    // use.
    pixel *at( int k ) { return luma.plane( k ) + 32 * luma_planes_t::STRIDE + 32; }
};

// The planes are built on first use and then shared, so a run that times nothing never fills them.
bench_planes_t &bench_planes()
{
    static bench_planes_t p;
    return p;
}

void bench_luma( const table_t &t, bench_t &b, bool get_ref )
{
    bench_planes_t &p = bench_planes();
    pixel *src[4] = { p.at( 0 ), p.at( 1 ), p.at( 2 ), p.at( 3 ) };
    qenc_weight_t w;
    memset( &w, 0, sizeof(w) );
    int mv = 0;
    b.run( [&] {
        /* every quarter position in turn, 16x16 */
        int stride = 32;
        // The counter steps through 16 positions, its low two bits moving x and the next two y: 6
        // gives the vector (6, 5), one full sample plus a half and a quarter. The stride is reset
        // in each call because get_ref may change it.
        mv = ( mv + 1 ) & 15;
        if( get_ref )
            t.get_ref( p.dst.data(), &stride, src, luma_planes_t::STRIDE, 4 + ( mv & 3 ), 4 + ( mv >> 2 ), 16, 16, &w );
        else
            t.mc_luma( p.dst.data(), 32, src, luma_planes_t::STRIDE, 4 + ( mv & 3 ), 4 + ( mv >> 2 ), 16, 16, &w );
    } );
}

/* Slots whose checker needs the whole table (its weight cache form) are
 * registered with the table itself as the value. */
template<class Get, class Check>
void add_whole( entries_t &e, std::string name, Get get, Check check )
{
    // The getter only exposes the slot as an untyped pointer, while the checker receives both
    // tables and reads what it needs. The entry has no benchmark until the caller or add_benches
    // sets one.
    e.push_back( { std::move( name ),
                   [get]( const table_t &t ) { return reinterpret_cast<const void *>( get( t ) ); },
                   check } );
}

/* Timings of slots registered above without one: a 16x16 block, a row of a
 * 128-wide picture or a row of 64 macroblocks. */
void add_benches( entries_t &e )
{
    // Attaches a benchmark to the entry of exactly this name if it has none yet. A name without an
    // entry is passed over silently, so renaming a slot in mc_registry means renaming it here too.
    auto bench_of = [&e]( const char *name, std::function<void( const table_t &, bench_t & )> f ) {
        for( auto &entry : e )
            if( entry.name == name && !entry.bench )
                entry.bench = f;
    };
    bench_of( "mc.copy[16x16]", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.copy[QENC_PIXEL_16x16]( p.dst.data(), 64, p.at( 0 ), luma_planes_t::STRIDE, 16 ); } );
    } );
    bench_of( "mc.copy[8x8]", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        // The source is shifted by 3 bytes, so the time is that of an unaligned load.
        b.run( [&] { t.copy[QENC_PIXEL_8x8]( p.dst.data(), 64, p.at( 0 ) + 3, luma_planes_t::STRIDE, 8 ); } );
    } );
    bench_of( "mc.load_deinterleave_8x8x2_fenc", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.load_deinterleave_8x8x2_fenc( p.dst.data(), p.at( 0 ), luma_planes_t::STRIDE ); } );
    } );
    bench_of( "mc.store_interleave_8x8x2", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.store_interleave_8x8x2( p.dst.data(), 64, p.at( 0 ), p.at( 0 ) + 16 ); } );
    } );
    bench_of( "mc.plane_copy_deinterleave", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.plane_copy_deinterleave( p.dst.data(), 64, p.dst2.data(), 64, p.at( 0 ), luma_planes_t::STRIDE, 64, 16 ); } );
    } );
    bench_of( "mc.plane_copy_interleave", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        // Interleaving two rows of 64 makes rows of 128 bytes, which exceed the 64-byte stride of
        // the dst buffers; the output therefore goes to the fourth luma plane.
        b.run( [&] { t.plane_copy_interleave( p.luma.plane( 3 ), luma_planes_t::STRIDE, p.dst.data(), 64, p.dst2.data(), 64, 64, 16 ); } );
    } );
    bench_of( "mc.weight", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        qenc_weight_t w;
        memset( &w, 0, sizeof(w) );
        // 50 / 64 with an offset of -3 is a true scaling. The offsetadd benchmark below uses 4 / 4
        // with 9, a pure offset, to suit its table. Index 4 is the 16-wide function in both.
        w.i_denom = 6, w.i_scale = 50, w.i_offset = -3;
        prepare_weight( t, &w );
        b.run( [&] { t.weight[4]( p.dst.data(), 64, p.at( 0 ), luma_planes_t::STRIDE, &w, 16 ); } );
    } );
    bench_of( "mc.offsetadd", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        qenc_weight_t w;
        memset( &w, 0, sizeof(w) );
        w.i_denom = 2, w.i_scale = 4, w.i_offset = 9;
        prepare_weight( t, &w );
        b.run( [&] { t.offsetadd[4]( p.dst.data(), 64, p.at( 0 ), luma_planes_t::STRIDE, &w, 16 ); } );
    } );
    bench_of( "mc.memcpy_aligned", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.memcpy_aligned( p.dst.data(), p.luma.plane( 1 ), 1024 ); } );
    } );
    bench_of( "mc.memzero_aligned", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.memzero_aligned( p.dst.data(), 1024 ); } );
    } );
    // Static storage lets the lambdas below use the sums without capturing them and keeps them
    // alive after this function returns, when the benchmarks run.
    static std::vector<uint16_t> isum( 192 * 24 );
    bench_of( "mc.integral_init8h", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.integral_init8h( &isum[192 * 9], p.luma.plane( 0 ), 192 ); } );
    } );
    bench_of( "mc.integral_init4h", []( const table_t &t, bench_t &b ) {
        bench_planes_t &p = bench_planes();
        b.run( [&] { t.integral_init4h( &isum[192 * 9], p.luma.plane( 0 ), 192 ); } );
    } );
    bench_of( "mc.integral_init8v", []( const table_t &t, bench_t &b ) {
        b.run( [&] { t.integral_init8v( &isum[0], 192 ); } );
    } );
    bench_of( "mc.integral_init4v", []( const table_t &t, bench_t &b ) {
        b.run( [&] { t.integral_init4v( &isum[192], &isum[0], 192 ); } );
    } );
    bench_of( "mc.mbtree_propagate_cost", []( const table_t &t, bench_t &b ) {
        // The vectors hold 72 entries for a row of 64, a small reserve past the end of the row.
        static std::vector<uint16_t> prop( 72, 300 ), intra( 72, 2000 ), inter( 72, 1200 ), qs( 72, 256 );
        static std::vector<int32_t> out( 72 );
        float fps = 0.8f;
        b.run( [&] { t.mbtree_propagate_cost( out.data(), prop.data(), intra.data(), inter.data(), qs.data(), &fps, 64 ); } );
    } );
}

} // namespace

// Lists the slots with their checkers. Where e.back() is given a benchmark, that line must
// directly follow the matching add_whole, and add_benches must come last because it searches the
// finished list.
std::vector<entry_t<qenc_mc_functions_t>> mc_registry()
{
    entries_t e;
    add_whole( e, "mc.mc_luma", []( const table_t &t ) { return t.mc_luma; }, check_luma<false> );
    e.back().bench = []( const table_t &t, bench_t &b ) { bench_luma( t, b, false ); };
    add_whole( e, "mc.get_ref", []( const table_t &t ) { return t.get_ref; }, check_luma<true> );
    e.back().bench = []( const table_t &t, bench_t &b ) { bench_luma( t, b, true ); };
    add( e, "mc.mc_chroma", []( const table_t &t ) { return t.mc_chroma; }, check_chroma,
         []( qenc_mc_chroma_t f, bench_t &b ) {
             bench_planes_t &p = bench_planes();
             int mv = 0;
             // The low three bits of the counter give the x fraction and the high three the y
             // fraction, so 64 calls visit all 64 eighth-sample positions once.
             b.run( [&] { mv = ( mv + 1 ) & 63; f( p.dst.data(), p.dst2.data(), 16, p.at( 0 ), luma_planes_t::STRIDE, mv & 7, mv >> 3, 8, 8 ); } );
         } );
    for( int i = 0; i < 10; i++ )
        add( e, slot_name( "avg", i ), [i]( const table_t &t ) { return t.avg[i]; },
             [i]( qenc_mc_avg_t r, qenc_mc_avg_t v, context_t &c ) { check_avg( r, v, c, i ); },
             []( qenc_mc_avg_t f, bench_t &b ) {
                 bench_planes_t &p = bench_planes();
                 // The second source is shifted by 3 bytes and the weight is 20, so this times the
                 // weighted path on unaligned input rather than the plain average.
                 b.run( [&] { f( p.dst.data(), 32, p.at( 0 ), luma_planes_t::STRIDE, p.at( 1 ) + 3, luma_planes_t::STRIDE, 20 ); } );
             } );
    const int copy_sizes[3][2] = { { QENC_PIXEL_16x16, 16 }, { QENC_PIXEL_8x8, 8 }, { QENC_PIXEL_4x4, 4 } };
    for( const auto &cs : copy_sizes )
    {
        int i = cs[0], w = cs[1];
        /* the aligned copies get sources at their block's alignment */
        add( e, slot_name( "copy", i ), [i]( const table_t &t ) { return t.copy[i]; },
             [w]( qenc_mc_copy_t r, qenc_mc_copy_t v, context_t &c ) { check_copy( r, v, c, w, w == 16 ? 16 : 1 ); } );
    }
    // The same check as for the 16x16 copy above, but with an alignment of 1, so the source may
    // start at any of 16 offsets.
    add( e, "mc.copy_16x16_unaligned", []( const table_t &t ) { return t.copy_16x16_unaligned; },
         []( qenc_mc_copy_t r, qenc_mc_copy_t v, context_t &c ) { check_copy( r, v, c, 16, 1 ); } );
    add( e, "mc.store_interleave_8x8x2", []( const table_t &t ) { return t.store_interleave_8x8x2; }, check_store_interleave );
    add( e, "mc.load_deinterleave_8x8x2_fenc", []( const table_t &t ) { return t.load_deinterleave_8x8x2_fenc; },
         []( qenc_load_deinterleave_t r, qenc_load_deinterleave_t v, context_t &c ) { check_load_deinterleave( r, v, c, QENC_FENC_STRIDE ); } );
    add( e, "mc.load_deinterleave_8x8x2_fdec", []( const table_t &t ) { return t.load_deinterleave_8x8x2_fdec; },
         []( qenc_load_deinterleave_t r, qenc_load_deinterleave_t v, context_t &c ) { check_load_deinterleave( r, v, c, QENC_FDEC_STRIDE ); } );
    add_whole( e, "mc.plane_copy", []( const table_t &t ) { return t.plane_copy; }, check_plane_copy<0> );
    add_whole( e, "mc.plane_copy_interleave", []( const table_t &t ) { return t.plane_copy_interleave; }, check_plane_copy<1> );
    add_whole( e, "mc.plane_copy_deinterleave", []( const table_t &t ) { return t.plane_copy_deinterleave; }, check_plane_copy<2> );
    add( e, "mc.hpel_filter", []( const table_t &t ) { return t.hpel_filter; }, check_hpel,
         []( qenc_hpel_filter_t f, bench_t &b ) {
             bench_planes_t &p = bench_planes();
             /* one 16-row band of a 128-wide picture */
             b.run( [&] { f( p.dst.data() + 8, p.dst2.data() + 8, p.dst3.data() + 8, p.at( 0 ) - 24, 64, 48, 16, p.buf.data() ); } );
         } );
    // Both prefetch entries share one checker, which calls the two slots regardless of which entry
    // is run.
    add_whole( e, "mc.prefetch_fenc", []( const table_t &t ) { return t.prefetch_fenc; }, check_prefetch );
    add_whole( e, "mc.prefetch_ref", []( const table_t &t ) { return t.prefetch_ref; }, check_prefetch );
    add( e, "mc.memcpy_aligned", []( const table_t &t ) { return t.memcpy_aligned; }, check_memcpy );
    add( e, "mc.memzero_aligned", []( const table_t &t ) { return t.memzero_aligned; }, check_memzero );
    add_whole( e, "mc.integral_init4h", []( const table_t &t ) { return t.integral_init4h; }, check_integral<0> );
    add_whole( e, "mc.integral_init8h", []( const table_t &t ) { return t.integral_init8h; }, check_integral<1> );
    add_whole( e, "mc.integral_init4v", []( const table_t &t ) { return t.integral_init4v; }, check_integral<2> );
    add_whole( e, "mc.integral_init8v", []( const table_t &t ) { return t.integral_init8v; }, check_integral<3> );
    add( e, "mc.frame_init_lowres_core", []( const table_t &t ) { return t.frame_init_lowres_core; }, check_lowres,
         []( qenc_frame_init_lowres_core_t f, bench_t &b ) {
             bench_planes_t &p = bench_planes();
             // The first output takes columns 0 to 31 of dst and the fourth columns 32 to 63, so
             // two 32-wide planes share one buffer with stride 64.
             b.run( [&] { f( p.luma.plane( 0 ), p.dst.data(), p.dst2.data(), p.dst3.data(), p.dst.data() + 32, luma_planes_t::STRIDE, 64, 32, 32 ); } );
         } );
    add_whole( e, "mc.weight", []( const table_t &t ) { return t.weight; },
               []( const table_t &r, const table_t &v, context_t &c ) { check_weight_table( r.weight, v.weight, c, r, v, 0 ); } );
    add_whole( e, "mc.offsetadd", []( const table_t &t ) { return t.offsetadd; },
               []( const table_t &r, const table_t &v, context_t &c ) { check_weight_table( r.offsetadd, v.offsetadd, c, r, v, 1 ); } );
    add_whole( e, "mc.offsetsub", []( const table_t &t ) { return t.offsetsub; },
               []( const table_t &r, const table_t &v, context_t &c ) { check_weight_table( r.offsetsub, v.offsetsub, c, r, v, -1 ); } );
    /* a cache form is checked through the weighting it sets up */
    add_whole( e, "mc.weight_cache", []( const table_t &t ) { return t.weight_cache; },
               []( const table_t &r, const table_t &v, context_t &c ) {
                   // Each version prepares its own record from equal parameters and then weights
                   // the same 16x4 block with the function it chose. The records themselves are
                   // not compared, as their cached form may differ between versions.
                   for( int t = 0; t < 100 && !c.failed(); t++ )
                   {
                       qenc_weight_t w;
                       random_weight( &w, c );
                       qenc_weight_t wr = w, wt = w;
                       prepare_weight( r, &wr );
                       prepare_weight( v, &wt );
                       // The pointer is tested before use, so a cache form that sets no function
                       // is reported by its parameters rather than crashing in the call below.
                       if( !wt.weightfn )
                       {
                           c.fail( "left weightfn empty for denom %d scale %d offset %d", w.i_denom, w.i_scale, w.i_offset );
                           break;
                       }
                       alignas(16) uint8_t src[32 * 4], dr[32 * 4], dt[32 * 4];
                       for( auto &s : src ) s = (uint8_t)c.rng.next();
                       memset( dr, 0, sizeof(dr) );
                       memset( dt, 0, sizeof(dt) );
                       wr.weightfn[4]( dr, 32, src, 32, &wr, 4 );
                       wt.weightfn[4]( dt, 32, src, 32, &wt, 4 );
                       for( int y = 0; y < 4; y++ )
                           if( memcmp( dr + 32 * y, dt + 32 * y, 16 ) )
                           {
                               c.fail( "denom %d scale %d offset %d: weighting differs", w.i_denom, w.i_scale, w.i_offset );
                               // Ends the row loop, so a block with several wrong rows is reported
                               // once.
                               y = 4;
                           }
                   }
               } );
    add( e, "mc.mbtree_propagate_cost", []( const table_t &t ) { return t.mbtree_propagate_cost; }, check_mbtree );
    add_benches( e );
    return e;
}

} // namespace pellix_check
