/* MMXEXT members of the motion-compensation table: averages, two-source
 * averages and the luma drivers (plain and cache-line), chroma, weighting,
 * 8x8x2 interleaving, plane copies, the half-pixel filter, the
 * half-resolution core and the prefetches. */
#include "common/x86/mc.h"

#include <string.h>
#include <xmmintrin.h>

#include "common/x86/mc-luma.h"
#include "common/x86/mc-plane.h"

namespace {

inline __m64 load8( const void *p )
{
    __m64 v;
    memcpy( &v, p, 8 );
    return v;
}
inline void store8( void *p, __m64 v ) { memcpy( p, &v, 8 ); }
// The four bytes land in the low half and the upper half is zero, so byte operations on the whole
// register are harmless.
inline __m64 load4( const void *p )
{
    int v;
    memcpy( &v, p, 4 );
    return _mm_cvtsi32_si64( v );
}
inline void store4( void *p, __m64 v )
{
    int i = _mm_cvtsi64_si32( v );
    memcpy( p, &i, 4 );
}

/* Two-source averages. */
template<int W>
void avg2_rows( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src_stride, src2 += i_src_stride )
    {
        int x = 0;
        // Widths 12 and 20 take one or two 8-byte steps and then a 4-byte one, so exactly W bytes
        // are written per row. The average rounds up: 10 and 11 give 11. Both sources advance by
        // the same stride.
        for( ; x + 8 <= W; x += 8 )
            store8( dst + x, _mm_avg_pu8( load8( src1 + x ), load8( src2 + x ) ) );
        if( W & 4 )
            store4( dst + x, _mm_avg_pu8( load4( src1 + x ), load4( src2 + x ) ) );
    }
    _mm_empty();
}

/* 8 bytes at p from the aligned 8-byte blocks holding them. */
inline __m64 load8_split( const pixel *p )
{
    // k is the distance of p from the aligned block before it. For k = 5, the low block is shifted
    // right by 40 bits to keep its last three bytes, and the high block left by 24 bits to supply
    // the other five. Aligned 8-byte loads cannot straddle a cache line.
    int k = (int)( (uintptr_t)p & 7 );
    const pixel *a = p - k;
    // An aligned p needs one block only; returning here avoids reading the eight bytes after it.
    if( !k )
        return load8( a );
    __m64 lo = load8( a ), hi = load8( a + 8 );
    return _mm_or_si64( _mm_srl_si64( lo, _mm_cvtsi32_si64( 8 * k ) ), _mm_sll_si64( hi, _mm_cvtsi32_si64( 64 - 8 * k ) ) );
}

// Chooses per call, not per row, between unaligned loads and the split loads of the cache-line
// routine. The averaged pixels agree on both paths; what differs is how memory is read.
template<int W, int LINE>
void avg2_cache( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    // Offset of the first row of src1 within its cache line. Later rows share it only when the
    // stride is a multiple of LINE.
    int o = (int)( (uintptr_t)src1 & ( LINE - 1 ) );
    int fits;
    if( LINE == 64 )
        fits = W == 8 ? o < 56 : W == 12 ? o <= 48 : W == 16 ? o < 48 : o <= 40;
    else
        fits = W == 8 ? o < 24 : W == 12 ? o <= 16 : W == 16 ? o < 16 : o <= 8;
    // Plain loads are used when src1 stays inside its line, or when both pointers are multiples of
    // 8. For W = 16 and 64-byte lines, an offset of 40 ends at byte 56 and fits, while 50 would
    // end at 66 and cross. The position of src2 counts only in the alignment test.
    if( fits || !( ( (uintptr_t)src1 | (uintptr_t)src2 ) & 7 ) )
        avg2_rows<W>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
    else
        qenc_pixel_avg2_cacheline_mmx2( dst, i_dst_stride, src1, i_src_stride, src2, W, i_height );
}

