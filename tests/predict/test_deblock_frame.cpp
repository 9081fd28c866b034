/*
 * Random small frames are filtered twice, once by the library's row driver and once by a plain
 * sample-line reference, and the results must agree byte for byte. Both sides take types, QPs,
 * field flags and strengths from the same frame_t, and both get their neighbours from its
 * neighbours_of(), so a mismatch points at edge selection, thresholds or filtering. A second group
 * swaps the filter table for recorders, which shows which edges the driver visits, in what order
 * and with what thresholds. The last group checks the single-macroblock entry point, which filters
 * inner luma edges and leaves strengths behind for later use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/deblock.h"
#include "tests/predict/deblock_reference.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

constexpr int I_4x4 = 0, I_16x16 = 2, P_L0 = 4, P_SKIP = 6, B_BI_BI = 16;
// The constants are ordered so that one comparison splits them: 0 and 2 are intra, while 4, 6 and
// 16 are inter.
bool intra( int t ) { return t < 4; }

/* A small frame with its per-macroblock arrays, prepared neighbours and
 * strengths, deblocked by the driver and by the reference below. */
struct frame_t
{
    int mbw, mbh, mbaff;
    int aoff = 0, boff = 0, coff = 0;
    bool cross_slices = true;
    std::vector<uint8_t> luma, chroma;
    // Both strides are 16 bytes per macroblock with no padding. Chroma holds two interleaved
    // components of 8 samples each, so a chroma row is as wide as a luma row but there are half as
    // many rows.
    int stride_y, stride_uv;
    std::vector<int8_t> type, qp;
    std::vector<uint8_t> field, t8, nnz;
    std::vector<uint16_t> slice;
    std::vector<uint8_t> strength;   /* 64 bytes per macroblock, whole frame */
    std::vector<uint8_t> rows[2];    /* the driver's two strength rows */
    uint8_t qpc[52];
    qenc_deblock_functions_t lf;
    // Holds raw pointers into this object's vectors, plus this object itself in opaque. Copying a
    // frame_t copies those pointers unchanged, so a copy needs its own setup() before it goes to
    // the driver.
    qenc_deblock_frame_t h;

    frame_t( int w, int hgt, int b_mbaff ) : mbw( w ), mbh( hgt ), mbaff( b_mbaff )
    {
        stride_y = 16*mbw;
        stride_uv = 16*mbw;
        luma.resize( stride_y * 16*mbh );
        chroma.resize( stride_uv * 8*mbh );
        int n = mbw*mbh;
        type.assign( n, P_L0 );
        qp.assign( n, 30 );
        field.assign( n, 0 );
        t8.assign( n, 0 );
        nnz.assign( 24*n, 0 );
        slice.assign( n, 0 );
        strength.assign( 64*n, 0 );
        rows[0].assign( 64*mbw, 0 );
        rows[1].assign( 64*mbw, 0 );
        qenc_deblock_init( 0, &lf, mbaff );
    }

    uint8_t *bs( int xy ) { return &strength[64*xy]; }
    // Each direction takes 32 bytes: eight edge slots of four strengths. Slots 0 to 3 are the
    // ordinary edges, and slot 4 holds the second half of a split left or top edge. For example,
    // dir 1, edge 4, k 2 is byte 32 + 16 + 2 = 50 of the macroblock.
    uint8_t &bs( int xy, int dir, int edge, int k ) { return strength[64*xy + 32*dir + 4*edge + k]; }

    // Must run after the offsets are set, because the chroma QP table and the header fields are
    // derived from them here. Strengths are not loaded; the caller copies them in for the row it
    // is about to filter.
    void setup()
    {
        const deblock_ref::tables_t &T = deblock_ref::tables_t::get();
        // The offset is applied before the lookup and clipped to the table's range: with coff 3,
        // QP 50 reads entry 51 rather than 53.
        for( int q = 0; q < 52; q++ )
            qpc[q] = (uint8_t)T.qpc[deblock_ref::clip3( 0, 51, q + coff )];
        memset( &h, 0, sizeof(h) );
        h.i_alpha_c0_offset = aoff;
        h.i_beta_offset = boff;
        h.b_mbaff = mbaff;
        h.i_chroma_qp_offset = coff;
        h.b_cabac = 1;
        h.chroma_qp_table = qpc;
        h.plane[0] = luma.data();
        h.plane[1] = chroma.data();
        h.i_stride[0] = stride_y;
        h.i_stride[1] = stride_uv;
        h.i_mb_width = mbw;
        h.i_mb_stride = mbw;
        h.type = type.data();
        h.qp = qp.data();
        h.field = field.data();
        h.transform_size = t8.data();
        h.non_zero_count = nnz.data();
        h.deblock_strength[0] = (uint8_t (*)[2][8][4])rows[0].data();
        // Progressive frames use one strength row for both parities, so indexing by mb_y & 1 works
        // either way. Pair rows need two separate ones, since both macroblock rows of a pair must
        // be present at once.
        h.deblock_strength[1] = (uint8_t (*)[2][8][4])( mbaff ? rows[1].data() : rows[0].data() );
        h.deblock_neighbours = neighbours;
        h.opaque = this;
        h.loopf = &lf;
    }

