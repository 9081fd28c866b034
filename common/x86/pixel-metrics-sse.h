/* SSD, SATD, SA8D, Hadamard AC, variance, SSIM and candidate-filter kernels
 * on 16-byte registers.  Included inside an anonymous namespace by the SSE2,
 * SSSE3, SSE4.1 and AVX files, so each copy is built with its own file's
 * instruction set: with SSSE3 the differences come from PMADDUBSW and the
 * absolute values from PABSW.  All kernels give the portable results exactly. */
#ifndef QENC_COMMON_X86_PIXEL_METRICS_SSE_H
#define QENC_COMMON_X86_PIXEL_METRICS_SSE_H

inline __m128i vzero() { return _mm_setzero_si128(); }

inline __m128i loadu( const void *p ) { return _mm_loadu_si128( (const __m128i *)p ); }
inline __m128i load_lo8( const pixel *p ) { return _mm_loadl_epi64( (const __m128i *)p ); }
inline __m128i load_lo4( const pixel *p )
{
    int v;
    memcpy( &v, p, 4 );
    return _mm_cvtsi32_si128( v );
}
/* Two 8-sample rows as one operand. */
inline __m128i load8x2( const pixel *p, int i_stride )
{
    return _mm_unpacklo_epi64( load_lo8( p ), load_lo8( p + i_stride ) );
}
/* Rows of 4 samples at p and p + i_stride in the low 8 bytes. */
inline __m128i load4x2( const pixel *p, int i_stride )
{
    return _mm_unpacklo_epi32( load_lo4( p ), load_lo4( p + i_stride ) );
}

inline __m128i abs16( __m128i x )
{
#if defined(__SSSE3__)
    return _mm_abs_epi16( x );
#else
    return _mm_max_epi16( x, _mm_sub_epi16( vzero(), x ) );
#endif
}

/* a - b as eight 16-bit words from the low 8 bytes of a and b. */
inline __m128i diff8( __m128i a, __m128i b )
{
#if defined(__SSSE3__)
    return _mm_maddubs_epi16( _mm_unpacklo_epi8( a, b ), _mm_set1_epi16( (short)0xFF01 ) );
#else
    return _mm_sub_epi16( _mm_unpacklo_epi8( a, vzero() ), _mm_unpacklo_epi8( b, vzero() ) );
#endif
}

inline __m128i ones16() { return _mm_set1_epi16( 1 ); }

/* Sum of the four 32-bit lanes. */
inline uint32_t hsum32( __m128i v )
{
    v = _mm_add_epi32( v, _mm_shuffle_epi32( v, 0x4E ) );
    v = _mm_add_epi32( v, _mm_shuffle_epi32( v, 0xB1 ) );
    return (uint32_t)_mm_cvtsi128_si32( v );
}

/* Sum of the two 64-bit lanes' low 32 bits (PSADBW totals). */
inline uint32_t sad_hsum( __m128i v )
{
    return (uint32_t)_mm_cvtsi128_si32( _mm_add_epi32( v, _mm_unpackhi_epi64( v, v ) ) );
}

/* ---- SSD ---- */

enum ssd_mode_t { SSD_ABS, SSD_MASK, SSD_MADDUBS };

/* Squares of one 16-byte operand pair's differences, paired into 32-bit lanes. */
template<ssd_mode_t M>
inline __m128i ssd16( __m128i a, __m128i b )
{
    if constexpr( M == SSD_ABS )
    {
        __m128i d = _mm_or_si128( _mm_subs_epu8( a, b ), _mm_subs_epu8( b, a ) );
        __m128i lo = _mm_unpacklo_epi8( d, vzero() ), hi = _mm_unpackhi_epi8( d, vzero() );
        return _mm_add_epi32( _mm_madd_epi16( lo, lo ), _mm_madd_epi16( hi, hi ) );
    }
    else if constexpr( M == SSD_MASK )
    {
        const __m128i mask = _mm_set1_epi16( 0x00FF );
        __m128i even = _mm_sub_epi16( _mm_and_si128( a, mask ), _mm_and_si128( b, mask ) );
        __m128i odd = _mm_sub_epi16( _mm_srli_epi16( a, 8 ), _mm_srli_epi16( b, 8 ) );
        return _mm_add_epi32( _mm_madd_epi16( even, even ), _mm_madd_epi16( odd, odd ) );
    }
    else
    {
#if defined(__SSSE3__)
        const __m128i pm = _mm_set1_epi16( (short)0xFF01 );
        __m128i lo = _mm_maddubs_epi16( _mm_unpacklo_epi8( a, b ), pm );
        __m128i hi = _mm_maddubs_epi16( _mm_unpackhi_epi8( a, b ), pm );
        return _mm_add_epi32( _mm_madd_epi16( lo, lo ), _mm_madd_epi16( hi, hi ) );
#else
        return ssd16<SSD_ABS>( a, b );
#endif
    }
}