/* Implicit-weight and plain averages of a block. */
template<int W, int H>
void avg_wxh( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
              const pixel *src2, int i_src2_stride, int i_weight )
{
    // With equal weights the general formula (32a + 32b + 32) >> 6 reduces to (a + b + 1) >> 1,
    // which is what the byte average computes, so the shortcut gives identical pixels.
    if( i_weight == 32 )
    {
        for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        {
            if( W == 4 )
                store4( dst, _mm_avg_pu8( load4( src1 ), load4( src2 ) ) );
            else
                for( int x = 0; x < W; x += 8 )
                    store8( dst + x, _mm_avg_pu8( load8( src1 + x ), load8( src2 + x ) ) );
        }
        _mm_empty();
        return;
    }
    const __m64 zero = _mm_setzero_si64();
    // The weights add up to 64 and either may be negative. For i_weight from -64 to 128 the
    // rounded sum lies between -16288 and 32672 and fits a signed word. With weight 48, pixels 200
    // and 100 give (9600 + 1600 + 32) >> 6 = 175.
    const __m64 w1 = _mm_set1_pi16( (short)i_weight ), w2 = _mm_set1_pi16( (short)( 64 - i_weight ) );
    const __m64 round = _mm_set1_pi16( 32 );
    for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        for( int x = 0; x < W; x += 4 )
        {
            __m64 a = _mm_unpacklo_pi8( load4( src1 + x ), zero );
            __m64 b = _mm_unpacklo_pi8( load4( src2 + x ), zero );
            __m64 v = _mm_add_pi16( _mm_add_pi16( _mm_mullo_pi16( a, w1 ), _mm_mullo_pi16( b, w2 ) ), round );
            // The arithmetic shift keeps negative sums negative, so that the pack can clamp them
            // to 0 and large ones to 255.
            store4( dst + x, _mm_packs_pu16( _mm_srai_pi16( v, 6 ), zero ) );
        }
    _mm_empty();
}

/* Explicit weighting with the 16-bit multiply cache form: saturating
 * (s * mul + add) >> denom. */
template<int W>
void weight_rows( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    const __m64 zero = _mm_setzero_si64();
    // Both caches are read as four 16-bit lanes. The multiply keeps the low 16 bits only, so a
    // multiplier must lie within -128 to 128: 255 x 128 = 32640 still fits, 255 x 129 does not.
    const __m64 mul = load8( w->cache_mul ), add = load8( w->cache_add );
    const __m64 shift = _mm_cvtsi32_si64( w->i_denom );
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
        for( int x = 0; x < W; x += 4 )
        {
            __m64 s = _mm_unpacklo_pi8( load4( src + x ), zero );
            // The addition saturates because a wrapped sum would turn negative and come out black
            // instead of white. With mul = 80, add = 32 and a denominator shift of 6, a pixel of
            // 100 gives 8032 >> 6 = 125.
            __m64 v = _mm_sra_pi16( _mm_adds_pi16( _mm_mullo_pi16( s, mul ), add ), shift );
            store4( dst + x, _mm_packs_pu16( v, zero ) );
        }
    _mm_empty();
}

/* Pure offsets: saturating byte addition or subtraction of |offset|. */
template<int W, bool SUB>
void offset_rows( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    // The same cache field that weight_rows reads as words is read here as eight byte offsets. A
    // weight prepared for one kind of routine therefore cannot be handed to the other.
    const __m64 off = load8( w->cache_mul );
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
    {
        int x = 0;
        for( ; x + 8 <= W; x += 8 )
        {
            __m64 s = load8( src + x );
            // Saturation does the clamping: 250 plus 10 stays at 255, and 5 minus 10 stops at 0.
            store8( dst + x, SUB ? _mm_subs_pu8( s, off ) : _mm_adds_pu8( s, off ) );
        }
        if( W & 4 )
        {
            __m64 s = load4( src + x );
            store4( dst + x, SUB ? _mm_subs_pu8( s, off ) : _mm_adds_pu8( s, off ) );
        }
    }
    _mm_empty();
}

/* Bilinear chroma on the interleaved plane: per interleaved sample,
 * horizontal (8 - dx, dx) first, then vertical (8 - dy, dy); all sums fit
 * 16 bits.  Writes exactly the block. */
