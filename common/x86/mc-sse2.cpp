/* SSE2 members of the motion-compensation table. */
#include "common/x86/mc.h"

#include <string.h>
#include <emmintrin.h>

#include "common/x86/mc-luma.h"
#include "common/x86/mc-plane.h"

namespace {

// These wrappers carry the pointer casts. loadu and storeu accept any address. loadl and storel
// touch only 8 bytes, and loadl clears the upper half of the register, so narrow rows never read
// past their eighth pixel.
inline __m128i loadu( const void *p ) { return _mm_loadu_si128( (const __m128i *)p ); }
inline void storeu( void *p, __m128i v ) { _mm_storeu_si128( (__m128i *)p, v ); }
inline __m128i loadl( const void *p ) { return _mm_loadl_epi64( (const __m128i *)p ); }
inline void storel( void *p, __m128i v ) { _mm_storel_epi64( (__m128i *)p, v ); }
inline __m128i load4( const void *p )
{
    // Going through an int with memcpy keeps the access to exactly 4 bytes at any alignment. The
    // other 12 bytes of the register come out zero.
    int v;
    memcpy( &v, p, 4 );
    return _mm_cvtsi32_si128( v );
}
inline void store4( void *p, __m128i v )
{
    int i = _mm_cvtsi128_si32( v );
    memcpy( p, &i, 4 );
}

template<int W>
inline void avg2_row( pixel *dst, const pixel *src1, const pixel *src2 )
{
    // The byte average rounds up, (a + b + 1) >> 1, so 3 and 4 give 4. A width other than 20
    // writes a full 16 bytes here, which is why the 8-wide case has its own path in the callers.
    storeu( dst, _mm_avg_epu8( loadu( src1 ), loadu( src2 ) ) );
    if( W == 20 )
        store4( dst + 16, _mm_avg_epu8( load4( src1 + 16 ), load4( src2 + 16 ) ) );
}

/* 8 wide: two rows share one register. */
inline void avg2_w8_pair( pixel *dst, int i_dst_stride, const pixel *src1, const pixel *src2, int i_src_stride )
{
    // The first row goes into the low half and the second into the high half. The double types
    // only select the half-register load and store; no value is converted. Both sources step by
    // the same stride.
    __m128i a = _mm_castpd_si128( _mm_loadh_pd( _mm_castsi128_pd( loadl( src1 ) ), (const double *)( src1 + i_src_stride ) ) );
    __m128i b = _mm_castpd_si128( _mm_loadh_pd( _mm_castsi128_pd( loadl( src2 ) ), (const double *)( src2 + i_src_stride ) ) );
    __m128i r = _mm_avg_epu8( a, b );
    storel( dst, r );
    _mm_storeh_pd( (double *)( dst + i_dst_stride ), _mm_castsi128_pd( r ) );
}

/* H rows (H known at compile time, so the rows are straight-line code);
 * an odd H ends with a single row. */
template<int W, int H>
void avg2_fixed( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2 )
{
#pragma GCC unroll 16
    // The bound y + 2 <= H stops before an odd last row: for H = 9 the pairs cover rows 0 to 7 and
    // row 8 is left for the block below.
    for( int y = 0; y + 2 <= H; y += 2 )
    {
        if constexpr( W == 8 )
            avg2_w8_pair( dst + y*i_dst_stride, i_dst_stride, src1 + y*i_src_stride, src2 + y*i_src_stride, i_src_stride );
        else
        {
            avg2_row<W>( dst + y*i_dst_stride, src1 + y*i_src_stride, src2 + y*i_src_stride );
            avg2_row<W>( dst + (y+1)*i_dst_stride, src1 + (y+1)*i_src_stride, src2 + (y+1)*i_src_stride );
        }
    }
    if constexpr( H & 1 )
    {
        if constexpr( W == 8 )
            storel( dst + (H-1)*i_dst_stride, _mm_avg_epu8( loadl( src1 + (H-1)*i_src_stride ), loadl( src2 + (H-1)*i_src_stride ) ) );
        else
            avg2_row<W>( dst + (H-1)*i_dst_stride, src1 + (H-1)*i_src_stride, src2 + (H-1)*i_src_stride );
    }
}

/* The heights the encoder asks for (the block heights, one more for the
 * half-pixel search) run straight-line; any other takes the loop. */
template<int W>
void avg2_rows( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    switch( i_height )
    {
        case 4:  avg2_fixed<W, 4>( dst, i_dst_stride, src1, i_src_stride, src2 ); return;
        case 8:  avg2_fixed<W, 8>( dst, i_dst_stride, src1, i_src_stride, src2 ); return;
        case 9:  avg2_fixed<W, 9>( dst, i_dst_stride, src1, i_src_stride, src2 ); return;
        case 16: avg2_fixed<W, 16>( dst, i_dst_stride, src1, i_src_stride, src2 ); return;
        case 17: avg2_fixed<W, 17>( dst, i_dst_stride, src1, i_src_stride, src2 ); return;
        default: break;
    }
    // Each pass takes two rows, so a height of 5 runs twice and leaves 1. A height of zero writes
    // nothing; a negative one would still reach the single-row step, so callers must not pass it.
    for( ; i_height >= 2; i_height -= 2, dst += 2*i_dst_stride, src1 += 2*i_src_stride, src2 += 2*i_src_stride )
    {
        if constexpr( W == 8 )
            avg2_w8_pair( dst, i_dst_stride, src1, src2, i_src_stride );
        else
        {
            avg2_row<W>( dst, src1, src2 );
            avg2_row<W>( dst + i_dst_stride, src1 + i_src_stride, src2 + i_src_stride );
        }
    }
    if( i_height )
    {
        if constexpr( W == 8 )
            storel( dst, _mm_avg_epu8( loadl( src1 ), loadl( src2 ) ) );
        else
            avg2_row<W>( dst, src1, src2 );
    }
}

/* Cache-line variants: the plain routine when the first source's row fits
 * its 64-byte line (or both sources are 8-byte aligned), else rows built
 * from aligned loads. */
template<int W>
void avg2_cache64( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    // Only the first row of src1 is measured. Offset 47 with 16 pixels ends at byte 62 and takes
    // the plain path, while offset 48 takes it only if both pointers are 8-byte aligned. The plain
    // path uses unaligned loads, so a later row that crosses a line still averages correctly.
    int o = (int)( (uintptr_t)src1 & 63 );
    if( ( W == 16 ? o < 48 : o <= 40 ) || !( ( (uintptr_t)src1 | (uintptr_t)src2 ) & 7 ) )
        avg2_rows<W>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
    else
        qenc_pixel_avg2_cacheline_mmx2( dst, i_dst_stride, src1, i_src_stride, src2, W, i_height );
}

// Source and destination may have any alignment here; qenc_mc_copy_w16_aligned_sse2 is the variant
// that demands 16-byte alignment.
void copy_w16( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
        storeu( dst, loadu( src ) );
}

template<int W, int H>
void avg_wxh( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
              const pixel *src2, int i_src2_stride, int i_weight )
{
    // Weights are out of 64, so 32 means equal shares: (32a + 32b + 32) >> 6 equals (a + b + 1) >>
    // 1, which is exactly what the byte average computes. The shortcut therefore matches the
    // general path.
    if( i_weight == 32 )
    {
        for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        {
            if( W == 16 )
                storeu( dst, _mm_avg_epu8( loadu( src1 ), loadu( src2 ) ) );
            else
                storel( dst, _mm_avg_epu8( loadl( src1 ), loadl( src2 ) ) );
        }
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    // The two weights add up to 64 and are signed, so one may be negative while the other exceeds
    // 64. With weight 48, pixels 100 and 20 give (4800 + 320 + 32) >> 6 = 80.
    const __m128i w1 = _mm_set1_epi16( (short)i_weight ), w2 = _mm_set1_epi16( (short)( 64 - i_weight ) );
    const __m128i round = _mm_set1_epi16( 32 );
    for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        for( int x = 0; x < W; x += 8 )
        {
            __m128i a = _mm_unpacklo_epi8( loadl( src1 + x ), zero );
            __m128i b = _mm_unpacklo_epi8( loadl( src2 + x ), zero );
            // The sum has to fit a signed 16-bit lane. For weights from -64 to 128 the extreme is
            // 255 * 128 + 32 = 32672, which still fits.
            __m128i v = _mm_add_epi16( _mm_add_epi16( _mm_mullo_epi16( a, w1 ), _mm_mullo_epi16( b, w2 ) ), round );
            // The shift must be arithmetic so that a negative sum stays negative and the pack
            // clamps it to 0. With weight 80, pixels 10 and 200 give -2368 >> 6 = -37, stored as
            // 0; results above 255 are stored as 255.
            storel( dst + x, _mm_packus_epi16( _mm_srai_epi16( v, 6 ), zero ) );
        }
}

/* Explicit weighting, 16-bit multiply cache form. */
template<int W>
void weight_rows( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    const __m128i zero = _mm_setzero_si128();
    // These are aligned loads, so both cache arrays must sit on 16-byte boundaries. Each supplies
    // eight 16-bit lanes.
    const __m128i mul = _mm_load_si128( (const __m128i *)w->cache_mul ), add = _mm_load_si128( (const __m128i *)w->cache_add );
    // One shift count serves all the lanes. No rounding term is added in this routine, so any
    // rounding has to be part of cache_add already.
    const __m128i shift = _mm_cvtsi32_si128( w->i_denom );
    // Widens the low 8 pixels, then computes (s * mul + add) >> denom. The multiply keeps only the
    // low 16 bits, so the product must fit a signed lane: 255 * 128 = 32640 does, 255 * 129 does
    // not. The addition saturates instead of wrapping, and the callers' pack clamps to 0..255.
    auto px8 = [&]( __m128i s ) {
        return _mm_sra_epi16( _mm_adds_epi16( _mm_mullo_epi16( _mm_unpacklo_epi8( s, zero ), mul ), add ), shift );
    };
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
    {
        if( W == 8 )
            storel( dst, _mm_packus_epi16( px8( loadl( src ) ), zero ) );
        else
        {
            __m128i s = loadu( src );
            // px8 looks only at the low half, so the upper 8 pixels are shifted down before the
            // second call.
            storeu( dst, _mm_packus_epi16( px8( s ), px8( _mm_srli_si128( s, 8 ) ) ) );
            if( W == 20 )
                store4( dst + 16, _mm_packus_epi16( px8( load4( src + 16 ) ), zero ) );
        }
    }
}

template<int W, bool SUB>
void offset_rows( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    // Here cache_mul is read as 16 byte-sized offsets, not as the eight 16-bit multipliers that
    // weight_rows takes from the same field. It must be 16-byte aligned.
    const __m128i off = _mm_load_si128( (const __m128i *)w->cache_mul );
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
    {
        __m128i s = loadu( src );
        // Saturating byte arithmetic does the clamping: 250 + 10 gives 255 and 5 - 10 gives 0. For
        // SUB the cached offset is the positive amount to take away.
        storeu( dst, SUB ? _mm_subs_epu8( s, off ) : _mm_adds_epu8( s, off ) );
        if( W == 20 )
        {
            __m128i t = load4( src + 16 );
            store4( dst + 16, SUB ? _mm_subs_epu8( t, off ) : _mm_adds_epu8( t, off ) );
        }
    }
}

/* Bilinear chroma, widths 4 and 8 (one or two groups of 8 interleaved
 * samples); horizontal first, then vertical. */
void chroma_rows( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                  int dx, int dy, int i_width, int i_height )
{
    const __m128i zero = _mm_setzero_si128();
    // dx and dy are fractions in eighths, from 0 to 7. Each pair of weights adds up to 8, so the
    // two passes together scale by 64, which the final shift by 6 removes.
    const __m128i ch0 = _mm_set1_epi16( (short)( 8 - dx ) ), ch1 = _mm_set1_epi16( (short)dx );
    const __m128i cv0 = _mm_set1_epi16( (short)( 8 - dy ) ), cv1 = _mm_set1_epi16( (short)dy );
    const __m128i round = _mm_set1_epi16( 32 ), mask = _mm_set1_epi16( 0x00ff );
    // Width 4 gives one group and width 8 gives two. The row arrays hold two groups, so a larger
    // width would overrun them.
    const int groups = i_width / 4;
    __m128i prev[2], cur[2];
    // U and V alternate in the source, so the right-hand neighbour of the same component is 2
    // bytes away, not 1. Results stay unrounded at up to 255 * 8 = 2040, and each group reads 10
    // source bytes even when dx is 0.
    auto hfilter = [&]( const pixel *s, __m128i *out ) {
        for( int g = 0; g < groups; g++ )
        {
            __m128i a = _mm_unpacklo_epi8( loadl( s + 8 * g ), zero );
            __m128i b = _mm_unpacklo_epi8( loadl( s + 8 * g + 2 ), zero );
            out[g] = _mm_add_epi16( _mm_mullo_epi16( a, ch0 ), _mm_mullo_epi16( b, ch1 ) );
        }
    };
    // Row 0 is filtered ahead of the loop so that each pass filters only the row below and reuses
    // the previous one. In total i_height + 1 source rows are read, even when dy is 0.
    hfilter( src, prev );
    for( int y = 0; y < i_height; y++ )
    {
        src += i_src_stride;
        hfilter( src, cur );
        // Both entries start at zero because the pack below takes two registers even when only one
        // group was computed.
        __m128i v[2] = { zero, zero };
        for( int g = 0; g < groups; g++ )
        {
            // The largest sum is 2040 * 8 + 32 = 16352, so 16-bit lanes are enough and a logical
            // shift is fine. With dx = 4 and dy = 0, neighbours 10 and 20 give 120, then (960 +
            // 32) >> 6 = 15.
            v[g] = _mm_srli_epi16( _mm_add_epi16( _mm_add_epi16( _mm_mullo_epi16( prev[g], cv0 ), _mm_mullo_epi16( cur[g], cv1 ) ), round ), 6 );
            prev[g] = cur[g];
        }
        // After this pack the bytes still alternate U, V. Masking keeps the even bytes as U, and
        // shifting by 8 brings down the odd bytes as V.
        __m128i b = _mm_packus_epi16( v[0], v[1] );
        __m128i u = _mm_packus_epi16( _mm_and_si128( b, mask ), zero );
        __m128i vv = _mm_packus_epi16( _mm_srli_epi16( b, 8 ), zero );
        if( groups == 2 )
        {
            storel( dstu, u );
            storel( dstv, vv );
        }
        else
        {
            store4( dstu, u );
            store4( dstv, vv );
        }
        dstu += i_dst_stride;
        dstv += i_dst_stride;
    }
}

void mc_chroma( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                int mvx, int mvy, int i_width, int i_height )
{
    // The width 2 routine is given the full vector and the unmoved source pointer, so this branch
    // has to come before src is advanced.
    if( i_width == 2 )
    {
        qenc_mc_chroma_w2_mmx2( dstu, dstv, i_dst_stride, src, i_src_stride, mvx, mvy, i_height );
        return;
    }
    // Vectors are in eighths of a chroma sample. The arithmetic shift rounds down and the mask
    // gives a non-negative remainder: -3 becomes -1 whole and 5 eighths. The column is doubled
    // because each position holds a U byte and a V byte.
    src += ( mvy >> 3 ) * i_src_stride + ( mvx >> 3 ) * 2;
    chroma_rows( dstu, dstv, i_dst_stride, src, i_src_stride, mvx & 7, mvy & 7, i_width, i_height );
}

template<int DST_STRIDE, int V_OFFSET>
void load_deinterleave( pixel *dst, const pixel *src, int i_src_stride )
{
    // U lands at dst and V at V_OFFSET bytes further along the same row. Only the low 8 bytes of
    // each pack are stored, so its second operand is just filler.
    const __m128i mask = _mm_set1_epi16( 0x00ff );
    for( int y = 0; y < 8; y++, dst += DST_STRIDE, src += i_src_stride )
    {
        __m128i s = loadu( src );
        storel( dst, _mm_packus_epi16( _mm_and_si128( s, mask ), s ) );
        storel( dst + V_OFFSET, _mm_packus_epi16( _mm_srli_epi16( s, 8 ), s ) );
    }
}

/* Half-pixel kernels, 16 samples per step (see the MMXEXT ones). */
inline __m128i tap6_epi16( __m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f )
{
    // Computes a - 5b + 20c + 20d - 5e + f, with 20 built as 16 + 4 and 5 as 4 + 1 to avoid
    // multiplies. For 8-bit inputs the result lies between -2550 and 10710, well inside a signed
    // 16-bit lane.
    __m128i cd = _mm_add_epi16( c, d ), be = _mm_add_epi16( b, e );
    __m128i t = _mm_add_epi16( a, f );
    t = _mm_add_epi16( t, _mm_add_epi16( _mm_slli_epi16( cd, 4 ), _mm_slli_epi16( cd, 2 ) ) );
    return _mm_sub_epi16( t, _mm_add_epi16( _mm_slli_epi16( be, 2 ), be ) );
}

inline __m128i round5_epu8( __m128i lo, __m128i hi )
{
    // The six taps add up to 32, hence the shift by 5 with 16 for rounding: a flat area of 100
    // gives (3200 + 16) >> 5 = 100. The pack then clamps undershoot and overshoot to 0..255.
    const __m128i r = _mm_set1_epi16( 16 );
    return _mm_packus_epi16( _mm_srai_epi16( _mm_add_epi16( lo, r ), 5 ), _mm_srai_epi16( _mm_add_epi16( hi, r ), 5 ) );
}

void hpel_v( pixel *dstv, const pixel *src, int16_t *buf, int i_stride, int i_width )
{
    const __m128i zero = _mm_setzero_si128();
    // Starts at column -2 because the centre filter needs vertical results from two columns left
    // to three columns right of each output. For width 16 the steps at -2 and 14 write dstv
    // columns -2 to 29 and buf entries 0 to 31, so both need room beyond the nominal width.
    for( int x = -2; x < i_width; x += 16 )
    {
        __m128i lo[6], hi[6];
        for( int k = 0; k < 6; k++ )
        {
            // Row k - 2 relative to the current one, so the source must be readable two rows above
            // and three rows below.
            __m128i r = loadu( src + x + ( k - 2 ) * i_stride );
            lo[k] = _mm_unpacklo_epi8( r, zero );
            hi[k] = _mm_unpackhi_epi8( r, zero );
        }
        __m128i vl = tap6_epi16( lo[0], lo[1], lo[2], lo[3], lo[4], lo[5] );
        __m128i vh = tap6_epi16( hi[0], hi[1], hi[2], hi[3], hi[4], hi[5] );
        // buf keeps the raw filter sums, with entry 0 standing for column -2. hpel_c relies on
        // both: rounding here would change its result, and another offset would shift its output.
        storeu( buf + x + 2, vl );
        storeu( buf + x + 10, vh );
        storeu( dstv + x, round5_epu8( vl, vh ) );
    }
}

/* Eight centre outputs from buf: pairs of neighbours through multiply-add,
 * so every partial sum is 32 bits. */
inline __m128i centre8( const int16_t *b )
{
    // Lanes are listed from high to low, so k0 applies 1 and -5 to the first pair and k2 applies
    // -5 and 1 to the last. The input can reach 10710 and the taps can scale it by up to 42,
    // giving 449820, which is why the sums need 32 bits.
    const __m128i k0 = _mm_set_epi16( -5, 1, -5, 1, -5, 1, -5, 1 ), k1 = _mm_set1_epi16( 20 );
    const __m128i k2 = _mm_set_epi16( 1, -5, 1, -5, 1, -5, 1, -5 ), r = _mm_set1_epi32( 512 );
    __m128i l0 = loadu( b ), l1 = loadu( b + 1 ), l2 = loadu( b + 2 ), l3 = loadu( b + 3 ), l4 = loadu( b + 4 ), l5 = loadu( b + 5 );
    __m128i lo = _mm_add_epi32( _mm_add_epi32( _mm_madd_epi16( _mm_unpacklo_epi16( l0, l1 ), k0 ),
                                               _mm_madd_epi16( _mm_unpacklo_epi16( l2, l3 ), k1 ) ),
                                _mm_madd_epi16( _mm_unpacklo_epi16( l4, l5 ), k2 ) );
    __m128i hi = _mm_add_epi32( _mm_add_epi32( _mm_madd_epi16( _mm_unpackhi_epi16( l0, l1 ), k0 ),
                                               _mm_madd_epi16( _mm_unpackhi_epi16( l2, l3 ), k1 ) ),
                                _mm_madd_epi16( _mm_unpackhi_epi16( l4, l5 ), k2 ) );
    // Both passes together scale by 32 * 32 = 1024, so this is the only rounding: a flat 100
    // arrives as 3200, sums to 102400, and (102400 + 512) >> 10 gives back 100.
    return _mm_packs_epi32( _mm_srai_epi32( _mm_add_epi32( lo, r ), 10 ), _mm_srai_epi32( _mm_add_epi32( hi, r ), 10 ) );
}

// Needs buf as hpel_v left it for the same row. Because buf starts two columns to the left,
// entries x to x + 5 are exactly the six taps around output x.
void hpel_c( pixel *dstc, const int16_t *buf, int i_width )
{
    for( int x = 0; x < i_width; x += 16 )
        storeu( dstc + x, _mm_packus_epi16( centre8( buf + x ), centre8( buf + x + 8 ) ) );
}

void hpel_h( pixel *dsth, const pixel *src, int i_width )
{
    const __m128i zero = _mm_setzero_si128();
    for( int x = 0; x < i_width; x += 16 )
    {
        __m128i lo[6], hi[6];
        for( int k = 0; k < 6; k++ )
        {
            // Reads begin 2 pixels left of the row and run 3 pixels past the last 16-pixel step,
            // so the source needs padding on both sides.
            __m128i r = loadu( src + x + k - 2 );
            lo[k] = _mm_unpacklo_epi8( r, zero );
            hi[k] = _mm_unpackhi_epi8( r, zero );
        }
        storeu( dsth + x, round5_epu8( tap6_epi16( lo[0], lo[1], lo[2], lo[3], lo[4], lo[5] ),
                                       tap6_epi16( hi[0], hi[1], hi[2], hi[3], hi[4], hi[5] ) ) );
    }
}

void hpel_sse2( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                int i_width, int i_height, int16_t *buf )
{
    // The width is rounded up to whole steps, 20 becoming 32, and the outputs are written that
    // far.
    int w = ( i_width + 15 ) & ~15;
    for( int y = 0; y < i_height; y++ )
    {
        // The vertical pass must come first, since it refills buf for this row and hpel_c reads it
        // straight after. The horizontal pass depends only on src.
        hpel_v( dstv, src, buf, i_stride, w );
        hpel_c( dstc, buf, w );
        hpel_h( dsth, src, w );
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
    _mm_sfence();
}

/* Half-resolution core, 16 outputs per step (8 for the last step of an odd
 * multiple of 8). */
void lowres_core( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                  int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    const __m128i mask = _mm_set1_epi16( 0x00ff );
    for( int y = 0; y < i_height; y++ )
    {
        // Output row y draws on source rows 2y, 2y + 1 and 2y + 2, so one row beyond the doubled
        // height is read. The cast makes the offset product pointer-sized.
        const pixel *r0 = src0 + (intptr_t)2 * y * i_src_stride, *r1 = r0 + i_src_stride, *r2 = r1 + i_src_stride;
        for( int x = 0; x < i_width; x += 16 )
        {
            const int o = 2 * x;
            __m128i a[2], b[2];
            for( int k = 0; k < 2; k++ )
            {
                const int p = o + 16 * k;
                // Rows are averaged first, then each column with its right neighbour, giving a 2x2
                // mean at every source position. Each average rounds up, so pixels 0, 0, 0, 1 give
                // 1 where a single rounded mean would give 0; merging the steps would change the
                // output.
                __m128i v01 = _mm_avg_epu8( loadu( r0 + p ), loadu( r1 + p ) );
                __m128i v12 = _mm_avg_epu8( loadu( r1 + p ), loadu( r2 + p ) );
                __m128i w01 = _mm_avg_epu8( loadu( r0 + p + 1 ), loadu( r1 + p + 1 ) );
                __m128i w12 = _mm_avg_epu8( loadu( r1 + p + 1 ), loadu( r2 + p + 1 ) );
                a[k] = _mm_avg_epu8( v01, w01 );
                b[k] = _mm_avg_epu8( v12, w12 );
            }
            // Even positions form the plain half-size image and odd positions the one shifted
            // right by a source pixel. The b registers, taken one source row lower, give the
            // vertical and diagonal versions in the same way.
            __m128i d0 = _mm_packus_epi16( _mm_and_si128( a[0], mask ), _mm_and_si128( a[1], mask ) );
            __m128i dh = _mm_packus_epi16( _mm_srli_epi16( a[0], 8 ), _mm_srli_epi16( a[1], 8 ) );
            __m128i dv = _mm_packus_epi16( _mm_and_si128( b[0], mask ), _mm_and_si128( b[1], mask ) );
            __m128i dc = _mm_packus_epi16( _mm_srli_epi16( b[0], 8 ), _mm_srli_epi16( b[1], 8 ) );
            // For width 24 the step at 0 stores 16 pixels and the step at 16 stores 8. The short
            // step still loads as much source as a full one.
            if( x + 16 <= i_width )
            {
                storeu( dst0 + x, d0 ); storeu( dsth + x, dh ); storeu( dstv + x, dv ); storeu( dstc + x, dc );
            }
            else
            {
                storel( dst0 + x, d0 ); storel( dsth + x, dh ); storel( dstv + x, dv ); storel( dstc + x, dc );
            }
        }
        dst0 += i_dst_stride;
        dsth += i_dst_stride;
        dstv += i_dst_stride;
        dstc += i_dst_stride;
    }
}

void plane_copy_interleave_core( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                 const pixel *srcv, int i_srcv_stride, int i_width, int i_height )
{
    // Works in whole steps of 16 columns, each writing 32 destination bytes, so the width should
    // be a multiple of 16. plane_copy_interleave_edges arranges that, and it may pass a height of
    // zero, for which nothing is written.
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, srcu += i_srcu_stride, srcv += i_srcv_stride )
        for( int x = 0; x < i_width; x += 16 )
        {
            __m128i u = loadu( srcu + x ), v = loadu( srcv + x );
            storeu( dst + 2 * x, _mm_unpacklo_epi8( u, v ) );
            storeu( dst + 2 * x + 16, _mm_unpackhi_epi8( u, v ) );
        }
}

/* The propagation amounts, 4 per step; the count is rounded up to 4.  The
 * product intra x inverse qscale is formed exactly (unsigned, from its two
 * 16-bit halves); 1 / intra is the approximate reciprocal refined by one
 * Newton step, and the result is rounded to nearest.  No intra cost gives 0. */
void mbtree_core( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                  const uint16_t *inter_costs, const uint16_t *inv_qscales, const float *fps_factor, int i_count )
{
    const __m128 fps = _mm_set1_ps( *fps_factor * ( 1.0f / 256.0f ) );
    // The mask keeps the low 14 bits of each inter cost; the top two bits must not enter the
    // arithmetic.
    const __m128i zero = _mm_setzero_si128(), mask = _mm_set1_epi16( 0x3fff );
    const __m128 two = _mm_set1_ps( 2.0f ), k65536 = _mm_set1_ps( 65536.0f );
    // A count of 5 reads and writes 8 entries, so every array needs room up to the next multiple
    // of 4.
    for( int i = 0; i < i_count; i += 4 )
    {
        __m128i intra = loadl( intra_costs + i ), qs = loadl( inv_qscales + i );
        __m128i lo = _mm_mullo_epi16( intra, qs ), hi = _mm_mulhi_epu16( intra, qs );
        // The halves are converted separately because the integer conversion is signed and a
        // product of 2^31 or more would come out negative. For 1000 * 256 the halves are 3 and
        // 59392, giving 196608 + 59392 = 256000.
        __m128 prod = _mm_add_ps( _mm_mul_ps( _mm_cvtepi32_ps( _mm_unpacklo_epi16( hi, zero ) ), k65536 ),
                                  _mm_cvtepi32_ps( _mm_unpacklo_epi16( lo, zero ) ) );
        __m128 prop = _mm_cvtepi32_ps( _mm_unpacklo_epi16( loadl( propagate_in + i ), zero ) );
        __m128 amount = _mm_add_ps( _mm_mul_ps( prod, fps ), prop );
        __m128i intra32 = _mm_unpacklo_epi16( intra, zero );
        __m128i inter32 = _mm_unpacklo_epi16( _mm_and_si128( loadl( inter_costs + i ), mask ), zero );
        // This difference is not clamped, so an inter cost above the intra cost gives a negative
        // result. With intra 1000, inter 400, inverse qscale 256, a factor of 1 and 500 propagated
        // in, the amount is 1000 + 500 and the result 1500 * 600 / 1000 = 900.
        __m128 num = _mm_cvtepi32_ps( _mm_sub_epi32( intra32, inter32 ) );
        __m128 fi = _mm_cvtepi32_ps( intra32 );
        __m128 r = _mm_rcp_ps( fi );
        // The Newton step is 2r - x * r * r, which sharpens the roughly 12-bit estimate from the
        // instruction.
        r = _mm_sub_ps( _mm_mul_ps( two, r ), _mm_mul_ps( fi, _mm_mul_ps( r, r ) ) );
        __m128i res = _mm_cvtps_epi32( _mm_mul_ps( _mm_mul_ps( amount, num ), r ) );
        // A zero intra cost makes the reciprocal infinite and the refined value not a number,
        // which converts to the most negative integer. The mask replaces that with 0.
        res = _mm_andnot_si128( _mm_cmpeq_epi32( intra32, zero ), res );
        storeu( dst + i, res );
    }
}

// The first list holds the two-source averages and the second the plain copies, both ordered by
// width. A null slot has no kernel, so nothing may call through it. The fourth average is the
// 16-wide one and writes 16 bytes per row.
const luma_tables_t luma_sse2 = {
    { nullptr, qenc_pixel_avg2_w4_mmx2, avg2_rows<8>, avg2_rows<16>, avg2_rows<16>, avg2_rows<20> },
    { nullptr, qenc_mc_copy_w4_mmx, qenc_mc_copy_w8_mmx, nullptr, copy_w16, nullptr },
};
// Only the averages from 8 wide upward differ from luma_sse2; the copies are the same.
const luma_tables_t luma_cache64_sse2 = {
    { nullptr, qenc_pixel_avg2_w4_mmx2, qenc_pixel_avg2_w8_cache64_mmx2, avg2_cache64<16>, avg2_cache64<16>, avg2_cache64<20> },
    { nullptr, qenc_mc_copy_w4_mmx, qenc_mc_copy_w8_mmx, nullptr, copy_w16, nullptr },
};

} // namespace

void qenc_pixel_avg2_w16_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_rows<16>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
void qenc_pixel_avg2_w20_cache64_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_cache64<20>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
void qenc_mc_copy_w16_sse2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_w16( dst, i_dst_stride, src, i_src_stride, i_height );
}

