/* MMXEXT versions of SAD, multi-candidate SAD, vsad and the intra SAD costs.
 * Sums stay in 16-bit lanes (the largest block SAD is 65280); vsad keeps a
 * 32-bit total.  The MMX state is left in use: callers clear it. */
#include "common/x86/pixel.h"

#include <string.h>
#include <xmmintrin.h>

#include "common/pixel.h"

namespace {

// Copies through memcpy, so p may have any alignment and no aliasing rule is broken. It reads 8
// bytes whatever the block width, which is why 4-wide blocks go through load4 instead.
inline __m64 load8( const pixel *p )
{
    __m64 v;
    memcpy( &v, p, 8 );
    return v;
}

// Reads exactly four bytes, so a 4-wide block never touches samples to the right of its own
// columns.
inline uint32_t load4( const pixel *p )
{
    uint32_t v;
    memcpy( &v, p, 4 );
    return v;
}

/* Rows y and y + 1 of a 4-wide block as one 8-sample operand. */
inline __m64 load4x2( const pixel *p, int i_stride )
{
    // _mm_set_pi32 takes the high half first: row y lands in bytes 0..3 and row y + 1 in bytes
    // 4..7. Operands built by hand to be compared with this one must keep the same order.
    return _mm_set_pi32( (int)load4( p + i_stride ), (int)load4( p ) );
}

// _mm_sad_pu8 puts its sum in the lowest 16-bit lane and clears the other three, so after any
// number of _mm_add_pi16 steps the low 32 bits are the total, provided that lane has not wrapped.
// The 32-bit sums of the vsad are read the same way.
inline int low32( __m64 v )
{
    return _mm_cvtsi64_si32( v );
}

// Sums absolute differences over a block whose size is fixed at compile time, so each instance
// becomes straight code. W must be 4 or a multiple of 8, and for W == 4 the height must be even
// because rows are taken in pairs. W*H*255 must stay below 65536: 16x16 gives 65280 and just fits,
// a taller 16-wide block could wrap the lane.
template<int W, int H>
int sad_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m64 sum = _mm_setzero_si64();
    if constexpr( W == 4 )
    {
#pragma GCC unroll 8
        // Each step covers two rows, so a 4x8 block takes four SAD operations instead of eight
        // half-empty ones.
        for( int y = 0; y < H; y += 2 )
            sum = _mm_add_pi16( sum, _mm_sad_pu8( load4x2( pix1 + y*i_stride1, i_stride1 ),
                                                  load4x2( pix2 + y*i_stride2, i_stride2 ) ) );
    }
    else
    {
#pragma GCC unroll 16
        // A 16-wide row is two 8-byte SADs added to the same lane, which makes 32 of them for
        // 16x16; an 8-wide row needs one.
        for( int y = 0; y < H; y++ )
#pragma GCC unroll 2
            for( int x = 0; x < W; x += 8 )
                sum = _mm_add_pi16( sum, _mm_sad_pu8( load8( pix1 + y*i_stride1 + x ), load8( pix2 + y*i_stride2 + x ) ) );
    }
    return low32( sum );
}

/* Each encode row is loaded once for all N references.  The loops are
 * unrolled in full so the N totals stay in registers. */
template<int W, int H, int N>
void sad_xn( const pixel *fenc, const pixel *const *pix, int i_stride, int *scores )
{
    // One running total per candidate. All candidates share i_stride, while the encode block has
    // the fixed stride QENC_FENC_STRIDE. The limits on W and H are those of sad_wxh, and scores
    // must have room for N entries; nothing is written there until every row has been summed.
    __m64 sum[N];
#pragma GCC unroll 4
    for( int k = 0; k < N; k++ )
        sum[k] = _mm_setzero_si64();
    if constexpr( W == 4 )
    {
#pragma GCC unroll 8
        for( int y = 0; y < H; y += 2 )
        {
            // The pair of encode rows is packed in the same order as each reference pair, so byte
            // i of e faces byte i of the candidate.
            __m64 e = load4x2( fenc + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE );
#pragma GCC unroll 4
            for( int k = 0; k < N; k++ )
                sum[k] = _mm_add_pi16( sum[k], _mm_sad_pu8( e, load4x2( pix[k] + y*i_stride, i_stride ) ) );
        }
    }
    else
    {
#pragma GCC unroll 16
        for( int y = 0; y < H; y++ )
#pragma GCC unroll 2
            for( int x = 0; x < W; x += 8 )
            {
                // The candidate loop is innermost so that this load serves all N SADs at the same
                // position.
                __m64 e = load8( fenc + y*QENC_FENC_STRIDE + x );
#pragma GCC unroll 4
                for( int k = 0; k < N; k++ )
                    sum[k] = _mm_add_pi16( sum[k], _mm_sad_pu8( e, load8( pix[k] + y*i_stride + x ) ) );
            }
    }
#pragma GCC unroll 4
    // Scores come out in the order of the pix array, so the caller's argument order decides which
    // index belongs to which candidate.
    for( int k = 0; k < N; k++ )
        scores[k] = low32( sum[k] );
}