    /* The deblocking neighbour rules: progressive, or interlaced pairs. */
    static void neighbours( qenc_deblock_frame_t *h, int mb_x, int mb_y )
    {
        // The driver calls back through a plain function pointer, so the owning frame is recovered
        // from opaque.
        frame_t *f = (frame_t *)h->opaque;
        qenc_deblock_mb_t &mb = h->mb;
        f->neighbours_of( mb, mb_x, mb_y );
    }

    void neighbours_of( qenc_deblock_mb_t &mb, int mb_x, int mb_y ) const
    {
        int xy = mb_y*mbw + mb_x;
        mb.i_mb_x = mb_x;
        mb.i_mb_y = mb_y;
        mb.i_mb_xy = xy;
        mb.b_interlaced = mbaff ? field[xy] : 0;
        // A field macroblock looks two rows up, to the macroblock of the same parity in the pair
        // above; a frame macroblock looks one row up. So row 3 gives 1 for field and 2 for frame.
        int top_y = mb_y - 1 - mb.b_interlaced;
        mb.i_mb_left_xy[0] = mb.i_mb_left_xy[1] = xy - 1;
        if( mbaff )
        {
            // The top field macroblock under a frame pair moves from that pair's upper macroblock
            // to its lower one, which holds the lines next to the edge. For mb_y 2 the result goes
            // from 0 to 1, the same neighbour the bottom field macroblock gets.
            if( mb.b_interlaced && !( mb_y & 1 ) && mb_y >= 2 && !field[xy - mbw] )
                top_y++;
            // When the left pair is coded in the other mode, the current macroblock touches both
            // of its macroblocks. Entry 0 is then the upper one and entry 1 the lower one,
            // whichever half of the pair is current.
            if( mb_x > 0 && field[xy - 1] != field[xy] )
            {
                if( mb_y & 1 )
                    mb.i_mb_left_xy[0] = xy - 1 - mbw;
                else
                    mb.i_mb_left_xy[1] = xy - 1 + mbw;
            }
        }
        mb.i_mb_top_y = top_y;
        // Negative when there is nothing above, so it may be used as an index only after the row
        // test below, or when QENC_MB_TOP is set.
        mb.i_mb_top_xy = top_y*mbw + mb_x;
        mb.i_neighbour = 0;
        if( mb_x > 0 && ( cross_slices || slice[xy - 1] == slice[xy] ) )
            mb.i_neighbour |= QENC_MB_LEFT;
        // Comparing with the field flag rejects both field macroblocks of the first pair (0 > 1
        // and 1 > 1 fail), yet lets the lower frame macroblock of that pair see the upper one (1 >
        // 0).
        if( mb_y > mb.b_interlaced && ( cross_slices || slice[mb.i_mb_top_xy] == slice[xy] ) )
            mb.i_neighbour |= QENC_MB_TOP;
    }

    /* Runs the driver row by row, copying each row's strengths into the
     * two-row store the way macroblock coding leaves them. */
    void run_driver()
    {
        setup();
        for( int y = 0; y < mbh; y += 1 + mbaff )
        {
            // The store holds at most two rows, so each row's strengths have to be copied just
            // before that row is filtered; copying the whole frame first would leave only the last
            // ones.
            for( int yy = y; yy <= y + mbaff; yy++ )
                memcpy( h.deblock_strength[yy & 1], &strength[64*yy*mbw], 64*mbw );
            qenc_frame_deblock_row( &h, y );
        }
    }

    /* ---- The reference: H.264 clause 8.7 on the macroblocks' own lines ---- */

    /* Plane row of line k of macroblock row mb_y (k may run below 0 for the
     * samples above the macroblock, which lie on the same field or frame
     * lines). */
    int row_of( int mb_y, int k, int fld, int height ) const
    {
        if( fld )
            return 2*height*( mb_y >> 1 ) + ( mb_y & 1 ) + 2*k;
        return height*mb_y + k;
    }