void chroma_rows( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                  int dx, int dy, int i_width, int i_height )
{
    const __m64 zero = _mm_setzero_si64();
    // The largest horizontal sum is 255 x 8 = 2040, and the vertical step raises it to at most
    // 16320 before rounding. As an example, samples 100 and 108 with dx = 2 give 600 + 216 = 816;
    // if the next row is the same and dy = 4, the result is (3264 + 3264 + 32) >> 6 = 102.
    const __m64 ch0 = _mm_set1_pi16( (short)( 8 - dx ) ), ch1 = _mm_set1_pi16( (short)dx );
    const __m64 cv0 = _mm_set1_pi16( (short)( 8 - dy ) ), cv1 = _mm_set1_pi16( (short)dy );
    const __m64 round = _mm_set1_pi16( 32 ), mask = _mm_set1_pi16( 0x00ff );
    // Widths 2, 4 and 8 give one, two and four groups. The row buffers hold four, so no wider
    // block can be handled.
    const int groups = i_width / 2; /* 4 interleaved samples per group */
    __m64 prev[4], cur[4];
    // b starts two bytes after a, which is the next sample of the same colour. One extra sample
    // pair to the right of the block is therefore read even when dx is 0.
    auto hfilter = [&]( const pixel *s, __m64 *out ) {
        for( int g = 0; g < groups; g++ )
        {
            __m64 a = _mm_unpacklo_pi8( load4( s + 4 * g ), zero );
            __m64 b = _mm_unpacklo_pi8( load4( s + 4 * g + 2 ), zero );
            out[g] = _mm_add_pi16( _mm_mullo_pi16( a, ch0 ), _mm_mullo_pi16( b, ch1 ) );
        }
    };
    // The first row is filtered ahead of the loop. After that each pass filters only the row below
    // and hands it on through prev, so no row is filtered twice, and i_height + 1 source rows are
    // read.
    hfilter( src, prev );
    for( int y = 0; y < i_height; y++ )
    {
        src += i_src_stride;
        hfilter( src, cur );
        __m64 v[4];
        for( int g = 0; g < groups; g++ )
        {
            v[g] = _mm_srli_pi16( _mm_add_pi16( _mm_add_pi16( _mm_mullo_pi16( prev[g], cv0 ), _mm_mullo_pi16( cur[g], cv1 ) ), round ), 6 );
            prev[g] = cur[g];
        }
        // Width 2 is written byte by byte, since even a 4-byte store would spill over the two
        // pixels of each plane.
        if( groups == 1 )
        {
            /* u0 v0 u1 v1 */
            __m64 b = _mm_packs_pu16( v[0], zero );
            int i = _mm_cvtsi64_si32( b );
            dstu[0] = (pixel)i; dstv[0] = (pixel)( i >> 8 ); dstu[1] = (pixel)( i >> 16 ); dstv[1] = (pixel)( i >> 24 );
        }
        else
            for( int g = 0; g < groups; g += 4 )
            {
                __m64 b0 = _mm_packs_pu16( v[g], v[g+1] );
                // For width 4 only v[0] and v[1] have been set, so zero stands in for the upper
                // half. The loop body runs once for either width.
                __m64 b1 = groups > 2 ? _mm_packs_pu16( v[g+2], v[g+3] ) : zero;
                // After the first pack the bytes still alternate between the two colours. Masking
                // keeps the even ones and shifting the odd ones, and a second pack gathers each
                // colour.
                __m64 u = _mm_packs_pu16( _mm_and_si64( b0, mask ), _mm_and_si64( b1, mask ) );
                __m64 vv = _mm_packs_pu16( _mm_srli_pi16( b0, 8 ), _mm_srli_pi16( b1, 8 ) );
                if( groups > 2 )
                {
                    store8( dstu, u );
                    store8( dstv, vv );
                }
                else
                {
                    store4( dstu, u );
                    store4( dstv, vv );
                }
            }
        dstu += i_dst_stride;
        dstv += i_dst_stride;
    }
    _mm_empty();
}

/* Half-pixel kernels, 8 samples per step.  Vertical: the exact six-tap sum
 * in 16 bits, kept in buf; centre: the six-tap sum of buf values in 32 bits
 * through multiply-add of neighbour pairs; horizontal: the exact sum. */
inline __m64 tap6_pi16( __m64 a, __m64 b, __m64 c, __m64 d, __m64 e, __m64 f )
{
    // Computes a - 5b + 20c + 20d - 5e + f, with 20 formed as 16 + 4 and 5 as 4 + 1. For byte
    // samples the sum lies between -2550 and 10710, so 16 bits hold it exactly.
    __m64 cd = _mm_add_pi16( c, d ), be = _mm_add_pi16( b, e );
    __m64 t = _mm_add_pi16( a, f );
    t = _mm_add_pi16( t, _mm_add_pi16( _mm_slli_pi16( cd, 4 ), _mm_slli_pi16( cd, 2 ) ) );
    return _mm_sub_pi16( t, _mm_add_pi16( _mm_slli_pi16( be, 2 ), be ) );
}

// The taps add up to 32, hence the shift by 5 with 16 for rounding. Eight-bit clamping is left to
// the pack. A flat area of 100 sums to 3200 and returns (3200 + 16) >> 5 = 100.
inline __m64 round5_pu8( __m64 lo, __m64 hi )
{
    const __m64 r = _mm_set1_pi16( 16 );
    return _mm_packs_pu16( _mm_srai_pi16( _mm_add_pi16( lo, r ), 5 ), _mm_srai_pi16( _mm_add_pi16( hi, r ), 5 ) );
}