// Repeats the low byte of v eight times. The cast to char may turn a value above 127 negative but
// keeps its bits: 200 becomes 0xC8 in each byte, which the unsigned SAD reads as 200 again. Values
// must already lie in 0..255, since higher bits are dropped and not clamped.
inline __m64 splat8( int v )
{
    return _mm_set1_pi8( (char)v );
}

} // namespace

// The largest size here: 256 samples at a difference of 255 give 65280, only 255 short of the
// 16-bit limit.
int qenc_pixel_sad_16x16_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 );
}

// Scores three reference positions against one encode block. The pointers are gathered into an
// array so that the same template serves three and four candidates; the array lives only for the
// call.
void qenc_pixel_sad_x3_16x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<16, 16, 3>( fenc, pix, i_stride, scores );
}

// Same path with a fourth candidate; scores[3] belongs to pix3.
void qenc_pixel_sad_x4_16x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 16, 4>( fenc, pix, i_stride, scores );
}

// Half the rows of 16x16, so the total is at most 32640.
int qenc_pixel_sad_16x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_16x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<16, 8, 3>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 8, 4>( fenc, pix, i_stride, scores );
}

// One 8-byte load per row and per block; 128 samples bound the result by 32640, as for 16x8.
int qenc_pixel_sad_8x16_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_8x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<8, 16, 3>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_8x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<8, 16, 4>( fenc, pix, i_stride, scores );
}

// Eight SADs in all, with a total of at most 16320.
int qenc_pixel_sad_8x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_8x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<8, 8, 3>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_8x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<8, 8, 4>( fenc, pix, i_stride, scores );
}

// Each row fills a whole register, so four rows are four SADs and no rows are paired.
int qenc_pixel_sad_8x4_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_8x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<8, 4, 3>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_8x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<8, 4, 4>( fenc, pix, i_stride, scores );
}

// Takes the W == 4 branch: eight rows are read as four pairs, the same number of SADs as 8x4, but
// each operand is assembled from two 4-byte loads.
int qenc_pixel_sad_4x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_4x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<4, 8, 3>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_4x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<4, 8, 4>( fenc, pix, i_stride, scores );
}

// Two row pairs cover the whole block, and the result cannot exceed 4080.
int qenc_pixel_sad_4x4_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 );
}

// Each encode pair is assembled once and compared with three candidates, which saves the packing
// work that calling the single version three times would repeat.
void qenc_pixel_sad_x3_4x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<4, 4, 3>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_4x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<4, 4, 4>( fenc, pix, i_stride, scores );
}

/* Row by row, the previous row kept in registers; the total is 32-bit. */
int qenc_pixel_vsad_mmx2( const pixel *src, int i_stride, int i_height )
{
    // Totals are added in 32-bit lanes because the height is a run-time value. One row pair can
    // contribute 16*255 = 4080, so 16 pairs still fit in 16 bits (65280) but 17 would not.
    __m64 sum = _mm_setzero_si64();
    // Row 0 is read before the loop, so src must hold one valid 16-sample row even when i_height
    // is 1 or less, in which case the result is 0.
    __m64 p0 = load8( src ), p1 = load8( src + 8 );
    for( int y = 1; y < i_height; y++ )
    {
        src += i_stride;
        __m64 c0 = load8( src ), c1 = load8( src + 8 );
        // Compares each row with the one above it, over 16 columns; i_height rows give i_height -
        // 1 comparisons.
        sum = _mm_add_pi32( sum, _mm_add_pi32( _mm_sad_pu8( p0, c0 ), _mm_sad_pu8( p1, c1 ) ) );
        p0 = c0;
        p1 = c1;
    }
    return low32( sum );
}