    // Filters in place, so order is part of the result: pairs go left to right, upper macroblock
    // before lower, and within each plane the vertical edges come before the horizontal ones.
    // Later edges read samples that earlier ones have already changed.
    void reference()
    {
        const deblock_ref::tables_t &T = deblock_ref::tables_t::get();
        auto QPC = [&]( int q ) { return T.qpc[deblock_ref::clip3( 0, 51, q + coff )]; };
        for( int y0 = 0; y0 < mbh; y0 += 1 + mbaff )
            for( int mb_x = 0; mb_x < mbw; mb_x++ )
                for( int mb_y = y0; mb_y <= y0 + mbaff; mb_y++ )
                {
                    qenc_deblock_mb_t mb;
                    neighbours_of( mb, mb_x, mb_y );
                    int xy = mb.i_mb_xy, fld = mb.b_interlaced;
                    // Both macroblocks of a pair share one field flag, so testing left entry 0 is
                    // enough to know the mode of the whole left pair.
                    bool mixed_left = mbaff && ( mb.i_neighbour & QENC_MB_LEFT ) && field[mb.i_mb_left_xy[0]] != fld;
                    // A frame macroblock at the top of its pair, below a field pair, has its top
                    // edge filtered twice, once against each field.
                    bool double_top = mbaff && ( mb.i_neighbour & QENC_MB_TOP ) && !( mb_y & 1 ) && !fld && field[mb.i_mb_top_xy];

                    for( int plane = 0; plane < 2; plane++ )
                    {
                        bool c = plane == 1;
                        uint8_t *base = c ? chroma.data() : luma.data();
                        int stride = c ? stride_uv : stride_y;
                        int height = c ? 8 : 16;
                        // For chroma each macroblock's QP is converted first and the averages
                        // below are taken on the converted values. Averaging luma QPs and
                        // converting afterwards can give a different result, because the table is
                        // not linear.
                        auto qp_of = [&]( int n ) { return c ? QPC( qp[n] ) : qp[n]; };
                        int qcur = qp_of( xy );
                        /* vertical edges: luma at x = 0, 4, 8, 12; chroma at 0 and 4 (bytes 0 and 8) */
                        for( int e = 0; e < 4; e++ )
                        {
                            if( c && ( e & 1 ) )
                                continue;
                            if( e == 0 && !( mb.i_neighbour & QENC_MB_LEFT ) )
                                continue;
                            // With the 8x8 transform, luma has no transform edges at 4 and 12, so
                            // odd edges are skipped. Chroma edges do not depend on this flag.
                            if( !c && ( e & 1 ) && t8[xy] )
                                continue;
                            for( int k = 0; k < height; k++ )
                            {
                                int bS, qav = qcur;
                                // One strength covers four luma lines or two chroma lines, so both
                                // planes use the same four values per edge.
                                int seg = c ? k >> 1 : k >> 2;
                                if( e == 0 )
                                {
                                    int left = xy - 1, half = 0;
                                    if( mixed_left )
                                    {
                                        /* each line meets the left macroblock that holds the same plane row */
                                        half = fld ? k / ( height / 2 ) : k & 1;
                                        int i = fld ? k % ( height / 2 ) : k >> 1;
                                        seg = c ? i : i >> 1;
                                        left = mb.i_mb_left_xy[half];
                                    }
                                    // Intra on either side forces 4 on a left edge, in field
                                    // macroblocks too. The types decide this, so a stored strength
                                    // matters only between two inter macroblocks. The second half
                                    // of a mixed edge is read from slot 4.
                                    bS = intra( type[xy] ) || intra( type[left] ) ? 4 : bs( xy, 0, 4*half, seg );
                                    qav = ( qcur + qp_of( left ) + 1 ) >> 1;
                                }
                                else
                                    bS = bs( xy, 0, e, seg );
                                int row = row_of( mb_y, k, fld, height );
                                for( int comp = 0; comp <= (int)c; comp++ )
                                {
                                    // The 4*e is in bytes, which suits both planes: chroma edge 2
                                    // lands on byte 8, sample 4 of each component. The component
                                    // index then selects one of the interleaved pair, and a step
                                    // of 2 stays within it.
                                    uint8_t *s = base + row*stride + 16*mb_x + 4*e + comp;
                                    deblock_ref::filter_line( s, c ? 2 : 1, bS, c, qav + aoff, qav + boff );
                                }
                            }
                        }
                        /* horizontal edges */
                        for( int e = 0; e < 4; e++ )
                        {
                            if( c && ( e & 1 ) )
                                continue;
                            if( e == 0 && !( mb.i_neighbour & QENC_MB_TOP ) )
                                continue;
                            if( !c && ( e & 1 ) && t8[xy] )
                                continue;
                            int k0 = c ? 2*e : 4*e; /* first line below the edge */
                            for( int pass = 0; pass < ( e == 0 && double_top ? 2 : 1 ); pass++ )
                                for( int x = 0; x < 16; x++ )
                                {
                                    // Chroma uses the same shift because x counts bytes: four
                                    // bytes are two samples of each component, which is the width
                                    // one strength covers there.
                                    int seg = x >> 2, bS, qav = qcur, row, step;
                                    if( e == 0 && double_top )
                                    {
                                        /* against each field macroblock of the pair above, on its own lines */
                                        int top = xy - 2*mbw + pass*mbw;
                                        bS = intra( type[xy] ) || intra( type[top] ) ? 3 : bs( xy, 1, 4*pass, seg );
                                        qav = ( qcur + qp_of( top ) + 1 ) >> 1;
                                        // Each pass begins one row lower and steps two rows, so it
                                        // stays on one field on both sides of the edge. For luma
                                        // at mb_y 2, pass 0 works on rows 32, 34, ... against 30,
                                        // 28, ..., and pass 1 on the odd rows.
                                        row = height*mb_y + pass;
                                        step = 2;
                                    }
                                    else
                                    {
                                        if( e == 0 )
                                        {
                                            int top = mb.i_mb_top_xy;
                                            // Intra horizontal edges get 4 only between two frame
                                            // macroblocks; if either side is field coded, the
                                            // strength is limited to 3.
                                            bool field_edge = mbaff && ( fld || field[top] );
                                            bS = intra( type[xy] ) || intra( type[top] ) ? ( field_edge ? 3 : 4 ) : bs( xy, 1, 0, seg );
                                            qav = ( qcur + qp_of( top ) + 1 ) >> 1;
                                        }
                                        else
                                            bS = bs( xy, 1, e, seg );
                                        row = row_of( mb_y, k0, fld, height );
                                        step = fld ? 2 : 1;
                                    }
                                    uint8_t *s = base + row*stride + 16*mb_x + x;
                                    deblock_ref::filter_line( s, step*stride, bS, c, qav + aoff, qav + boff );
                                }
                        }
                    }
                }
    }
};