inline __m64 centre2( const int16_t *b )
{
    /* outputs b .. b+1: pairs (b[i], b[i+1]) x (1, -5), (b[i+2], b[i+3]) x
     * (20, 20), (b[i+4], b[i+5]) x (-5, 1) */
    const __m64 k0 = _mm_set_pi16( -5, 1, -5, 1 ), k1 = _mm_set1_pi16( 20 ), k2 = _mm_set_pi16( 1, -5, 1, -5 );
    // Loads one entry apart, interleaved, place b[i] beside b[i+1] for both outputs, which is the
    // layout the multiply-add needs. Only the low two words of each load are used, yet the last
    // load reaches b[8], so buf must be readable that far.
    __m64 l0 = load8( b ), l1 = load8( b + 1 ), l2 = load8( b + 2 ), l3 = load8( b + 3 ), l4 = load8( b + 4 ), l5 = load8( b + 5 );
    __m64 s = _mm_madd_pi16( _mm_unpacklo_pi16( l0, l1 ), k0 );
    s = _mm_add_pi32( s, _mm_madd_pi16( _mm_unpacklo_pi16( l2, l3 ), k1 ) );
    s = _mm_add_pi32( s, _mm_madd_pi16( _mm_unpacklo_pi16( l4, l5 ), k2 ) );
    // The sums reach 10710 x 42 = 449820 and need 32 bits. Both passes scale by 32, so the shift
    // is 10 with 512 for rounding: a flat 100 gives 3200 x 32 = 102400, and back to 100.
    return _mm_srai_pi32( _mm_add_pi32( s, _mm_set1_pi32( 512 ) ), 10 );
}

} // namespace

// Starts at column -2 because the centre filter needs two columns to the left of each output and
// three to the right. For a width that is a multiple of 8, one more step than width / 8 is taken:
// columns -2 to i_width + 5 of dstv are written, and i_width + 8 entries of buf.
void qenc_hpel_filter_v_mmx2( pixel *dstv, const pixel *src, int16_t *buf, int i_stride, int i_width )
{
    const __m64 zero = _mm_setzero_si64();
    for( int x = -2; x < i_width; x += 8 )
    {
        __m64 lo[6], hi[6];
#pragma GCC unroll 6
        for( int k = 0; k < 6; k++ )
        {
            // k runs over the rows from two above to three below, so these must be readable around
            // the plane.
            __m64 r = load8( src + x + ( k - 2 ) * i_stride );
            lo[k] = _mm_unpacklo_pi8( r, zero );
            hi[k] = _mm_unpackhi_pi8( r, zero );
        }
        __m64 vl = tap6_pi16( lo[0], lo[1], lo[2], lo[3], lo[4], lo[5] );
        __m64 vh = tap6_pi16( hi[0], hi[1], hi[2], hi[3], hi[4], hi[5] );
        // buf is shifted by two against the columns: entry 0 belongs to column -2. The unrounded
        // sums are kept because rounding twice would change the centre samples.
        store8( buf + x + 2, vl );
        store8( buf + x + 6, vh );
        store8( dstv + x, round5_pu8( vl, vh ) );
    }
    _mm_empty();
}

// Works only on the buf that the vertical filter has just filled for the same row. Output x takes
// entries x to x + 5, which are columns x - 2 to x + 3.
void qenc_hpel_filter_c_mmx2( pixel *dstc, const int16_t *buf, int i_width )
{
    for( int x = 0; x < i_width; x += 8 )
    {
        // Each call gives two 32-bit results, so four make up eight pixels. The first pack
        // saturates to signed words and the second clamps to bytes.
        __m64 a = _mm_packs_pi32( centre2( buf + x ), centre2( buf + x + 2 ) );
        __m64 b = _mm_packs_pi32( centre2( buf + x + 4 ), centre2( buf + x + 6 ) );
        store8( dstc + x, _mm_packs_pu16( a, b ) );
    }
    _mm_empty();
}

void qenc_hpel_filter_h_mmx2( pixel *dsth, const pixel *src, int i_width )
{
    const __m64 zero = _mm_setzero_si64();
    for( int x = 0; x < i_width; x += 8 )
    {
        __m64 lo[6], hi[6];
#pragma GCC unroll 6
        for( int k = 0; k < 6; k++ )
        {
            // The six loads start at columns x - 2 to x + 3, so each lane holds one tap of its own
            // output pixel.
            __m64 r = load8( src + x + k - 2 );
            lo[k] = _mm_unpacklo_pi8( r, zero );
            hi[k] = _mm_unpackhi_pi8( r, zero );
        }
        store8( dsth + x, round5_pu8( tap6_pi16( lo[0], lo[1], lo[2], lo[3], lo[4], lo[5] ),
                                      tap6_pi16( hi[0], hi[1], hi[2], hi[3], hi[4], hi[5] ) ) );
    }
    _mm_empty();
}