template<int W, int H, ssd_mode_t M>
int ssd_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m128i acc = vzero();
    if constexpr( W == 16 )
    {
        for( int y = 0; y < H; y++ )
            acc = _mm_add_epi32( acc, ssd16<M>( loadu( pix1 + y*i_stride1 ), loadu( pix2 + y*i_stride2 ) ) );
    }
    else if constexpr( W == 8 )
    {
        for( int y = 0; y < H; y += 2 )
            acc = _mm_add_epi32( acc, ssd16<M>( load8x2( pix1 + y*i_stride1, i_stride1 ), load8x2( pix2 + y*i_stride2, i_stride2 ) ) );
    }
    else
    {
        /* four 4-sample rows per operand */
        for( int y = 0; y < H; y += 4 )
        {
            __m128i a = _mm_unpacklo_epi64( load4x2( pix1 + y*i_stride1, i_stride1 ), load4x2( pix1 + (y+2)*i_stride1, i_stride1 ) );
            __m128i b = _mm_unpacklo_epi64( load4x2( pix2 + y*i_stride2, i_stride2 ), load4x2( pix2 + (y+2)*i_stride2, i_stride2 ) );
            acc = _mm_add_epi32( acc, ssd16<M>( a, b ) );
        }
    }
    return (int)hsum32( acc );
}

/* ---- Hadamard transforms ---- */

/* 4-point butterflies across four registers, lane by lane. */
inline void hadamard4_regs( __m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3 )
{
    __m128i s01 = _mm_add_epi16( x0, x1 ), d01 = _mm_sub_epi16( x0, x1 );
    __m128i s23 = _mm_add_epi16( x2, x3 ), d23 = _mm_sub_epi16( x2, x3 );
    x0 = _mm_add_epi16( s01, s23 );
    x1 = _mm_sub_epi16( s01, s23 );
    x2 = _mm_add_epi16( d01, d23 );
    x3 = _mm_sub_epi16( d01, d23 );
}

/* The 2-D 4x4 transform of two horizontally adjacent blocks: r[i] holds row
 * i of block A in lanes 0..3 and of block B in lanes 4..7.  Afterwards every
 * register holds coefficients of A in lanes 0..3 and of B in lanes 4..7, at
 * the same positions for both blocks. */
inline void hadamard4x2( __m128i r[4] )
{
    hadamard4_regs( r[0], r[1], r[2], r[3] );
    __m128i t0 = _mm_unpacklo_epi16( r[0], r[1] ), t1 = _mm_unpacklo_epi16( r[2], r[3] );
    __m128i t2 = _mm_unpackhi_epi16( r[0], r[1] ), t3 = _mm_unpackhi_epi16( r[2], r[3] );
    __m128i u0 = _mm_unpacklo_epi32( t0, t1 ), u1 = _mm_unpackhi_epi32( t0, t1 );
    __m128i u2 = _mm_unpacklo_epi32( t2, t3 ), u3 = _mm_unpackhi_epi32( t2, t3 );
    r[0] = _mm_unpacklo_epi64( u0, u2 );
    r[1] = _mm_unpackhi_epi64( u0, u2 );
    r[2] = _mm_unpacklo_epi64( u1, u3 );
    r[3] = _mm_unpackhi_epi64( u1, u3 );
    hadamard4_regs( r[0], r[1], r[2], r[3] );
}

/* Sum of |coefficients| of four registers into 32-bit lanes (each |c| <= 4080). */
inline __m128i abs_sum4( const __m128i r[4] )
{
    __m128i s = _mm_add_epi16( _mm_add_epi16( abs16( r[0] ), abs16( r[1] ) ), _mm_add_epi16( abs16( r[2] ), abs16( r[3] ) ) );
    return _mm_madd_epi16( s, ones16() );
}

/* Difference rows of a block 8 wide (two 4x4 blocks side by side). */
inline void load_diff_8x4( __m128i r[4], const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        r[i] = diff8( load_lo8( pix1 + i*i_stride1 ), load_lo8( pix2 + i*i_stride2 ) );
}

/* a - b as 16 words: the low 8 bytes of each operand in lo, the high 8 in hi. */
inline void diff16( __m128i a, __m128i b, __m128i &lo, __m128i &hi )
{
#if defined(__SSSE3__)
    const __m128i pm = _mm_set1_epi16( (short)0xFF01 );
    lo = _mm_maddubs_epi16( _mm_unpacklo_epi8( a, b ), pm );
    hi = _mm_maddubs_epi16( _mm_unpackhi_epi8( a, b ), pm );
#else
    lo = _mm_sub_epi16( _mm_unpacklo_epi8( a, vzero() ), _mm_unpacklo_epi8( b, vzero() ) );
    hi = _mm_sub_epi16( _mm_unpackhi_epi8( a, vzero() ), _mm_unpackhi_epi8( b, vzero() ) );
#endif
}

