/* The 16x16 and 8x8 chroma intra predictors on 128-bit vectors, included
 * inside an anonymous namespace by each level's file, which compiles them
 * with its own flags.  The block lies in the reconstruction buffer (stride
 * QENC_FDEC_STRIDE); 16x16 blocks are 16-byte aligned. */

constexpr int P_S = QENC_FDEC_STRIDE;

inline void p_fill16( pixel *src, __m128i v )
{
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
        _mm_store_si128( (__m128i *)( src + y * P_S ), v );
}

inline int p_sum_top16( const pixel *src )
{
    __m128i s = _mm_sad_epu8( _mm_load_si128( (const __m128i *)( src - P_S ) ), _mm_setzero_si128() );
    return _mm_cvtsi128_si32( s ) + _mm_extract_epi16( s, 4 );
}

inline int p_sum_left16( const pixel *src )
{
    int s = 0;
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
        s += src[y * P_S - 1];
    return s;
}

[[maybe_unused]] void predict_16x16_v( pixel *src )
{
    p_fill16( src, _mm_load_si128( (const __m128i *)( src - P_S ) ) );
}

[[maybe_unused]] void predict_16x16_h( pixel *src )
{
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
        _mm_store_si128( (__m128i *)( src + y * P_S ), _mm_set1_epi8( (char)src[y * P_S - 1] ) );
}

[[maybe_unused]] void predict_16x16_dc( pixel *src )
{
    p_fill16( src, _mm_set1_epi8( (char)( ( p_sum_top16( src ) + p_sum_left16( src ) + 16 ) >> 5 ) ) );
}

[[maybe_unused]] void predict_16x16_dc_top( pixel *src )
{
    p_fill16( src, _mm_set1_epi8( (char)( ( p_sum_top16( src ) + 8 ) >> 4 ) ) );
}

[[maybe_unused]] void predict_16x16_dc_left( pixel *src )
{
    p_fill16( src, _mm_set1_epi8( (char)( ( p_sum_left16( src ) + 8 ) >> 4 ) ) );
}

/* Rows of i00 + x * b + y * c in 16-bit lanes, >> 5 and clipped by the
 * unsigned pack; the sums stay inside 16 bits for 8-bit neighbours. */
inline void p_plane16( pixel *src, int i00, int b, int c )
{
    const __m128i x0 = _mm_set_epi16( 7, 6, 5, 4, 3, 2, 1, 0 );
    __m128i vb = _mm_set1_epi16( (short)b ), vc = _mm_set1_epi16( (short)c );
    __m128i lo = _mm_add_epi16( _mm_set1_epi16( (short)i00 ), _mm_mullo_epi16( x0, vb ) );
    __m128i hi = _mm_add_epi16( lo, _mm_slli_epi16( vb, 3 ) );
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
    {
        _mm_store_si128( (__m128i *)( src + y * P_S ),
                         _mm_packus_epi16( _mm_srai_epi16( lo, 5 ), _mm_srai_epi16( hi, 5 ) ) );
        lo = _mm_add_epi16( lo, vc );
        hi = _mm_add_epi16( hi, vc );
    }
}

inline void p_plane8( pixel *src, int i00, int b, int c )
{
    const __m128i x0 = _mm_set_epi16( 7, 6, 5, 4, 3, 2, 1, 0 );
    __m128i vc = _mm_set1_epi16( (short)c );
    __m128i row = _mm_add_epi16( _mm_set1_epi16( (short)i00 ), _mm_mullo_epi16( x0, _mm_set1_epi16( (short)b ) ) );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
    {
        __m128i v = _mm_srai_epi16( row, 5 );
        _mm_storel_epi64( (__m128i *)( src + y * P_S ), _mm_packus_epi16( v, v ) );
        row = _mm_add_epi16( row, vc );
    }
}

/* The horizontal gradient sum of i * (top[c + i] - top[c - i]), i = 1..n. */
template<int n>
inline int p_gradient_top( const pixel *top, int c )
{
#if defined(__SSSE3__)
    if( n == 8 )
    {
        /* top[c+1..c+8] weighted 1..8, minus top[c-8..c-1] weighted 8..1 */
        const __m128i w = _mm_set_epi8( 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8 );
        __m128i lo = _mm_loadl_epi64( (const __m128i *)( top + c - 8 ) );
        __m128i hi = _mm_loadl_epi64( (const __m128i *)( top + c + 1 ) );
        __m128i s = _mm_maddubs_epi16( _mm_unpacklo_epi64( lo, hi ), w );
        /* lanes 0..3: the left side, 4..7: the right side */
        __m128i sign = _mm_set_epi16( 1, 1, 1, 1, -1, -1, -1, -1 );
        s = _mm_madd_epi16( s, sign );
        s = _mm_add_epi32( s, _mm_shuffle_epi32( s, _MM_SHUFFLE( 1, 0, 3, 2 ) ) );
        s = _mm_add_epi32( s, _mm_shuffle_epi32( s, _MM_SHUFFLE( 2, 3, 0, 1 ) ) );
        return _mm_cvtsi128_si32( s );
    }
#endif
    int h = 0;
    for( int i = 1; i <= n; i++ )
        h += i * ( top[c + i] - top[c - i] );
    return h;
}