// This and the following entry points differ only in the table they hand to the shared drivers, so
// a change to a kernel belongs in the table or the template, not here.
void qenc_mc_luma_sse2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    luma_driver( luma_sse2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
pixel *qenc_get_ref_sse2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_sse2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
void qenc_mc_luma_cache64_sse2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    luma_driver( luma_cache64_sse2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
pixel *qenc_get_ref_cache64_sse2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_cache64_sse2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
/* Unaligned loads are direct operands here; the result is the same. */
pixel *qenc_get_ref_sse2_misalign( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_sse2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}

// Both pointers must be 16-byte aligned and, for more than one row, both strides multiples of 16;
// the aligned load and store fault otherwise.
void qenc_mc_copy_w16_aligned_sse2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
        _mm_store_si128( (__m128i *)dst, _mm_load_si128( (const __m128i *)src ) );
}

// The avg entry points fix the block size at compile time, so the height is not a parameter; the
// weight applies to src1 and 64 minus it to src2.
void qenc_pixel_avg_16x16_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                                const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_16x8_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x16_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x8_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x4_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_mc_chroma_sse2( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height )
{
    mc_chroma( dstu, dstv, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height );
}
// Runs the same code as qenc_mc_chroma_sse2, so the two always give equal output.
void qenc_mc_chroma_sse2_misalign( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height )
{
    mc_chroma( dstu, dstv, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height );
}

/* Width 2 by the MMXEXT 4-wide routine, width 12 by the 16-wide one. */
const qenc_weight_fn_t qenc_mc_weight_wtab_sse2[QENC_WEIGHT_WIDTHS] =
{
    qenc_mc_weight_w4_mmx2, qenc_mc_weight_w4_mmx2, weight_rows<8>, weight_rows<16>, weight_rows<16>, weight_rows<20>,
};
// offset_rows writes at least 16 bytes per row, so the slots up to width 8 go to the MMXEXT
// routines.
const qenc_weight_fn_t qenc_mc_offsetadd_wtab_sse2[QENC_WEIGHT_WIDTHS] =
{
    qenc_mc_offsetadd_w4_mmx2, qenc_mc_offsetadd_w4_mmx2, qenc_mc_offsetadd_w8_mmx2, offset_rows<16, false>, offset_rows<16, false>, offset_rows<20, false>,
};
const qenc_weight_fn_t qenc_mc_offsetsub_wtab_sse2[QENC_WEIGHT_WIDTHS] =
{
    qenc_mc_offsetsub_w4_mmx2, qenc_mc_offsetsub_w4_mmx2, qenc_mc_offsetsub_w8_mmx2, offset_rows<16, true>, offset_rows<16, true>, offset_rows<20, true>,
};

void qenc_store_interleave_8x8x2_sse2( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv )
{
    // Both sources step by the fixed QENC_FDEC_STRIDE; only the destination stride is a parameter.
    // Each row writes 16 bytes, U first.
    for( int y = 0; y < 8; y++, dst += i_dst_stride, srcu += QENC_FDEC_STRIDE, srcv += QENC_FDEC_STRIDE )
        storeu( dst, _mm_unpacklo_epi8( loadl( srcu ), loadl( srcv ) ) );
}

void qenc_load_deinterleave_8x8x2_fenc_sse2( pixel *dst, const pixel *src, int i_src_stride )
{
    load_deinterleave<QENC_FENC_STRIDE, 8>( dst, src, i_src_stride );
}
void qenc_load_deinterleave_8x8x2_fdec_sse2( pixel *dst, const pixel *src, int i_src_stride )
{
    load_deinterleave<QENC_FDEC_STRIDE, 16>( dst, src, i_src_stride );
}

void *qenc_memcpy_aligned_sse2( void *dst, const void *src, size_t n )
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    // Copies from the end towards the start, peeling off 16 and then 32 bytes so that a multiple
    // of 64 remains. For n = 112 that is bytes 96 to 111, then 64 to 95, then 0 to 63. Both
    // pointers must be 16-byte aligned and n a multiple of 16, or the loop's countdown would step
    // past zero; n = 0 copies nothing.
    if( n & 16 )
    {
        n -= 16;
        _mm_store_si128( (__m128i *)( d + n ), _mm_load_si128( (const __m128i *)( s + n ) ) );
    }
    if( n & 32 )
    {
        n -= 32;
        _mm_store_si128( (__m128i *)( d + n ), _mm_load_si128( (const __m128i *)( s + n ) ) );
        _mm_store_si128( (__m128i *)( d + n + 16 ), _mm_load_si128( (const __m128i *)( s + n + 16 ) ) );
    }
    while( n )
    {
        n -= 64;
        for( int i = 0; i < 64; i += 16 )
            _mm_store_si128( (__m128i *)( d + n + i ), _mm_load_si128( (const __m128i *)( s + n + i ) ) );
    }
    return dst;
}

