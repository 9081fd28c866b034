/* The 4x4 and 8x8 intra SAD costs with SSE4.1 gathers and byte shuffles,
 * shared by the SSE4.1 and AVX files (each builds them with its own
 * encoding).  Included inside an anonymous namespace after
 * pixel-sad-sse.h. */
#ifndef QENC_COMMON_X86_PIXEL_INTRA_SAD_SSE4_H
#define QENC_COMMON_X86_PIXEL_INTRA_SAD_SSE4_H

inline int load32( const pixel *p )
{
    int v;
    memcpy( &v, p, 4 );
    return v;
}

/* The four 4-sample rows of the block as one operand; one SAD per mode. */
inline void intra_sad_x3_4x4( const pixel *fenc, const pixel *fdec, int res[3] )
{
    __m128i e = _mm_cvtsi32_si128( load32( fenc ) );
    e = _mm_insert_epi32( e, load32( fenc + QENC_FENC_STRIDE ), 1 );
    e = _mm_insert_epi32( e, load32( fenc + 2*QENC_FENC_STRIDE ), 2 );
    e = _mm_insert_epi32( e, load32( fenc + 3*QENC_FENC_STRIDE ), 3 );
    __m128i top = _mm_shuffle_epi32( _mm_cvtsi32_si128( load32( fdec - QENC_FDEC_STRIDE ) ), 0 );
    /* the left neighbours gathered into bytes 0..3, then each spread over a row */
    __m128i left = _mm_cvtsi32_si128( fdec[-1] );
    left = _mm_insert_epi8( left, fdec[QENC_FDEC_STRIDE - 1], 1 );
    left = _mm_insert_epi8( left, fdec[2*QENC_FDEC_STRIDE - 1], 2 );
    left = _mm_insert_epi8( left, fdec[3*QENC_FDEC_STRIDE - 1], 3 );
    __m128i h = _mm_shuffle_epi8( left, _mm_setr_epi8( 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3 ) );
    const __m128i zero = _mm_setzero_si128();
    int s = sad_total( _mm_sad_epu8( _mm_unpacklo_epi32( _mm_unpacklo_epi32( top, left ), zero ), zero ) );
    __m128i dc = _mm_set1_epi8( (char)( ( s + 4 ) >> 3 ) );
    res[0] = sad_total( _mm_sad_epu8( e, top ) );
    res[1] = sad_total( _mm_sad_epu8( e, h ) );
    res[2] = sad_total( _mm_sad_epu8( e, dc ) );
}

/* Two rows per operand; each H row pair is a byte shuffle of the left edge. */
inline void intra_sad_x3_8x8( const pixel *fenc, const pixel *edge, int res[3] )
{
    __m128i top = _mm_loadl_epi64( (const __m128i *)( edge + 16 ) );
    __m128i left = _mm_loadl_epi64( (const __m128i *)( edge + 7 ) );   /* byte 7 - y: row y */
    const __m128i zero = _mm_setzero_si128();
    int s = sad_total( _mm_sad_epu8( _mm_unpacklo_epi64( top, left ), zero ) );
    __m128i dc = _mm_set1_epi8( (char)( ( s + 8 ) >> 4 ) );
    __m128i v = _mm_unpacklo_epi64( top, top );
    __m128i sv = zero, sh = zero, sdc = zero;
    __m128i shuf = _mm_setr_epi8( 7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6 );
    const __m128i two = _mm_set1_epi8( 2 );
#pragma GCC unroll 4
    for( int y = 0; y < 8; y += 2 )
    {
        __m128i e = load8x2( fenc + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE );
        sv  = _mm_add_epi16( sv,  _mm_sad_epu8( e, v ) );
        sh  = _mm_add_epi16( sh,  _mm_sad_epu8( e, _mm_shuffle_epi8( left, shuf ) ) );
        sdc = _mm_add_epi16( sdc, _mm_sad_epu8( e, dc ) );
        shuf = _mm_sub_epi8( shuf, two );
    }
    res[0] = sad_total( sv );
    res[1] = sad_total( sh );
    res[2] = sad_total( sdc );
}

#endif