void qenc_hpel_filter_mmx2( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                            int i_width, int i_height, int16_t *buf )
{
    // Widths are rounded up to whole steps of 8, so up to seven extra columns are written in the
    // horizontal and centre planes, and a few more in the vertical one. The padding must allow for
    // this.
    int w = ( i_width + 7 ) & ~7;
    for( int y = 0; y < i_height; y++ )
    {
        // The vertical pass comes first in each row because the centre pass reads its sums from
        // buf. One row's worth of buf is enough, as it is refilled for the next row.
        qenc_hpel_filter_v_mmx2( dstv, src, buf, i_stride, w );
        qenc_hpel_filter_c_mmx2( dstc, buf, w );
        qenc_hpel_filter_h_mmx2( dsth, src, w );
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
    _mm_sfence();
}

void qenc_pixel_avg2_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_rows<4>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
void qenc_pixel_avg2_w8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_rows<8>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
void qenc_pixel_avg2_w12_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_rows<12>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
void qenc_pixel_avg2_w16_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_rows<16>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
void qenc_pixel_avg2_w20_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_rows<20>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}
// Falls back to plain loads when a row of src1 cannot cross a 64-byte line.
void qenc_pixel_avg2_w8_cache64_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height )
{
    avg2_cache<8, 64>( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
}

void qenc_pixel_avg2_cacheline_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride,
                                     const pixel *src2, int i_width, int i_height )
{
    // Width 12 is treated as two full groups, so 16 bytes per row are written and dst needs room
    // for four more than the block. Width 20 adds a 4-byte step after its two groups.
    int groups = i_width == 8 ? 1 : 2;
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src_stride, src2 += i_src_stride )
    {
        for( int g = 0; g < groups; g++ )
            store8( dst + 8 * g, _mm_avg_pu8( load8_split( src1 + 8 * g ), load8_split( src2 + 8 * g ) ) );
        // A whole 8-byte value is assembled from each source, but only its low four bytes are
        // stored.
        if( i_width == 20 )
            store4( dst + 16, _mm_avg_pu8( load8_split( src1 + 16 ), load8_split( src2 + 16 ) ) );
    }
    _mm_empty();
}

namespace {

// Null entries mark widths that have no routine. In particular there is no copy of width 12 or 20,
// so luma_driver must not be given those widths at a full or half position without weighting.
const luma_tables_t luma_mmx2 = {
    { nullptr, qenc_pixel_avg2_w4_mmx2, qenc_pixel_avg2_w8_mmx2, qenc_pixel_avg2_w12_mmx2, qenc_pixel_avg2_w16_mmx2, qenc_pixel_avg2_w20_mmx2 },
    { nullptr, qenc_mc_copy_w4_mmx, qenc_mc_copy_w8_mmx, nullptr, qenc_mc_copy_w16_mmx, nullptr },
};
// Only the averages of width 8 and more have a cache-line form; width 4 and all the copies are
// those of the plain table.
const luma_tables_t luma_cache32_mmx2 = {
    { nullptr, qenc_pixel_avg2_w4_mmx2, avg2_cache<8, 32>, avg2_cache<12, 32>, avg2_cache<16, 32>, avg2_cache<20, 32> },
    { nullptr, qenc_mc_copy_w4_mmx, qenc_mc_copy_w8_mmx, nullptr, qenc_mc_copy_w16_mmx, nullptr },
};
const luma_tables_t luma_cache64_mmx2 = {
    { nullptr, qenc_pixel_avg2_w4_mmx2, avg2_cache<8, 64>, avg2_cache<12, 64>, avg2_cache<16, 64>, avg2_cache<20, 64> },
    { nullptr, qenc_mc_copy_w4_mmx, qenc_mc_copy_w8_mmx, nullptr, qenc_mc_copy_w16_mmx, nullptr },
};

} // namespace