/* 128-byte blocks; the size is a positive multiple of 128. */
void qenc_memzero_aligned_sse2( void *dst, size_t n )
{
    uint8_t *d = (uint8_t *)dst;
    const __m128i z = _mm_setzero_si128();
    // The size is tested only after a block has been cleared, so a zero n would wrap around. dst
    // must be 16-byte aligned.
    do
    {
        n -= 128;
        for( int i = 0; i < 128; i += 16 )
            _mm_store_si128( (__m128i *)( d + n + i ), z );
    } while( n );
}

void qenc_integral_init4v_sse2( uint16_t *sum8, uint16_t *sum4, int i_stride )
{
    uint16_t *sum8b = sum8 + 8 * i_stride, *sum4b = sum8 + 4 * i_stride;
    // This loop has to run first, because it needs the original sum8 values that the next loop
    // overwrites. If the rows hold running totals down each column, the difference between rows 4
    // apart is a 4-row sum. A total that wrapped at 16 bits still works: 10 - 65530 gives 16.
    for( int x = 0; x < i_stride; x += 8 )
        storeu( sum4 + x, _mm_sub_epi16( loadu( sum4b + x ), loadu( sum8 + x ) ) );
    for( int x = 0; x < i_stride - 4; x += 8 )
    {
        // Adds the entry 4 columns to the right before taking the difference of rows 8 apart.
        // Updating in place works because x increases and later steps read only entries not yet
        // overwritten.
        __m128i a = _mm_add_epi16( loadu( sum8b + x ), loadu( sum8b + x + 4 ) );
        __m128i b = _mm_add_epi16( loadu( sum8 + x ), loadu( sum8 + x + 4 ) );
        storeu( sum8 + x, _mm_sub_epi16( a, b ) );
    }
}

