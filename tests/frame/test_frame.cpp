/*
 * Checks how frames are laid out in memory, recycled through pools, padded at their borders,
 * filled from a caller's picture and weighted. A test builds an encoder_t holding just settings
 * and geometry, then allocates a frame with qenc_frame_new, whose buffers follow those settings,
 * so the settings have to be in place first. It puts the marker 0x11 or random samples into the
 * planes, runs the routine under test and compares the result with an expectation worked out in
 * the test itself. padded_plane_t and check_padding serve several of the border tests, picture_t
 * the copy tests. The random tests draw from g_seed plus an offset of their own.
 */
#include <gtest/gtest.h>

#include <stdarg.h>

#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/frame/frame_test_util.h"
#include "tests/support/test_support.h"

using namespace frame_test;

namespace {

/* An encoder context with just what frames read: settings and geometry. */
struct encoder_t
{
    // The empty parentheses value-initialise the context, so settings that a test leaves alone
    // read as zero instead of as leftover heap contents.
    std::unique_ptr<qenc_t> h{ new qenc_t() };
    encoder_t( int width, int height, int b_interlaced = 0, uint32_t cpu = 0 )
    {
        h->param.i_width = width;
        h->param.i_height = height;
        h->param.b_interlaced = b_interlaced;
        h->param.cpu = cpu;
        h->param.i_log_level = QENC_LOG_DEBUG;
        // Partial macroblocks count as whole ones: 70 x 38 gives ( 70 + 15 ) / 16 = 5 columns and
        // ( 38 + 15 ) / 16 = 3 rows.
        h->mb.i_mb_width = ( width + 15 ) / 16;
        h->mb.i_mb_height = ( height + 15 ) / 16;
        // Interlaced coding works on pairs of macroblock rows, so an odd row count goes up by one:
        // 3 rows become 4, while 4 stay 4.
        if( b_interlaced )
            h->mb.i_mb_height = ( h->mb.i_mb_height + 1 ) & ~1;
        // Computed after the rounding to row pairs, because the per-macroblock arrays have to
        // cover the added row too: 70 x 38 interlaced counts 5 x 4 = 20.
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    }
    qenc_t *operator->() { return h.get(); }
    qenc_t *get() { return h.get(); }
};

// Sole owner of a frame, so that it is released even when a failing ASSERT returns from the test
// early. It must not be copied, as both copies would delete the same frame, and a frame it holds
// must not be deleted by hand.
struct frame_ptr
{
    qenc_frame_t *f;
    explicit frame_ptr( qenc_frame_t *x ) : f( x ) {}
    ~frame_ptr() { qenc_frame_delete( f ); }
    qenc_frame_t *operator->() { return f; }
};

/* Writes every byte a padded plane may use, so that a short allocation shows
 * up under the address sanitizer. */
void touch_plane( pixel *plane, int stride, int lines, int padv )
{
    // Starts in the top left corner of the padding and writes whole strides, alignment slack on
    // the right included. The last byte written is thus the last one a buffer of stride * ( lines
    // + 2 * padv ) bytes has. The border tests also rely on the value 0x11 to recognise samples
    // that nothing has padded yet.
    memset( plane - QENC_PADH - (intptr_t)padv * stride, 0x11, (size_t)stride * ( lines + 2 * padv ) );
}

int clampi( int v, int lo, int hi )
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Fetched once for the whole program. Each random test adds a different constant to it, so the
// tests see different samples, yet a given seed repeats all of them.
uint32_t g_seed = pellix_test::test_seed();

} // namespace

/* ---- Layout ---- */

TEST( FrameLayout, StridesAndPlaneSizesAvoidCacheAliasing )
{
    // A stride is the width rounded up to macroblocks plus 64 samples of padding, rounded up to
    // 16, or to 32 or 64 with the matching cache flag. Width 100 gives 112 + 64 = 176, and its
    // half-size planes 56 + 64 = 120, rounded to 128. Where the sum hits a size that makes rows
    // compete for the same cache sets, one more alignment step is added, as in 960 + 64 = 1024,
    // which becomes 1040.
    struct
    {
        int width, height, interlaced;
        uint32_t cpu;
        int stride, stride_lowres;
    } cases[] = {
        { 1920, 1080, 0, QENC_CPU_CACHE64, 1984, 1024 }, /* 1920+64 is not a multiple of 1024; 960+64 is not of 2048 */
        {  960,  540, 0, 0,                1040,  544 }, /* 960+64 = 1024: one alignment step more */
        {  960,  540, 0, QENC_CPU_CACHE32, 1056,  544 },
        {  960,  540, 0, QENC_CPU_CACHE64, 1088,  576 },
        {  448,  256, 0, QENC_CPU_ALTIVEC,  528,  288 }, /* 448+64 = 512: Altivec's cache sets */
        { 1984,  480, 0, 0,                2048 + 16, 1056 }, /* lowres 992+64 = 1056 is fine */
        { 3968,  256, 0, 0,                4032, 2048 + 16 }, /* lowres 1984+64 = 2048 */
        {  176,  144, 1, 0,                 240,  160 },
        {  100,   50, 0, 0,                 176,  128 },
    };
    for( auto c : cases )
    {
        encoder_t h( c.width, c.height, c.interlaced, c.cpu );
        // Has to be set before qenc_frame_new, which allocates the half-size planes only if this
        // flag is on.
        h->frames.b_have_lowres = 1;
        frame_ptr f( qenc_frame_new( h.get(), 0 ) );
        ASSERT_NE( f.f, nullptr );
        SCOPED_TRACE( std::to_string( c.width ) + "x" + std::to_string( c.height ) );
        const int W = 16 * h->mb.i_mb_width, H = 16 * h->mb.i_mb_height;
        // Interlaced frames get twice the vertical padding, because a field owns only every second
        // row and still needs QENC_PADV rows of its own above and below.
        const int padv = QENC_PADV << c.interlaced;
        EXPECT_EQ( f->i_plane, 2 );
        EXPECT_EQ( f->i_stride[0], c.stride );
        EXPECT_EQ( f->i_stride[1], c.stride );
        EXPECT_EQ( f->i_width[0], W );
        // The chroma width counts Cb/Cr pairs. W / 2 pairs still take W samples per row, which is
        // why chroma has the same stride as luma.
        EXPECT_EQ( f->i_width[1], W / 2 );
        EXPECT_EQ( f->i_lines[0], H );
        EXPECT_EQ( f->i_lines[1], H / 2 );
        EXPECT_EQ( f->i_stride_lowres, c.stride_lowres );
        EXPECT_EQ( f->i_width_lowres, W / 2 );
        EXPECT_EQ( f->i_lines_lowres, H / 2 );

        /* Where the first samples sit inside their buffers. */
        EXPECT_EQ( f->plane[0] - f->buffer[0], (intptr_t)c.stride * padv + 32 );
        // Interleaved chroma has half the rows, hence half the vertical padding, but its rows are
        // as wide as luma rows, so the 32 samples on the left stay.
        EXPECT_EQ( f->plane[1] - f->buffer[1], (intptr_t)c.stride * padv / 2 + 32 );
        // The four half-size planes lie one behind the other in a single buffer. A plane size that
        // is a multiple of 1024 (512 with Altivec) gets 128 bytes more, so that equal positions in
        // neighbouring planes do not share cache sets. For 100 x 50 that is 128 * ( 32 + 64 ) =
        // 12288 = 12 * 1024, so the planes are 12416 bytes apart.
        int64_t lowres_size = (int64_t)c.stride_lowres * ( H / 2 + 64 );
        if( lowres_size % ( c.cpu & QENC_CPU_ALTIVEC ? 512 : 1024 ) == 0 )
            lowres_size += 128;
        for( int k = 0; k < 4; k++ )
            EXPECT_EQ( f->lowres[k] - f->buffer_lowres, k * lowres_size + (intptr_t)c.stride_lowres * 32 + 32 );

        touch_plane( f->plane[0], c.stride, H, padv );
        touch_plane( f->plane[1], c.stride, H / 2, padv / 2 );
        for( int k = 0; k < 4; k++ )
            touch_plane( f->lowres[k], c.stride_lowres, H / 2, QENC_PADV );
        if( c.interlaced )
        {
            // The field planes use the frame's stride and line count: both fields are stored
            // interleaved, row by row, not as two half-height pictures.
            touch_plane( f->plane_fld[0], c.stride, H, padv );
            touch_plane( f->plane_fld[1], c.stride, H / 2, padv / 2 );
        }
    }
}