/* Half the sum of |coefficients| of two 4x4 blocks side by side (rows in
 * r0..r3, block A in lanes 0..3, B in lanes 4..7), in 16-bit lanes.  The last
 * butterfly is taken in max form, |a + b| + |a - b| = 2 max(|a|, |b|), which
 * leaves out its additions and the final halving.  The inputs of that step
 * are sums of eight differences, so every lane is at most 2 * 2040. */
inline __m128i satd_8x4_half( __m128i r0, __m128i r1, __m128i r2, __m128i r3 )
{
    hadamard4_regs( r0, r1, r2, r3 );
    __m128i t0 = _mm_unpacklo_epi16( r0, r1 ), t1 = _mm_unpacklo_epi16( r2, r3 );
    __m128i t2 = _mm_unpackhi_epi16( r0, r1 ), t3 = _mm_unpackhi_epi16( r2, r3 );
    __m128i u0 = _mm_unpacklo_epi32( t0, t1 ), u1 = _mm_unpackhi_epi32( t0, t1 );
    __m128i u2 = _mm_unpacklo_epi32( t2, t3 ), u3 = _mm_unpackhi_epi32( t2, t3 );
    r0 = _mm_unpacklo_epi64( u0, u2 );
    r1 = _mm_unpackhi_epi64( u0, u2 );
    r2 = _mm_unpacklo_epi64( u1, u3 );
    r3 = _mm_unpackhi_epi64( u1, u3 );
    __m128i s01 = _mm_add_epi16( r0, r1 ), d01 = _mm_sub_epi16( r0, r1 );
    __m128i s23 = _mm_add_epi16( r2, r3 ), d23 = _mm_sub_epi16( r2, r3 );
    return _mm_add_epi16( _mm_max_epi16( abs16( s01 ), abs16( s23 ) ),
                          _mm_max_epi16( abs16( d01 ), abs16( d23 ) ) );
}

#if defined(__SSSE3__)
/* One 4x4 block with two rows per register: the vertical transform across
 * the register pair, the first horizontal butterfly with a half swap and a
 * sign, the last one in max form (see satd_8x4_half). */
inline int satd_4x4_ssse3( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m128i x = diff8( load4x2( pix1, i_stride1 ), load4x2( pix2, i_stride2 ) );                          /* rows 0 | 1 */
    __m128i y = diff8( load4x2( pix1 + 2*i_stride1, i_stride1 ), load4x2( pix2 + 2*i_stride2, i_stride2 ) );  /* rows 2 | 3 */
    __m128i s = _mm_add_epi16( x, y ), d = _mm_sub_epi16( x, y );
    __m128i a = _mm_unpacklo_epi64( s, d ), b = _mm_unpackhi_epi64( s, d );
    __m128i v0 = _mm_add_epi16( a, b ), v1 = _mm_sub_epi16( a, b );
    /* (w0, w1, w2, w3) -> (w2 + w0, w3 + w1, w0 - w2, w1 - w3) in each half */
    const __m128i swap = _mm_setr_epi8( 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11 );
    const __m128i sign = _mm_setr_epi16( 1, 1, -1, -1, 1, 1, -1, -1 );
    v0 = _mm_add_epi16( _mm_shuffle_epi8( v0, swap ), _mm_sign_epi16( v0, sign ) );
    v1 = _mm_add_epi16( _mm_shuffle_epi8( v1, swap ), _mm_sign_epi16( v1, sign ) );
    /* the low word of each 32-bit lane takes the larger of its pair */
    v0 = abs16( v0 );
    v1 = abs16( v1 );
    v0 = _mm_max_epi16( v0, _mm_srli_epi32( v0, 16 ) );
    v1 = _mm_max_epi16( v1, _mm_srli_epi32( v1, 16 ) );
    return (int)hsum32( _mm_madd_epi16( _mm_add_epi16( v0, v1 ), _mm_set1_epi32( 1 ) ) );
}
#endif

/* Half of |H4 D H4| summed over the block: the SATD.  Blocks 8 and 16 wide
 * add their 8x4 halves in 16-bit lanes (at most eight of them per lane, so
 * at most 8 * 4080 < 32768) and widen once at the end. */
template<int W, int H>
int satd_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
#if defined(__SSSE3__)
    if constexpr( W == 4 && H == 4 )
        return satd_4x4_ssse3( pix1, i_stride1, pix2, i_stride2 );
    else