// Costs three predictions of a 16x16 block without building any of them in memory: vertical from
// the row above, horizontal from the column to the left, and DC from the mean of both. fdec points
// at the block's top-left sample and is only read, at row -1 and column -1, so those neighbours
// must be in place before the call.
void qenc_pixel_intra_sad_x3_16x16_mmx2( const pixel *fenc, pixel *fdec, int res[3] )
{
    const __m64 zero = _mm_setzero_si64();
    __m64 t0 = load8( fdec - QENC_FDEC_STRIDE ), t1 = load8( fdec - QENC_FDEC_STRIDE + 8 );
    // A SAD against zero is a plain sum of the samples, which gives the top row's total in two
    // operations.
    int s = low32( _mm_add_pi16( _mm_sad_pu8( t0, zero ), _mm_sad_pu8( t1, zero ) ) );
    // The left neighbours lie one stride apart, so they cannot be fetched with one load and are
    // added one by one.
    for( int y = 0; y < 16; y++ )
        s += fdec[y*QENC_FDEC_STRIDE - 1];
    // Rounded mean of 32 neighbours. With the row above at 100 and the left column at 50, s is
    // 2400 and (2400 + 16) >> 5 is 75. The largest s, 8160, still gives 255, so splat8 loses
    // nothing.
    __m64 dc = splat8( ( s + 16 ) >> 5 );
    __m64 sv = zero, sh = zero, sdc = zero;
    for( int y = 0; y < 16; y++ )
    {
        __m64 e0 = load8( fenc + y*QENC_FENC_STRIDE ), e1 = load8( fenc + y*QENC_FENC_STRIDE + 8 );
        // The horizontal prediction is constant along a row, so one register serves both halves of
        // it.
        __m64 h = splat8( fdec[y*QENC_FDEC_STRIDE - 1] );
        sv  = _mm_add_pi16( sv,  _mm_add_pi16( _mm_sad_pu8( e0, t0 ), _mm_sad_pu8( e1, t1 ) ) );
        sh  = _mm_add_pi16( sh,  _mm_add_pi16( _mm_sad_pu8( e0, h ),  _mm_sad_pu8( e1, h ) ) );
        sdc = _mm_add_pi16( sdc, _mm_add_pi16( _mm_sad_pu8( e0, dc ), _mm_sad_pu8( e1, dc ) ) );
    }
    // Order here is V, H, DC. The 8x8c version stores its results the other way round, so code
    // that indexes res must know which function filled it.
    res[0] = low32( sv );
    res[1] = low32( sh );
    res[2] = low32( sdc );
}

