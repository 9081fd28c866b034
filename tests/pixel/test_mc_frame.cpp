/* Frame-level builders: half-pixel planes and integral images of the row
 * finisher, half-resolution planes, the frame/field decision of a
 * macroblock pair and the vector cache forms of explicit weights. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "common/common.h"
#include "common/cpu.h"
#include "tests/support/test_support.h"

namespace {

using pellix_test::rng_t;

// Brings a filter or weighting result into the 8-bit sample range, as the last step after rounding
// and shifting.
int clip1( int v ) { return v < 0 ? 0 : v > 255 ? 255 : v; }
int clampi( int v, int lo, int hi ) { return v < lo ? lo : v > hi ? hi : v; }

/* The encoder context as the frame builders read it. */
struct encoder_t
{
    // The parentheses value-initialise the context, so fields the constructor leaves alone start
    // at zero.
    std::unique_ptr<qenc_t> h{ new qenc_t() };
    encoder_t( int width, int height, uint32_t cpu, int b_interlaced = 0 )
    {
        h->param.i_width = width;
        h->param.i_height = height;
        h->param.b_interlaced = b_interlaced;
        h->param.i_log_level = QENC_LOG_NONE;
        h->param.analyse.i_subme = 7;
        // Both sizes round up to whole macroblocks: 104 rows give ( 104 + 15 ) / 16 = 7.
        // Interlaced coding works on pairs of rows, so the 7 then becomes 8.
        h->mb.i_mb_width = ( width + 15 ) / 16;
        h->mb.i_mb_height = ( height + 15 ) / 16;
        if( b_interlaced )
            h->mb.i_mb_height = ( h->mb.i_mb_height + 1 ) & ~1;
        // Has to follow the rounding to pairs: the field flags and slice table of the vsad fixture
        // are sized by this count.
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        h->mb.i_mb_stride = h->mb.i_mb_width;
        qenc_mc_init( cpu, &h->mc );
        qenc_pixel_init( cpu, &h->pixf );
        // The size depends on i_mb_width, so the dimensions must be set by now. The buffer belongs
        // to this struct and is released in its destructor.
        h->scratch_buffer = qenc_malloc( 4 * ( 16 * h->mb.i_mb_width + 2 * QENC_PADH ) + 256 );
    }
    ~encoder_t() { qenc_free( h->scratch_buffer ); }
    qenc_t *get() { return h.get(); }
};

// Owns the frame returned by qenc_frame_new and deletes it at the end of the scope. It is declared
// after its encoder_t, so the frame goes before the context it was made with.
struct frame_ptr
{
    qenc_frame_t *f;
    explicit frame_ptr( qenc_frame_t *x ) : f( x ) {}
    ~frame_ptr() { qenc_frame_delete( f ); }
    qenc_frame_t *operator->() { return f; }
};

/* The processors to run the builders with: portable, and what this machine has. */
std::vector<uint32_t> cpu_sets()
{
    std::vector<uint32_t> v{ 0 };
    // A machine without detected flags would add a second 0 and run the portable case twice.
    if( qenc_cpu_detect() )
        v.push_back( qenc_cpu_detect() );
    return v;
}

// The ranges are half open and may start below zero, so the same routine fills a picture or a
// picture with its border. The stride counts pixels.
void fill_plane( rng_t &rng, pixel *p, int stride, int x0, int x1, int y0, int y1 )
{
    for( int y = y0; y < y1; y++ )
        for( int x = x0; x < x1; x++ )
        {
            /* mostly extremes, so the clipping of every plane is exercised */
            uint32_t r = rng.next();
            // The two low bits choose the kind and the next byte gives the value, so the two do
            // not depend on each other. About half the samples are 0 or 255; r = 0x5602 has low
            // bits 2 and stores 0x56.
            p[(intptr_t)y * stride + x] = ( r & 3 ) == 0 ? 0 : ( r & 3 ) == 1 ? 255 : (pixel)( r >> 8 );
        }
}

/* The half-pixel samples of H.264 clause 8.4.2.2.1 at one position of a
 * plane with the given row distance: b (horizontal), h (vertical), j (centre). */
