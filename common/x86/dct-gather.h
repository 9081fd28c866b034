/* Coefficient scans as lane gathers worked out at compile time from the scan
 * order, included inside an anonymous namespace by the MMX, MMXEXT and SSE2
 * files.  Each output group of four levels is the OR of the source groups it
 * draws from, every one moved into place and masked to its lanes:
 * - z_shift_gather: with 64-bit shifts only (plain MMX);
 * - z_pshufw_gather: with one word shuffle per source group (MMXEXT);
 * - z_sse2_gather: with the low or high word shuffle of 128-bit registers,
 *   after swapping the halves where the source half is the other one.
 * Terms that take no lane are dropped by the compiler.  The including file
 * asks for the forms its level can build (Z_GATHER_MMX, Z_GATHER_MMX2,
 * Z_GATHER_SSE2) after including the intrinsics header they need. */

/* The scan orders (level[k] = dct[order[k]]), as the portable tables hold
 * them; the checker compares every member with the portable scan. */
constexpr uint8_t z_scan4_frame[16] = { 0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15 };
constexpr uint8_t z_scan4_field[16] = { 0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
constexpr uint8_t z_scan8_frame[64] =
{
     0,  8,  1,  2,  9, 16, 24, 17, 10,  3,  4, 11, 18, 25, 32, 40,
    33, 26, 19, 12,  5,  6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14,  7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};
constexpr uint8_t z_scan8_field[64] =
{
     0,  1,  2,  8,  9,  3,  4, 10, 16, 11,  5,  6,  7, 12, 17, 24,
    18, 13, 14, 15, 19, 25, 32, 26, 20, 21, 22, 23, 27, 33, 40, 34,
    28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39, 43, 49, 50, 44,
    45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63,
};

/* The 16-bit lanes l of output group q whose source is lane l - d of source
 * group s, as a 64-bit mask. */
template<const uint8_t *O, int q, int s, int d>
constexpr uint64_t z_shift_mask()
{
    uint64_t m = 0;
#pragma GCC unroll 4
    for( int l = 0; l < 4; l++ )
        if( O[4 * q + l] / 4 == s && l - O[4 * q + l] % 4 == d )
            m |= 0xffffull << ( 16 * l );
    return m;
}

/* The word-shuffle selector that brings the lanes of source group s into
 * output group q, and the mask of those lanes. */
template<const uint8_t *O, int q, int s>
constexpr int z_shuffle_sel()
{
    int sel = 0;
#pragma GCC unroll 4
    for( int l = 0; l < 4; l++ )
        if( O[4 * q + l] / 4 == s )
            sel |= ( O[4 * q + l] % 4 ) << ( 2 * l );
    return sel;
}

template<const uint8_t *O, int q, int s>
constexpr uint64_t z_shuffle_mask()
{
    uint64_t m = 0;
#pragma GCC unroll 4
    for( int l = 0; l < 4; l++ )
        if( O[4 * q + l] / 4 == s )
            m |= 0xffffull << ( 16 * l );
    return m;
}

#if defined(Z_GATHER_MMX) || defined(Z_GATHER_MMX2)
inline __m64 z_mask64( uint64_t m )
{
    return _mm_set_pi32( (int)( m >> 32 ), (int)(uint32_t)m );
}

/* k runs over (source group, shift) pairs: s = k / 7, d = k % 7 - 3. */
template<const uint8_t *O, int S, int q, int k>
inline __m64 z_shift_group( const __m64 *in )
{
    if constexpr( k == 7 * S )
        return _mm_setzero_si64();
    else
    {
        constexpr int s = k / 7, d = k % 7 - 3;
        constexpr uint64_t m = z_shift_mask<O, q, s, d>();
        __m64 rest = z_shift_group<O, S, q, k + 1>( in );
        if constexpr( m == 0 )
            return rest;
        else
        {
            __m64 v = in[s];
            if constexpr( d > 0 )
                v = _mm_slli_si64( v, 16 * d );
            if constexpr( d < 0 )
                v = _mm_srli_si64( v, -16 * d );
            if constexpr( m != ~0ull )
                v = _mm_and_si64( v, z_mask64( m ) );
            return _mm_or_si64( v, rest );
        }
    }
}

template<const uint8_t *O, int N, int q = 0>
inline void z_shift_gather( __m64 *out, const __m64 *in )
{
    if constexpr( q < N / 4 )
    {
        out[q] = z_shift_group<O, N / 4, q, 0>( in );
        z_shift_gather<O, N, q + 1>( out, in );
    }
}
#endif

#if defined(Z_GATHER_MMX2)
template<const uint8_t *O, int S, int q, int s>
inline __m64 z_pshufw_group( const __m64 *in )
{
    if constexpr( s == S )
        return _mm_setzero_si64();
    else
    {
        constexpr uint64_t m = z_shuffle_mask<O, q, s>();
        __m64 rest = z_pshufw_group<O, S, q, s + 1>( in );
        if constexpr( m == 0 )
            return rest;
        else
        {
            __m64 v = _mm_shuffle_pi16( in[s], ( z_shuffle_sel<O, q, s>() ) );
            if constexpr( m != ~0ull )
                v = _mm_and_si64( v, z_mask64( m ) );
            return _mm_or_si64( v, rest );
        }
    }
}

template<const uint8_t *O, int N, int q = 0>
inline void z_pshufw_gather( __m64 *out, const __m64 *in )
{
    if constexpr( q < N / 4 )
    {
        out[q] = z_pshufw_group<O, N / 4, q, 0>( in );
        z_pshufw_gather<O, N, q + 1>( out, in );
    }
}
#endif

#if defined(Z_GATHER_SSE2)
/* Output group q (half q % 2 of register q / 2) from source group s (half
 * s % 2 of register s / 2). */
template<const uint8_t *O, int S, int q, int s>
inline __m128i z_sse2_group( const __m128i *in )
{
    if constexpr( s == S )
        return _mm_setzero_si128();
    else
    {
        constexpr uint64_t m = z_shuffle_mask<O, q, s>();
        __m128i rest = z_sse2_group<O, S, q, s + 1>( in );
        if constexpr( m == 0 )
            return rest;
        else
        {
            constexpr int sel = z_shuffle_sel<O, q, s>();
            __m128i v = in[s / 2];
            if constexpr( s % 2 != q % 2 )
                v = _mm_shuffle_epi32( v, _MM_SHUFFLE( 1, 0, 3, 2 ) );
            if constexpr( q % 2 == 0 )
                v = _mm_shufflelo_epi16( v, sel );
            else
                v = _mm_shufflehi_epi16( v, sel );
            const __m128i mask = q % 2 == 0 ? _mm_set_epi64x( 0, (long long)m ) : _mm_set_epi64x( (long long)m, 0 );
            return _mm_or_si128( _mm_and_si128( v, mask ), rest );
        }
    }
}

template<const uint8_t *O, int N, int r = 0>
inline void z_sse2_gather( __m128i *out, const __m128i *in )
{
    if constexpr( r < N / 8 )
    {
        out[r] = _mm_or_si128( z_sse2_group<O, N / 4, 2 * r, 0>( in ), z_sse2_group<O, N / 4, 2 * r + 1, 0>( in ) );
        z_sse2_gather<O, N, r + 1>( out, in );
    }
}
#endif