/* Content whose edges get filtered in both directions: 4x4 tiles, each
 * a small random step from its left and upper tiles (sometimes a jump to 0
 * or 255), with a little noise on every sample. */
void fill_plane( std::vector<uint8_t> &pl, int width, rng_t &rng )
{
    int height = (int)pl.size() / width;
    int tw = width / 4, th = height / 4;
    int step = rng.range( 0, 2 ) == 0 ? 30 : rng.range( 2, 10 );
    // Tiles are ints so that -1 can mark a missing neighbour below.
    std::vector<int> tile( tw * th );
    for( int ty = 0; ty < th; ty++ )
        for( int tx = 0; tx < tw; tx++ )
        {
            int left = tx ? tile[ty*tw + tx - 1] : -1, up = ty ? tile[( ty - 1 )*tw + tx] : -1;
            // The first tile is random, the first row and column continue from their single
            // neighbour, and the rest average two: 100 on the left and 103 above give 102. Small
            // steps across tile borders are what the filter acts on, since it leaves large ones
            // alone.
            int v = left < 0 && up < 0 ? rng.range( 0, 255 ) : left < 0 ? up : up < 0 ? left : ( left + up + 1 ) / 2;
            v += rng.range( -step, step );
            if( rng.range( 0, 40 ) == 0 )
                v = rng.range( 0, 1 ) * 255;
            // Clipping before storing keeps the next tiles' predictions within the sample range.
            tile[ty*tw + tx] = deblock_ref::clip1( v );
        }
    for( int y = 0; y < height; y++ )
        for( int x = 0; x < width; x++ )
            pl[y*width + x] = (uint8_t)deblock_ref::clip1( tile[( y/4 )*tw + x/4] + rng.range( -2, 2 ) );
}

void fill_planes( frame_t &f, rng_t &rng )
{
    fill_plane( f.luma, f.stride_y, rng );
    fill_plane( f.chroma, f.stride_uv, rng );
}

/* Types, QPs, transform flags and strengths as macroblock coding would leave
 * them, within what the strength rules can produce. */
void fill_macroblocks( frame_t &f, rng_t &rng, bool any_qp )
{
    // P_L0 is listed twice to make plain inter macroblocks more frequent.
    const int types[] = { I_4x4, I_16x16, P_L0, P_L0, P_SKIP, B_BI_BI };
    int n = f.mbw*f.mbh;
    // The field flag is drawn once per pair and written to both macroblocks, because
    // neighbours_of() and the reference rely on the two being equal.
    for( int y = 0; y < f.mbh; y += 1 + f.mbaff )
        for( int x = 0; x < f.mbw; x++ )
        {
            int fl = f.mbaff ? rng.range( 0, 1 ) : 0;
            for( int yy = y; yy <= y + f.mbaff; yy++ )
                f.field[yy*f.mbw + x] = (uint8_t)fl;
        }
    for( int i = 0; i < n; i++ )
    {
        f.type[i] = (int8_t)types[rng.range( 0, 5 )];
        f.qp[i] = (int8_t)( any_qp ? rng.range( 0, 51 ) : rng.range( 20, 51 ) );
        f.t8[i] = (uint8_t)( f.type[i] != P_SKIP && rng.range( 0, 2 ) == 0 );
    }
    // Runs as a separate pass because the strengths of split edges depend on the types and field
    // flags of neighbours, which must all be final.
    for( int y = 0; y < f.mbh; y++ )
        for( int x = 0; x < f.mbw; x++ )
        {
            int xy = y*f.mbw + x;
            qenc_deblock_mb_t mb;
            f.neighbours_of( mb, x, y );
            // An inter macroblock may keep a strength of 0 to 2 on an edge shared with an intra
            // neighbour. That is harmless to the comparison, as the types override the stored
            // value there.
            bool cur_intra = intra( f.type[xy] );
            for( int dir = 0; dir < 2; dir++ )
                for( int e = 0; e < 4; e++ )
                    for( int k = 0; k < 4; k++ )
                        f.bs( xy, dir, e, k ) = (uint8_t)( cur_intra ? 3 : ( e > 0 && f.type[xy] == P_SKIP ) ? 0 : rng.range( 0, 2 ) );
            // A left edge between field and frame pairs has eight strengths, in slots 0 and 4, one
            // set for each left macroblock. Between inter macroblocks they are at least 1, since
            // the change of mode alone calls for filtering.
            if( f.mbaff && ( mb.i_neighbour & QENC_MB_LEFT ) && f.field[mb.i_mb_left_xy[0]] != mb.b_interlaced )
                for( int half = 0; half < 2; half++ )
                    for( int k = 0; k < 4; k++ )
                        f.bs( xy, 0, 4*half, k ) = (uint8_t)( cur_intra || intra( f.type[mb.i_mb_left_xy[half]] ) ? 4 : rng.range( 1, 2 ) );
            // Slot 0 belongs to the upper macroblock of the field pair above and slot 4 to the
            // lower one. Intra gives 3 here rather than 4 because this is a horizontal field edge.
            if( f.mbaff && ( mb.i_neighbour & QENC_MB_TOP ) && !( y & 1 ) && !mb.b_interlaced && f.field[mb.i_mb_top_xy] )
                for( int j = 0; j < 2; j++ )
                    for( int k = 0; k < 4; k++ )
                        f.bs( xy, 1, 4*j, k ) = (uint8_t)( cur_intra || intra( f.type[xy - 2*f.mbw + j*f.mbw] ) ? 3 : rng.range( 1, 2 ) );
        }
}