TEST( FrameLayout, HalfPixelPlanesFollowTheLumaPlaneAtAPlaneSizeNotAMultipleOf1024 )
{
    struct { int width, height; uint32_t cpu; int64_t plane_size; } cases[] = {
        {  100,  112, 0,                176LL * ( 112 + 64 ) },        /* 30976: not a multiple of 1024 */
        { 1920, 1088, QENC_CPU_CACHE64, 1984LL * ( 1088 + 64 ) + 128 }, /* 2232 x 1024 */
        {  448,  960, QENC_CPU_ALTIVEC, 528LL * ( 960 + 64 ) + 128 },   /* a multiple of 512 */
        {  240,   96, QENC_CPU_ALTIVEC, 304LL * ( 96 + 64 ) + 128 },    /* 95 x 512: one for Altivec only */
    };
    for( auto c : cases )
    {
        encoder_t h( c.width, c.height, 0, c.cpu );
        // The half-pixel planes exist only in a reconstruction with i_subme above zero, so both
        // this setting and the 1 passed to qenc_frame_new are needed here.
        h->param.analyse.i_subme = 7;
        frame_ptr f( qenc_frame_new( h.get(), 1 ) );
        ASSERT_NE( f.f, nullptr );
        EXPECT_EQ( f->plane[0], f->filtered[0] );
        for( int k = 1; k < 4; k++ )
        {
            // filtered[0] is the luma plane itself, and the three others follow at equal distances
            // in the same buffer. The distance includes the padding rows and, where it applies,
            // the 128 extra bytes, so a wrong size shows as an offset that grows with k.
            EXPECT_EQ( f->filtered[k] - f->filtered[0], k * c.plane_size ) << c.width << " plane " << k;
            touch_plane( f->filtered[k], f->i_stride[0], f->i_lines[0], QENC_PADV );
        }
    }
}