int tap6( int a, int b, int c, int d, int e, int f ) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }
// The sample lies between columns x and x + 1 and reads columns x - 2 to x + 3, so the border of
// the plane must be filled before this is called near an edge. The taps add up to 32, hence + 16
// and >> 5: a flat area of 100 gives ( 3200 + 16 ) >> 5 = 100.
int ref_h( const pixel *p, int s, int x, int y )
{
    const pixel *r = p + (intptr_t)y * s + x;
    return clip1( ( tap6( r[-2], r[-1], r[0], r[1], r[2], r[3] ) + 16 ) >> 5 );
}
// Returns the bare sum, neither rounded nor clipped, because the centre sample filters these sums
// a second time. With 8-bit input it ranges from -10 * 255 = -2550 to 42 * 255 = 10710, so it does
// not fit a pixel.
int ref_v1( const pixel *p, int s, int x, int y )
{
    const pixel *r = p + (intptr_t)y * s + x;
    return tap6( r[-2*s], r[-s], r[0], r[s], r[2*s], r[3*s] );
}
int ref_v( const pixel *p, int s, int x, int y ) { return clip1( ( ref_v1( p, s, x, y ) + 16 ) >> 5 ); }
// Six vertical sums are filtered horizontally and rounded once at the end. The weights now add up
// to 32 * 32 = 1024, hence + 512 and >> 10. Building it from ref_v instead would round and clip
// twice and give other values.
int ref_c( const pixel *p, int s, int x, int y )
{
    return clip1( ( tap6( ref_v1( p, s, x - 2, y ), ref_v1( p, s, x - 1, y ), ref_v1( p, s, x, y ),
                          ref_v1( p, s, x + 1, y ), ref_v1( p, s, x + 2, y ), ref_v1( p, s, x + 3, y ) ) + 512 ) >> 10 );
}

/* Every sample of the three half-pixel planes of a view (frame or one field)
 * over its whole border: inside the filtered band the 6-tap value, outside
 * it a copy of the nearest band sample. */
void expect_hpel_view( pixel *const planes[4], int s, int w, int x_lo, int x_hi, int y_lo, int y_hi,
                       int y_top, int y_bottom, const char *what )
{
    // The loops stop once 8 samples have failed, so a broken filter does not flood the log. The
    // limit is tested between positions, so the last position may still report all of its planes.
    int bad = 0;
    for( int y = y_top; y < y_bottom && bad < 8; y++ )
        for( int x = -QENC_PADH; x < w + QENC_PADH && bad < 8; x++ )
        {
            // Clamping the position into the band expresses the copied border: with x_lo = -4,
            // column -10 must hold the value computed at column -4.
            int cx = clampi( x, x_lo, x_hi ), cy = clampi( y, y_lo, y_hi );
            // The expected values come from planes[0], the source, and are compared in the order
            // horizontal, vertical, centre with planes 1, 2 and 3.
            int want[3] = { ref_h( planes[0], s, cx, cy ), ref_v( planes[0], s, cx, cy ), ref_c( planes[0], s, cx, cy ) };
            for( int k = 0; k < 3; k++ )
            {
                int got = planes[k+1][(intptr_t)y * s + x];
                if( got != want[k] )
                {
                    ADD_FAILURE() << what << " plane " << k + 1 << " at (" << x << ", " << y << "): " << got
                                  << ", want " << want[k];
                    bad++;
                }
            }
        }
}

/* The row finisher's order for each macroblock row: luma border, half-pixel
 * planes, their border. */
void finish_rows( qenc_t *h, qenc_frame_t *f )
{
    for( int mb_y = 0; mb_y < h->mb.i_mb_height; mb_y++ )
    {
        // The last row is flagged because the bottom border can be made just once the picture is
        // complete.
        int b_end = mb_y == h->mb.i_mb_height - 1;
        // In interlaced mode the even row stands for its pair and the odd one is passed over,
        // except at the very end. With 4 rows the calls are y = 0, then y = 2, then y = 2 again
        // with b_end set.
        if( h->param.b_interlaced && ( mb_y & 1 ) && !b_end )
            continue;
        int y = h->param.b_interlaced ? mb_y & ~1 : mb_y;
        // The order matters: the filter reads luma beyond the picture edge, so that border must
        // exist first, and the border of the filtered planes copies what the filter has just
        // written.
        qenc_frame_expand_border( h, f, y, b_end );
        qenc_frame_filter( h, f, y, b_end );
        qenc_frame_expand_border_filtered( h, f, y, b_end );
    }
}

