/* SAD kernels on 16-byte registers, included inside an anonymous namespace
 * by each vector file that needs them (after <array> and <utility>), so each
 * copy is built with its own file's instruction set.  Ref is the loader of
 * reference rows (unaligned load, or LDDQU). */
#ifndef QENC_COMMON_X86_PIXEL_SAD_SSE_H
#define QENC_COMMON_X86_PIXEL_SAD_SSE_H

inline __m128i loadu( const pixel *p )
{
    return _mm_loadu_si128( (const __m128i *)p );
}

inline __m128i loada( const pixel *p )
{
    return _mm_load_si128( (const __m128i *)p );
}

/* Two 8-sample rows as one operand. */
inline __m128i load8x2( const pixel *p, int i_stride )
{
    return _mm_unpacklo_epi64( _mm_loadl_epi64( (const __m128i *)p ), _mm_loadl_epi64( (const __m128i *)( p + i_stride ) ) );
}

/* Adds the two 64-bit halves of a SAD total. */
inline int sad_total( __m128i s )
{
    return _mm_cvtsi128_si32( _mm_add_epi32( s, _mm_unpackhi_epi64( s, s ) ) );
}

struct ref_loadu_t { static __m128i load( const pixel *p ) { return loadu( p ); } };
struct ref_loada_t { static __m128i load( const pixel *p ) { return loada( p ); } };

template<int H, class Enc, class Ref>
int sad_16xh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 16
    for( int y = 0; y < H; y++ )
        sum = _mm_add_epi16( sum, _mm_sad_epu8( Enc::load( pix1 + y*i_stride1 ), Ref::load( pix2 + y*i_stride2 ) ) );
    return sad_total( sum );
}

template<int H>
int sad_8xh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 8
    for( int y = 0; y < H; y += 2 )
        sum = _mm_add_epi16( sum, _mm_sad_epu8( load8x2( pix1 + y*i_stride1, i_stride1 ), load8x2( pix2 + y*i_stride2, i_stride2 ) ) );
    return sad_total( sum );
}

/* The encode rows (stride 16) are loaded once for all N references.  The
 * loops are unrolled in full so the N totals stay in registers. */
template<int W, int H, int N, class Ref>
void sad_xn( const pixel *fenc, const pixel *const *pix, int i_stride, int *scores )
{
    __m128i sum[N];
#pragma GCC unroll 4
    for( int k = 0; k < N; k++ )
        sum[k] = _mm_setzero_si128();
    if constexpr( W == 16 )
    {
#pragma GCC unroll 2
        for( int y = 0; y < H; y++ )
        {
            __m128i e = loadu( fenc + y*QENC_FENC_STRIDE );
#pragma GCC unroll 4
            for( int k = 0; k < N; k++ )
                sum[k] = _mm_add_epi16( sum[k], _mm_sad_epu8( e, Ref::load( pix[k] + y*i_stride ) ) );
        }
    }
    else
    {
#pragma GCC unroll 8
        for( int y = 0; y < H; y += 2 )
        {
            __m128i e = load8x2( fenc + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE );
#pragma GCC unroll 4
            for( int k = 0; k < N; k++ )
                sum[k] = _mm_add_epi16( sum[k], _mm_sad_epu8( e, load8x2( pix[k] + y*i_stride, i_stride ) ) );
        }
    }
#pragma GCC unroll 4
    for( int k = 0; k < N; k++ )
        scores[k] = sad_total( sum[k] );
}

/* ---- Reference rows that straddle a 64-byte line ----
 * The row is rebuilt from the two aligned 16-byte blocks that hold it; the
 * byte count of the shift is a constant of the instruction, so there is one
 * row loop per offset k = a mod 16, chosen once per call. */

inline bool splits16_64( const pixel *p )
{
    return ( (uintptr_t)p & 0x37 ) > 0x30;
}

inline bool splits8_64( const pixel *p )
{
    return ( (uintptr_t)p & 0x3f ) > 0x38;
}

template<int H, int K, class Merge>
int sad_split_k( const pixel *pix1, int i_stride1, const pixel *q, int i_stride2 )
{
    __m128i sum = _mm_setzero_si128();
    for( int y = 0; y < H; y++, pix1 += i_stride1, q += i_stride2 )
        sum = _mm_add_epi16( sum, _mm_sad_epu8( loadu( pix1 ), Merge::template merge<K>( loada( q ), loada( q + 16 ) ) ) );
    return sad_total( sum );
}

using sad_split_fn_t = int (*)( const pixel *, int, const pixel *, int );

template<int H, class Merge, size_t... K>
constexpr std::array<sad_split_fn_t, 16> sad_split_table( std::index_sequence<K...> )
{
    return { { &sad_split_k<H, (int)K, Merge>... } };
}

template<int H, class Merge>
int sad_split16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    static constexpr std::array<sad_split_fn_t, 16> loops = sad_split_table<H, Merge>( std::make_index_sequence<16>() );
    const pixel *q = (const pixel *)( (uintptr_t)pix2 & ~(uintptr_t)15 );
    return loops[(uintptr_t)pix2 & 15]( pix1, i_stride1, q, i_stride2 );
}

#endif