TEST( FrameLayout, WhatEachKindOfFrameCarries )
{
    // A row holds only settings. What the frame must carry is derived from them in the loop below,
    // so a new combination can be added here without writing down its expectations.
    struct
    {
        const char *name;
        int b_fdec, subme, bframes, aq, lowres, interlaced, me, sub8x8;
    } cases[] = {
        { "input, bare",            0, 0, 0, 0, 0, 0, QENC_ME_HEX, 0 },
        { "input, lowres",          0, 7, 0, 0, 1, 0, QENC_ME_HEX, 0 },
        { "input, lowres, B, aq",   0, 7, 3, 1, 1, 0, QENC_ME_HEX, 0 },
        { "input, aq, no lowres",   0, 7, 2, 2, 0, 1, QENC_ME_HEX, 0 },
        { "recon, subme 0",         1, 0, 0, 0, 1, 0, QENC_ME_DIA, 0 },
        { "recon, subme, B",        1, 7, 2, 1, 1, 0, QENC_ME_UMH, 0 },
        { "recon, esa",             1, 7, 0, 0, 1, 0, QENC_ME_ESA, 0 },
        { "recon, tesa, sub8x8",    1, 7, 1, 0, 1, 0, QENC_ME_TESA, 1 },
        { "recon, interlaced",      1, 7, 1, 0, 1, 1, QENC_ME_HEX, 0 },
    };
    for( auto c : cases )
    {
        SCOPED_TRACE( c.name );
        // 200 x 120 makes 13 x 8 = 104 macroblocks. The 8 rows are already even, so the interlaced
        // cases have the same counts as the others.
        encoder_t h( 200, 120, c.interlaced );
        h->param.analyse.i_subme = c.subme;
        h->param.analyse.i_me = c.me;
        h->param.i_bframes = c.bframes;
        h->param.rc.i_aq_mode = c.aq;
        h->frames.b_have_lowres = c.lowres;
        h->frames.b_have_sub8x8_esa = c.sub8x8;
        frame_ptr f( qenc_frame_new( h.get(), c.b_fdec ) );
        ASSERT_NE( f.f, nullptr );
        const int mbs = h->mb.i_mb_count, rows = h->mb.i_mb_height;
        const int W = f->i_width[0], H = f->i_lines[0];
        const int padv = QENC_PADV << c.interlaced;

        /* Initial values. */
        EXPECT_EQ( f->i_poc, -1 );
        EXPECT_EQ( f->i_pts, -1 );
        EXPECT_EQ( f->i_frame, -1 );
        EXPECT_EQ( f->i_lines_completed, -1 );
        EXPECT_EQ( f->i_type, 0 );
        EXPECT_EQ( f->i_qpplus1, 0 );
        EXPECT_EQ( f->i_pic_struct, 0 );
        EXPECT_EQ( f->i_cpb_removal_delay, 0 );
        EXPECT_EQ( f->i_dpb_output_delay, 0 );
        EXPECT_EQ( f->b_fdec, c.b_fdec );
        EXPECT_EQ( f->orig, f.f );
        EXPECT_EQ( f->b_duplicate, 0 );

        for( int i = 0; i < QENC_BFRAME_MAX + 2; i++ )
            for( int j = 0; j < QENC_BFRAME_MAX + 2; j++ )
            {
                // Both indices run from 0 to bframes + 1. With 3 B-frames that gives 5 x 5 arrays,
                // and the remaining pointers must be null. The arrays that exist are overwritten
                // in full, which exposes a short allocation under the address sanitizer.
                bool want = i <= c.bframes + 1 && j <= c.bframes + 1;
                ASSERT_EQ( f->i_row_satds[i][j] != nullptr, want ) << i << "," << j;
                if( want )
                    memset( f->i_row_satds[i][j], 0, rows * sizeof(int) );
            }

        bool hpel = c.b_fdec && c.subme > 0;
        for( int k = 1; k < 4; k++ )
            EXPECT_EQ( f->filtered[k] != nullptr, hpel );
        EXPECT_EQ( f->plane_fld[0] != nullptr, c.interlaced != 0 );
        EXPECT_EQ( f->plane_fld[1] != nullptr, c.interlaced != 0 );
        // Entry 0 is the field version of luma itself, so it exists in any interlaced frame;
        // entries 1 to 3 also need the half-pixel planes.
        for( int k = 0; k < 4; k++ )
            EXPECT_EQ( f->filtered_fld[k] != nullptr, c.interlaced && ( k == 0 || hpel ) );

        bool lowres = !c.b_fdec && c.lowres;
        for( int k = 0; k < 4; k++ )
            EXPECT_EQ( f->lowres[k] != nullptr, lowres );
        for( int l = 0; l < 2; l++ )
            for( int d = 0; d <= QENC_BFRAME_MAX; d++ )
            {
                // List 0 has one array for each distance from 0 to bframes, list 1 the same but
                // only when B-frames are in use. Without B-frames just [0][0] remains; with 3
                // there are 2 x 4 arrays.
                bool want = lowres && ( l == 0 || c.bframes ) && d <= c.bframes;
                ASSERT_EQ( f->lowres_mvs[l][d] != nullptr, want ) << l << "," << d;
                ASSERT_EQ( f->lowres_mv_scores[l][d] != nullptr, want ) << l << "," << d;
                if( want )
                {
                    // The vectors must start at zero. The scores have no promised start value, so
                    // they are just overwritten to prove their size.
                    for( int m = 0; m < mbs; m++ )
                        ASSERT_TRUE( f->lowres_mvs[l][d][m][0] == 0 && f->lowres_mvs[l][d][m][1] == 0 );
                    memset( f->lowres_mv_scores[l][d], 0, mbs * sizeof(int) );
                }
            }
        EXPECT_EQ( f->i_propagate_cost != nullptr, lowres );
        // i_intra_cost is another name for lowres_costs[0][0], not an array of its own. This holds
        // without half-size planes as well, where both are null.
        EXPECT_EQ( f->i_intra_cost, f->lowres_costs[0][0] );
        if( lowres )
        {
            // Must run before the loop below clears lowres_costs, since [0][0] is the same memory.
            // The check goes three entries past the macroblock count, 107 for 104 macroblocks,
            // because that tail is part of the initialised array.
            for( int m = 0; m < mbs + 3; m++ )
                ASSERT_EQ( f->i_intra_cost[m], 0xFFFF );
            memset( f->i_propagate_cost, 0, ( mbs + 7 ) * 2 );
            for( int i = 0; i <= c.bframes + 1; i++ )
                for( int j = 0; j <= c.bframes + 1; j++ )
                    memset( f->lowres_costs[i][j], 0, ( mbs + 3 ) * 2 );
        }
        bool aq = !c.b_fdec && c.aq;
        EXPECT_EQ( f->f_qp_offset != nullptr, aq );
        EXPECT_EQ( f->f_qp_offset_aq != nullptr, aq );
        // Needs both adaptive quantisation and half-size planes; the row with aq but no lowres
        // covers the case where only the two offset arrays exist.
        EXPECT_EQ( f->i_inv_qscale_factor != nullptr, aq && lowres );
        if( aq )
        {
            memset( f->f_qp_offset, 0, mbs * 4 );
            memset( f->f_qp_offset_aq, 0, mbs * 4 );
        }
        if( aq && lowres )
        {
            for( int m = 0; m < mbs + 3; m++ )
                ASSERT_EQ( f->i_inv_qscale_factor[m], 0 );
        }

        /* Motion data of reconstructions. */
        EXPECT_EQ( f->mb_type != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->mb_partition != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->mv[0] != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->ref[0] != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->mv[1] != nullptr, c.b_fdec && c.bframes );
        EXPECT_EQ( f->ref[1] != nullptr, c.b_fdec && c.bframes );
        EXPECT_EQ( f->i_row_bits != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->f_row_qp != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->f_row_qscale != nullptr, c.b_fdec != 0 );
        EXPECT_EQ( f->field != nullptr, c.b_fdec && c.interlaced );
        bool esa = c.b_fdec && ( c.me == QENC_ME_ESA || c.me == QENC_ME_TESA );
        EXPECT_EQ( f->integral != nullptr, esa );
        if( c.b_fdec )
        {
            ASSERT_NE( f->mv16x16, nullptr );
            // Index -1 has to be readable and hold a zero vector, so mv16x16 points at least one
            // entry into its allocation. It is read before the memset, which starts at index 0 and
            // leaves it alone.
            EXPECT_EQ( f->mv16x16[-1][0], 0 );
            EXPECT_EQ( f->mv16x16[-1][1], 0 );
            memset( f->mv16x16, 0, mbs * 4 );
            memset( f->mb_type, 0, mbs );
            memset( f->mb_partition, 0, mbs );
            // The sizes are in bytes. 64 per macroblock hold sixteen vectors of two 16-bit
            // components, one for each 4x4 block, while ref has four entries per macroblock, one
            // for each 8x8 block.
            memset( f->mv[0], 0, mbs * 64 );
            memset( f->ref[0], 0, mbs * 4 );
            if( c.bframes )
            {
                memset( f->mv[1], 0, mbs * 64 );
                memset( f->ref[1], 0, mbs * 4 );
            }
            memset( f->i_row_bits, 0, rows * 4 );
            memset( f->f_row_qp, 0, rows * 4 );
            memset( f->f_row_qscale, 0, rows * 4 );
            if( c.interlaced )
                memset( f->field, 0, mbs );
        }
        if( esa )
        {
            /* 8x8 sums over the padded plane, then the 4x4 sums behind them. */
            int64_t entries = (int64_t)f->i_stride[0] * ( H + 2 * padv ) * ( c.sub8x8 ? 2 : 1 );
            // integral points at the entry for the first picture sample, so the start of the table
            // lies padv rows and 32 entries before it. Here the stride is 208 + 64 = 272 and the
            // padded height 128 + 64 = 192, which makes 52224 entries, or 104448 when the 4x4 sums
            // follow.
            uint16_t *first = f->integral - (intptr_t)f->i_stride[0] * padv - 32;
            memset( first, 0, entries * 2 );
        }
        (void)W;
    }
}

TEST( FrameLayout, APictureTooLargeToAllocateFailsCleanly )
{
    // 65536 x 65536 samples make the luma plane alone 2^32 bytes before padding. No log callback
    // is installed, so the failure message goes to stderr, and the capture must start before the
    // allocation.
    encoder_t h( 16 * 4096, 16 * 4096 );
    testing::internal::CaptureStderr();
    qenc_frame_t *f = qenc_frame_new( h.get(), 1 );
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ( f, nullptr );
    EXPECT_NE( err.find( "malloc of size" ), std::string::npos ) << err;
    EXPECT_NE( err.find( "failed" ), std::string::npos ) << err;
    /* Whatever was taken before the failure is released (leak checker). */
}

/* ---- Pools ---- */