/* Results in the order DC, H, V. */
void qenc_pixel_intra_sad_x3_8x8c_mmx2( const pixel *fenc, pixel *fdec, int res[3] )
{
    __m64 t = load8( fdec - QENC_FDEC_STRIDE );
    // Partial sums of four neighbours each: s0 and s1 from the left and right halves of the row
    // above, s2 and s3 from the upper and lower halves of the left column. They are kept apart
    // because each 4x4 quadrant gets its own DC.
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for( int i = 0; i < 4; i++ )
    {
        s0 += fdec[i - QENC_FDEC_STRIDE];
        s1 += fdec[i + 4 - QENC_FDEC_STRIDE];
        s2 += fdec[i*QENC_FDEC_STRIDE - 1];
        s3 += fdec[(i+4)*QENC_FDEC_STRIDE - 1];
    }
    // Multiplying a value of 0..255 by this constant copies it into four bytes with no carry
    // between them: 75 becomes 0x4B4B4B4B. Being unsigned, the product cannot overflow as a signed
    // int would.
    const uint32_t ones = 0x01010101u;
    // DC rows for the upper quadrants, the left one in the low half because columns 0..3 load
    // there. The top-left quadrant averages its row above and left column: s0 = 400 and s2 = 200
    // give 604 >> 3 = 75. The top-right one does not touch the left column, so it uses s1 alone,
    // with rounding 2 and shift 2 for four samples.
    __m64 dc_top = _mm_set_pi32( (int)( ( ( s1 + 2 ) >> 2 ) * ones ), (int)( ( ( s0 + s2 + 4 ) >> 3 ) * ones ) );
    // Mirrors the upper pair: bottom-left uses only s3, the column beside it, while bottom-right
    // averages s1 and s3.
    __m64 dc_bot = _mm_set_pi32( (int)( ( ( s1 + s3 + 4 ) >> 3 ) * ones ), (int)( ( ( s3 + 2 ) >> 2 ) * ones ) );
    __m64 sv = _mm_setzero_si64(), sh = sv, sdc = sv;
    for( int y = 0; y < 8; y++ )
    {
        __m64 e = load8( fenc + y*QENC_FENC_STRIDE );
        sv  = _mm_add_pi16( sv,  _mm_sad_pu8( e, t ) );
        sh  = _mm_add_pi16( sh,  _mm_sad_pu8( e, splat8( fdec[y*QENC_FDEC_STRIDE - 1] ) ) );
        // The DC row changes once, at row 4, where the lower quadrants begin.
        sdc = _mm_add_pi16( sdc, _mm_sad_pu8( e, y < 4 ? dc_top : dc_bot ) );
    }
    res[0] = low32( sdc );
    res[1] = low32( sh );
    res[2] = low32( sv );
}

// Same three costs as the 16x16 version and the same V, H, DC order, but two rows are handled per
// step, so each prediction operand must also describe two rows.
void qenc_pixel_intra_sad_x3_4x4_mmx2( const pixel *fenc, pixel *fdec, int res[3] )
{
    uint32_t top = load4( fdec - QENC_FDEC_STRIDE );
    // The row above predicts both rows of a pair, so it fills both halves.
    __m64 t = _mm_set_pi32( (int)top, (int)top );
    // The high half must be zero here: summing t itself would count every top sample twice and
    // spoil the mean.
    int s = low32( _mm_sad_pu8( _mm_set_pi32( 0, (int)top ), _mm_setzero_si64() ) );
    for( int y = 0; y < 4; y++ )
        s += fdec[y*QENC_FDEC_STRIDE - 1];
    // Eight neighbours, hence rounding 4 and shift 3: a sum of 604 gives 76.
    __m64 dc = splat8( ( s + 4 ) >> 3 );
    const uint32_t ones = 0x01010101u;
    __m64 sv = _mm_setzero_si64(), sh = sv, sdc = sv;
    for( int y = 0; y < 4; y += 2 )
    {
        __m64 e = load4x2( fenc + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE );
        // Row y's left neighbour is repeated in the low half and row y + 1's in the high half,
        // matching load4x2. Swapping them would compare each row with the other row's prediction.
        __m64 h = _mm_set_pi32( (int)( fdec[(y+1)*QENC_FDEC_STRIDE - 1] * ones ), (int)( fdec[y*QENC_FDEC_STRIDE - 1] * ones ) );
        sv  = _mm_add_pi16( sv,  _mm_sad_pu8( e, t ) );
        sh  = _mm_add_pi16( sh,  _mm_sad_pu8( e, h ) );
        sdc = _mm_add_pi16( sdc, _mm_sad_pu8( e, dc ) );
    }
    res[0] = low32( sv );
    res[1] = low32( sh );
    res[2] = low32( sdc );
}