[[maybe_unused]] void predict_16x16_p( pixel *src )
{
    int H = p_gradient_top<8>( src - P_S, 7 ), V = 0;
    for( int i = 1; i <= 8; i++ )
        V += i * ( src[( 7 + i ) * P_S - 1] - src[( 7 - i ) * P_S - 1] );
    int a = 16 * ( src[15 * P_S - 1] + src[15 - P_S] );
    int b = ( 5 * H + 32 ) >> 6;
    int c = ( 5 * V + 32 ) >> 6;
    p_plane16( src, a - 7 * b - 7 * c + 16, b, c );
}

[[maybe_unused]] void predict_8x8c_p( pixel *src )
{
    int H = p_gradient_top<4>( src - P_S, 3 ), V = 0;
    for( int i = 1; i <= 4; i++ )
        V += i * ( src[( 3 + i ) * P_S - 1] - src[( 3 - i ) * P_S - 1] );
    int a = 16 * ( src[7 * P_S - 1] + src[7 - P_S] );
    int b = ( 17 * H + 16 ) >> 5;
    int c = ( 17 * V + 16 ) >> 5;
    p_plane8( src, a - 3 * b - 3 * c + 16, b, c );
}

[[maybe_unused]] void predict_8x8c_h( pixel *src )
{
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        _mm_storel_epi64( (__m128i *)( src + y * P_S ), _mm_set1_epi8( (char)src[y * P_S - 1] ) );
}

#if defined(__SSSE3__)
/* The 4x4 modes that read the left column, the corner and the top row: the
 * nine neighbours in a line l3 l2 l1 l0 lt t0 t1 t2 t3 are filtered once into
 * the three-tap values (bytes 0-7, centred on neighbour k) and the two-tap
 * values (bytes 8-15, of neighbours k and k + 1); each mode is one byte
 * shuffle of those. */
inline __m128i p_edge4_filtered( const pixel *src )
{
    alignas(16) pixel line[16] = {};
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        line[1 + 3 - y] = src[y * P_S - 1];
    line[5] = src[-1 - P_S];
#pragma GCC unroll 4
    for( int x = 0; x < 4; x++ )
        line[6 + x] = src[x - P_S];
    line[0] = line[1];
    line[10] = line[9];
    const __m128i z = _mm_setzero_si128();
    __m128i a = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)line ), z );
    __m128i b = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( line + 1 ) ), z );
    __m128i c = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( line + 2 ) ), z );
    __m128i f2 = _mm_srli_epi16( _mm_add_epi16( _mm_add_epi16( a, _mm_add_epi16( b, b ) ), _mm_add_epi16( c, _mm_set1_epi16( 2 ) ) ), 2 );
    __m128i f1 = _mm_avg_epu16( b, c );
    return _mm_packus_epi16( f2, f1 );
}

inline void p_store4x4( pixel *src, __m128i v )
{
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        int w = _mm_cvtsi128_si32( v );
        memcpy( src + y * P_S, &w, 4 );
        v = _mm_srli_si128( v, 4 );
    }
}

[[maybe_unused]] void predict_4x4_ddr( pixel *src )
{
    const __m128i k = _mm_setr_epi8( 4, 5, 6, 7, 3, 4, 5, 6, 2, 3, 4, 5, 1, 2, 3, 4 );
    p_store4x4( src, _mm_shuffle_epi8( p_edge4_filtered( src ), k ) );
}

[[maybe_unused]] void predict_4x4_vr( pixel *src )
{
    const __m128i k = _mm_setr_epi8( 12, 13, 14, 15, 4, 5, 6, 7, 3, 12, 13, 14, 2, 4, 5, 6 );
    p_store4x4( src, _mm_shuffle_epi8( p_edge4_filtered( src ), k ) );
}

[[maybe_unused]] void predict_4x4_hd( pixel *src )
{
    const __m128i k = _mm_setr_epi8( 11, 4, 5, 6, 10, 3, 11, 4, 9, 2, 10, 3, 8, 1, 9, 2 );
    p_store4x4( src, _mm_shuffle_epi8( p_edge4_filtered( src ), k ) );
}
#endif