#endif
    if constexpr( W == 4 )
    {
        /* rows y and y + 4 side by side (4x8), or one block with zero beside it */
        __m128i r[4];
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            if constexpr( H == 8 )
                r[i] = diff8( _mm_unpacklo_epi32( load_lo4( pix1 + i*i_stride1 ), load_lo4( pix1 + (i+4)*i_stride1 ) ),
                              _mm_unpacklo_epi32( load_lo4( pix2 + i*i_stride2 ), load_lo4( pix2 + (i+4)*i_stride2 ) ) );
            else
                r[i] = diff8( load_lo4( pix1 + i*i_stride1 ), load_lo4( pix2 + i*i_stride2 ) );
        }
        hadamard4x2( r );
        return (int)( hsum32( abs_sum4( r ) ) >> 1 );
    }
    else
    {
        static_assert( W * H <= 256, "16-bit lanes hold at most eight 8x4 halves" );
        __m128i acc = vzero();
#pragma GCC unroll 4
        for( int y = 0; y < H; y += 4 )
        {
            const pixel *p1 = pix1 + y*i_stride1, *p2 = pix2 + y*i_stride2;
            if constexpr( W == 16 )
            {
                __m128i l0, h0, l1, h1, l2, h2, l3, h3;
                diff16( loadu( p1 ), loadu( p2 ), l0, h0 );
                diff16( loadu( p1 + i_stride1 ), loadu( p2 + i_stride2 ), l1, h1 );
                diff16( loadu( p1 + 2*i_stride1 ), loadu( p2 + 2*i_stride2 ), l2, h2 );
                diff16( loadu( p1 + 3*i_stride1 ), loadu( p2 + 3*i_stride2 ), l3, h3 );
                acc = _mm_add_epi16( acc, satd_8x4_half( l0, l1, l2, l3 ) );
                acc = _mm_add_epi16( acc, satd_8x4_half( h0, h1, h2, h3 ) );
            }
            else
            {
                acc = _mm_add_epi16( acc, satd_8x4_half( diff8( load_lo8( p1 ), load_lo8( p2 ) ),
                                                         diff8( load_lo8( p1 + i_stride1 ), load_lo8( p2 + i_stride2 ) ),
                                                         diff8( load_lo8( p1 + 2*i_stride1 ), load_lo8( p2 + 2*i_stride2 ) ),
                                                         diff8( load_lo8( p1 + 3*i_stride1 ), load_lo8( p2 + 3*i_stride2 ) ) ) );
            }
        }
        return (int)hsum32( _mm_madd_epi16( acc, ones16() ) );
    }
}

/* The 8x8 transform from the four 4x4 ones: v holds the upper blocks, w the
 * lower ones.  Returns, in 32-bit lanes, half the sum of |8x8 coefficients|
 * (the last butterfly in max form: |a + b| + |a - b| = 2 max(|a|, |b|)). */
inline __m128i hadamard8_half( const __m128i v[4], const __m128i w[4] )
{
    __m128i acc = vzero();
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
    {
        __m128i x = abs16( _mm_add_epi16( v[k], w[k] ) ), y = abs16( _mm_sub_epi16( v[k], w[k] ) );
        __m128i m = _mm_max_epi16( _mm_unpacklo_epi64( x, y ), _mm_unpackhi_epi64( x, y ) );
        acc = _mm_add_epi32( acc, _mm_madd_epi16( m, ones16() ) );
    }
    return acc;
}

/* Half of the raw SA8D sum of one 8x8 block, in 32-bit lanes. */
inline __m128i sa8d_8x8_half( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m128i v[4], w[4];
    load_diff_8x4( v, pix1, i_stride1, pix2, i_stride2 );
    load_diff_8x4( w, pix1 + 4*i_stride1, i_stride1, pix2 + 4*i_stride2, i_stride2 );
    hadamard4x2( v );
    hadamard4x2( w );
    return hadamard8_half( v, w );
}

inline int sa8d_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return (int)( ( hsum32( sa8d_8x8_half( pix1, i_stride1, pix2, i_stride2 ) ) + 1 ) >> 1 );
}

inline int sa8d_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m128i acc = _mm_add_epi32( sa8d_8x8_half( pix1, i_stride1, pix2, i_stride2 ),
                                 sa8d_8x8_half( pix1 + 8, i_stride1, pix2 + 8, i_stride2 ) );
    acc = _mm_add_epi32( acc, sa8d_8x8_half( pix1 + 8*i_stride1, i_stride1, pix2 + 8*i_stride2, i_stride2 ) );
    acc = _mm_add_epi32( acc, sa8d_8x8_half( pix1 + 8*i_stride1 + 8, i_stride1, pix2 + 8*i_stride2 + 8, i_stride2 ) );
    return (int)( ( hsum32( acc ) + 1 ) >> 1 );
}

