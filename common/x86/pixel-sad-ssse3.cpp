/* SSSE3 versions of the 16x16 and 8x8 chroma intra SAD costs: left
 * neighbours are replicated with a byte shuffle. */
#include "common/x86/pixel.h"

#include <array>
#include <utility>
#include <string.h>
#include <tmmintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-sad-sse.h"

/* The left neighbour of a row (the byte before it) across all 16 lanes. */
inline __m128i left_splat( const pixel *row )
{
    // The four bytes that end at the left neighbour are loaded together, so row - 4 to row - 1
    // must all be readable. With 10, 20, 30, 40 there, little-endian order puts 40, the neighbour,
    // in byte 3, and the shuffle copies byte 3 to every lane. memcpy makes the load legal at any
    // address.
    uint32_t v;
    memcpy( &v, row - 4, 4 );
    return _mm_shuffle_epi8( _mm_cvtsi32_si128( (int)v ), _mm_set1_epi8( 3 ) );
}

} // namespace

// Follows the same steps as the SSE2 function of this size and reports in the same order:
// vertical, horizontal, DC. Only the horizontal predictor differs, which here needs four readable
// bytes to the left of each row instead of one.
void qenc_pixel_intra_sad_x3_16x16_ssse3( const pixel *fenc, pixel *fdec, int res[3] )
{
    __m128i top = loadu( fdec - QENC_FDEC_STRIDE );
    int s = sad_total( _mm_sad_epu8( top, _mm_setzero_si128() ) );
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
        s += fdec[y*QENC_FDEC_STRIDE - 1];
    // The 16 is half the divisor 32, so the mean is rounded: a sum of 3375 gives 105, and 3376
    // gives 106 because (3376 + 16) >> 5 is 106.
    __m128i dc = _mm_set1_epi8( (char)( ( s + 16 ) >> 5 ) );
    __m128i sv = _mm_setzero_si128(), sh = sv, sdc = sv;
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
    {
        __m128i e = loadu( fenc + y*QENC_FENC_STRIDE );
        sv  = _mm_add_epi16( sv,  _mm_sad_epu8( e, top ) );
        sh  = _mm_add_epi16( sh,  _mm_sad_epu8( e, left_splat( fdec + y*QENC_FDEC_STRIDE ) ) );
        sdc = _mm_add_epi16( sdc, _mm_sad_epu8( e, dc ) );
    }
    res[0] = sad_total( sv );
    res[1] = sad_total( sh );
    res[2] = sad_total( sdc );
}

/* Two rows per operand; results in the order DC, H, V. */
void qenc_pixel_intra_sad_x3_8x8c_ssse3( const pixel *fenc, pixel *fdec, int res[3] )
{
    __m128i top = _mm_loadl_epi64( (const __m128i *)( fdec - QENC_FDEC_STRIDE ) );
    /* s0 and s1: the halves of the row above */
    __m128i st = _mm_sad_epu8( _mm_unpacklo_epi32( top, _mm_setzero_si128() ), _mm_setzero_si128() );
    // Interleaving with zeros put the left four pixels in the low half and the right four in the
    // high half, so each half's sum covers one group. A sum is at most 4 * 255 = 1020, so reading
    // word 4 alone gets all of s1.
    int s0 = _mm_cvtsi128_si32( st ), s1 = _mm_extract_epi16( st, 4 );
    int s2 = 0, s3 = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        // s2 covers the left neighbours of rows 0 to 3 and s3 those of rows 4 to 7.
        s2 += fdec[i*QENC_FDEC_STRIDE - 1];
        s3 += fdec[(i+4)*QENC_FDEC_STRIDE - 1];
    }
    // Each 4x4 quadrant has its own DC. The top-left uses both edges and the top-right only the
    // pixels above: s0 = 400, s2 = 440 and s1 = 200 give 105 and 50. The interleave lays them out
    // as two rows of four and four pixels.
    __m128i dc_top = _mm_unpacklo_epi32( _mm_set1_epi8( (char)( ( s0 + s2 + 4 ) >> 3 ) ), _mm_set1_epi8( (char)( ( s1 + 2 ) >> 2 ) ) );
    // The bottom-left uses only the left edge and the bottom-right both s1 and s3: with s1 = 200
    // and s3 = 480 they are 120 and 85.
    __m128i dc_bot = _mm_unpacklo_epi32( _mm_set1_epi8( (char)( ( s3 + 2 ) >> 2 ) ), _mm_set1_epi8( (char)( ( s1 + s3 + 4 ) >> 3 ) ) );
    __m128i v = _mm_unpacklo_epi64( top, top );
    __m128i sv = _mm_setzero_si128(), sh = sv, sdc = sv;
#pragma GCC unroll 4
    for( int y = 0; y < 8; y += 2 )
    {
        __m128i e = load8x2( fenc + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE );
        // Each half holds one row's left neighbour, matching the two source rows in e.
        __m128i h = _mm_unpacklo_epi64( left_splat( fdec + y*QENC_FDEC_STRIDE ), left_splat( fdec + (y+1)*QENC_FDEC_STRIDE ) );
        sv  = _mm_add_epi16( sv,  _mm_sad_epu8( e, v ) );
        sh  = _mm_add_epi16( sh,  _mm_sad_epu8( e, h ) );
        // Rows 0 to 3 lie in the upper quadrants, rows 4 to 7 in the lower ones.
        sdc = _mm_add_epi16( sdc, _mm_sad_epu8( e, y < 4 ? dc_top : dc_bot ) );
    }
    res[0] = sad_total( sdc );
    res[1] = sad_total( sh );
    res[2] = sad_total( sv );
}

namespace {

/* One byte-align instruction on the pair (B, A). */
struct merge_align_t
{
    // Gives the same bytes as the shift-and-OR merge in the SSE2 file. The instruction takes the
    // upper register first, so b precedes a; swapping them would join the row in the wrong order.
    template<int K>
    static __m128i merge( __m128i a, __m128i b ) { return _mm_alignr_epi8( b, a, K ); }
};

} // namespace

int qenc_pixel_sad_16x16_cache64_ssse3( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits16_64( pix2 ) )
        return sad_split16<16, merge_align_t>( pix1, i_stride1, pix2, i_stride2 );
    // A reference that does not split needs no merging, so the SSE2 function does the work.
    return qenc_pixel_sad_16x16_sse2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_16x8_cache64_ssse3( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits16_64( pix2 ) )
        return sad_split16<8, merge_align_t>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x8_sse2( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_16x16_cache64_ssse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                            int i_stride, int scores[3] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) )
        return qenc_pixel_sad_x3_16x16_sse2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x16_cache64_ssse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                            const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) && !splits16_64( pix3 ) )
        return qenc_pixel_sad_x4_16x16_sse2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x16_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

void qenc_pixel_sad_x3_16x8_cache64_ssse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           int i_stride, int scores[3] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) )
        return qenc_pixel_sad_x3_16x8_sse2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x8_cache64_ssse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) && !splits16_64( pix3 ) )
        return qenc_pixel_sad_x4_16x8_sse2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x8_cache64_ssse3( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

