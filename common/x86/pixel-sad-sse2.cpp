/* SSE2 versions of SAD, aligned SAD, multi-candidate SAD, vsad and the 16x16
 * intra SAD costs. */
#include "common/x86/pixel.h"

#include <array>
#include <utility>
#include <emmintrin.h>
#include <string.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-sad-sse.h"

} // namespace

// Computes block-matching costs on 8-bit pixels with the SSE2 byte-difference instruction, which
// leaves one sum per 8-byte half of a register. Most functions only choose a block size, candidate
// count and row loader for the templates of the included header. The cache64 functions first test
// the reference address, then go either to a split-row template or to the plain function of the
// same size. The vertical SAD and the intra costs are written out in full here and keep their
// totals in registers until one final sum. No state is kept between calls.
int qenc_pixel_sad_16x16_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_16xh<16, ref_loadu_t, ref_loadu_t>( pix1, i_stride1, pix2, i_stride2 );
}
int qenc_pixel_sad_16x8_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_16xh<8, ref_loadu_t, ref_loadu_t>( pix1, i_stride1, pix2, i_stride2 );
}
// ref_loada_t replaces ref_loadu_t for both blocks, so its alignment demand falls on every row of
// both: the start addresses and the two strides must all keep it.
int qenc_pixel_sad_aligned_16x16_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_16xh<16, ref_loada_t, ref_loada_t>( pix1, i_stride1, pix2, i_stride2 );
}
int qenc_pixel_sad_aligned_16x8_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_16xh<8, ref_loada_t, ref_loada_t>( pix1, i_stride1, pix2, i_stride2 );
}
int qenc_pixel_sad_8x16_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_8xh<16>( pix1, i_stride1, pix2, i_stride2 );
}

// The candidates go into an array so that one template can serve both three and four of them;
// array order fixes which score belongs to which candidate. All candidates share i_stride, while
// fenc has no stride parameter because its rows lie QENC_FENC_STRIDE apart.
void qenc_pixel_sad_x3_16x16_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<16, 16, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x16_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 16, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x3_16x8_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<16, 8, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x8_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 8, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x3_8x16_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    // The template arguments are width, height and candidate count. Swapping the first two still
    // names a valid size here, so the compiler would not catch it.
    sad_xn<8, 16, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_8x16_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<8, 16, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x3_8x8_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<8, 8, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_8x8_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<8, 8, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x3_8x4_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<8, 4, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_8x4_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<8, 4, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

/* The misaligned-mode members compute the same with plain unaligned loads,
 * so they are also correct where that mode is off. */