struct offsets_t { int aoff, boff, coff; };
const offsets_t offset_cases[] =
{
    { 0, 0, 0 }, { 12, 0, 0 }, { -12, -12, 0 }, { 6, -6, 3 }, { 0, 0, -2 }, { -6, 12, 12 }, { 12, 12, -12 },
};

::testing::AssertionResult frames_equal( const frame_t &a, const frame_t &b )
{
    // The first argument is the expected frame and the second the one under test; the message
    // reports the first difference only, with its position in plane bytes.
    for( size_t i = 0; i < a.luma.size(); i++ )
        if( a.luma[i] != b.luma[i] )
            return ::testing::AssertionFailure() << "luma (" << i % a.stride_y << "," << i / a.stride_y << ") is " << (int)b.luma[i]
                                                 << ", expected " << (int)a.luma[i];
    for( size_t i = 0; i < a.chroma.size(); i++ )
        if( a.chroma[i] != b.chroma[i] )
            return ::testing::AssertionFailure() << "chroma byte (" << i % a.stride_uv << "," << i / a.stride_uv << ") is " << (int)b.chroma[i]
                                                 << ", expected " << (int)a.chroma[i];
    return ::testing::AssertionSuccess();
}

void run_random_frames( int mbaff, int mbw, int mbh, uint32_t seed )
{
    // Without valid reference tables every later comparison would be meaningless, so the run stops
    // here.
    ASSERT_TRUE( deblock_ref::tables_t::get().ok );
    rng_t rng( seed );
    long changed_luma = 0, changed_chroma = 0;
    for( const offsets_t &o : offset_cases )
        for( int round = 0; round < 12; round++ )
        {
            frame_t f( mbw, mbh, mbaff );
            f.aoff = o.aoff; f.boff = o.boff; f.coff = o.coff;
            if( round % 3 == 2 )
            {
                /* two slices, not filtered across each other */
                f.cross_slices = false;
                // Starting between 1 and the last macroblock leaves both slices non-empty. In a
                // progressive frame the boundary may fall in the middle of a row, so left and top
                // availability can differ.
                int first = rng.range( 1, mbw*mbh - 1 );
                if( mbaff )
                    first = 2*mbw;  /* slices start at pair rows here */
                for( int i = first; i < mbw*mbh; i++ )
                    f.slice[i] = 1;
            }
            fill_planes( f, rng );
            fill_macroblocks( f, rng, round & 1 );
            // The copy is made before setup(), which is enough because reference() uses only the
            // vectors and offsets, not the header's pointers.
            frame_t want = f;
            want.reference();
            // Counted before the driver runs, while f still holds the unfiltered picture.
            for( size_t i = 0; i < f.luma.size(); i++ )
                changed_luma += want.luma[i] != f.luma[i];
            for( size_t i = 0; i < f.chroma.size(); i++ )
                changed_chroma += want.chroma[i] != f.chroma[i];
            f.run_driver();
            ASSERT_TRUE( frames_equal( want, f ) ) << ( mbaff ? "interlaced" : "progressive" ) << " offsets " << o.aoff << "/"
                                                   << o.boff << "/" << o.coff << " round " << round;
        }
    /* the reference really filters: a driver doing nothing cannot pass */
    EXPECT_GT( changed_luma, 1000 );
    EXPECT_GT( changed_chroma, 500 );
    fprintf( stderr, "filtered %ld luma and %ld chroma samples\n", changed_luma, changed_chroma );
}

TEST( DeblockFrame, ProgressiveRowsMatchTheStandard )
{
    run_random_frames( 0, 4, 3, test_seed() + 20 );
}

TEST( DeblockFrame, InterlacedPairRowsMatchTheStandard )
{
    // The height has to be even here, since rows are taken in pairs.
    run_random_frames( 1, 3, 4, test_seed() + 21 );
}