// One seed for the whole run. The tests add their own offsets to it so that their cases draw
// different pictures.
uint32_t g_seed = pellix_test::test_seed();

} // namespace

TEST( FrameFilter, ProgressivePlanesEqualTheSixTapFilterOverTheWholeBorder )
{
    // Includes a picture of a single macroblock, where the first row is also the last and one call
    // must do both the top and the bottom.
    struct { int width, height; } sizes[] = { { 48, 32 }, { 80, 48 }, { 16, 16 } };
    for( uint32_t cpu : cpu_sets() )
        for( auto sz : sizes )
        {
            encoder_t e( sz.width, sz.height, cpu );
            frame_ptr f( qenc_frame_new( e.get(), 1 ) );
            ASSERT_TRUE( f.f );
            rng_t rng( g_seed + sz.width );
            const int W = f->i_width[0], L = f->i_lines[0], s = f->i_stride[0];
            fill_plane( rng, f->plane[0], s, 0, W, 0, L );
            finish_rows( e.get(), f.f );
            SCOPED_TRACE( testing::Message() << "cpu " << std::hex << cpu << std::dec << " " << W << "x" << L );
            /* The band reaches 8 rows past the picture, its border spans 4
             * more columns and starts 8 rows out. */
            expect_hpel_view( f->filtered, s, W, -4, W + 3, -8, L + 7, -QENC_PADV, L + QENC_PADV, "frame" );
        }
}

TEST( FrameFilter, InterlacedFieldsAreInterpolatedFromTheirOwnRows )
{
    for( uint32_t cpu : cpu_sets() )
        for( int b_mbaff = 0; b_mbaff <= 1; b_mbaff++ )
        {
            encoder_t e( 48, 64, cpu, 1 );
            // Set before the frame is created and filtered, since it decides whether the frame
            // planes are interpolated besides the fields.
            e.h->mb.b_adaptive_mbaff = b_mbaff;
            frame_ptr f( qenc_frame_new( e.get(), 1 ) );
            ASSERT_TRUE( f.f );
            rng_t rng( g_seed + 7 * b_mbaff );
            const int W = f->i_width[0], L = f->i_lines[0], s = f->i_stride[0];
            // Rows of both fields alternate in memory, so a border of QENC_PADV rows for each
            // field takes twice as many rows of the buffer.
            const int padv = 2 * QENC_PADV;
            // The two source planes get different random pictures. Field planes computed from the
            // frame plane by mistake would therefore not match.
            fill_plane( rng, f->plane[0], s, 0, W, 0, L );
            fill_plane( rng, f->plane_fld[0], s, 0, W, 0, L );
            // A known byte is laid over the whole buffer of planes 1 to 3, borders included, so
            // that planes which must stay untouched can be recognised later. Plane 0 is the source
            // and is left alone.
            for( int k = 1; k < 4; k++ )
                memset( f->filtered[k] - QENC_PADH - (intptr_t)padv * s, 0x5A, (size_t)s * ( L + 2 * padv ) );
            SCOPED_TRACE( testing::Message() << "cpu " << std::hex << cpu << std::dec << " mbaff " << b_mbaff );

            /* an odd macroblock row completes no pair: nothing is written */
            std::vector<pixel> before( f->filtered_fld[1] - QENC_PADH - (intptr_t)padv * s,
                                       f->filtered_fld[1] - QENC_PADH + (intptr_t)( L + padv ) * s );
            qenc_frame_filter( e.get(), f.f, 1, 0 );
            EXPECT_TRUE( std::equal( before.begin(), before.end(), f->filtered_fld[1] - QENC_PADH - (intptr_t)padv * s ) );

            finish_rows( e.get(), f.f );
            for( int field = 0; field < 2; field++ )
            {
                // A field is seen as a plane of its own: it starts at row 0 or 1 and has stride 2
                // * s. Its L / 2 = 32 rows are then checked with the same band as a progressive
                // picture, rows -8 to 39.
                pixel *view[4];
                for( int k = 0; k < 4; k++ )
                    view[k] = f->filtered_fld[k] + field * s;
                expect_hpel_view( view, 2 * s, W, -4, W + 3, -8, L / 2 + 7, -QENC_PADV, L / 2 + QENC_PADV,
                                  field ? "bottom field" : "top field" );
            }
            if( b_mbaff )
                expect_hpel_view( f->filtered, s, W, -4, W + 3, -8, L + 23, -QENC_PADV, L + 48, "frame" );
            else
            {
                // Looks at the picture area of the three frame planes, where a single changed
                // sample clears the flag. A written sample that happens to be 0x5A goes unnoticed,
                // but not a whole plane of them.
                int untouched = 1;
                for( int k = 1; k < 4; k++ )
                    for( int y = 0; y < L; y++ )
                        for( int x = 0; x < W; x++ )
                            untouched &= f->filtered[k][(intptr_t)y * s + x] == 0x5A;
                EXPECT_TRUE( untouched ) << "frame planes written without adaptive frame/field coding";
            }
        }
}