void qenc_integral_init8v_sse2( uint16_t *sum8, int i_stride )
{
    uint16_t *sum8b = sum8 + 8 * i_stride;
    // Replaces each entry with the difference to the one 8 rows below, modulo 2^16. The lower row
    // must still hold its original values, so rows have to be processed from top to bottom.
    for( int x = 0; x < i_stride; x += 8 )
        storeu( sum8 + x, _mm_sub_epi16( loadu( sum8b + x ), loadu( sum8 + x ) ) );
}

/* MMXEXT vertical and centre kernels, SSE2 horizontal kernel. */
void qenc_hpel_filter_sse2_amd( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                                int i_width, int i_height, int16_t *buf )
{
    int w = ( i_width + 15 ) & ~15;
    for( int y = 0; y < i_height; y++ )
    {
        // The same order as in hpel_sse2: the vertical kernel is given buf to fill before the
        // centre kernel reads it.
        qenc_hpel_filter_v_mmx2( dstv, src, buf, i_stride, w );
        qenc_hpel_filter_c_mmx2( dstc, buf, w );
        hpel_h( dsth, src, w );
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
    _mm_sfence();
}

void qenc_hpel_filter_sse2( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                            int i_width, int i_height, int16_t *buf )
{
    hpel_sse2( dsth, dstv, dstc, src, i_stride, i_width, i_height, buf );
}

void qenc_hpel_filter_sse2_misalign( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                                     int i_width, int i_height, int16_t *buf )
{
    hpel_sse2( dsth, dstv, dstc, src, i_stride, i_width, i_height, buf );
}

void qenc_frame_init_lowres_core_sse2( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                       int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    lowres_core( src0, dst0, dsth, dstv, dstc, i_src_stride, i_dst_stride, i_width, i_height );
}

void qenc_plane_copy_deinterleave_sse2( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride,
                                        const pixel *src, int i_src_stride, int i_width, int i_height )
{
    const __m128i mask = _mm_set1_epi16( 0x00ff );
    for( int y = 0; y < i_height; y++, dstu += i_dstu_stride, dstv += i_dstv_stride, src += i_src_stride )
        for( int x = 0; x < i_width; x += 16 )
        {
            // Each step reads 32 interleaved bytes and writes 16 to each plane. The width is
            // effectively rounded up, so width 20 writes 32 bytes per plane row and reads 64; the
            // buffers need that padding.
            __m128i a = loadu( src + 2 * x ), b = loadu( src + 2 * x + 16 );
            storeu( dstu + x, _mm_packus_epi16( _mm_and_si128( a, mask ), _mm_and_si128( b, mask ) ) );
            storeu( dstv + x, _mm_packus_epi16( _mm_srli_epi16( a, 8 ), _mm_srli_epi16( b, 8 ) ) );
        }
}

void qenc_plane_copy_interleave_sse2( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                      const pixel *srcv, int i_srcv_stride, int i_width, int i_height )
{
    // For width 24 with equal source strides the core runs at width 32 on all rows but the last in
    // memory. Widths below 16, or unequal source strides with an uneven width, go entirely to the
    // portable routine.
    plane_copy_interleave_edges<plane_copy_interleave_core>( dst, i_dst_stride, srcu, i_srcu_stride,
                                                             srcv, i_srcv_stride, i_width, i_height );
}

void qenc_mbtree_propagate_cost_sse2( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                      const uint16_t *inter_costs, const uint16_t *inv_qscales,
                                      const float *fps_factor, int i_count )
{
    mbtree_core( dst, propagate_in, intra_costs, inter_costs, inv_qscales, fps_factor, i_count );
}