/* ---- Which edges the driver filters, seen through a recording table ---- */

struct call_t { int slot; intptr_t off; int alpha, beta; };
// The recorders have the filter table's plain function signatures and cannot carry state, so the
// list and the base address are globals that calls_of_last() sets before each run.
std::vector<call_t> *g_calls;
pixel *g_base;

// The template argument gives every table entry its own function, so the slot is known from which
// function was called. The samples are not touched.
template<int SLOT> void spy_inter( pixel *pix, intptr_t, int alpha, int beta, int8_t * ) { g_calls->push_back( { SLOT, pix - g_base, alpha, beta } ); }
template<int SLOT> void spy_intra( pixel *pix, intptr_t, int alpha, int beta ) { g_calls->push_back( { SLOT, pix - g_base, alpha, beta } ); }

enum { LV, LH, CV, CH, LIV, LIH, CIV, CIH };

// A progressive 2x2 frame in which macroblock 3, at (1, 1), is the one observed: it has both a
// left and a top neighbour. The recorders replace the entries that the base constructor put in the
// table, and strength 2 everywhere keeps edges from being dropped for zero strength.
struct spy_frame_t : frame_t
{
    std::vector<call_t> calls;
    spy_frame_t() : frame_t( 2, 2, 0 )
    {
        lf.luma_vedge = spy_inter<LV>;
        lf.luma_hedge = spy_inter<LH>;
        lf.chroma_vedge = spy_inter<CV>;
        lf.chroma_hedge = spy_inter<CH>;
        lf.luma_intra_vedge = spy_intra<LIV>;
        lf.luma_intra_hedge = spy_intra<LIH>;
        lf.chroma_intra_vedge = spy_intra<CIV>;
        lf.chroma_intra_hedge = spy_intra<CIH>;
        memset( strength.data(), 2, strength.size() );
    }
    /* Calls for macroblock (1, 1), by slot and offset from its corner in
     * the slot's plane. */
    std::vector<std::pair<int, int>> calls_of_last()
    {
        // Starts afresh on each call and repeats setup(), so a test can change QPs, types or
        // offsets and call it again on the same frame.
        calls.clear();
        g_calls = &calls;
        setup();
        // Loads the strengths of macroblocks 2 and 3, the two that make up row 1.
        memcpy( h.deblock_strength[1], &strength[64*2], 128 );
        /* only row 1; its first macroblock has no left neighbour */
        g_base = luma.data();
        qenc_frame_deblock_row( &h, 1 );
        std::vector<std::pair<int, int>> out;
        for( const call_t &c : calls )
        {
            bool is_chroma = c.slot == CV || c.slot == CH || c.slot == CIV || c.slot == CIH;
            intptr_t off = is_chroma ? c.off - ( chroma.data() - luma.data() ) - ( 8*stride_uv + 16 ) : c.off - ( 16*stride_y + 16 );
            if( off >= 0 && ( off % 32 + 32 ) % 32 < 16 )
                out.push_back( { c.slot, (int)off } );
        }
        return out;
    }
};

using calls_t = std::vector<std::pair<int, int>>;
constexpr int S32 = 32; /* both strides of the 2x2 frame */
// The vectors are compared element by element, so these lists fix the call order as well as the
// set of edges: all vertical edges first, luma before chroma at each position.
const calls_t all_edges = { { LV, 0 }, { CV, 0 }, { LV, 4 }, { LV, 8 }, { CV, 8 }, { LV, 12 },
                            { LH, 0 }, { CH, 0 }, { LH, 4*S32 }, { LH, 8*S32 }, { CH, 4*S32 }, { LH, 12*S32 } };
const calls_t mb_edges = { { LV, 0 }, { CV, 0 }, { LH, 0 }, { CH, 0 } };