/* AC energies of one 8x8 block of samples: 4x4 sum in *s4, 8x8 sum in *s8,
 * both before their final shifts.  The DC terms are the sample sum. */
inline void hadamard_ac_8x8( const pixel *pix, int i_stride, uint32_t *s4, uint32_t *s8 )
{
    __m128i v[4], w[4], dc = vzero();
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        __m128i a = load_lo8( pix + i*i_stride ), b = load_lo8( pix + (i+4)*i_stride );
        dc = _mm_add_epi32( dc, _mm_sad_epu8( _mm_unpacklo_epi64( a, b ), vzero() ) );
        v[i] = _mm_unpacklo_epi8( a, vzero() );
        w[i] = _mm_unpacklo_epi8( b, vzero() );
    }
    hadamard4x2( v );
    hadamard4x2( w );
    uint32_t d = sad_hsum( dc );
    *s4 += hsum32( _mm_add_epi32( abs_sum4( v ), abs_sum4( w ) ) ) - d;
    *s8 += 2 * hsum32( hadamard8_half( v, w ) ) - d;
}

template<int W, int H>
uint64_t hadamard_ac_wxh( const pixel *pix, int i_stride )
{
    uint32_t s4 = 0, s8 = 0;
    for( int y = 0; y < H; y += 8 )
        for( int x = 0; x < W; x += 8 )
            hadamard_ac_8x8( pix + y*i_stride + x, i_stride, &s4, &s8 );
    return ( s4 >> 1 ) + ( (uint64_t)( s8 >> 2 ) << 32 );
}

/* ---- variance ---- */

template<int W, int H>
uint64_t var_wxh( const pixel *pix, int i_stride )
{
    __m128i sum = vzero(), sqr = vzero();
    for( int y = 0; y < H; y += ( W == 16 ? 1 : 2 ) )
    {
        __m128i a = W == 16 ? loadu( pix + y*i_stride ) : load8x2( pix + y*i_stride, i_stride );
        sum = _mm_add_epi32( sum, _mm_sad_epu8( a, vzero() ) );
        __m128i lo = _mm_unpacklo_epi8( a, vzero() ), hi = _mm_unpackhi_epi8( a, vzero() );
        sqr = _mm_add_epi32( sqr, _mm_add_epi32( _mm_madd_epi16( lo, lo ), _mm_madd_epi16( hi, hi ) ) );
    }
    return sad_hsum( sum ) + ( (uint64_t)hsum32( sqr ) << 32 );
}

inline int var2_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int *ssd )
{
    __m128i sum = vzero(), sqr = vzero();
    for( int y = 0; y < 8; y++ )
    {
        __m128i d = diff8( load_lo8( pix1 + y*i_stride1 ), load_lo8( pix2 + y*i_stride2 ) );
        sum = _mm_add_epi16( sum, d );
        sqr = _mm_add_epi32( sqr, _mm_madd_epi16( d, d ) );
    }
    int i_sum = (int)hsum32( _mm_madd_epi16( sum, ones16() ) );
    int i_sqr = (int)hsum32( sqr );
    *ssd = i_sqr;
    return i_sqr - (int)( ( (uint32_t)( i_sum * i_sum ) ) >> 6 );
}

/* ---- interleaved-chroma SSD ---- */

/* 16 bytes (8 pairs) per step; 32-bit lane totals are widened once per row,
 * so the 64-bit results are exact for any size. */
inline void ssd_nv12_core( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                           int i_width, int i_height, uint64_t *ssd_u, uint64_t *ssd_v )
{
    const __m128i mask = _mm_set1_epi16( 0x00FF );
    __m128i u64 = vzero(), v64 = vzero();
    uint64_t tail_u = 0, tail_v = 0;
    int w16 = i_width & ~7;
    for( int y = 0; y < i_height; y++, pix1 += i_stride1, pix2 += i_stride2 )
    {
        __m128i u32 = vzero(), v32 = vzero();
        for( int x = 0; x < w16; x += 8 )
        {
            __m128i a = loadu( pix1 + 2*x ), b = loadu( pix2 + 2*x );
            __m128i d = _mm_or_si128( _mm_subs_epu8( a, b ), _mm_subs_epu8( b, a ) );
            __m128i du = _mm_and_si128( d, mask ), dv = _mm_srli_epi16( d, 8 );
            u32 = _mm_add_epi32( u32, _mm_madd_epi16( du, du ) );
            v32 = _mm_add_epi32( v32, _mm_madd_epi16( dv, dv ) );
        }
        u64 = _mm_add_epi64( u64, _mm_add_epi64( _mm_unpacklo_epi32( u32, vzero() ), _mm_unpackhi_epi32( u32, vzero() ) ) );
        v64 = _mm_add_epi64( v64, _mm_add_epi64( _mm_unpacklo_epi32( v32, vzero() ), _mm_unpackhi_epi32( v32, vzero() ) ) );
        for( int x = w16; x < i_width; x++ )
        {
            int du = pix1[2*x] - pix2[2*x], dv = pix1[2*x+1] - pix2[2*x+1];
            tail_u += (uint64_t)( du * du );
            tail_v += (uint64_t)( dv * dv );
        }
    }
    uint64_t u[2], v[2];
    _mm_storeu_si128( (__m128i *)u, u64 );
    _mm_storeu_si128( (__m128i *)v, v64 );
    *ssd_u = u[0] + u[1] + tail_u;
    *ssd_v = v[0] + v[1] + tail_v;
}