TEST( FramePool, PopUnusedAllocatesOnlyWhenThePoolIsEmptyAndResetsTheReuseFields )
{
    encoder_t h( 64, 48 );
    // The pools are null-terminated lists that the context does not allocate by itself. Four slots
    // are plenty, as at most two frames wait in a pool at a time.
    h->frames.unused[0] = new_list( 4 );
    h->frames.unused[1] = new_list( 4 );

    qenc_frame_t *a = qenc_frame_pop_unused( h.get(), 1 );
    ASSERT_NE( a, nullptr );
    EXPECT_EQ( a->b_fdec, 1 );
    EXPECT_EQ( a->i_reference_count, 1 );
    EXPECT_EQ( a->b_scenecut, 1 );
    qenc_frame_t *b = qenc_frame_pop_unused( h.get(), 1 );
    ASSERT_NE( b, nullptr );
    EXPECT_NE( a, b );

    /* Dirty the fields that reuse resets, and one it keeps. */
    for( qenc_frame_t *f : { a, b } )
    {
        // Each value differs from the one expected after reuse, b_scenecut included, which resets
        // to 1 and so is set to 0 here. The array entries are not the first ones, so a reset that
        // clears only the start of an array is caught.
        f->b_keyframe = 1;
        f->b_corrupt = 1;
        f->b_intra_calculated = 1;
        f->b_scenecut = 0;
        f->b_last_bframe = 1;
        f->f_weighted_cost_delta[17] = 2.5f;
        f->i_poc = 42;
        f->weight[15][2].i_scale = 3;
    }
    // The order matters: a goes in first and b last, so the next pop has to return b and leave a
    // at the front of the list.
    qenc_frame_push_unused( h.get(), a );
    qenc_frame_push_unused( h.get(), b );

    qenc_frame_t *c = qenc_frame_pop_unused( h.get(), 1 ); /* the most recently released */
    EXPECT_EQ( c, b );
    EXPECT_EQ( c->i_reference_count, 1 );
    EXPECT_EQ( c->b_keyframe, 0 );
    EXPECT_EQ( c->b_corrupt, 0 );
    EXPECT_EQ( c->b_intra_calculated, 0 );
    EXPECT_EQ( c->b_scenecut, 1 );
    EXPECT_EQ( c->b_last_bframe, 0 );
    EXPECT_EQ( c->f_weighted_cost_delta[17], 0.0f );
    EXPECT_EQ( c->i_poc, 42 ); /* the next user overwrites the rest */
    EXPECT_EQ( c->weight[15][2].i_scale, 0 );
    EXPECT_EQ( h->frames.unused[1][0], a );
    EXPECT_EQ( h->frames.unused[1][1], nullptr );

    // The second argument selects the pool. A frame of the wrong kind would lack buffers, so an
    // empty input pool must lead to an allocation even though a reconstruction is waiting in the
    // other one.
    qenc_frame_t *in = qenc_frame_pop_unused( h.get(), 0 ); /* the other pool is still empty */
    ASSERT_NE( in, nullptr );
    EXPECT_EQ( in->b_fdec, 0 );
    EXPECT_EQ( h->frames.unused[1][0], a );

    // c (the same frame as b) and in have left their pools and are released one by one. a is still
    // listed in unused[1] and goes with that list, so deleting it here as well would free it
    // twice.
    qenc_frame_delete( c );
    qenc_frame_delete( in );
    qenc_frame_delete_list( h->frames.unused[0] );
    qenc_frame_delete_list( h->frames.unused[1] );
}

/* ---- Border expansion ---- */

namespace {

/* A padded plane filled with random samples in [x0, x1) x [y0, y1) and a
 * marker elsewhere, and the expected result of padding it by replication:
 * sample (x, y) of the result is the inner sample at the clamped position.
 * For interleaved chroma the clamp keeps the Cb/Cr parity. */
struct padded_plane_t
{
    // Points into a frame's plane without owning it, so the frame has to outlive this object. The
    // ranges count from this sample and may start below zero: the half-pixel planes begin at (-4,
    // -8).
    pixel *base; /* first sample */
    int stride, x0, x1, y0, y1;
    // A private copy of the random samples, row by row. Expected values come from here and not
    // from the plane, so a routine that damages the plane cannot alter them.
    std::vector<pixel> inner;

    padded_plane_t( pixel *p, int s, int ax0, int ax1, int ay0, int ay1, pellix_test::rng_t &rng )
        : base( p ), stride( s ), x0( ax0 ), x1( ax1 ), y0( ay0 ), y1( ay1 )
    {
        inner.resize( (size_t)( x1 - x0 ) * ( y1 - y0 ) );
        for( int y = y0; y < y1; y++ )
            for( int x = x0; x < x1; x++ )
            {
                pixel v = (pixel)rng.next();
                inner[( y - y0 ) * ( x1 - x0 ) + ( x - x0 )] = v;
                base[(intptr_t)y * stride + x] = v;
            }
    }
    pixel at( int x, int y ) const { return base[(intptr_t)y * stride + x]; }
    pixel want( int x, int y, int b_pairs ) const
    {
        int cx;
        if( b_pairs )
        {
            int pairs0 = x0 / 2, pairs1 = x1 / 2;
            // Finds the Cb/Cr pair of a column, rounding down for negative columns too, where
            // plain division would round towards zero: -1 and -2 give pair -1, -3 gives pair -2.
            // The pair is then clamped and the parity put back, so with x0 = 0 column -3 expects
            // sample 1, a Cr, and column -2 expects sample 0, a Cb.
            int px = x >= 0 ? x / 2 : -( ( 1 - x ) / 2 );
            cx = 2 * clampi( px, pairs0, pairs1 - 1 ) + ( x & 1 );
        }
        else
            cx = clampi( x, x0, x1 - 1 );
        int cy = clampi( y, y0, y1 - 1 );
        return inner[( cy - y0 ) * ( x1 - x0 ) + ( cx - x0 )];
    }
};

/* Checks a rectangle of a padded plane against the expected replication;
 * reports the first difference. */
::testing::AssertionResult check_padding( const padded_plane_t &p, int xa, int xb, int ya, int yb, int b_pairs )
{
    // The upper bounds are exclusive. The scan covers the picture itself along with its border, so
    // a routine that overwrites inner samples fails here too.
    for( int y = ya; y < yb; y++ )
        for( int x = xa; x < xb; x++ )
            if( p.at( x, y ) != p.want( x, y, b_pairs ) )
                return ::testing::AssertionFailure() << "sample (" << x << "," << y << ") is " << (int)p.at( x, y )
                                                     << ", expected " << (int)p.want( x, y, b_pairs );
    return ::testing::AssertionSuccess();
}

/* A field of an interleaved plane seen as a plane of its own. */
padded_plane_t field_view( const padded_plane_t &p, int parity )
{
    padded_plane_t f = p;
    f.base = p.base + parity * p.stride;
    f.stride = 2 * p.stride;
    // The vertical bounds must be even. An odd one would divide unevenly between the fields, and a
    // negative odd one would also round towards zero.
    f.y0 = p.y0 / 2;
    f.y1 = p.y1 / 2;
    f.inner.clear();
    // Picks every second row out of the frame's samples. With y0 = -16 and parity 1, field row -8
    // is stored row 2 * -8 + 1 + 16 = 1, the second one.
    for( int y = f.y0; y < f.y1; y++ )
        for( int x = p.x0; x < p.x1; x++ )
            f.inner.push_back( p.inner[( 2 * y + parity - p.y0 ) * ( p.x1 - p.x0 ) + ( x - p.x0 )] );
    return f;
}

} // namespace

