/* SSSE3 members of the motion-compensation table. */
#include "common/x86/mc-ssse3.h"

#include <array>
#include <utility>

#include "common/x86/mc-luma.h"

namespace {

// The memcpy lets p have any alignment and reads exactly 4 bytes. The upper 12 bytes of the result
// are zero.
inline __m128i ld4( const void *p )
{
    int v;
    memcpy( &v, p, 4 );
    return _mm_cvtsi32_si128( v );
}

// Weighted blend of two W x H blocks, per pixel (a * w + b * (64 - w) + 32) >> 6 clamped to
// 0..255, with w = i_weight. Three paths give that same formula at different cost: plain average
// for w = 32, 16-bit multiplies for weights outside -63..127, and byte-pair multiply-add for the
// rest.
template<int W, int H>
void avg_wxh( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
              const pixel *src2, int i_src2_stride, int i_weight )
{
    // Equal weights reduce exactly to a rounding average: (32a + 32b + 32) >> 6 equals (a + b + 1)
    // >> 1, which is what _mm_avg_epu8 computes.
    if( i_weight == 32 )
    {
        for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        {
            // W is a template constant, so these tests cost nothing per row. The last branch takes
            // whatever is neither 16 nor 8, so a new width needs a branch of its own.
            if( W == 16 )
                st( dst, _mm_avg_epu8( ld( src1 ), ld( src2 ) ) );
            else if( W == 8 )
                stl( dst, _mm_avg_epu8( ldl( src1 ), ldl( src2 ) ) );
            else
                st4( dst, _mm_avg_epu8( ld4( src1 ), ld4( src2 ) ) );
        }
        return;
    }
    if( i_weight < -63 || i_weight > 127 )
    {
        /* (w, 64 - w) no longer fits a signed byte pair (implicit weights -64
         * and 128): 16-bit products, which hold every such sum. */
        const __m128i w1 = _mm_set1_epi16( (short)i_weight ), w2 = _mm_set1_epi16( (short)( 64 - i_weight ) );
        const __m128i zero = _mm_setzero_si128(), rnd = _mm_set1_epi16( 32 );
        // Blends the low 8 pixels of a and b. At w = 128 the sum spans -64 * 255 = -16320 to 128 *
        // 255 + 32 = 32672, and w = -64 mirrors it, so signed 16-bit lanes do not overflow. The
        // result can still lie outside 0..255 until the caller packs it.
        auto px16 = [&]( __m128i a, __m128i b ) {
            __m128i s = _mm_add_epi16( _mm_mullo_epi16( _mm_unpacklo_epi8( a, zero ), w1 ),
                                       _mm_mullo_epi16( _mm_unpacklo_epi8( b, zero ), w2 ) );
            return _mm_srai_epi16( _mm_add_epi16( s, rnd ), 6 );
        };
        for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        {
            if( W == 16 )
            {
                __m128i a = ld( src1 ), b = ld( src2 );
                // The byte shifts bring pixels 8..15 down to where px16 reads. The unsigned pack
                // clamps to 0..255, which weights outside 0..64 rely on.
                st( dst, _mm_packus_epi16( px16( a, b ), px16( _mm_srli_si128( a, 8 ), _mm_srli_si128( b, 8 ) ) ) );
            }
            else if( W == 8 )
                stl( dst, _mm_packus_epi16( px16( ldl( src1 ), ldl( src2 ) ), zero ) );
            else
                st4( dst, _mm_packus_epi16( px16( ld4( src1 ), ld4( src2 ) ), zero ) );
        }
        return;
    }
    /* (w, 64 - w) as a signed byte pair: w in -63..127 */
    const __m128i k = _mm_set1_epi16( (short)( ( ( 64 - i_weight ) << 8 ) | ( i_weight & 0xff ) ) );
    const __m128i round = _mm_set1_epi16( 32 );
    // Interleaving puts a in the even bytes and b in the odd ones, matching w in the low byte of k
    // and 64 - w in the high byte; swapping the operands would swap the weights. Example: w = 20,
    // a = 100, b = 200 gives 2000 + 8800 + 32 = 10832, and >> 6 yields 169. With w = -10, a = 255,
    // b = 0 the result is -40, which the later pack turns into 0.
    auto px = [&]( __m128i a, __m128i b ) {
        return _mm_srai_epi16( _mm_add_epi16( _mm_maddubs_epi16( _mm_unpacklo_epi8( a, b ), k ), round ), 6 );
    };
    for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
    {
        if( W == 16 )
        {
            __m128i a = ld( src1 ), b = ld( src2 );
            st( dst, _mm_packus_epi16( px( a, b ), px( _mm_srli_si128( a, 8 ), _mm_srli_si128( b, 8 ) ) ) );
        }
        else if( W == 8 )
            stl( dst, _mm_packus_epi16( px( ldl( src1 ), ldl( src2 ) ), _mm_setzero_si128() ) );
        else
            st4( dst, _mm_packus_epi16( px( ld4( src1 ), ld4( src2 ) ), _mm_setzero_si128() ) );
    }
}

/* 16-wide two-source average from aligned loads moved into place with
 * byte-align operations; one row loop per misalignment pair (m, m) or
 * (m, m + 1). */
template<int M>
inline __m128i load_at( const pixel *aligned )
{
    // At offset 0 one load holds all 16 pixels, so the following 16 bytes are not touched.
    if( M == 0 )
        return _mm_load_si128( (const __m128i *)aligned );
    // Joins two neighbouring aligned blocks and takes bytes M to M + 15, for example 3 to 18 when
    // M = 3.
    return _mm_alignr_epi8( _mm_load_si128( (const __m128i *)( aligned + 16 ) ), _mm_load_si128( (const __m128i *)aligned ), M & 15 );
}

// K packs both misalignments: K >> 1 is that of src1, and the low bit says whether src2 sits one
// byte further. K = 7 means offsets 3 and 4; K = 31 means 15 and 0, the mask wrapping 16 back to
// an aligned src2.
template<int K>
void avg2_w16_rows( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    constexpr int M1 = K >> 1, M2 = ( ( K >> 1 ) + ( K & 1 ) ) & 15;
    // Steps both pointers back to 16-byte boundaries, as the aligned loads require. They stay
    // there only while i_src_stride is a multiple of 16, which avg2_w16 checks before coming here.
    const pixel *a1 = src1 - M1, *a2 = src2 - M2;
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, a1 += i_src_stride, a2 += i_src_stride )
        st( dst, _mm_avg_epu8( load_at<M1>( a1 ), load_at<M2>( a2 ) ) );
}