void qenc_pixel_sad_x3_16x16_sse2_misalign( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                            int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    // This is the same instantiation as in the plain x3 16x16 function, so both give equal scores.
    sad_xn<16, 16, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x16_sse2_misalign( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                            const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 16, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x3_16x8_sse2_misalign( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<16, 8, 3, ref_loadu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x8_sse2_misalign( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 8, 4, ref_loadu_t>( fenc, pix, i_stride, scores );
}

/* Row by row with the previous row kept; 32-bit totals per half. */
int qenc_pixel_vsad_sse2( const pixel *src, int i_stride, int i_height )
{
    __m128i sum = _mm_setzero_si128();
    // Row 0 is read before the loop, so it must be readable even when i_height is 1 or less, where
    // the result is 0.
    __m128i prev = loadu( src );
    // A block of n rows gives n - 1 row pairs; a height of 16 adds 15 differences.
    for( int y = 1; y < i_height; y++ )
    {
        src += i_stride;
        __m128i cur = loadu( src );
        // One row adds up to 8 * 255 = 2040 to each half. A 16-bit lane would overflow after 32
        // rows, and i_height has no limit here, hence the 32-bit add.
        sum = _mm_add_epi32( sum, _mm_sad_epu8( prev, cur ) );
        prev = cur;
    }
    return sad_total( sum );
}

// Costs the vertical, horizontal and DC predictions without building them in memory: fdec is only
// read. The 16 pixels above the block and the one to the left of each row must already hold
// reconstructed neighbours.
void qenc_pixel_intra_sad_x3_16x16_sse2( const pixel *fenc, pixel *fdec, int res[3] )
{
    __m128i top = loadu( fdec - QENC_FDEC_STRIDE );
    // The difference to zero is the pixel itself, so this sums the 16 pixels of the row above.
    int s = sad_total( _mm_sad_epu8( top, _mm_setzero_si128() ) );
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
        s += fdec[y*QENC_FDEC_STRIDE - 1];
    // Rounded mean of the 32 neighbours. With 100 everywhere above and 110 everywhere to the left,
    // s is 1600 + 1760 = 3360 and (3360 + 16) >> 5 gives 105. The largest s, 8160, gives 255, so
    // the value fits a byte; the cast to char keeps its bits.
    __m128i dc = _mm_set1_epi8( (char)( ( s + 16 ) >> 5 ) );
    __m128i sv = _mm_setzero_si128(), sh = sv, sdc = sv;
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
    {
        __m128i e = loadu( fenc + y*QENC_FENC_STRIDE );
        // 16-bit adds are enough here: 16 rows of at most 2040 per half make 32640.
        sv  = _mm_add_epi16( sv,  _mm_sad_epu8( e, top ) );
        sh  = _mm_add_epi16( sh,  _mm_sad_epu8( e, _mm_set1_epi8( (char)fdec[y*QENC_FDEC_STRIDE - 1] ) ) );
        sdc = _mm_add_epi16( sdc, _mm_sad_epu8( e, dc ) );
    }
    // The order is vertical, horizontal, DC. The 8x8 chroma function in the SSSE3 file reports DC
    // first.
    res[0] = sad_total( sv );
    res[1] = sad_total( sh );
    res[2] = sad_total( sdc );
}

namespace {

/* (A shifted down by K bytes) OR (B shifted up by 16 - K bytes). */
struct merge_shift_t
{
    // Rebuilds an unaligned 16-byte row from two neighbouring registers, with a holding the lower
    // addresses. For K = 5, bytes 5 to 15 of a move to lanes 0 to 10 and bytes 0 to 4 of b fill
    // lanes 11 to 15. K is a template parameter because the shift instructions take their count as
    // a constant.
    template<int K>
    static __m128i merge( __m128i a, __m128i b ) { return _mm_or_si128( _mm_srli_si128( a, K ), _mm_slli_si128( b, 16 - K ) ); }
};

} // namespace

int qenc_pixel_sad_16x16_cache64_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // Only pix2 is tested, so the block that may straddle a cache line has to be passed second. A
    // 16-byte row at offset 56 of a 64-byte line runs to byte 71 and crosses it; one at offset 48
    // ends at 63 and does not. The test sees the first row's address alone, not the stride.
    if( splits16_64( pix2 ) )
        return sad_split16<16, merge_shift_t>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x16_sse2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_16x8_cache64_sse2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits16_64( pix2 ) )
        return sad_split16<8, merge_shift_t>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x8_sse2( pix1, i_stride1, pix2, i_stride2 );
}

/* Multi-candidate: the plain version unless a reference splits, else every
 * reference through the single-block member (which tests it again). */

void qenc_pixel_sad_x3_16x16_cache64_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           int i_stride, int scores[3] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) )
        return qenc_pixel_sad_x3_16x16_sse2( fenc, pix0, pix1, pix2, i_stride, scores );
    // fenc takes the first operand slot and the candidate the second, which is the one the
    // single-block function tests.
    scores[0] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x16_cache64_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           const pixel *pix3, int i_stride, int scores[4] )
{
    // One splitting candidate is enough to send all four down the single-block path.
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) && !splits16_64( pix3 ) )
        return qenc_pixel_sad_x4_16x16_sse2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x16_cache64_sse2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

void qenc_pixel_sad_x3_16x8_cache64_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          int i_stride, int scores[3] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) )
        return qenc_pixel_sad_x3_16x8_sse2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x8_cache64_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits16_64( pix0 ) && !splits16_64( pix1 ) && !splits16_64( pix2 ) && !splits16_64( pix3 ) )
        return qenc_pixel_sad_x4_16x8_sse2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x8_cache64_sse2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

void qenc_pixel_sad_x3_8x16_cache64_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          int i_stride, int scores[3] )
{
    // The rows are 8 bytes wide here, so the narrower test applies: offset 56 ends at byte 63 and
    // stays inside the line, while offset 60 reaches byte 67. Using the 16-byte test would send
    // more blocks than needed to the slower path.
    if( !splits8_64( pix0 ) && !splits8_64( pix1 ) && !splits8_64( pix2 ) )
        return qenc_pixel_sad_x3_8x16_sse2( fenc, pix0, pix1, pix2, i_stride, scores );
    // The single-block fallback for this width is the MMX2 function, as no SSE2 one is used for
    // 8-wide split rows.
    scores[0] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_8x16_cache64_sse2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits8_64( pix0 ) && !splits8_64( pix1 ) && !splits8_64( pix2 ) && !splits8_64( pix3 ) )
        return qenc_pixel_sad_x4_8x16_sse2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