TEST( FrameFilter, IntegralRowsHoldTheBlockSumsAtEveryPosition )
{
    for( uint32_t cpu : cpu_sets() )
        for( int b_sub8x8 = 0; b_sub8x8 <= 1; b_sub8x8++ )
        {
            encoder_t e( 48, 48, cpu );
            // The search method and the sub-8x8 flag must be set before qenc_frame_new, because
            // the frame is expected to come back with its integral buffer.
            e.h->param.analyse.i_me = QENC_ME_ESA;
            e.h->frames.b_have_sub8x8_esa = b_sub8x8;
            frame_ptr f( qenc_frame_new( e.get(), 1 ) );
            ASSERT_TRUE( f.f && f->integral );
            rng_t rng( g_seed + 11 + b_sub8x8 );
            const int W = f->i_width[0], L = f->i_lines[0], s = f->i_stride[0];
            fill_plane( rng, f->plane[0], s, 0, W, 0, L );
            /* stale sums from an earlier frame must not survive */
            memset( f->integral - QENC_PADH - (intptr_t)QENC_PADV * s, 0x77,
                    sizeof(uint16_t) * (size_t)s * ( L + 2 * QENC_PADV ) * ( 1 + b_sub8x8 ) );
            finish_rows( e.get(), f.f );
            SCOPED_TRACE( testing::Message() << "cpu " << std::hex << cpu << std::dec << " sub8x8 " << b_sub8x8 );
            const pixel *p = f->plane[0];
            int bad = 0;
            // The rows go beyond the picture on both sides, so blocks lying partly or wholly in
            // the border are checked too. Columns end at s - 41, where an 8-wide block still ends
            // at s - 34.
            for( int r = -31; r <= L + 23 && bad < 8; r++ )
                for( int x = -QENC_PADH; x <= s - 41 && bad < 8; x++ )
                {
                    // Computed directly from the luma plane, whose border finish_rows has filled.
                    // The largest sums are 64 * 255 = 16320 and 16 * 255 = 4080, so the 16-bit
                    // comparison loses nothing.
                    unsigned s8 = 0, s4 = 0;
                    for( int dy = 0; dy < 8; dy++ )
                        for( int dx = 0; dx < 8; dx++ )
                        {
                            int v = p[(intptr_t)( r + dy ) * s + x + dx];
                            s8 += v;
                            if( dy < 4 && dx < 4 )
                                s4 += v;
                        }
                    const uint16_t *row = f->integral + (intptr_t)r * s + x;
                    if( *row != (uint16_t)s8 )
                    {
                        ADD_FAILURE() << "8x8 sum at (" << x << ", " << r << "): " << *row << ", want " << s8;
                        bad++;
                    }
                    // The 4x4 sums form a second plane right behind the 8x8 one, s * ( L + 2 *
                    // QENC_PADV ) entries further on. The flag is tested first so that this plane
                    // is not read when it was not asked for.
                    if( b_sub8x8 && row[(intptr_t)s * ( L + 2 * QENC_PADV )] != (uint16_t)s4 )
                    {
                        ADD_FAILURE() << "4x4 sum at (" << x << ", " << r << "): "
                                      << row[(intptr_t)s * ( L + 2 * QENC_PADV )] << ", want " << s4;
                        bad++;
                    }
                }
        }
}