using avg2_fn = void (*)( pixel *, int, const pixel *, int, const pixel *, int );

// Expands the index sequence so that entry K holds avg2_w16_rows<K>. The byte-align count must be
// a compile-time constant, hence one instantiation per case: 16 offsets times 2 differences gives
// 32.
template<size_t... K>
constexpr std::array<avg2_fn, sizeof...(K)> make_avg2_loops( std::index_sequence<K...> )
{
    return { { avg2_w16_rows<(int)K>... } };
}
constexpr auto avg2_loops = make_avg2_loops( std::make_index_sequence<32>() );

// Chooses the row loop for the 16-wide average from the alignment of the two sources. Both sources
// advance by the same stride, so the misalignment found on the first row holds for the later ones.
void avg2_w16( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    // d is the distance from src1 to src2 modulo 16, so the sources may lie in different planes.
    // Offsets 15 and 0 give d = (0 - 15) & 15 = 1, still a valid pair.
    int m1 = (int)( (uintptr_t)src1 & 15 ), d = (int)( ( (uintptr_t)src2 - (uintptr_t)src1 ) & 15 );
    if( ( i_src_stride & 15 ) || d > 1 )
    {
        /* the luma planes always meet the loops' condition; anything else
         * takes unaligned loads */
        for( int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src_stride, src2 += i_src_stride )
            st( dst, _mm_avg_epu8( ld( src1 ), ld( src2 ) ) );
        return;
    }
    // With m1 in 0..15 and d in 0..1 the index stays in 0..31. This encoding must match the way
    // avg2_w16_rows decodes K.
    avg2_loops[2 * m1 + d]( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}

// Averaging routines in the first row, plain copies in the second. Slots 3 and 4 share avg2_w16,
// so either one writes 16 bytes per row. A null slot must not be called.
const luma_tables_t luma_cache64_ssse3 = {
    { nullptr, qenc_pixel_avg2_w4_mmx2, qenc_pixel_avg2_w8_cache64_mmx2, avg2_w16, avg2_w16, qenc_pixel_avg2_w20_cache64_sse2 },
    { nullptr, qenc_mc_copy_w4_mmx, qenc_mc_copy_w8_mmx, nullptr, qenc_mc_copy_w16_sse2, nullptr },
};

/* Explicit weighting, rounding high-multiply cache form: ((s << 7) * mul +
 * 2^14) >> 15, plus the offset. */
template<int W>
void weight_rows( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    const __m128i zero = _mm_setzero_si128();
    // Aligned loads: cache_mul and cache_add must each be 16 bytes long and 16-byte aligned.
    const __m128i mul = _mm_load_si128( (const __m128i *)w->cache_mul ), add = _mm_load_si128( (const __m128i *)w->cache_add );
    // Weights the low 8 pixels. The shift by 7 keeps the largest pixel at 255 << 7 = 32640, inside
    // a signed lane. A multiplier of 256 leaves a pixel unchanged; 384 turns 100 into 150, and an
    // offset of 5 then gives 155. The offset is added after rounding, with saturation, and the
    // pack does the final clamp.
    auto px8 = [&]( __m128i s ) {
        return _mm_adds_epi16( _mm_mulhrs_epi16( _mm_slli_epi16( _mm_unpacklo_epi8( s, zero ), 7 ), mul ), add );
    };
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
    {
        if( W == 4 )
            st4( dst, _mm_packus_epi16( px8( ld4( src ) ), zero ) );
        else if( W == 8 )
            stl( dst, _mm_packus_epi16( px8( ldl( src ) ), zero ) );
        else
        {
            __m128i s = ld( src );
            st( dst, _mm_packus_epi16( px8( s ), px8( _mm_srli_si128( s, 8 ) ) ) );
            // Width 20 is the 16-wide step plus 4 more pixels, loaded and stored as 4 bytes so
            // that nothing beyond column 19 is touched.
            if( W == 20 )
                st4( dst + 16, _mm_packus_epi16( px8( ld4( src + 16 ) ), zero ) );
        }
    }
}

// Splits 8 rows of 16 interleaved bytes into two 8x8 blocks: even bytes go to dst, odd bytes to
// dst + V_OFFSET on the same row. V_OFFSET must be at least 8 or the second store would overwrite
// the first.
template<int DST_STRIDE, int V_OFFSET>
void load_deinterleave( pixel *dst, const pixel *src, int i_src_stride )
{
    // Gathers the even-numbered bytes in the low half and the odd-numbered ones in the high half.
    const __m128i split = _mm_setr_epi8( 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15 );
    for( int y = 0; y < 8; y++, dst += DST_STRIDE, src += i_src_stride )
    {
        __m128i s = _mm_shuffle_epi8( ld( src ), split );
        stl( dst, s );
        stl( dst + V_OFFSET, _mm_srli_si128( s, 8 ) );
    }
}

} // namespace