/* ---- SSIM ---- */

inline void ssim_4x4x2_core( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int sums[2][4] )
{
    __m128i s1 = vzero(), s2 = vzero(), ss = vzero(), s12 = vzero();
    for( int y = 0; y < 4; y++ )
    {
        __m128i a = _mm_unpacklo_epi8( load_lo8( pix1 + y*i_stride1 ), vzero() );
        __m128i b = _mm_unpacklo_epi8( load_lo8( pix2 + y*i_stride2 ), vzero() );
        s1 = _mm_add_epi16( s1, a );
        s2 = _mm_add_epi16( s2, b );
        ss = _mm_add_epi32( ss, _mm_add_epi32( _mm_madd_epi16( a, a ), _mm_madd_epi16( b, b ) ) );
        s12 = _mm_add_epi32( s12, _mm_madd_epi16( a, b ) );
    }
    s1 = _mm_madd_epi16( s1, ones16() );
    s2 = _mm_madd_epi16( s2, ones16() );
    /* lanes 0 and 1 belong to the left block, 2 and 3 to the right one */
    __m128i t0 = _mm_unpacklo_epi32( s1, s2 ), t1 = _mm_unpackhi_epi32( s1, s2 );
    __m128i t2 = _mm_unpacklo_epi32( ss, s12 ), t3 = _mm_unpackhi_epi32( ss, s12 );
    __m128i left = _mm_add_epi32( _mm_unpacklo_epi64( t0, t2 ), _mm_unpackhi_epi64( t0, t2 ) );
    __m128i right = _mm_add_epi32( _mm_unpacklo_epi64( t1, t3 ), _mm_unpackhi_epi64( t1, t3 ) );
    _mm_storeu_si128( (__m128i *)sums[0], left );
    _mm_storeu_si128( (__m128i *)sums[1], right );
}

/* Up to four windows in parallel, each lane computed as the portable
 * per-window value; the lanes are added in window order, so the total is
 * the portable one. */
inline float ssim_end4( int sum0[5][4], int sum1[5][4], int i_count )
{
    __m128i rec[5];
    /* records past i_count are not read */
    for( int i = 0; i < 5; i++ )
        rec[i] = i <= i_count ? _mm_add_epi32( loadu( sum0[i] ), loadu( sum1[i] ) ) : vzero();
    __m128i p[4];
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        p[i] = _mm_add_epi32( rec[i], rec[i+1] );     /* { s1, s2, ss, s12 } of window i */
    __m128i t0 = _mm_unpacklo_epi32( p[0], p[1] ), t1 = _mm_unpacklo_epi32( p[2], p[3] );
    __m128i t2 = _mm_unpackhi_epi32( p[0], p[1] ), t3 = _mm_unpackhi_epi32( p[2], p[3] );
    __m128i s1 = _mm_unpacklo_epi64( t0, t1 ), s2 = _mm_unpackhi_epi64( t0, t1 );
    __m128i ss = _mm_unpacklo_epi64( t2, t3 ), s12 = _mm_unpackhi_epi64( t2, t3 );
    /* (s1, s2) word pairs: one multiply-add gives s1*s2, another s1^2 + s2^2 */
    __m128i pair = _mm_or_si128( s1, _mm_slli_epi32( s2, 16 ) );
    __m128i s1s2 = _mm_madd_epi16( pair, s2 );
    __m128i sq = _mm_madd_epi16( pair, pair );
    const __m128i c1 = _mm_set1_epi32( 416 ), c2 = _mm_set1_epi32( 235963 );
    __m128i vars = _mm_sub_epi32( _mm_slli_epi32( ss, 6 ), sq );
    __m128i covar = _mm_sub_epi32( _mm_slli_epi32( s12, 6 ), s1s2 );
    __m128 num = _mm_mul_ps( _mm_cvtepi32_ps( _mm_add_epi32( _mm_add_epi32( s1s2, s1s2 ), c1 ) ),
                             _mm_cvtepi32_ps( _mm_add_epi32( _mm_add_epi32( covar, covar ), c2 ) ) );
    __m128 den = _mm_mul_ps( _mm_cvtepi32_ps( _mm_add_epi32( sq, c1 ) ),
                             _mm_cvtepi32_ps( _mm_add_epi32( vars, c2 ) ) );
    float f[4];
    _mm_storeu_ps( f, _mm_div_ps( num, den ) );
    float f_ssim = 0.0f;
    for( int i = 0; i < i_count; i++ )
        f_ssim += f[i];
    return f_ssim;
}