// Leaves the prediction in dst for every vector, copying where nothing needs averaging or
// weighting.
void qenc_mc_luma_mmx2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    luma_driver( luma_mmx2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
// May return a pointer into one of the planes in src rather than dst; the caller must use the
// returned pointer together with the updated stride.
pixel *qenc_get_ref_mmx2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_mmx2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
// Gives the same block as the plain driver; the table's averages test for crossings of 32-byte
// lines.
void qenc_mc_luma_cache32_mmx2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    luma_driver( luma_cache32_mmx2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
pixel *qenc_get_ref_cache32_mmx2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_cache32_mmx2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
void qenc_mc_luma_cache64_mmx2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    luma_driver( luma_cache64_mmx2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}
// For unweighted full and half positions this does the same as the other get_ref forms, because
// the averages, where the tables differ, are not called.
pixel *qenc_get_ref_cache64_mmx2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    return get_ref_driver( luma_cache64_mmx2, dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, w );
}

// i_weight applies to src1 and 64 - i_weight to src2; 32 selects the plain rounded average. The
// block size is fixed at compile time, so no size is passed.
void qenc_pixel_avg_16x16_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                                const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_16x8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x16_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                               const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_8x4_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_4x8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_pixel_avg_4x4_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

// The smallest block: two rows of one 4-byte step each.
void qenc_pixel_avg_4x2_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                              const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 2>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

void qenc_mc_chroma_w2_mmx2( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_height )
{
    // Vectors are in eighths of a chroma sample, and a horizontal sample is two bytes wide in the
    // interleaved plane. For mvx = 19 the source moves 4 bytes with dx = 3. For mvx = -3 the shift
    // gives -1 and the mask 5, which is 5/8 to the right of sample -1.
    src += ( mvy >> 3 ) * i_src_stride + ( mvx >> 3 ) * 2;
    chroma_rows( dstu, dstv, i_dst_stride, src, i_src_stride, mvx & 7, mvy & 7, 2, i_height );
}

// i_width has to be 2, 4 or 8, as the group layout of chroma_rows requires. Both destination
// planes use the same stride.
void qenc_mc_chroma_mmx2( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                          int mvx, int mvy, int i_width, int i_height )
{
    src += ( mvy >> 3 ) * i_src_stride + ( mvx >> 3 ) * 2;
    chroma_rows( dstu, dstv, i_dst_stride, src, i_src_stride, mvx & 7, mvy & 7, i_width, i_height );
}

// w must carry 16-bit multiplier and addend lanes in its caches.
void qenc_mc_weight_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    weight_rows<4>( dst, i_dst_stride, src, i_src_stride, w, i_height );
}
// w must carry the offset as bytes in cache_mul; its denominator and addend are not read.
void qenc_mc_offsetadd_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    offset_rows<4, false>( dst, i_dst_stride, src, i_src_stride, w, i_height );
}
void qenc_mc_offsetadd_w8_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    offset_rows<8, false>( dst, i_dst_stride, src, i_src_stride, w, i_height );
}
// The bytes in cache_mul are the size of a negative offset, since an unsigned subtraction has no
// sign to apply.
void qenc_mc_offsetsub_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    offset_rows<4, true>( dst, i_dst_stride, src, i_src_stride, w, i_height );
}
void qenc_mc_offsetsub_w8_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    offset_rows<8, true>( dst, i_dst_stride, src, i_src_stride, w, i_height );
}

/* Width 2 is served by the 4-wide routine. */
const qenc_weight_fn_t qenc_mc_weight_wtab_mmx2[QENC_WEIGHT_WIDTHS] =
{
    weight_rows<4>, weight_rows<4>, weight_rows<8>, weight_rows<12>, weight_rows<16>, weight_rows<20>,
};
// Entries follow width >> 2, as in the luma tables. The first one writes four columns for a block
// of width 2, so the two columns to its right are overwritten.
const qenc_weight_fn_t qenc_mc_offsetadd_wtab_mmx2[QENC_WEIGHT_WIDTHS] =
{
    offset_rows<4, false>, offset_rows<4, false>, offset_rows<8, false>, offset_rows<12, false>, offset_rows<16, false>, offset_rows<20, false>,
};
// Must be chosen only for negative offsets, stored as their magnitude; the sign lives in the
// choice of table.
const qenc_weight_fn_t qenc_mc_offsetsub_wtab_mmx2[QENC_WEIGHT_WIDTHS] =
{
    offset_rows<4, true>, offset_rows<4, true>, offset_rows<8, true>, offset_rows<12, true>, offset_rows<16, true>, offset_rows<20, true>,
};

// The reverse of qenc_load_deinterleave_8x8x2_fdec_mmx: both colours come from buffers with the
// fixed decode stride, and each output row is 16 bytes, starting with a byte of srcu.
void qenc_store_interleave_8x8x2_mmx2( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv )
{
    for( int y = 0; y < 8; y++, dst += i_dst_stride, srcu += QENC_FDEC_STRIDE, srcv += QENC_FDEC_STRIDE )
    {
        __m64 u = load8( srcu ), v = load8( srcv );
        store8( dst, _mm_unpacklo_pi8( u, v ) );
        store8( dst + 8, _mm_unpackhi_pi8( u, v ) );
    }
    _mm_empty();
}