/* The 8x8 luma directional modes from the edge array: every mode's samples
 * are two-tap (f1) or three-tap (f2) values of neighbouring edge elements,
 * computed once for the whole edge; each row is then 8 consecutive bytes of
 * one of them (or of a small array interleaving them). */
struct p_edge8_t
{
    alignas(16) pixel f1[32]; /* f1[k]: elements k and k + 1 */
    alignas(16) pixel f2[32]; /* f2[k]: centred on element k */
};

inline void p_edge8_filter( const pixel *edge, p_edge8_t &f )
{
    /* b[1 + k] = edge[k]; element 6 is never written: take element 7, so
     * that f2[7] is the (l6 + 3 l7 + 2) >> 2 that HU ends with */
    alignas(16) pixel b[48];
    memcpy( b + 1, edge, 33 );
    b[0] = b[1];
    b[1 + 6] = edge[7];
    b[34] = b[33];
    const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16( 2 );
#pragma GCC unroll 2
    for( int k = 0; k < 32; k += 16 )
    {
        __m128i v[2];
#pragma GCC unroll 2
        for( int h = 0; h < 2; h++ )
        {
            __m128i a = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( b + k + 8 * h ) ), z );
            __m128i m = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( b + k + 8 * h + 1 ) ), z );
            __m128i c = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( b + k + 8 * h + 2 ) ), z );
            v[h] = _mm_srli_epi16( _mm_add_epi16( _mm_add_epi16( a, _mm_add_epi16( m, m ) ), _mm_add_epi16( c, two ) ), 2 );
        }
        _mm_store_si128( (__m128i *)( f.f2 + k ), _mm_packus_epi16( v[0], v[1] ) );
        _mm_store_si128( (__m128i *)( f.f1 + k ), _mm_avg_epu8( _mm_loadu_si128( (const __m128i *)( b + k + 1 ) ),
                                                               _mm_loadu_si128( (const __m128i *)( b + k + 2 ) ) ) );
    }
}

inline void p_row8( pixel *src, int y, const pixel *from )
{
    _mm_storel_epi64( (__m128i *)( src + y * P_S ), _mm_loadl_epi64( (const __m128i *)from ) );
}

[[maybe_unused]] void predict_8x8_ddl( pixel *src, pixel *edge )
{
    p_edge8_t f;
    p_edge8_filter( edge, f );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        p_row8( src, y, f.f2 + 17 + y );
}

[[maybe_unused]] void predict_8x8_ddr( pixel *src, pixel *edge )
{
    p_edge8_t f;
    p_edge8_filter( edge, f );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        p_row8( src, y, f.f2 + 15 - y );
}

[[maybe_unused]] void predict_8x8_vl( pixel *src, pixel *edge )
{
    p_edge8_t f;
    p_edge8_filter( edge, f );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        p_row8( src, y, y & 1 ? f.f2 + 17 + ( y >> 1 ) : f.f1 + 16 + ( y >> 1 ) );
}

/* Rows 2m and 2m + 1 start from the averages and the three-tap values of the
 * top row; each pair of rows moves right by one and takes a new first sample
 * from the left column. */
[[maybe_unused]] void predict_8x8_vr( pixel *src, pixel *edge )
{
    p_edge8_t f;
    p_edge8_filter( edge, f );
    __m128i even = _mm_loadl_epi64( (const __m128i *)( f.f1 + 15 ) );
    __m128i odd = _mm_loadl_epi64( (const __m128i *)( f.f2 + 15 ) );
#pragma GCC unroll 4
    for( int m = 0; m < 4; m++ )
    {
        _mm_storel_epi64( (__m128i *)( src + 2 * m * P_S ), even );
        _mm_storel_epi64( (__m128i *)( src + ( 2 * m + 1 ) * P_S ), odd );
        even = _mm_or_si128( _mm_slli_si128( even, 1 ), _mm_cvtsi32_si128( f.f2[14 - 2 * m] ) );
        odd = _mm_or_si128( _mm_slli_si128( odd, 1 ), _mm_cvtsi32_si128( f.f2[13 - 2 * m] ) );
    }
}

/* Pairs (f1[k], f2[k + 1]) of the left column from k = 7 up, then the
 * three-tap values of the top row; row y starts at pair 14 - y. */
[[maybe_unused]] void predict_8x8_hd( pixel *src, pixel *edge )
{
    p_edge8_t f;
    p_edge8_filter( edge, f );
    alignas(16) pixel c[32];
    __m128i a = _mm_loadl_epi64( (const __m128i *)( f.f1 + 7 ) );
    __m128i b = _mm_loadl_epi64( (const __m128i *)( f.f2 + 8 ) );
    _mm_store_si128( (__m128i *)c, _mm_unpacklo_epi8( a, b ) );
    _mm_storel_epi64( (__m128i *)( c + 16 ), _mm_loadl_epi64( (const __m128i *)( f.f2 + 16 ) ) );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        p_row8( src, y, c + 14 - 2 * y );
}