TEST( FrameBorder, ReconstructionRowsPadToReplicatedEdges )
{
    pellix_test::rng_t rng( g_seed );
    struct { int width, height, interlaced; } cases[] = {
        { 64, 48, 0 }, { 176, 144, 0 }, { 48, 16, 0 }, { 16, 16, 0 }, { 96, 64, 1 }, { 48, 32, 1 }, { 80, 96, 1 },
    };
    for( auto c : cases )
    {
        SCOPED_TRACE( std::to_string( c.width ) + "x" + std::to_string( c.height ) + ( c.interlaced ? "i" : "p" ) );
        encoder_t h( c.width, c.height, c.interlaced );
        frame_ptr f( qenc_frame_new( h.get(), 1 ) );
        ASSERT_NE( f.f, nullptr );
        const int W = f->i_width[0], H = f->i_lines[0], mbh = h->mb.i_mb_height;
        const int padv = QENC_PADV << c.interlaced;
        const int stride = f->i_stride[0];
        for( int i = 0; i < 2; i++ )
        {
            // The markers must go down before the padded_plane_t objects below are built, since
            // those write their random samples into the same memory.
            touch_plane( f->plane[i], stride, H >> i, padv >> i );
            if( c.interlaced )
                touch_plane( f->plane_fld[i], stride, H >> i, padv >> i );
        }
        padded_plane_t luma( f->plane[0], stride, 0, W, 0, H, rng );
        // The horizontal range is given in samples, so it runs to W although the plane is W / 2
        // pairs wide; the pairs come into play only in the expected values.
        padded_plane_t chroma( f->plane[1], stride, 0, W, 0, H / 2, rng );
        std::unique_ptr<padded_plane_t> luma_fld, chroma_fld;
        if( c.interlaced )
        {
            luma_fld.reset( new padded_plane_t( f->plane_fld[0], stride, 0, W, 0, H, rng ) );
            chroma_fld.reset( new padded_plane_t( f->plane_fld[1], stride, 0, W, 0, H / 2, rng ) );
        }

        /* As the slice writer calls it: after each row (each pair of rows
         * when interlaced), the last call flagged. */
        const int step = 1 << c.interlaced;
        for( int mb_y = 0; mb_y < mbh; mb_y += step )
        {
            qenc_frame_expand_border( h.get(), f.f, mb_y, mb_y + step >= mbh );
            if( c.interlaced )
                qenc_frame_expand_border( h.get(), f.f, mb_y + 1, 0 ); /* odd rows do nothing */
        }

        EXPECT_TRUE( check_padding( luma, -32, W + 32, -32, H + 32, 0 ) );
        // 32 samples at the sides are 16 Cb/Cr pairs, which matches the 16 rows above and below at
        // half resolution.
        EXPECT_TRUE( check_padding( chroma, -32, W + 32, -16, H / 2 + 16, 1 ) );
        if( c.interlaced )
            for( int parity = 0; parity < 2; parity++ )
            {
                SCOPED_TRACE( parity ? "bottom field" : "top field" );
                // In the field planes each parity is replicated from its own edge row: frame row
                // -1 repeats row 1 and row -2 repeats row 0. The frame planes checked above repeat
                // row 0 for both.
                padded_plane_t lf = field_view( *luma_fld, parity );
                padded_plane_t cf = field_view( *chroma_fld, parity );
                EXPECT_TRUE( check_padding( lf, -32, W + 32, -32, H / 2 + 32, 0 ) );
                EXPECT_TRUE( check_padding( cf, -32, W + 32, -16, H / 4 + 16, 1 ) );
            }
    }
}

TEST( FrameBorder, EachRowPadsOnlyWhatIsFinishedBelowItsEdge )
{
    /* After row mb_y (not the last) the padding reaches 12 rows into it: the
     * bottom 4 rows may still change with the next row's deblocking. */
    pellix_test::rng_t rng( g_seed + 1 );
    encoder_t h( 64, 64 );
    frame_ptr f( qenc_frame_new( h.get(), 1 ) );
    const int stride = f->i_stride[0], W = f->i_width[0];
    touch_plane( f->plane[0], stride, 64, QENC_PADV );
    padded_plane_t luma( f->plane[0], stride, 0, W, 0, 64, rng );
    qenc_frame_expand_border( h.get(), f.f, 0, 0 );
    qenc_frame_expand_border( h.get(), f.f, 1, 0 );
    // Two of four rows are done, 32 lines in total. Less the 4 that deblocking may still change,
    // 28 are final, and the border above the picture is complete as well.
    EXPECT_TRUE( check_padding( luma, -32, W + 32, -32, 28, 0 ) );
    // Column -1 is the first sample left of the picture. It still holds the marker from
    // touch_plane as long as the padding has not reached that line.
    for( int y = 28; y < 32; y++ )
        EXPECT_EQ( luma.at( -1, y ), 0x11 ) << "row " << y << " padded before it is final";
}

TEST( FrameBorder, HalfPixelPlanesPadFromTheLastReliableSample )
{
    pellix_test::rng_t rng( g_seed + 2 );
    struct { int width, height, interlaced; } cases[] = { { 64, 48, 0 }, { 32, 16, 0 }, { 96, 64, 1 } };
    for( auto c : cases )
    {
        SCOPED_TRACE( std::to_string( c.width ) + "x" + std::to_string( c.height ) + ( c.interlaced ? "i" : "p" ) );
        encoder_t h( c.width, c.height, c.interlaced );
        h->param.analyse.i_subme = 7;
        frame_ptr f( qenc_frame_new( h.get(), 1 ) );
        ASSERT_NE( f.f, nullptr );
        const int W = f->i_width[0], H = f->i_lines[0], mbh = h->mb.i_mb_height;
        const int padv = QENC_PADV << c.interlaced;
        const int stride = f->i_stride[0];
        std::vector<padded_plane_t> planes, fields;
        /* The filter leaves valid samples 4 columns and 8 rows outside the
         * picture (8 field rows in each field; with interlacing the frame
         * band runs 24 rows below the picture). */
        const int frame_bottom = c.interlaced ? H + 24 : H + 8;
        // Plane 0 is skipped because it is the luma plane, which qenc_frame_expand_border pads.
        for( int k = 1; k < 4; k++ )
        {
            touch_plane( f->filtered[k], stride, H, padv );
            planes.emplace_back( f->filtered[k], stride, -4, W + 4, -8, frame_bottom, rng );
            if( c.interlaced )
            {
                touch_plane( f->filtered_fld[k], stride, H, padv );
                fields.emplace_back( f->filtered_fld[k], stride, -4, W + 4, -16, H + 16, rng );
            }
        }
        const int step = 1 << c.interlaced;
        for( int mb_y = 0; mb_y < mbh; mb_y += step )
            qenc_frame_expand_border_filtered( h.get(), f.f, mb_y, mb_y + step >= mbh );
        for( int k = 0; k < 3; k++ )
        {
            SCOPED_TRACE( "plane " + std::to_string( k + 1 ) );
            // Column W + 3 is the last valid one, so the columns from W + 4 on repeat it.
            // Downwards the check covers 24 replicated rows: to H + 32 for progressive frames and
            // to H + 48 for interlaced ones, whose padding is twice as high.
            EXPECT_TRUE( check_padding( planes[k], -32, W + 32, -32, frame_bottom + 24, 0 ) );
            if( c.interlaced )
                for( int parity = 0; parity < 2; parity++ )
                {
                    padded_plane_t fv = field_view( fields[k], parity );
                    // 32 field rows are 64 frame rows, so this covers the whole doubled padding of
                    // an interlaced frame.
                    EXPECT_TRUE( check_padding( fv, -32, W + 32, -32, H / 2 + 32, 0 ) ) << "field " << parity;
                }
        }
    }
}