/* Rows of 16-byte multiples with non-temporal stores. */
static void plane_copy_core( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
    {
        // Only one hint is given per row, for the data 256 bytes after its start.
        _mm_prefetch( (const char *)src + 256, _MM_HINT_NTA );
        for( int x = 0; x < i_width; x += 8 )
            _mm_stream_pi( (__m64 *)( dst + x ), load8( src + x ) );
    }
    // Non-temporal stores are weakly ordered. The fence makes them visible before any later store,
    // such as one that tells another thread the plane is ready.
    _mm_sfence();
    _mm_empty();
}

void qenc_plane_copy_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height )
{
    // Narrow planes go to the portable copy, which also handles their odd widths.
    if( i_width < 256 )
    {
        qenc_plane_copy( dst, i_dst_stride, src, i_src_stride, i_width, i_height );
        return;
    }
    // Rounding up is harmless inside the plane, where the extra source bytes belong to padding or
    // the next row, but at the highest row it could run past the end of the buffer. For width 300,
    // all other rows are copied as 304 bytes, so dst must also accept up to 15 bytes beyond the
    // width.
    if( i_width & 15 )
    {
        /* every row but the one last in memory rounded up to 16 */
        int w16 = ( i_width + 15 ) & ~15;
        // With a positive stride the highest row in memory is the last one, so that one is copied
        // exactly. With a height of 1 the core gets no rows.
        if( i_src_stride > 0 )
        {
            plane_copy_core( dst, i_dst_stride, src, i_src_stride, w16, i_height - 1 );
            qenc_plane_copy( dst + (intptr_t)( i_height - 1 ) * i_dst_stride, i_dst_stride,
                             src + (intptr_t)( i_height - 1 ) * i_src_stride, i_src_stride, i_width, 1 );
        }
        else
        {
            // With a negative stride the first row lies highest in memory and gets the exact copy.
            qenc_plane_copy( dst, i_dst_stride, src, i_src_stride, i_width, 1 );
            plane_copy_core( dst + i_dst_stride, i_dst_stride, src + i_src_stride, i_src_stride, w16, i_height - 1 );
        }
        return;
    }
    plane_copy_core( dst, i_dst_stride, src, i_src_stride, i_width, i_height );
}

// Eight samples of each colour become 16 output bytes. Widths that are no multiple of 8 are
// rounded up, both in what is read and in what is written.
static void plane_copy_interleave_core( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                        const pixel *srcv, int i_srcv_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, srcu += i_srcu_stride, srcv += i_srcv_stride )
        for( int x = 0; x < i_width; x += 8 )
        {
            __m64 u = load8( srcu + x ), v = load8( srcv + x );
            _mm_stream_pi( (__m64 *)( dst + 2 * x ), _mm_unpacklo_pi8( u, v ) );
            _mm_stream_pi( (__m64 *)( dst + 2 * x + 8 ), _mm_unpackhi_pi8( u, v ) );
        }
    // The streamed rows are fenced before returning, as in plane_copy_core.
    _mm_sfence();
    _mm_empty();
}

void qenc_plane_copy_interleave_mmx2( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                      const pixel *srcv, int i_srcv_stride, int i_width, int i_height )
{
    // The core is a template argument, so the edge handling shared through mc-plane.h is bound to
    // it at compile time.
    plane_copy_interleave_edges<plane_copy_interleave_core>( dst, i_dst_stride, srcu, i_srcu_stride,
                                                             srcv, i_srcv_stride, i_width, i_height );
}