/* From the edge array: left neighbours at 14 - y, the row above at 16..23. */
void qenc_pixel_intra_sad_x3_8x8_mmx2( const pixel *fenc, pixel *edge, int res[3] )
{
    const __m64 zero = _mm_setzero_si64();
    __m64 t = load8( edge + 16 );
    // The left neighbours occupy edge[7..14], stored bottom to top. The reversed order does not
    // matter for a sum, so unlike the versions that read fdec this one fetches the whole column
    // with one load. edge[15], between the two groups, takes no part.
    int s = low32( _mm_add_pi16( _mm_sad_pu8( t, zero ), _mm_sad_pu8( load8( edge + 7 ), zero ) ) );
    // Sixteen neighbours, so half of 16 is added before the shift by 4.
    __m64 dc = splat8( ( s + 8 ) >> 4 );
    __m64 sv = zero, sh = zero, sdc = zero;
    for( int y = 0; y < 8; y++ )
    {
        __m64 e = load8( fenc + y*QENC_FENC_STRIDE );
        sv  = _mm_add_pi16( sv,  _mm_sad_pu8( e, t ) );
        // Here the order does matter: row 0 uses edge[14] and row 7 uses edge[7].
        sh  = _mm_add_pi16( sh,  _mm_sad_pu8( e, splat8( edge[14 - y] ) ) );
        sdc = _mm_add_pi16( sdc, _mm_sad_pu8( e, dc ) );
    }
    res[0] = low32( sv );
    res[1] = low32( sh );
    res[2] = low32( sdc );
}

/* ---- Reference rows that straddle a cache line ----
 *
 * Under 32- or 64-byte lines every plane stride is a multiple of the line,
 * so all rows of a reference share the first row's offset in its line.  When
 * one of the 8-byte loads of a row would straddle a line, each row is rebuilt
 * from the aligned words that hold it, shifted together. */

namespace {

/* 8 samples rebuilt from two aligned words: (w0 >> s) | (w1 << (64 - s)). */
inline __m64 merge( __m64 w0, __m64 w1, __m64 sh_r, __m64 sh_l )
{
    // Bytes are little-endian, so the right shift drops the samples before the row and the left
    // shift appends those from the next word. With s = 24, bytes 3..7 of w0 become bytes 0..4 and
    // bytes 0..2 of w1 become bytes 5..7. Both counts are in bits and must add up to 64.
    return _mm_or_si64( _mm_srl_si64( w0, sh_r ), _mm_sll_si64( w1, sh_l ) );
}

// SAD for W = 8 or 16 in which every load of pix2 is 8-byte aligned and so cannot cross a line;
// pix1 is loaded as it stands. The shift counts are computed once from the first row, so i_stride2
// must be a multiple of 8. Callers enter only when splits holds, which implies a non-zero shift,
// so each aligned word read contains at least one sample of the row.
template<int W, int H>
int sad_split( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // Rounds the address down to its 8-byte word and turns the remainder into bits: an address
    // ending in 0x1B gives a q ending in 0x18 and s = 8 * 3 = 24.
    const pixel *q = (const pixel *)( (uintptr_t)pix2 & ~(uintptr_t)7 );
    int s = 8 * (int)( (uintptr_t)pix2 & 7 );
    // Shift counts that vary at run time are passed in MMX registers, so both are prepared outside
    // the loop.
    __m64 sh_r = _mm_cvtsi32_si64( s ), sh_l = _mm_cvtsi32_si64( 64 - s );
    __m64 sum = _mm_setzero_si64();
    // q advances by the same stride as the reference itself, which keeps it aligned and keeps s
    // correct for each row.
    for( int y = 0; y < H; y++, pix1 += i_stride1, q += i_stride2 )
    {
        __m64 w0 = load8( q ), w1 = load8( q + 8 );
        sum = _mm_add_pi16( sum, _mm_sad_pu8( load8( pix1 ), merge( w0, w1, sh_r, sh_l ) ) );
        // Sixteen unaligned samples span three aligned words. The middle one, w1, supplies the end
        // of the first half and the start of the second, so only one more load is needed.
        if constexpr( W == 16 )
            sum = _mm_add_pi16( sum, _mm_sad_pu8( load8( pix1 + 8 ), merge( w1, load8( q + 16 ), sh_r, sh_l ) ) );
    }
    return low32( sum );
}

/* The split tests: 16-wide rows split when o mod 8 != 0 and o >= L - 16,
 * 8-wide rows when o > L - 8 (o: the offset in the line). */
template<int W, int L>
inline bool splits( const pixel *p )
{
    // A 16-wide row is two loads, at o and o + 8, so bit 3 of the offset is masked out: either
    // load may be the one that crosses. For L = 64 the mask is 0x37 and the limit 0x30. Offset
    // 0x33 passes because its second load covers 0x3B..0x42; 0x3B passes through its first; 0x38
    // gives exactly 0x30 and does not, as both loads are aligned. For 8-wide rows, 0x38 ends on
    // the line's last byte and 0x39 is the first offset to cross.
    uintptr_t a = (uintptr_t)p;
    if constexpr( W == 16 )
        return ( a & ( ( L - 16 ) | 7 ) ) > (uintptr_t)( L - 16 );
    else
        return ( a & ( L - 1 ) ) > (uintptr_t)( L - 8 );
}

} // namespace