TEST( FrameInitLowres, PlanesArePairwiseAveragesWithTheLastRowAndColumnDuplicated )
{
    for( uint32_t cpu : cpu_sets() )
    {
        encoder_t e( 80, 48, cpu );
        e.h->param.i_bframes = 2;
        e.h->frames.b_have_lowres = 1;
        frame_ptr f( qenc_frame_new( e.get(), 0 ) );
        ASSERT_TRUE( f.f && f->lowres[0] );
        rng_t rng( g_seed + 3 );
        const int W = f->i_width[0], L = f->i_lines[0], s = f->i_stride[0];
        /* a border unlike the picture: the core must not see it */
        fill_plane( rng, f->plane[0], s, -QENC_PADH, W + QENC_PADH, -QENC_PADV, L + QENC_PADV );
        // Right of and below the picture each sample becomes the complement of the nearest picture
        // sample, so a core that reads there gets a clearly wrong average. The values read are
        // inside the picture and are not changed by this loop, so its order is free.
        for( int y = -QENC_PADV; y < L + QENC_PADV; y++ )
            for( int x = -QENC_PADH; x < W + QENC_PADH; x++ )
                if( x >= W || y >= L )
                    f->plane[0][(intptr_t)y * s + x] = (pixel)~f->plane[0][(intptr_t)clampi( y, 0, L - 1 ) * s + clampi( x, 0, W - 1 )];
        // Keeps the picture apart from the frame, so the expected values do not depend on what
        // qenc_frame_init_lowres does to the plane or its border.
        std::vector<pixel> pic( (size_t)W * L );
        for( int y = 0; y < L; y++ )
            memcpy( &pic[(size_t)y * W], f->plane[0] + (intptr_t)y * s, W );
        // The clamp stands for the duplicated last row and column: with W = 80, a request for
        // column 80 reads column 79.
        auto src = [&]( int x, int y ) { return (int)pic[(size_t)clampi( y, 0, L - 1 ) * W + clampi( x, 0, W - 1 )]; };
        // Rounds up twice, first within each pair and then between the pairs, which differs from
        // one rounded mean of four: 0, 1, 0, 0 give 1 and then ( 1 + 0 + 1 ) >> 1 = 1, while ( 1 +
        // 2 ) >> 2 would be 0. The pairing of the arguments is therefore part of the expected
        // result.
        auto avg4 = [&]( int a, int b, int c, int d ) { return ( ( ( a + b + 1 ) >> 1 ) + ( ( c + d + 1 ) >> 1 ) + 1 ) >> 1; };

        qenc_frame_init_lowres( e.get(), f.f );
        SCOPED_TRACE( testing::Message() << "cpu " << std::hex << cpu );
        const int Wl = f->i_width_lowres, Ll = f->i_lines_lowres, sl = f->i_stride_lowres;
        ASSERT_EQ( Wl, W / 2 );
        int bad = 0;
        for( int y = -QENC_PADV; y < Ll + QENC_PADV && bad < 8; y++ )
            for( int x = -QENC_PADH; x < Wl + QENC_PADH && bad < 8; x++ )
            {
                int cx = clampi( x, 0, Wl - 1 ), cy = clampi( y, 0, Ll - 1 );
                int X = 2 * cx, Y = 2 * cy;
                // Each small sample covers a 2x2 block. Plane 0 starts at ( X, Y ), plane 1 one
                // column to the right, plane 2 one row down and plane 3 both. At the last column
                // of an 80-wide picture X = 78, so planes 1 and 3 ask for column 80.
                int want[4] = {
                    avg4( src( X, Y ),         src( X, Y + 1 ),     src( X + 1, Y ),     src( X + 1, Y + 1 ) ),
                    avg4( src( X + 1, Y ),     src( X + 1, Y + 1 ), src( X + 2, Y ),     src( X + 2, Y + 1 ) ),
                    avg4( src( X, Y + 1 ),     src( X, Y + 2 ),     src( X + 1, Y + 1 ), src( X + 1, Y + 2 ) ),
                    avg4( src( X + 1, Y + 1 ), src( X + 1, Y + 2 ), src( X + 2, Y + 1 ), src( X + 2, Y + 2 ) ),
                };
                for( int k = 0; k < 4; k++ )
                    if( f->lowres[k][(intptr_t)y * sl + x] != want[k] )
                    {
                        ADD_FAILURE() << "lowres plane " << k << " at (" << x << ", " << y << "): "
                                      << (int)f->lowres[k][(intptr_t)y * sl + x] << ", want " << want[k];
                        bad++;
                    }
            }
        /* the lookahead's markers: nothing estimated yet */
        for( int y = 0; y < QENC_BFRAME_MAX + 2; y++ )
            for( int x = 0; x < QENC_BFRAME_MAX + 2; x++ )
                EXPECT_EQ( f->i_cost_est[y][x], -1 );
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
                EXPECT_EQ( f->i_row_satds[y][x][0], -1 );
        for( int y = 0; y < 2; y++ )
            for( int x = 0; x < 3; x++ )
                EXPECT_EQ( f->lowres_mvs[y][x][0][0], 0x7FFF );
    }
}