/* Pairs (f1[13 - s], f2[13 - s]) going down the left column, the last
 * sample pair, then the bottom sample repeated; row y starts at pair y. */
[[maybe_unused]] void predict_8x8_hu( pixel *src, pixel *edge )
{
    p_edge8_t f;
    p_edge8_filter( edge, f );
    alignas(16) pixel d[32];
    /* pairs k = 7..14 as 16-bit lanes, reversed, the k = 14 pair dropped */
    __m128i p = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( f.f1 + 7 ) ),
                                   _mm_loadl_epi64( (const __m128i *)( f.f2 + 7 ) ) );
    p = _mm_shufflelo_epi16( p, _MM_SHUFFLE( 0, 1, 2, 3 ) );
    p = _mm_shufflehi_epi16( p, _MM_SHUFFLE( 0, 1, 2, 3 ) );
    p = _mm_shuffle_epi32( p, _MM_SHUFFLE( 1, 0, 3, 2 ) );
    const __m128i l7 = _mm_set1_epi8( (char)edge[7] );
    const __m128i top2 = _mm_setr_epi8( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1 );
    _mm_store_si128( (__m128i *)d, _mm_or_si128( _mm_srli_si128( p, 2 ), _mm_and_si128( top2, l7 ) ) );
    _mm_store_si128( (__m128i *)( d + 16 ), l7 );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        p_row8( src, y, d + 2 * y );
}

#if defined(__SSSE3__)
/* The 8x8 edge builder: the top row with its top-right is filtered 16
 * samples at a time, the left column sample by sample. */
[[maybe_unused]] void predict_8x8_filter( pixel *src, pixel *edge, int i_neighbor, int i_filters )
{
    const pixel *top = src - P_S;
    int have_lt = i_neighbor & QENC_MB_TOPLEFT;
    if( i_filters & QENC_MB_LEFT )
    {
        pixel l[9];
#pragma GCC unroll 8
        for( int y = 0; y < 8; y++ )
            l[y + 1] = src[y * P_S - 1];
        l[0] = have_lt ? top[-1] : l[1];
        edge[15] = (pixel)( ( top[0] + 2 * top[-1] + l[1] + 2 ) >> 2 );
#pragma GCC unroll 7
        for( int y = 0; y < 7; y++ )
            edge[14 - y] = (pixel)( ( l[y] + 2 * l[y + 1] + l[y + 2] + 2 ) >> 2 );
        edge[7] = (pixel)( ( l[7] + 3 * l[8] + 2 ) >> 2 );
    }
    if( i_filters & QENC_MB_TOP )
    {
        int have_tr = i_neighbor & QENC_MB_TOPRIGHT;
        /* top[x - 1], top[x], top[x + 1] for x = 0..15, with the
         * substitutes at the ends: top[0] for the missing top-left, top[7]
         * for the missing top-right, top[15] past the top-right */
        const __m128i b = _mm_loadu_si128( (const __m128i *)top );
        __m128i a = _mm_loadu_si128( (const __m128i *)( top - 1 ) );
        __m128i c = _mm_loadu_si128( (const __m128i *)( top + 1 ) );
        const __m128i first = _mm_setr_epi8( -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 );
        const __m128i last = _mm_setr_epi8( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1 );
        const __m128i eighth = _mm_setr_epi8( 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0 );
        if( !have_lt )
            a = _mm_or_si128( _mm_and_si128( first, b ), _mm_andnot_si128( first, a ) );
        __m128i cm = have_tr ? last : _mm_or_si128( last, eighth );
        c = _mm_or_si128( _mm_and_si128( cm, b ), _mm_andnot_si128( cm, c ) );
        /* (a + 2b + c + 2) >> 2 = avg( avg( a, c ) rounded down, b ) */
        __m128i ac = _mm_avg_epu8( a, c );
        ac = _mm_sub_epi8( ac, _mm_and_si128( _mm_xor_si128( a, c ), _mm_set1_epi8( 1 ) ) );
        __m128i f = _mm_avg_epu8( ac, b );
        _mm_storel_epi64( (__m128i *)( edge + 16 ), f );
        if( i_filters & QENC_MB_TOPRIGHT )
        {
            if( have_tr )
            {
                _mm_storel_epi64( (__m128i *)( edge + 24 ), _mm_srli_si128( f, 8 ) );
                edge[32] = edge[31];
            }
            else
                memset( edge + 24, top[7], 9 );
        }
    }
}
#endif