/* Multi-candidate: the plain version unless a reference splits, else every
 * reference through the single-block member (which tests it again). */

int qenc_pixel_sad_16x16_cache32_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // Only pix2 is tested, so the reference must be the second block; pix1 may straddle a line
    // without changing the path. Both paths return the same score and differ only in how the
    // reference is loaded.
    if( splits<16, 32>( pix2 ) )
        return sad_split<16, 16>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x16_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

// With 32-byte lines, 14 of the 32 possible offsets take the split path: 17..23 and 25..31.
int qenc_pixel_sad_16x8_cache32_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<16, 32>( pix2 ) )
        return sad_split<16, 8>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x8_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

// An 8-wide row is a single load, so only offsets 25..31 of a 32-byte line split.
int qenc_pixel_sad_8x16_cache32_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<8, 32>( pix2 ) )
        return sad_split<8, 16>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_8x16_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_8x8_cache32_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<8, 32>( pix2 ) )
        return sad_split<8, 8>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_8x8_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_8x4_cache32_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<8, 32>( pix2 ) )
        return sad_split<8, 4>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_8x4_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

// With 64-byte lines the split offsets are 49..55 and 57..63, still 14 but now out of 64, so the
// plain path is taken more often than with 32-byte lines.
int qenc_pixel_sad_16x16_cache64_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<16, 64>( pix2 ) )
        return sad_split<16, 16>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x16_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_16x8_cache64_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<16, 64>( pix2 ) )
        return sad_split<16, 8>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_16x8_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

// Splits only at offsets 57..63, where the 8 samples run past the end of the line.
int qenc_pixel_sad_8x16_cache64_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<8, 64>( pix2 ) )
        return sad_split<8, 16>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_8x16_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_8x8_cache64_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<8, 64>( pix2 ) )
        return sad_split<8, 8>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_8x8_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sad_8x4_cache64_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    if( splits<8, 64>( pix2 ) )
        return sad_split<8, 4>( pix1, i_stride1, pix2, i_stride2 );
    return qenc_pixel_sad_8x4_mmx2( pix1, i_stride1, pix2, i_stride2 );
}

// Tests all three candidates first, because the plain version shares each encode load between them
// and is kept whenever no reference splits.
void qenc_pixel_sad_x3_16x16_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           int i_stride, int scores[3] )
{
    if( !splits<16, 32>( pix0 ) && !splits<16, 32>( pix1 ) && !splits<16, 32>( pix2 ) )
        return qenc_pixel_sad_x3_16x16_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    // One splitting candidate sends all three this way. With pix1 at offset 19 and the others at
    // offset 0, only pix1 is rebuilt from aligned words; pix0 and pix2 fail the test in the single
    // version and use plain loads. The encode block is passed as pix1 of that call, with its own
    // stride.
    scores[0] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// A fourth candidate makes the shared path less likely, since one split among the four is enough
// to leave it.
void qenc_pixel_sad_x4_16x16_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<16, 32>( pix0 ) && !splits<16, 32>( pix1 ) && !splits<16, 32>( pix2 ) && !splits<16, 32>( pix3 ) )
        return qenc_pixel_sad_x4_16x16_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

void qenc_pixel_sad_x3_16x8_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          int i_stride, int scores[3] )
{
    if( !splits<16, 32>( pix0 ) && !splits<16, 32>( pix1 ) && !splits<16, 32>( pix2 ) )
        return qenc_pixel_sad_x3_16x8_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x8_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<16, 32>( pix0 ) && !splits<16, 32>( pix1 ) && !splits<16, 32>( pix2 ) && !splits<16, 32>( pix3 ) )
        return qenc_pixel_sad_x4_16x8_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Uses the 8-wide test; applying the 16-wide one would also divert offsets such as 17, where an