void qenc_pixel_avg_16x16_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                                 const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_16x8_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                                const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x16_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                                const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x8_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x4_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_4x8_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_4x4_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_4x2_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 2>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_mc_luma_cache64_ssse3( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    luma_driver( luma_cache64_ssse3, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
pixel *qenc_get_ref_cache64_ssse3( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_cache64_ssse3, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}

void qenc_mc_chroma_ssse3( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height )
{
    chroma_ssse3<false>( dstu, dstv, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height );
}
void qenc_mc_chroma_cache64_ssse3( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height )
{
    chroma_ssse3<true>( dstu, dstv, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height );
}

/* Width 2 by the 4-wide routine, width 12 by the 16-wide one. */
const qenc_weight_fn_t qenc_mc_weight_wtab_ssse3[QENC_WEIGHT_WIDTHS] =
{
    weight_rows<4>, weight_rows<4>, weight_rows<8>, weight_rows<16>, weight_rows<16>, weight_rows<20>,
};

// The two blocks lie side by side, the second starting right after the first at column 8.
void qenc_load_deinterleave_8x8x2_fenc_ssse3( pixel *dst, const pixel *src, int i_src_stride )
{
    load_deinterleave<QENC_FENC_STRIDE, 8>( dst, src, i_src_stride );
}
// Here the second block starts at column 16, leaving columns 8..15 untouched.
void qenc_load_deinterleave_8x8x2_fdec_ssse3( pixel *dst, const pixel *src, int i_src_stride )
{
    load_deinterleave<QENC_FDEC_STRIDE, 16>( dst, src, i_src_stride );
}

// Splits interleaved pairs into two planes, i_width being the pairs per row. Each step reads 32
// source bytes and writes 16 to each plane, with no narrower tail: a width of 24 writes 32 bytes
// per plane and reads 64. Rows therefore need room up to the next multiple of 16.
void qenc_plane_copy_deinterleave_ssse3( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride,
                                         const pixel *src, int i_src_stride, int i_width, int i_height )
{
    const __m128i split = _mm_setr_epi8( 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15 );
    for( int y = 0; y < i_height; y++, dstu += i_dstu_stride, dstv += i_dstv_stride, src += i_src_stride )
        for( int x = 0; x < i_width; x += 16 )
        {
            __m128i a = _mm_shuffle_epi8( ld( src + 2 * x ), split ), b = _mm_shuffle_epi8( ld( src + 2 * x + 16 ), split );
            st( dstu + x, _mm_unpacklo_epi64( a, b ) );
            st( dstv + x, _mm_unpackhi_epi64( a, b ) );
        }
}

void qenc_hpel_filter_ssse3( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                             int i_width, int i_height, int16_t *buf )
{
    hpel_ssse3( dsth, dstv, dstc, src, i_stride, i_width, i_height, buf );
}

/* Half-resolution core, 16 outputs per step; the one-sample-right rows by
 * byte alignment of neighbouring loads. */
void qenc_frame_init_lowres_core_ssse3( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                        int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    const __m128i split = _mm_setr_epi8( 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15 );
    for( int y = 0; y < i_height; y++ )
    {
        // Output row y uses source rows 2y, 2y + 1 and 2y + 2, so the source must have one
        // readable row below the first 2 * i_height.
        const pixel *r[3];
        r[0] = src0 + (intptr_t)2 * y * i_src_stride;
        r[1] = r[0] + i_src_stride;
        r[2] = r[1] + i_src_stride;
        for( int x = 0; x < i_width; x += 16 )
        {
            const int o = 2 * x;
            __m128i l0[3], l1[3], s0[3], s1[3];
#pragma GCC unroll 3
            for( int k = 0; k < 3; k++ )
            {
                l0[k] = ld( r[k] + o );
                l1[k] = ld( r[k] + o + 16 );
                s0[k] = _mm_alignr_epi8( l1[k], l0[k], 1 );
                // The shifted second half needs source byte o + 32, which neither l0 nor l1 holds.
                // An unaligned load ending exactly there avoids reading a further full block.
                s1[k] = ld( r[k] + o + 17 );
            }
            /* per 16 source bytes: averages of the row pairs at columns c and c + 1 */
            __m128i a0 = _mm_avg_epu8( _mm_avg_epu8( l0[0], l0[1] ), _mm_avg_epu8( s0[0], s0[1] ) );
            // Rows are averaged first, then columns, and each average rounds up, so the order
            // affects the result. For rows {1, 1} and {0, 2} this gives avg(1, 2) = 2, while
            // columns first would give avg(1, 1) = 1.
            __m128i a1 = _mm_avg_epu8( _mm_avg_epu8( l1[0], l1[1] ), _mm_avg_epu8( s1[0], s1[1] ) );
            __m128i b0 = _mm_avg_epu8( _mm_avg_epu8( l0[1], l0[2] ), _mm_avg_epu8( s0[1], s0[2] ) );
            __m128i b1 = _mm_avg_epu8( _mm_avg_epu8( l1[1], l1[2] ), _mm_avg_epu8( s1[1], s1[2] ) );
            a0 = _mm_shuffle_epi8( a0, split ); a1 = _mm_shuffle_epi8( a1, split );
            b0 = _mm_shuffle_epi8( b0, split ); b1 = _mm_shuffle_epi8( b1, split );
            // Even columns c go to dst0 and odd ones to dsth, both from the upper row pair; dstv
            // and dstc are the same split of the lower pair. That places the four outputs one
            // source sample apart horizontally, vertically or both.
            __m128i d0 = _mm_unpacklo_epi64( a0, a1 ), dh = _mm_unpackhi_epi64( a0, a1 );
            __m128i dv = _mm_unpacklo_epi64( b0, b1 ), dc = _mm_unpackhi_epi64( b0, b1 );
            // The last step may store only 8 outputs: width 24 stores 16, then 8. So i_width must
            // be a multiple of 16 or leave a remainder of at most 8. The source is still read for
            // a full step.
            if( x + 16 <= i_width )
            {
                st( dst0 + x, d0 ); st( dsth + x, dh ); st( dstv + x, dv ); st( dstc + x, dc );
            }
            else
            {
                stl( dst0 + x, d0 ); stl( dsth + x, dh ); stl( dstv + x, dv ); stl( dstc + x, dc );
            }
        }
        dst0 += i_dst_stride;
        dsth += i_dst_stride;
        dstv += i_dst_stride;
        dstc += i_dst_stride;
    }
}

// Turns running vertical totals of 4-wide sums in sum8 into 4x4 block sums in sum4 and 8x8 block
// sums in sum8 itself. Subtracting the row 4 or 8 lines above leaves just the lines between. The
// 16-bit totals may wrap, since the difference is right modulo 65536 and an 8x8 sum is at most 64
// * 255 = 16320.
void qenc_integral_init4v_ssse3( uint16_t *sum8, uint16_t *sum4, int i_stride )
{
    // sum4b points into sum8, 4 rows down, not into sum4. The first loop has to finish before the
    // second overwrites sum8, whose old values it needs.
    uint16_t *sum8b = sum8 + 8 * i_stride, *sum4b = sum8 + 4 * i_stride;
    for( int x = 0; x < i_stride; x += 8 )
        st( sum4 + x, _mm_sub_epi16( ld( sum4b + x ), ld( sum8 + x ) ) );
    __m128i b = ld( sum8 ), bb = ld( sum8b );
    for( int x = 0; x < i_stride - 4; x += 8 )
    {
        // The next 8 values are loaded before the store below and carried over in b and bb, so the
        // in-place update does not feed new results back in. The final step reads beyond the row's
        // end.
        __m128i c = ld( sum8 + x + 8 ), cb = ld( sum8b + x + 8 );
        // Shifting by 8 bytes is 4 entries, so each lane adds the 4-wide sums at x and x + 4,
        // making one 8-wide sum.
        __m128i a = _mm_add_epi16( bb, _mm_alignr_epi8( cb, bb, 8 ) );
        __m128i s = _mm_add_epi16( b, _mm_alignr_epi8( c, b, 8 ) );
        st( sum8 + x, _mm_sub_epi16( a, s ) );
        b = c;
        bb = cb;
    }
}