TEST( FrameBorder, LowresPlanesPadWhole )
{
    pellix_test::rng_t rng( g_seed + 3 );
    encoder_t h( 100, 60 );
    h->frames.b_have_lowres = 1;
    frame_ptr f( qenc_frame_new( h.get(), 0 ) );
    ASSERT_NE( f.f, nullptr );
    // These sizes come from the macroblock grid, not from the picture: 100 x 60 is coded as 112 x
    // 64, so the planes are 56 x 32 and the replication starts at that edge.
    const int W = f->i_width_lowres, H = f->i_lines_lowres, stride = f->i_stride_lowres;
    std::vector<padded_plane_t> planes;
    for( int k = 0; k < 4; k++ )
    {
        touch_plane( f->lowres[k], stride, H, QENC_PADV );
        planes.emplace_back( f->lowres[k], stride, 0, W, 0, H, rng );
    }
    qenc_frame_expand_border_lowres( f.f );
    for( int k = 0; k < 4; k++ )
        EXPECT_TRUE( check_padding( planes[k], -32, W + 32, -32, H + 32, 0 ) ) << "lowres plane " << k;
}

TEST( FrameBorder, Mod16PaddingFillsTheMacroblockGrid )
{
    pellix_test::rng_t rng( g_seed + 4 );
    struct { int width, height, interlaced; } cases[] = {
        { 1280, 718, 0 }, { 1280, 718, 1 }, { 1278, 720, 0 }, { 70, 38, 0 }, { 70, 38, 1 }, { 64, 64, 0 },
    };
    for( auto c : cases )
    {
        SCOPED_TRACE( std::to_string( c.width ) + "x" + std::to_string( c.height ) + ( c.interlaced ? "i" : "p" ) );
        encoder_t h( c.width, c.height, c.interlaced );
        frame_ptr f( qenc_frame_new( h.get(), 0 ) );
        ASSERT_NE( f.f, nullptr );
        const int W = f->i_width[0], H = f->i_lines[0];
        for( int i = 0; i < 2; i++ )
        {
            // The width is not halved for chroma, since a row holds Cb and Cr samples in turn;
            // only the number of rows is.
            const int w = c.width, hh = c.height >> i, HH = H >> i;
            const int stride = f->i_stride[i];
            pixel *p = f->plane[i];
            touch_plane( p, stride, HH, ( QENC_PADV << c.interlaced ) >> i );
            std::vector<pixel> pic( (size_t)w * hh );
            for( int y = 0; y < hh; y++ )
                for( int x = 0; x < w; x++ )
                    p[(intptr_t)y * stride + x] = pic[y * w + x] = (pixel)rng.next();
            (void)pic;
        }
        qenc_frame_expand_border_mod16( h.get(), f.f );
        for( int i = 0; i < 2; i++ )
        {
            SCOPED_TRACE( i ? "chroma" : "luma" );
            const int w = c.width, hh = c.height >> i, HH = H >> i;
            const int stride = f->i_stride[i];
            pixel *p = f->plane[i];
            // Limits the report to five samples per plane, so that a broken routine does not flood
            // the log with thousands of failures.
            int bad = 0;
            for( int y = 0; y < HH && bad < 5; y++ )
                for( int x = 0; x < W && bad < 5; x++ )
                {
                    int sy = y, sx = x;
                    if( y >= hh )
                    {
                        sy = hh - 1;
                        // Interlaced rows take the last picture row of their own field. With 38
                        // picture rows, row 38 copies row 36 and row 39 copies row 37; a
                        // progressive frame uses row 37 for both.
                        if( c.interlaced && ( ( y - sy ) & 1 ) )
                            sy--;
                    }
                    // Luma repeats the last column, chroma the last Cb/Cr pair: at width 70,
                    // column 70 copies 68 and column 71 copies 69. This relies on an even picture
                    // width.
                    if( x >= w )
                        sx = i ? w - 2 + ( x & 1 ) : w - 1;
                    if( p[(intptr_t)y * stride + x] != p[(intptr_t)sy * stride + sx] )
                    {
                        ADD_FAILURE() << "sample (" << x << "," << y << ") differs from (" << sx << "," << sy << ")";
                        bad++;
                    }
                }
            /* Nothing beyond the grid is touched. */
            EXPECT_EQ( p[(intptr_t)HH * stride], 0x11 );
            EXPECT_EQ( p[W], 0x11 );
        }
    }
}

TEST( FrameBorder, MacroblockPairPaddingUsesTheLastRowUnderThatPairOnly )
{
    pellix_test::rng_t rng( g_seed + 5 );
    encoder_t h( 70, 38, 1 ); /* 5 x 4 macroblocks, picture rows end 26 rows early */
    frame_ptr f( qenc_frame_new( h.get(), 0 ) );
    ASSERT_NE( f.f, nullptr );
    // qenc_frame_expand_border_mbpair takes no frame argument and works on h->fenc. The context
    // only borrows the frame here; f still releases it.
    h->fenc = f.f;
    const int H = f->i_lines[0];
    for( int i = 0; i < 2; i++ )
        for( int y = 0; y < ( 38 >> i ); y++ )
            for( int x = 0; x < 70; x++ )
                f->plane[i][(intptr_t)y * f->i_stride[i] + x] = (pixel)rng.next();
    // Fills the grid first, with rows 36 and 37 alternating below the picture. The pair padding
    // repeats row 37 alone, so its effect can be told from this earlier state.
    qenc_frame_expand_border_mod16( h.get(), f.f );
    std::vector<pixel> before[2];
    // The copy begins 32 samples left of the picture, which is why the lookup below adds 32 to the
    // column.
    for( int i = 0; i < 2; i++ )
        before[i].assign( f->plane[i] - 32, f->plane[i] + (intptr_t)( H >> i ) * f->i_stride[i] );

    const int mb_x = 2;
    qenc_frame_expand_border_mbpair( h.get(), mb_x, h->mb.i_mb_height - 2 );
    for( int i = 0; i < 2; i++ )
    {
        SCOPED_TRACE( i ? "chroma" : "luma" );
        const int stride = f->i_stride[i], hh = 38 >> i;
        pixel *p = f->plane[i];
        for( int y = 0; y < ( H >> i ); y++ )
            for( int x = 0; x < 80; x++ )
            {
                pixel got = p[(intptr_t)y * stride + x];
                pixel old = before[i][(size_t)y * stride + x + 32];
                if( y >= hh && x >= 16 * mb_x && x < 16 * mb_x + 16 )
                    ASSERT_EQ( got, p[(intptr_t)( hh - 1 ) * stride + x] ) << x << "," << y;
                else
                    ASSERT_EQ( got, old ) << x << "," << y;
            }
    }
}

/* ---- Input copy and plane weighting ---- */