namespace {

/* A frame being encoded and the field flags of its coded macroblocks. */
struct vsad_fixture_t
{
    encoder_t e;
    frame_ptr f;
    std::vector<uint8_t> field;
    std::vector<int32_t> slice;   /* every macroblock in the slice starting at 0 */
    // Members are built in the order they are declared: the context first, then the frame and the
    // tables that take their size from it.
    vsad_fixture_t( int width, int height, uint32_t cpu )
        : e( width, height, cpu, 1 ), f( qenc_frame_new( e.get(), 0 ) ), field( e.h->mb.i_mb_count ),
          slice( e.h->mb.i_mb_count, 0 )
    {
        e.h->fenc = f.f;
        // The context borrows the storage of the vectors. They are not resized later, so the
        // pointers hold and a test can change flags in place between calls.
        e.h->mb.field = field.data();
        e.h->mb.slice_table = slice.data();
        e.h->sh.i_first_mb = 0;
    }
    pixel &at( int x, int y ) { return f->plane[0][(intptr_t)y * f->i_stride[0] + x]; }
};

// Sums the absolute differences between neighbouring lines of a 16-wide column; dist is 1 for
// frame lines and 2 for lines of one field. Starting at 1 makes rows lines give rows - 1
// differences, so a full pair has 31 in the frame and 15 in each field.
int vsad_ref( vsad_fixture_t &t, int x0, int y0, int dist, int rows )
{
    int sum = 0;
    for( int y = 1; y < rows; y++ )
        for( int x = 0; x < 16; x++ )
            sum += abs( t.at( x0 + x, y0 + y * dist ) - t.at( x0 + x, y0 + ( y - 1 ) * dist ) );
    return sum;
}

} // namespace