TEST( DeblockFrame, LowQpAndSkipFilterOnlyMacroblockEdges )
{
    {
        spy_frame_t f;
        EXPECT_EQ( all_edges, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        // The macroblock edges remain because they use the average with the neighbours' QP 30, (15
        // + 30 + 1) >> 1 = 23, which is above the threshold.
        f.qp[3] = 15;  /* offsets 0: the threshold is 15 */
        EXPECT_EQ( mb_edges, f.calls_of_last() );
        f.qp[3] = 16;
        EXPECT_EQ( all_edges, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        // The alpha index rises to 27, but beta still uses 15, where its table is zero, so no
        // inner sample could change.
        f.aoff = 12;   /* the smaller offset counts */
        f.qp[3] = 15;
        EXPECT_EQ( mb_edges, f.calls_of_last() );
        f.qp[3] = 16;
        EXPECT_EQ( all_edges, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        f.coff = 3;    /* a positive chroma offset lowers the threshold to 12 */
        // Chroma reaches only 12 + 3 = 15, so neither plane has inner edges to filter.
        f.qp[3] = 12;
        EXPECT_EQ( mb_edges, f.calls_of_last() );
        f.qp[3] = 13;  /* luma inner edges have alpha 0 here; chroma ones (QP 16) are filtered */
        const calls_t chroma_inner = { { LV, 0 }, { CV, 0 }, { CV, 8 }, { LH, 0 }, { CH, 0 }, { CH, 4*S32 } };
        EXPECT_EQ( chroma_inner, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        f.coff = -2;   /* a negative one does not raise it */
        // Luma at 16 is just above the threshold, while chroma at 16 - 2 = 14 is below it and
        // loses its inner edges.
        f.qp[3] = 16;
        const calls_t luma_inner = { { LV, 0 }, { CV, 0 }, { LV, 4 }, { LV, 8 }, { LV, 12 },
                                     { LH, 0 }, { CH, 0 }, { LH, 4*S32 }, { LH, 8*S32 }, { LH, 12*S32 } };
        EXPECT_EQ( luma_inner, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        f.type[3] = P_SKIP;
        // Even the highest QP brings no inner edges back: the skip type alone rules them out.
        f.qp[3] = 51;
        EXPECT_EQ( mb_edges, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        f.t8[3] = 1;   /* luma edges 1 and 3 go, chroma keeps both */
        const calls_t t8 = { { LV, 0 }, { CV, 0 }, { LV, 8 }, { CV, 8 }, { LH, 0 }, { CH, 0 }, { LH, 8*S32 }, { CH, 4*S32 } };
        EXPECT_EQ( t8, f.calls_of_last() );
    }
    {
        spy_frame_t f;
        f.type[3] = I_16x16; /* strong macroblock edges whatever the stored strengths, normal inner ones */
        const calls_t in = { { LIV, 0 }, { CIV, 0 }, { LV, 4 }, { LV, 8 }, { CV, 8 }, { LV, 12 },
                             { LIH, 0 }, { CIH, 0 }, { LH, 4*S32 }, { LH, 8*S32 }, { CH, 4*S32 }, { LH, 12*S32 } };
        memset( f.strength.data(), 0, f.strength.size() );
        // Only the observed macroblock gets strengths of 3; its neighbours stay at 0, so the
        // strong edges must come from its type.
        memset( f.bs( 3 ), 3, 64 );
        EXPECT_EQ( in, f.calls_of_last() );
        f.type[3] = P_L0;
        f.type[2] = I_4x4;   /* intra left neighbour: strong left edge only */
        memset( f.strength.data(), 2, f.strength.size() );
        const calls_t left = { { LIV, 0 }, { CIV, 0 }, { LV, 4 }, { LV, 8 }, { CV, 8 }, { LV, 12 },
                               { LH, 0 }, { CH, 0 }, { LH, 4*S32 }, { LH, 8*S32 }, { CH, 4*S32 }, { LH, 12*S32 } };
        EXPECT_EQ( left, f.calls_of_last() );
    }
}

/* The averaged QP of the macroblock edges picks the thresholds. */
TEST( DeblockFrame, MacroblockEdgesUseAveragedQp )
{
    spy_frame_t f;
    f.qp[3] = 15;
    f.qp[2] = 40; /* left: (15 + 40 + 1) >> 1 = 28 */
    f.qp[1] = 30; /* top:  (15 + 30 + 1) >> 1 = 23 */
    f.calls_of_last();
    // Reads the raw call list, whose offsets count from the start of the luma plane; 16*32 + 16 is
    // the corner of macroblock (1, 1).
    const std::vector<call_t> &c = f.calls;
    bool left = false, top = false;
    for( const call_t &k : c )
    {
        if( k.slot == LV && k.off == 16*32 + 16 )
        {
            left = true;
            // The threshold tables are indexed with a bias of 24, so QP 28 is entry 52.
            EXPECT_EQ( qenc_deblock_alpha_table[28 + 24], k.alpha );
            EXPECT_EQ( qenc_deblock_beta_table[28 + 24], k.beta );
        }
        if( k.slot == LH && k.off == 16*32 + 16 )
        {
            top = true;
            EXPECT_EQ( qenc_deblock_alpha_table[23 + 24], k.alpha );
        }
    }
    // Without these two checks the loop would pass even if neither edge had been filtered.
    EXPECT_TRUE( left );
    EXPECT_TRUE( top );
}

/* ---- Deblocking of the current macroblock for rate-distortion ---- */

struct mb_case_t
{
    const char *name;
    int type, qp, t8;
    int aoff, boff, coff;
    bool changes;
};

// The last field tells whether inner filtering is expected. The three false cases cover the skip
// type, luma QP 15, and QP 12 raised to 15 by the chroma offset.
const mb_case_t mb_cases[] =
{
    { "inter",               P_L0,    30, 0, 0, 0, 0, true },
    { "inter 8x8 transform", P_L0,    30, 1, 0, 0, 0, true },
    { "intra",               I_4x4,   36, 0, 0, 0, 0, true },
    { "B",                   B_BI_BI, 40, 0, 6, 6, 0, true },
    { "skip",                P_SKIP,  40, 0, 0, 0, 0, false },
    { "qp at threshold",     P_L0,    15, 0, 0, 0, 0, false },
    { "threshold with chroma offset", P_L0, 12, 0, 0, 0, 3, false },
};

TEST( DeblockMacroblock, InnerLumaEdgesMatchTheStandard )
{
    ASSERT_TRUE( deblock_ref::tables_t::get().ok );
    rng_t rng( test_seed() + 22 );
    for( const mb_case_t &mc : mb_cases )
        for( int round = 0; round < 50; round++ )
        {
            constexpr int S = QENC_FDEC_STRIDE;
            alignas(16) pixel buf[S * 24];
            // Samples differ by at most 20, so many lines fall within the filter's thresholds
            // instead of being left alone as real edges.
            for( auto &b : buf )
                b = (uint8_t)rng.range( 90, 110 );
            // Leaves four lines above and below the macroblock and eight columns to its left, so
            // that stray writes show up in the final comparison.
            pixel *pix = buf + 4*S + 8;

            uint8_t nnz[48] = {};
            int8_t ref[2][40] = {};
            alignas(16) int16_t mv[2][40][2] = {};
            for( int i = 0; i < 48; i++ )
                nnz[i] = (uint8_t)( rng.range( 0, 4 ) == 0 );
            for( int l = 0; l < 2; l++ )
                for( int i = 0; i < 40; i++ )
                {
                    // Two possible references and vectors from -5 to 5 give differences on both
                    // sides of the limit of 4 that bs_of() tests.
                    ref[l][i] = (int8_t)( rng.range( 0, 3 ) == 0 );
                    mv[l][i][0] = (int16_t)rng.range( -5, 5 );
                    mv[l][i][1] = (int16_t)rng.range( -5, 5 );
                }

            frame_t f( 2, 2, 0 );
            f.aoff = mc.aoff; f.boff = mc.boff; f.coff = mc.coff;
            f.setup();
            f.h.b_bframe = mc.type == B_BI_BI;
            // The row driver's neighbour callback is not involved here, so the current
            // macroblock's fields are filled in by hand.
            qenc_deblock_mb_t &mb = f.h.mb;
            mb.i_mb_x = 1; mb.i_mb_y = 1;
            mb.i_type = mc.type;
            mb.i_qp = mc.qp;
            mb.b_transform_8x8 = mc.t8;
            mb.p_fdec = pix;
            mb.non_zero_count = nnz;
            mb.ref = ref;
            mb.mv = mv;
            // The strengths land in row mb_y & 1 = 1, column 1. The 0xEE pattern is not a valid
            // strength, so untouched bytes can be recognised afterwards.
            uint8_t *rec = (uint8_t *)f.h.deblock_strength[1][1];
            memset( rec, 0xEE, 64 );

            /* reference: strengths by clause 8.7.2.1, then the inner edges */
            std::vector<uint8_t> want( buf, buf + S*24 );
            int bframe = f.h.b_bframe;
            auto bs_of = [&]( int c, int n ) -> int
            {
                // The first rule that applies wins: intra gives 3, coefficients on either side
                // give 2, and differing motion gives 1. The second list counts only for B frames.
                if( intra( mc.type ) ) return 3;
                if( nnz[c] || nnz[n] ) return 2;
                for( int l = 0; l <= bframe; l++ )
                    if( ref[l][c] != ref[l][n] || abs( mv[l][c][0] - mv[l][n][0] ) >= 4 || abs( mv[l][c][1] - mv[l][n][1] ) >= 4 )
                        return 1;
                return 0;
            };
            if( mc.changes )
            {
                for( int e = 1; e < 4; e++ )
                    if( !( mc.t8 && ( e & 1 ) ) )
                        for( int k = 0; k < 16; k++ )
                        {
                            int c = 12 + e + 8*( k >> 2 );
                            deblock_ref::filter_line( want.data() + ( pix - buf ) + k*S + 4*e, 1, bs_of( c, c - 1 ), false,
                                                      mc.qp + mc.aoff, mc.qp + mc.boff );
                        }
                // Horizontal edges come second and read the samples the loop above has already
                // filtered.
                for( int e = 1; e < 4; e++ )
                    if( !( mc.t8 && ( e & 1 ) ) )
                        for( int k = 0; k < 16; k++ )
                        {
                            int c = 12 + ( k >> 2 ) + 8*e;
                            deblock_ref::filter_line( want.data() + ( pix - buf ) + 4*e*S + k, S, bs_of( c, c - 8 ), false,
                                                      mc.qp + mc.aoff, mc.qp + mc.boff );
                        }
            }
            qenc_macroblock_deblock( &f.h );
            // Comparing the whole buffer also shows that the macroblock's outer edges and the
            // margins are unchanged.
            ASSERT_EQ( 0, memcmp( want.data(), buf, sizeof(buf) ) ) << mc.name << " round " << round;
            if( !mc.changes )
            {
                EXPECT_EQ( 0xEE, rec[0] ) << mc.name << ": strengths rewritten without filtering";
            }
            else if( intra( mc.type ) )
            {
                // For intra, all 64 bytes must be 3, including the slots that the inner edges do
                // not use.
                for( int i = 0; i < 64; i++ )
                    ASSERT_EQ( 3, rec[i] ) << mc.name;
            }
        }
}

} // namespace