namespace {

struct log_capture_t
{
    std::string text;
};

// Used as param.pf_log, with the log_capture_t passed through p_log_private. Messages are appended
// with their level in front, so comparing the whole text also proves that just one message was
// logged.
void capture_log( void *priv, int level, const char *fmt, va_list arg )
{
    char buf[512];
    vsnprintf( buf, sizeof(buf), fmt, arg );
    ( (log_capture_t *)priv )->text += std::to_string( level ) + ":" + buf;
}

/* A caller's picture in planes of its own, with strides wider than the rows
 * and the rows filled with known random samples. */
struct picture_t
{
    qenc_picture_t pic = {};
    // Owns the samples that pic.img.plane points to. These vectors must not be resized after
    // construction, and a copied picture_t would still point into the original's samples.
    std::vector<uint8_t> planes[3];
    int width, height, csp;
    picture_t( int w, int h, int a_csp, pellix_test::rng_t &rng, int extra = 24 )
        : width( w ), height( h ), csp( a_csp )
    {
        int nplanes = ( csp & QENC_CSP_MASK ) == QENC_CSP_NV12 ? 2 : 3;
        pic.img.i_csp = csp;
        pic.img.i_plane = nplanes;
        for( int p = 0; p < nplanes; p++ )
        {
            int pw = p == 0 || nplanes == 2 ? w : w / 2;
            int ph = p == 0 ? h : h / 2;
            // The extra bytes make the stride differ from the width. They are filled with random
            // values as well, so a copy that treats the rows as contiguous gives wrong samples.
            pic.img.i_stride[p] = pw + extra;
            planes[p].resize( (size_t)pic.img.i_stride[p] * ph );
            for( uint8_t &v : planes[p] )
                v = (uint8_t)rng.next();
            pic.img.plane[p] = planes[p].data();
        }
    }
    /* Sample (x, y) of plane p as the picture shows it. */
    uint8_t at( int p, int x, int y ) const
    {
        int ph = p == 0 ? height : height / 2;
        // A flipped picture is stored bottom row first and the stored data stays as it is; only
        // the lookup is mirrored. With 48 rows, shown row 0 is stored row 47.
        if( csp & QENC_CSP_VFLIP )
            y = ph - 1 - y;
        return planes[p][(size_t)y * pic.img.i_stride[p] + x];
    }
};

} // namespace

TEST( FrameCopy, PicturesOfEachColourSpaceLandInTheInternalLayout )
{
    pellix_test::rng_t rng( g_seed + 6 );
    const int csps[] = { QENC_CSP_I420, QENC_CSP_YV12, QENC_CSP_NV12,
                         QENC_CSP_I420 | QENC_CSP_VFLIP, QENC_CSP_YV12 | QENC_CSP_VFLIP, QENC_CSP_NV12 | QENC_CSP_VFLIP };
    struct { int w, h; } sizes[] = { { 64, 48 }, { 70, 38 }, { 2, 2 }, { 352, 288 } };
    /* The portable plane copies and the ones this processor gets. */
    const uint32_t cpus[] = { 0, qenc_cpu_detect() };
    for( uint32_t cpu : cpus )
        for( auto sz : sizes )
            for( int csp : csps )
            {
                SCOPED_TRACE( "cpu " + std::to_string( cpu ) + " csp " + std::to_string( csp ) + " " +
                              std::to_string( sz.w ) + "x" + std::to_string( sz.h ) );
                encoder_t h( sz.w, sz.h, 0, cpu );
                // The copy goes through the routines in h->mc, so they have to be set up first,
                // with the same processor flags as the context.
                qenc_mc_init( cpu, &h->mc );
                frame_ptr f( qenc_frame_new( h.get(), 0 ) );
                ASSERT_NE( f.f, nullptr );
                picture_t src( sz.w, sz.h, csp, rng );
                src.pic.i_type = QENC_TYPE_P;
                src.pic.i_qpplus1 = 27;
                // Does not fit in 32 bits, so a timestamp narrowed anywhere on the way is noticed.
                src.pic.i_pts = 1234567890123LL;
                src.pic.i_pic_struct = 5;
                src.pic.opaque = &src;
                src.pic.extra_sei.num_payloads = 2;
                ASSERT_EQ( qenc_frame_copy_picture( h.get(), f.f, &src.pic ), 0 );
                EXPECT_EQ( f->i_type, QENC_TYPE_P );
                EXPECT_EQ( f->i_qpplus1, 27 );
                EXPECT_EQ( f->i_pts, 1234567890123LL );
                EXPECT_EQ( f->i_pts_reordered, 1234567890123LL );
                EXPECT_EQ( f->i_pic_struct, 5 );
                EXPECT_EQ( f->opaque, &src );
                EXPECT_EQ( f->extra_sei.num_payloads, 2 );

                // I420 stores Cb in plane 1 and Cr in plane 2, YV12 the other way round; 3 - cb
                // gives the other index. NV12 uses neither value, as its plane 1 already holds
                // pairs with Cb at 2 * x and Cr at 2 * x + 1.
                const int cb = ( csp & QENC_CSP_MASK ) == QENC_CSP_YV12 ? 2 : 1, cr = 3 - cb;
                const bool nv12 = ( csp & QENC_CSP_MASK ) == QENC_CSP_NV12;
                for( int y = 0; y < sz.h; y++ )
                    for( int x = 0; x < sz.w; x++ )
                        ASSERT_EQ( f->plane[0][y * f->i_stride[0] + x], src.at( 0, x, y ) ) << "luma " << x << "," << y;
                for( int y = 0; y < sz.h / 2; y++ )
                    for( int x = 0; x < sz.w / 2; x++ )
                    {
                        const pixel *c = f->plane[1] + y * f->i_stride[1] + 2 * x;
                        ASSERT_EQ( c[0], nv12 ? src.at( 1, 2 * x, y ) : src.at( cb, x, y ) ) << "Cb " << x << "," << y;
                        ASSERT_EQ( c[1], nv12 ? src.at( 1, 2 * x + 1, y ) : src.at( cr, x, y ) ) << "Cr " << x << "," << y;
                    }
            }
}

TEST( FrameCopy, RefusedPicturesSayWhy )
{
    pellix_test::rng_t rng( g_seed + 7 );
    struct
    {
        const char *name;
        int csp, w;
        int stride[3];
        const char *message;
    } cases[] = {
        { "no colour space", QENC_CSP_NONE, 640, { 0, 0, 0 }, "0:Invalid input colorspace\n" },
        { "i422",            4,             640, { 0, 0, 0 }, "0:Invalid input colorspace\n" },
        { "16-bit",          QENC_CSP_I420 | QENC_CSP_HIGH_DEPTH, 640, { 0, 0, 0 },
          "0:This build of qenc requires 8-bit input. Rebuild to support high depth input.\n" },
        { "narrow luma",     QENC_CSP_I420, 640, { 600, 320, 320 }, "0:Input picture width (640) is greater than stride (600)\n" },
        { "narrow Cr",       QENC_CSP_I420, 640, { 640, 320, 300 }, "0:Input picture width (320) is greater than stride (300)\n" },
        { "narrow Cb YV12",  QENC_CSP_YV12, 640, { 640, 320, 310 }, "0:Input picture width (320) is greater than stride (310)\n" },
        { "narrow NV12",     QENC_CSP_NV12, 640, { 640, 630, 0 }, "0:Input picture width (640) is greater than stride (630)\n" },
        { "flipped narrow",  QENC_CSP_I420 | QENC_CSP_VFLIP, 640, { 600, 320, 320 },
          "0:Input picture width (640) is greater than stride (600)\n" },
    };
    for( auto c : cases )
    {
        SCOPED_TRACE( c.name );
        encoder_t h( c.w, 32 );
        qenc_mc_init( 0, &h->mc );
        log_capture_t log;
        h->param.pf_log = capture_log;
        h->param.p_log_private = &log;
        frame_ptr f( qenc_frame_new( h.get(), 0 ) );
        ASSERT_NE( f.f, nullptr );
        // picture_t needs a layout it can build, so an unknown colour space gets I420 planes, and
        // the value under test is put into the picture afterwards.
        int base = ( c.csp & QENC_CSP_MASK ) >= 1 && ( c.csp & QENC_CSP_MASK ) <= 3 ? c.csp : QENC_CSP_I420;
        picture_t src( c.w, 32, base, rng );
        src.pic.img.i_csp = c.csp;
        // A zero in the table keeps the generated stride. The others are below the generated 664
        // or 344, so rows read with them still lie inside the buffers.
        for( int p = 0; p < 3; p++ )
            if( c.stride[p] )
                src.pic.img.i_stride[p] = c.stride[p];
        EXPECT_EQ( qenc_frame_copy_picture( h.get(), f.f, &src.pic ), -1 );
        EXPECT_EQ( log.text, c.message );
    }
}