TEST( FieldVsad, WorkedCasesAndNeighbourBias )
{
    // Three macroblocks per row, so macroblock 0 is the left neighbour of the pair at column 1.
    vsad_fixture_t t( 48, 64, 0 );
    for( int y = 0; y < 64; y++ )
        for( int x = 0; x < 48; x++ )
            t.at( x, y ) = 100;
    /* flat pair without neighbours: 0 < 0 fails */
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 0, 0 ), 0 );
    /* flat pair whose left neighbour is field-coded: field cost -512 */
    t.field[0] = 1;
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 1, 0 ), 1 );
    t.field[0] = 0;
    // A frame-coded neighbour costs the field side 512 instead, and 512 < 0 fails.
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 1, 0 ), 0 );
    /* a field-coded neighbour of another slice does not count */
    t.field[0] = 1;
    t.slice[0] = 7;
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 1, 0 ), 0 );
    t.field[0] = 0;
    t.slice[0] = 0;
    /* two different fields: field lines are flat, frame lines jump */
    for( int y = 32; y < 64; y++ )
        for( int x = 16; x < 32; x++ )
            t.at( x, y ) = y & 1 ? 0 : 255;
    // The frame cost is 31 * 16 * 255 = 126480. The field cost is 0 plus 512 for each of the two
    // frame-coded neighbours, far below it.
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 1, 2 ), 1 );
    /* two frame-coded neighbours add 1024 to the field cost */
    for( int y = 32; y < 64; y++ )
        for( int x = 16; x < 32; x++ )
            t.at( x, y ) = y & 1 ? 100 : 102;  /* frame: 31 * 16 * 2 = 992 */
    // 0 + 1024 is not below 992, so the frame wins by a narrow margin.
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 1, 2 ), 0 );
    // Entry 6 is the left neighbour and entry 4 the macroblock directly above. With both
    // field-coded the bias turns to -1024, which is below 992.
    t.field[2 * 3 + 0] = t.field[1 * 3 + 1] = 1;
    EXPECT_EQ( qenc_field_vsad( t.e.get(), 1, 2 ), 1 );
}

TEST( FieldVsad, MatchesTheDefinitionOnRandomPairsIncludingAShortLastPair )
{
    /* 104 rows: the last pair row has 24 picture rows, measured as 24 frame
     * lines and 12 lines per field */
    for( uint32_t cpu : cpu_sets() )
    {
        vsad_fixture_t t( 64, 104, cpu );
        rng_t rng( g_seed + 5 );
        const int s = t.f->i_stride[0];
        // Samples use either the full range or just 0 to 15, to mix large and small line
        // differences. The rows below the picture hold noise as well, so measuring them by mistake
        // would change the costs.
        for( int y = -QENC_PADV; y < t.f->i_lines[0] + QENC_PADV; y++ )
            for( int x = 0; x < 64; x++ )
                t.at( x, y ) = (pixel)( rng.next() & ( rng.next() & 1 ? 0xff : 0x0f ) );
        (void)s;
        for( int i = 0; i < 400; i++ )
        {
            int mb_x = rng.range( 0, 3 ), mb_y = 2 * rng.range( 0, 3 );
            for( auto &v : t.field )
                v = rng.next() & 1;
            // For mb_y = 4 this is min( 32, 40 ) = 32 rows; for mb_y = 6 it is min( 32, 8 ) = 8
            // rows, so 7 frame differences and 3 in each field per column.
            int rows = std::min( 32, 104 - 16 * mb_y );
            int frame = vsad_ref( t, 16 * mb_x, 16 * mb_y, 1, rows );
            // The second field starts one row lower; both use every other row and half the line
            // count.
            int fld = vsad_ref( t, 16 * mb_x, 16 * mb_y, 2, rows / 2 ) + vsad_ref( t, 16 * mb_x, 16 * mb_y + 1, 2, rows / 2 );
            int mb_xy = mb_x + 4 * mb_y;
            if( mb_x )
                fld += 512 - 1024 * t.field[mb_xy - 1];
            // With 4 macroblocks per row, mb_xy - 4 is the lower macroblock of the pair above. As
            // on the left, a set flag gives -512 and a clear one +512.
            if( mb_y )
                fld += 512 - 1024 * t.field[mb_xy - 4];
            // The comparison is strict, so equal costs choose frame coding.
            ASSERT_EQ( qenc_field_vsad( t.e.get(), mb_x, mb_y ), fld < frame )
                << "pair (" << mb_x << ", " << mb_y << ") frame " << frame << " field " << fld;
        }
    }
}