/* ---- candidate filter ---- */

inline __m128i absdiff_u16( __m128i a, __m128i b )
{
    return _mm_or_si128( _mm_subs_epu16( a, b ), _mm_subs_epu16( b, a ) );
}

/* N sub-block sums per candidate (4, 2 or 1), eight candidates per step in
 * saturating 16-bit lanes, exact for every threshold up to 65535 and DC
 * values up to 65535; the rare larger thresholds go to the portable routine.
 * The last width mod 8 candidates are done in plain code, so nothing past
 * the candidates is read. */
template<int N>
int ads( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
         int16_t *mvs, int i_width, int i_thresh )
{
    bool b_range = i_thresh <= 65535;
    for( int k = 0; k < N; k++ )
        b_range &= enc_dc[k] >= 0 && enc_dc[k] <= 65535;
    if( !b_range )
        return N == 4 ? qenc_pixel_ads4( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh )
             : N == 2 ? qenc_pixel_ads2( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh )
             :          qenc_pixel_ads1( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
    if( i_thresh <= 0 )
        return 0;
    const int offs[4] = { 0, N == 4 ? 8 : i_delta, i_delta, i_delta + 8 };
    __m128i dc[4];
    for( int k = 0; k < N; k++ )
        dc[k] = _mm_set1_epi16( (short)enc_dc[k] );
    const __m128i thresh = _mm_set1_epi16( (short)i_thresh );
    int i_nmv = 0, i = 0;
    for( ; i + 8 <= i_width; i += 8 )
    {
        __m128i cost = absdiff_u16( loadu( sums + i + offs[0] ), dc[0] );
        for( int k = 1; k < N; k++ )
            cost = _mm_adds_epu16( cost, absdiff_u16( loadu( sums + i + offs[k] ), dc[k] ) );
        cost = _mm_adds_epu16( cost, loadu( cost_mvx + i ) );
        /* kept where thresh - cost leaves a nonzero remainder */
        __m128i keep = _mm_cmpeq_epi16( _mm_subs_epu16( thresh, cost ), vzero() );
        int m = ~_mm_movemask_epi8( _mm_packs_epi16( keep, vzero() ) ) & 0xff;
        while( m )
        {
            int j = __builtin_ctz( m );
            mvs[i_nmv++] = (int16_t)( i + j );
            m &= m - 1;
        }
    }
    for( ; i < i_width; i++ )
    {
        int i_cost = cost_mvx[i];
        for( int k = 0; k < N; k++ )
            i_cost += abs( enc_dc[k] - sums[i + offs[k]] );
        if( i_cost < i_thresh )
            mvs[i_nmv++] = (int16_t)i;
    }
    return i_nmv;
}

/* ---- intra SATD ---- */

/* The 1-D transform of four values, in the coefficient order of
 * hadamard4_regs. */
inline void hadamard4_1d( const int x[4], int t[4] )
{
    int s01 = x[0] + x[1], d01 = x[0] - x[1], s23 = x[2] + x[3], d23 = x[2] - x[3];
    t[0] = s01 + s23;
    t[1] = s01 - s23;
    t[2] = d01 + d23;
    t[3] = d01 - d23;
}

/* The three costs (V, H, DC, before the final halving) of a W x H block
 * without building the predictions: the encode block is transformed once,
 * and each prediction's transform is sparse.  After hadamard4x2, register k
 * lane j holds horizontal frequency k, vertical frequency j; a V prediction
 * has only vertical frequency 0 (4 x the transform of the row above), an H
 * prediction only horizontal frequency 0 (4 x the transform of the left
 * column), a DC prediction only the DC (16 x dc).  dc[by/4][bx/4] is the DC
 * value of each 4x4 block.  The reconstruction is only read. */
template<int W, int H>
void intra_satd_costs( const pixel *fenc, const pixel *fdec, const int dc[4][4], uint32_t cost[3] )
{
    int top[16], left[16], ttop[16], tleft[16];
    for( int i = 0; i < W; i++ )
        top[i] = fdec[i - QENC_FDEC_STRIDE];
    for( int i = 0; i < H; i++ )
        left[i] = fdec[i*QENC_FDEC_STRIDE - 1];
    for( int i = 0; i < W; i += 4 )
        hadamard4_1d( top + i, ttop + i );
    for( int i = 0; i < H; i += 4 )
        hadamard4_1d( left + i, tleft + i );
    __m128i acc_v = vzero(), acc_h = vzero(), acc_dc = vzero();
    for( int by = 0; by < H; by += 4 )
        for( int bx = 0; bx < W; bx += 8 )
        {
            /* with a 4-wide block the right half of every register stays 0 */
            const bool b_pair = W >= 8;
            __m128i z[4];
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                z[i] = _mm_unpacklo_epi8( b_pair ? load_lo8( fenc + (by+i)*QENC_FENC_STRIDE + bx )
                                                 : load_lo4( fenc + (by+i)*QENC_FENC_STRIDE + bx ), vzero() );
            hadamard4x2( z );
            const int *tl = tleft + by;
            __m128i ph = b_pair ? _mm_setr_epi16( (short)( 4*tl[0] ), (short)( 4*tl[1] ), (short)( 4*tl[2] ), (short)( 4*tl[3] ),
                                                  (short)( 4*tl[0] ), (short)( 4*tl[1] ), (short)( 4*tl[2] ), (short)( 4*tl[3] ) )
                                : _mm_setr_epi16( (short)( 4*tl[0] ), (short)( 4*tl[1] ), (short)( 4*tl[2] ), (short)( 4*tl[3] ), 0, 0, 0, 0 );
            int dc_a = 16 * dc[by/4][bx/4], dc_b = b_pair ? 16 * dc[by/4][bx/4 + 1] : 0;
            __m128i pdc = _mm_setr_epi16( (short)dc_a, 0, 0, 0, (short)dc_b, 0, 0, 0 );
            __m128i rest = _mm_add_epi16( _mm_add_epi16( abs16( z[1] ), abs16( z[2] ) ), abs16( z[3] ) );
            acc_h = _mm_add_epi32( acc_h, _mm_madd_epi16( _mm_add_epi16( rest, abs16( _mm_sub_epi16( z[0], ph ) ) ), ones16() ) );
            acc_dc = _mm_add_epi32( acc_dc, _mm_madd_epi16( _mm_add_epi16( rest, abs16( _mm_sub_epi16( z[0], pdc ) ) ), ones16() ) );
            __m128i sv = vzero();
#pragma GCC unroll 4
            for( int k = 0; k < 4; k++ )
            {
                int ta = 4 * ttop[bx + k], tb = b_pair ? 4 * ttop[bx + 4 + k] : 0;
                __m128i pv = _mm_setr_epi16( (short)ta, 0, 0, 0, (short)tb, 0, 0, 0 );
                sv = _mm_add_epi16( sv, abs16( _mm_sub_epi16( z[k], pv ) ) );
            }
            acc_v = _mm_add_epi32( acc_v, _mm_madd_epi16( sv, ones16() ) );
        }
    cost[0] = hsum32( acc_v );
    cost[1] = hsum32( acc_h );
    cost[2] = hsum32( acc_dc );
}

template<int B>
inline void intra_satd_square( const pixel *fenc, const pixel *fdec, int res[3] )
{
    int s = 0;
    for( int i = 0; i < B; i++ )
        s += fdec[i - QENC_FDEC_STRIDE] + fdec[i*QENC_FDEC_STRIDE - 1];
    int dc[4][4];
    int v = B == 16 ? ( s + 16 ) >> 5 : ( s + 4 ) >> 3;
    for( auto &row : dc )
        for( int &d : row )
            d = v;
    uint32_t cost[3];
    intra_satd_costs<B, B>( fenc, fdec, dc, cost );
    res[0] = (int)( cost[0] >> 1 );
    res[1] = (int)( cost[1] >> 1 );
    res[2] = (int)( cost[2] >> 1 );
}

/* Chroma: the DC of each 4x4 quarter; results in the order DC, H, V. */
inline void intra_satd_8x8c( const pixel *fenc, const pixel *fdec, int res[3] )
{
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        s0 += fdec[i - QENC_FDEC_STRIDE];
        s1 += fdec[i + 4 - QENC_FDEC_STRIDE];
        s2 += fdec[i*QENC_FDEC_STRIDE - 1];
        s3 += fdec[(i+4)*QENC_FDEC_STRIDE - 1];
    }
    int dc[4][4] = {};
    dc[0][0] = ( s0 + s2 + 4 ) >> 3;
    dc[0][1] = ( s1 + 2 ) >> 2;
    dc[1][0] = ( s3 + 2 ) >> 2;
    dc[1][1] = ( s1 + s3 + 4 ) >> 3;
    uint32_t cost[3];
    intra_satd_costs<8, 8>( fenc, fdec, dc, cost );
    res[0] = (int)( cost[2] >> 1 );
    res[1] = (int)( cost[1] >> 1 );
    res[2] = (int)( cost[0] >> 1 );
}

#endif