namespace {
// The weighting table holds plain function pointers, to which only a lambda without captures
// converts, so the counter has to live outside. It is set back to zero before each case.
int g_weight_calls;
} // namespace

TEST( FrameWeight, WholePlaneIsWeightedIn16x16BlocksThroughTheWeightsRoutine )
{
    /* A stand-in weighting routine that records the blocks asked of it and
     * writes src + offset, so the result shows which samples were covered. */
    using weight_fn = std::remove_const_t<std::remove_pointer_t<decltype( qenc_weight_t::weightfn )>>;
    static weight_fn table[6];
    // Fills each of the six entries alike, so the count does not depend on which entry the scaling
    // picks for a block.
    for( weight_fn &fn : table )
        fn = []( auto dst, auto dst_stride, auto src, auto src_stride, auto w, auto height ) {
            g_weight_calls++;
            for( int y = 0; y < height; y++ )
                for( int x = 0; x < 16; x++ )
                    dst[y * dst_stride + x] = (pixel)( src[y * src_stride + x] + w->i_offset );
        };
    encoder_t h( 64, 64 );
    ALIGNED_16( qenc_weight_t w ) = {};
    w.i_scale = 1;
    w.i_offset = 3;
    w.weightfn = table;
    // The calls are the blocks per row times the block rows, both rounded up: 40 x 20 needs 3 x 2
    // = 6 and 33 x 1 needs 3 x 1 = 3.
    struct { int width, height, calls; } cases[] = { { 64, 48, 12 }, { 40, 20, 6 }, { 16, 16, 1 }, { 33, 1, 3 } };
    for( auto c : cases )
    {
        const int stride = 96;
        std::vector<pixel> src( stride * 64, 10 ), dst( stride * 64, 0 );
        g_weight_calls = 0;
        qenc_weight_scale_plane( h.get(), dst.data(), stride, src.data(), stride, c.width, c.height, &w );
        EXPECT_EQ( g_weight_calls, c.calls ) << c.width << "x" << c.height;
        // The width covered is rounded up to whole blocks but the height is not: 40 x 20 writes 48
        // columns and exactly 20 rows. A destination therefore needs room up to the next multiple
        // of 16 in each row.
        const int wr = ( c.width + 15 ) & ~15;
        for( int y = 0; y < 64; y++ )
            for( int x = 0; x < stride; x++ )
                ASSERT_EQ( dst[y * stride + x], y < c.height && x < wr ? 13 : 0 ) << x << "," << y;
    }
}

TEST( FrameWeight, APlaneOfAReferenceIsWeightedAsH264ExplicitPredictionSays )
{
    /* H.264 8.4.2.3.2: ((s * w + 2^(d-1)) >> d) + o for d >= 1, s * w + o for
     * d = 0, clipped to 8 bits; with the table's own routines. */
    pellix_test::rng_t rng( g_seed + 8 );
    struct { int denom, scale, offset; } weights[] = {
        { 0, 1, -1 }, { 5, 32, 0 }, { 6, 70, -20 }, { 7, 127, 127 }, { 2, -3, 100 }, { 1, 1, 5 }, { 4, 16, -128 },
    };
    const uint32_t cpus[] = { 0, qenc_cpu_detect() };
    for( uint32_t cpu : cpus )
        for( auto wt : weights )
        {
            SCOPED_TRACE( "cpu " + std::to_string( cpu ) + " weight " + std::to_string( wt.scale ) + "/2^" +
                          std::to_string( wt.denom ) + " " + std::to_string( wt.offset ) );
            encoder_t h( 80, 48, 0, cpu );
            qenc_mc_init( cpu, &h->mc );
            ALIGNED_16( qenc_weight_t w ) = {};
            w.i_denom = wt.denom;
            w.i_scale = wt.scale;
            w.i_offset = wt.offset;
            // Chooses the routines for this weight and stores them in weightfn, so it has to come
            // after the three values are set and after qenc_mc_init has filled h->mc.
            h->mc.weight_cache( h.get(), &w );
            ASSERT_NE( w.weightfn, nullptr );

            /* A padded reference plane weighted whole, padding included, as
             * encode does for a weighted duplicate. */
            frame_ptr ref( qenc_frame_new( h.get(), 0 ) );
            frame_ptr dst( qenc_frame_new( h.get(), 0 ) );
            const int stride = ref->i_stride[0];
            // Both frames come from the same context, so they share one stride. The padded area is
            // 80 + 64 = 144 by 48 + 64 = 112 samples, whole 16x16 blocks, and the width never
            // exceeds the stride.
            const int width = ref->i_width[0] + 2 * QENC_PADH, height = ref->i_lines[0] + 2 * QENC_PADV;
            pixel *src0 = ref->plane[0] - QENC_PADH - QENC_PADV * stride;
            pixel *dst0 = dst->plane[0] - QENC_PADH - QENC_PADV * stride;
            for( int y = 0; y < height; y++ )
                for( int x = 0; x < stride; x++ )
                    src0[y * stride + x] = (pixel)rng.next();
            qenc_weight_scale_plane( h.get(), dst0, stride, src0, stride, width, height, &w );
            for( int y = 0; y < height; y++ )
                for( int x = 0; x < width; x++ )
                {
                    int s = src0[y * stride + x];
                    // With scale 70, denominator 6 and offset -20, a sample of 100 gives ( 7000 +
                    // 32 ) >> 6 = 109, then 89. Negative products rely on the shift rounding down:
                    // 101 * -3 gives ( -303 + 2 ) >> 2 = -76, plus 100 is 24. Denominator 0 is
                    // handled apart, since the rounding term would shift by -1.
                    int v = wt.denom ? ( ( s * wt.scale + ( 1 << ( wt.denom - 1 ) ) ) >> wt.denom ) + wt.offset
                                     : s * wt.scale + wt.offset;
                    ASSERT_EQ( dst0[y * stride + x], clampi( v, 0, 255 ) ) << x << "," << y;
                }
        }
}