namespace {

// The three tables are empty and are not called through; they exist so that their different
// addresses show which one was picked.
const qenc_weight_fn_t tab_weight[QENC_WEIGHT_WIDTHS] = {};
const qenc_weight_fn_t tab_add[QENC_WEIGHT_WIDTHS] = {};
const qenc_weight_fn_t tab_sub[QENC_WEIGHT_WIDTHS] = {};

// The reference formula: multiply, round, shift, add the offset, clip. A denom of 0 needs its own
// branch because 1 << ( denom - 1 ) would shift by -1. For example s = 100, scale = 3, denom = 1
// and offset = 2 give ( 301 >> 1 ) + 2 = 152.
int general_weight( int s, int denom, int scale, int offset )
{
    if( denom >= 1 )
        return clip1( ( ( s * scale + ( 1 << ( denom - 1 ) ) ) >> denom ) + offset );
    return clip1( s * scale + offset );
}
// Models the saturating 16-bit add of the vector code, which clamps instead of wrapping round.
int sat16( int v ) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

} // namespace

TEST( WeightCache, VectorFormsPickTheTableAndCachesThatGiveTheGeneralFormula )
{
    qenc_t h = {};
    h.mc.weight = tab_weight;
    h.mc.offsetadd = tab_add;
    h.mc.offsetsub = tab_sub;
    int mismatches = 0;
    // Scales advance by 5, but by 1 from the value just below 1 << denom, so that the pure-offset
    // case is met: for denom 3 the sequence runs 2, 7, 8, 13.
    for( int form = 2; form <= 3; form++ )
        for( int denom = 0; denom <= 7; denom++ )
            for( int scale = -128; scale <= 127; scale += ( scale == ( 1 << denom ) - 1 ? 1 : 5 ) )
                for( int offset = -128; offset <= 127; offset += 9 )
                {
                    qenc_weight_t w = {};
                    w.i_denom = denom, w.i_scale = scale, w.i_offset = offset;
                    ( form == 2 ? qenc_weight_cache_mmx2 : qenc_weight_cache_ssse3 )( &h, &w );
                    if( scale == 1 << denom )
                    {
                        /* pure offset: a saturating byte add or subtract of |offset| */
                        ASSERT_EQ( w.weightfn, offset < 0 ? tab_sub : tab_add ) << denom << " " << offset;
                        // In this case cache_mul is read as 16 bytes, each holding the size of the
                        // offset; -128 is stored as 128, which still fits an unsigned byte. The
                        // scale cancels against the shift, leaving v plus offset.
                        const uint8_t *b = (const uint8_t *)w.cache_mul;
                        for( int i = 0; i < 16; i++ )
                            ASSERT_EQ( b[i], abs( offset ) );
                        for( int v = 0; v < 256; v++ )
                            mismatches += clip1( offset < 0 ? v - b[0] : v + b[0] ) != general_weight( v, denom, scale, offset );
                        continue;
                    }
                    ASSERT_EQ( w.weightfn, tab_weight );
                    // The following arithmetic uses entry 0 alone, which is enough only if all
                    // eight lanes hold the same value.
                    for( int i = 1; i < 8; i++ )
                        ASSERT_TRUE( w.cache_mul[i] == w.cache_mul[0] && w.cache_add[i] == w.cache_add[0] );
                    for( int v = 0; v < 256; v++ )
                    {
                        // The forms want different multipliers for the same weight. In the SSSE3
                        // form v << 7 and the shift by 15 divide by 256 together, so scale 40 with
                        // denom 5 corresponds to 320: for v = 100, ( 12800 * 320 + 16384 ) >> 15 =
                        // 125, and the general formula gives ( 4000 + 16 ) >> 5 = 125.
                        int got;
                        if( form == 2 )  /* 16-bit multiply, saturating add, shift */
                            got = clip1( sat16( (int16_t)( v * w.cache_mul[0] ) + w.cache_add[0] ) >> denom );
                        else             /* rounding high multiply, then the offset */
                            got = clip1( sat16( ( ( ( v << 7 ) * w.cache_mul[0] + ( 1 << 14 ) ) >> 15 ) + w.cache_add[0] ) );
                        mismatches += got != general_weight( v, denom, scale, offset );
                    }
                }
    // Differences are counted over every weight and sample value and judged once, instead of
    // stopping at the first.
    EXPECT_EQ( mismatches, 0 );
}