// 8-sample row ends at 24 and stays inside the line.
void qenc_pixel_sad_x3_8x16_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          int i_stride, int scores[3] )
{
    if( !splits<8, 32>( pix0 ) && !splits<8, 32>( pix1 ) && !splits<8, 32>( pix2 ) )
        return qenc_pixel_sad_x3_8x16_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_8x16_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<8, 32>( pix0 ) && !splits<8, 32>( pix1 ) && !splits<8, 32>( pix2 ) && !splits<8, 32>( pix3 ) )
        return qenc_pixel_sad_x4_8x16_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x16_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// The test looks at first rows only, so i_stride must keep the following rows at the same offset
// in their lines.
void qenc_pixel_sad_x3_8x8_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                         int i_stride, int scores[3] )
{
    if( !splits<8, 32>( pix0 ) && !splits<8, 32>( pix1 ) && !splits<8, 32>( pix2 ) )
        return qenc_pixel_sad_x3_8x8_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_8x8_cache32_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                         const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<8, 32>( pix0 ) && !splits<8, 32>( pix1 ) && !splits<8, 32>( pix2 ) && !splits<8, 32>( pix3 ) )
        return qenc_pixel_sad_x4_8x8_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x8_cache32_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Same structure as the 32-byte version. The line size passed to splits must match the one in the
// single-block function called below, or a splitting reference could end up on the plain path.
void qenc_pixel_sad_x3_16x16_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           int i_stride, int scores[3] )
{
    if( !splits<16, 64>( pix0 ) && !splits<16, 64>( pix1 ) && !splits<16, 64>( pix2 ) )
        return qenc_pixel_sad_x3_16x16_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x16_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                           const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<16, 64>( pix0 ) && !splits<16, 64>( pix1 ) && !splits<16, 64>( pix2 ) && !splits<16, 64>( pix3 ) )
        return qenc_pixel_sad_x4_16x16_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

void qenc_pixel_sad_x3_16x8_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          int i_stride, int scores[3] )
{
    if( !splits<16, 64>( pix0 ) && !splits<16, 64>( pix1 ) && !splits<16, 64>( pix2 ) )
        return qenc_pixel_sad_x3_16x8_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_16x8_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<16, 64>( pix0 ) && !splits<16, 64>( pix1 ) && !splits<16, 64>( pix2 ) && !splits<16, 64>( pix3 ) )
        return qenc_pixel_sad_x4_16x8_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// A reference at offset 28 splits in the 32-byte variant but not here, since 28..35 lies within
// one 64-byte line.
void qenc_pixel_sad_x3_8x16_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          int i_stride, int scores[3] )
{
    if( !splits<8, 64>( pix0 ) && !splits<8, 64>( pix1 ) && !splits<8, 64>( pix2 ) )
        return qenc_pixel_sad_x3_8x16_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_sad_x4_8x16_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                          const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<8, 64>( pix0 ) && !splits<8, 64>( pix1 ) && !splits<8, 64>( pix2 ) && !splits<8, 64>( pix3 ) )
        return qenc_pixel_sad_x4_8x16_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x16_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

void qenc_pixel_sad_x3_8x8_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                         int i_stride, int scores[3] )
{
    if( !splits<8, 64>( pix0 ) && !splits<8, 64>( pix1 ) && !splits<8, 64>( pix2 ) )
        return qenc_pixel_sad_x3_8x8_mmx2( fenc, pix0, pix1, pix2, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// Each score is stored at its candidate's index on both paths, so the caller cannot tell from the
// results which one ran.
void qenc_pixel_sad_x4_8x8_cache64_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                         const pixel *pix3, int i_stride, int scores[4] )
{
    if( !splits<8, 64>( pix0 ) && !splits<8, 64>( pix1 ) && !splits<8, 64>( pix2 ) && !splits<8, 64>( pix3 ) )
        return qenc_pixel_sad_x4_8x8_mmx2( fenc, pix0, pix1, pix2, pix3, i_stride, scores );
    scores[0] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x8_cache64_mmx2( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