namespace {

/* Half-resolution core, 8 outputs per step; the one-sample-right rows come
 * from unaligned loads, or (ALIGNED) from neighbouring aligned blocks
 * shifted together. */
template<bool ALIGNED>
inline __m64 load_right( const pixel *p )
{
    if( !ALIGNED )
        return load8( p + 1 );
    // Drops the first byte of the block at p and brings in the first byte of the next block at the
    // top, which equals a load from p + 1. It reads up to p + 15, seven bytes further than the
    // unaligned form. The loads are aligned only if p is.
    return _mm_or_si64( _mm_srli_si64( load8( p ), 8 ), _mm_slli_si64( load8( p + 8 ), 56 ) );
}

template<bool ALIGNED>
void lowres_core( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                  int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    const __m64 mask = _mm_set1_pi16( 0x00ff );
    for( int y = 0; y < i_height; y++ )
    {
        // Output row y uses source rows 2y, 2y + 1 and 2y + 2, so one row below the last pair must
        // exist. The cast keeps the row offset from overflowing an int on large planes.
        const pixel *r0 = src0 + (intptr_t)2 * y * i_src_stride, *r1 = r0 + i_src_stride, *r2 = r1 + i_src_stride;
        // Eight source bytes give four outputs in each of the four planes, and a width that is no
        // multiple of 4 is rounded up.
        for( int x = 0; x < i_width; x += 4 )
        {
            const int o = 2 * x;
            // Vertical pairs are averaged before horizontal ones, and each average rounds up, so
            // the order affects the result. For the pixels 0, 2 above 1, 1 the columns give 1 and
            // 2, then 2; averaging the rows first would give 1 and 1, then 1.
            __m64 v01 = _mm_avg_pu8( load8( r0 + o ), load8( r1 + o ) );
            __m64 v12 = _mm_avg_pu8( load8( r1 + o ), load8( r2 + o ) );
            __m64 w01 = _mm_avg_pu8( load_right<ALIGNED>( r0 + o ), load_right<ALIGNED>( r1 + o ) );
            __m64 w12 = _mm_avg_pu8( load_right<ALIGNED>( r1 + o ), load_right<ALIGNED>( r2 + o ) );
            /* even bytes are columns 2x, odd 2x + 1; of w: 2x + 1 and 2x + 2 */
            __m64 a = _mm_avg_pu8( v01, w01 ), b = _mm_avg_pu8( v12, w12 );
            // dst0 averages the 2x2 block at column 2x and row 2y, dsth the one a column to the
            // right, dstv the one a row down, and dstc the one moved both ways.
            store4( dst0 + x, _mm_packs_pu16( _mm_and_si64( a, mask ), _mm_setzero_si64() ) );
            store4( dsth + x, _mm_packs_pu16( _mm_srli_pi16( a, 8 ), _mm_setzero_si64() ) );
            store4( dstv + x, _mm_packs_pu16( _mm_and_si64( b, mask ), _mm_setzero_si64() ) );
            store4( dstc + x, _mm_packs_pu16( _mm_srli_pi16( b, 8 ), _mm_setzero_si64() ) );
        }
        dst0 += i_dst_stride;
        dsth += i_dst_stride;
        dstv += i_dst_stride;
        dstc += i_dst_stride;
    }
    _mm_empty();
}

} // namespace

void qenc_frame_init_lowres_core_mmx2( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                       int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    lowres_core<false>( src0, dst0, dsth, dstv, dstc, i_src_stride, i_dst_stride, i_width, i_height );
}

// Produces the same planes as the unaligned form; the template argument changes only how the
// samples one column to the right are fetched.
void qenc_frame_init_lowres_core_cache32_mmx2( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                               int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    lowres_core<true>( src0, dst0, dsth, dstv, dstc, i_src_stride, i_dst_stride, i_width, i_height );
}

void qenc_prefetch_fenc_mmx2( const pixel *pix_y, int i_stride_y, const pixel *pix_uv, int i_stride_uv, int mb_x )
{
    // Looks 64 bytes ahead and takes four of the 16 luma rows per call, chosen by mb_x. For mb_x =
    // 6 these are rows 8 to 11, so four neighbouring macroblocks together cover all 16.
    const char *y = (const char *)pix_y + 64 + (intptr_t)4 * ( mb_x & 3 ) * i_stride_y;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        _mm_prefetch( y + (intptr_t)i * i_stride_y, _MM_HINT_T0 );
    // Chroma needs two rows per call, which makes eight over the same four macroblocks.
    const char *uv = (const char *)pix_uv + 64 + (intptr_t)2 * ( mb_x & 3 ) * i_stride_uv;
    _mm_prefetch( uv, _MM_HINT_T0 );
    _mm_prefetch( uv + i_stride_uv, _MM_HINT_T0 );
}

void qenc_prefetch_ref_mmx2( const pixel *pix, int i_stride, int i_parity )
{
    // A nonzero parity fetches rows 0 to 7 and zero fetches rows 8 to 15, so two calls with
    // alternating parity cover a macroblock's height. Prefetches do not fault, so the address may
    // lie beyond the end of the plane.
    const char *p = (const char *)pix + 64 + (intptr_t)( i_parity ? 0 : 8 ) * i_stride;
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
        _mm_prefetch( p + (intptr_t)i * i_stride, _MM_HINT_T0 );
}
