/* The quantisation and coefficient routines on 128-bit vectors, included
 * inside an anonymous namespace by each level's file, which compiles them
 * with its own flags (SSSE3 and above use the absolute-value and sign
 * instructions; AVX gets the three-operand encoding).
 *
 * Everything works on 16-bit lanes modulo 2^16, which is exactly what the
 * portable routines keep when they store their int results as dctcoef. */

#include "common/x86/quant-mask.h"

inline __m128i q_abs16( __m128i x )
{
#if defined(__SSSE3__)
    return _mm_abs_epi16( x );
#else
    __m128i s = _mm_srai_epi16( x, 15 );
    return _mm_sub_epi16( _mm_xor_si128( x, s ), s );
#endif
}

/* v negated where the mask s is all ones. */
inline __m128i q_negate_where( __m128i v, __m128i s )
{
    return _mm_sub_epi16( _mm_xor_si128( v, s ), s );
}

/* v with the sign of x (x == 0 keeps v). */
inline __m128i q_sign16( __m128i v, __m128i x )
{
    return q_negate_where( v, _mm_srai_epi16( x, 15 ) );
}

/* Eight lanes of ((bias + |x|) * mf) >> 16 with the sign of x, modulo 2^16.
 * bias + |x| may exceed 16 bits: the carry adds mf once more. */
inline __m128i q_quant8( __m128i x, __m128i mf, __m128i bias )
{
    __m128i a = q_abs16( x );
    __m128i t = _mm_add_epi16( a, bias );
    __m128i sat = _mm_adds_epu16( a, bias );
    __m128i carry = _mm_xor_si128( _mm_cmpeq_epi16( t, sat ), _mm_set1_epi32( -1 ) );
    __m128i q = _mm_add_epi16( _mm_mulhi_epu16( t, mf ), _mm_and_si128( carry, mf ) );
    /* the portable routine takes the negative branch for zero too */
    return q_negate_where( q, _mm_cmplt_epi16( x, _mm_set1_epi16( 1 ) ) );
}

inline int q_nonzero( __m128i acc )
{
#if defined(__SSE4_1__)
    return !_mm_testz_si128( acc, acc );
#else
    return _mm_movemask_epi8( _mm_cmpeq_epi8( acc, _mm_setzero_si128() ) ) != 0xffff;
#endif
}

template<int n>
int quant_nxn( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 8
    for( int i = 0; i < n; i += 8 )
    {
        __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
        __m128i q = q_quant8( x, _mm_load_si128( (const __m128i *)( mf + i ) ),
                              _mm_load_si128( (const __m128i *)( bias + i ) ) );
        _mm_store_si128( (__m128i *)( dct + i ), q );
        acc = _mm_or_si128( acc, q );
    }
    return q_nonzero( acc );
}

[[maybe_unused]] int quant_4x4( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_nxn<16>( dct, mf, bias );
}

[[maybe_unused]] int quant_8x8( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_nxn<64>( dct, mf, bias );
}

[[maybe_unused]] int quant_4x4_dc( dctcoef *dct, int mf, int bias )
{
    const __m128i vm = _mm_set1_epi16( (short)mf ), vb = _mm_set1_epi16( (short)bias );
    __m128i q0 = q_quant8( _mm_load_si128( (const __m128i *)dct ), vm, vb );
    __m128i q1 = q_quant8( _mm_load_si128( (const __m128i *)( dct + 8 ) ), vm, vb );
    _mm_store_si128( (__m128i *)dct, q0 );
    _mm_store_si128( (__m128i *)( dct + 8 ), q1 );
    return q_nonzero( _mm_or_si128( q0, q1 ) );
}

[[maybe_unused]] int quant_2x2_dc( dctcoef *dct, int mf, int bias )
{
    __m128i q = q_quant8( _mm_loadl_epi64( (const __m128i *)dct ), _mm_set1_epi16( (short)mf ),
                          _mm_set1_epi16( (short)bias ) );
    _mm_storel_epi64( (__m128i *)dct, q );
    return q_nonzero( _mm_move_epi64( q ) );
}

/* Packs the low 16 bits of the eight 32-bit lanes of lo and hi. */
inline __m128i q_pack_low16( __m128i lo, __m128i hi )
{
    lo = _mm_srai_epi32( _mm_slli_epi32( lo, 16 ), 16 );
    hi = _mm_srai_epi32( _mm_slli_epi32( hi, 16 ), 16 );
    return _mm_packs_epi32( lo, hi );
}

/* dct[i] * mf[i] scaled by 2^s, rounded when s < 0, low 16 bits. */
template<int n>
void dequant_nxn( dctcoef *dct, const int *mf, int s )
{
    if( s >= 0 )
    {
        const __m128i sh = _mm_cvtsi32_si128( s );
#pragma GCC unroll 8
        for( int i = 0; i < n; i += 8 )
        {
            /* only the low 16 bits of x * (d << s) survive */
            __m128i d0 = _mm_sll_epi32( _mm_load_si128( (const __m128i *)( mf + i ) ), sh );
            __m128i d1 = _mm_sll_epi32( _mm_load_si128( (const __m128i *)( mf + i + 4 ) ), sh );
            __m128i d = q_pack_low16( d0, d1 );
            __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
            _mm_store_si128( (__m128i *)( dct + i ), _mm_mullo_epi16( x, d ) );
        }
    }
    else
    {
        const __m128i sh = _mm_cvtsi32_si128( -s );
        const __m128i f = _mm_set1_epi32( 1 << ( -s - 1 ) );
#pragma GCC unroll 8
        for( int i = 0; i < n; i += 8 )
        {
            /* the multipliers fit 16 bits; the products are exact in 32 */
            __m128i d = _mm_packs_epi32( _mm_load_si128( (const __m128i *)( mf + i ) ),
                                         _mm_load_si128( (const __m128i *)( mf + i + 4 ) ) );
            __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
            __m128i lo = _mm_mullo_epi16( x, d ), hi = _mm_mulhi_epi16( x, d );
            __m128i p0 = _mm_unpacklo_epi16( lo, hi ), p1 = _mm_unpackhi_epi16( lo, hi );
            p0 = _mm_sra_epi32( _mm_add_epi32( p0, f ), sh );
            p1 = _mm_sra_epi32( _mm_add_epi32( p1, f ), sh );
            _mm_store_si128( (__m128i *)( dct + i ), q_pack_low16( p0, p1 ) );
        }
    }
}

[[maybe_unused]] void dequant_4x4( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_nxn<16>( dct, dequant_mf[i_qp % 6], i_qp / 6 - 4 );
}

[[maybe_unused]] void dequant_8x8( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    dequant_nxn<64>( dct, dequant_mf[i_qp % 6], i_qp / 6 - 6 );
}

[[maybe_unused]] void dequant_4x4dc( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    const int s = i_qp / 6 - 6;
    const int d = dequant_mf[i_qp % 6][0];
    if( s >= 0 )
    {
        const __m128i vd = _mm_set1_epi16( (short)( (uint32_t)d << s ) );
#pragma GCC unroll 2
        for( int i = 0; i < 16; i += 8 )
        {
            __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
            _mm_store_si128( (__m128i *)( dct + i ), _mm_mullo_epi16( x, vd ) );
        }
    }
    else
    {
        /* the DC multiplier fits 16 bits: pair each level with 1 against (d, f) */
        const __m128i df = _mm_set1_epi32( ( 1 << ( -s - 1 ) ) << 16 | ( d & 0xffff ) );
        const __m128i one = _mm_set1_epi16( 1 );
        const __m128i sh = _mm_cvtsi32_si128( -s );
#pragma GCC unroll 2
        for( int i = 0; i < 16; i += 8 )
        {
            __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
            __m128i p0 = _mm_madd_epi16( _mm_unpacklo_epi16( x, one ), df );
            __m128i p1 = _mm_madd_epi16( _mm_unpackhi_epi16( x, one ), df );
            _mm_store_si128( (__m128i *)( dct + i ),
                             q_pack_low16( _mm_sra_epi32( p0, sh ), _mm_sra_epi32( p1, sh ) ) );
        }
    }
}

[[maybe_unused]] void denoise_dct( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    for( int i = 0; i < size; i += 8 )
    {
        __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
        __m128i a = q_abs16( x ); /* unsigned: -32768 gives 32768 */
        __m128i s0 = _mm_load_si128( (const __m128i *)( sum + i ) );
        __m128i s1 = _mm_load_si128( (const __m128i *)( sum + i + 4 ) );
        s0 = _mm_add_epi32( s0, _mm_unpacklo_epi16( a, _mm_setzero_si128() ) );
        s1 = _mm_add_epi32( s1, _mm_unpackhi_epi16( a, _mm_setzero_si128() ) );
        _mm_store_si128( (__m128i *)( sum + i ), s0 );
        _mm_store_si128( (__m128i *)( sum + i + 4 ), s1 );
        __m128i r = _mm_subs_epu16( a, _mm_load_si128( (const __m128i *)( offset + i ) ) );
        _mm_store_si128( (__m128i *)( dct + i ), q_sign16( r, x ) );
    }
}

/* Bit i set where dct[i] != 0, for 16 levels. */
inline uint32_t q_nz_mask16( const dctcoef *dct )
{
    const __m128i z = _mm_setzero_si128();
    __m128i a = _mm_cmpeq_epi16( _mm_load_si128( (const __m128i *)dct ), z );
    __m128i b = _mm_cmpeq_epi16( _mm_load_si128( (const __m128i *)( dct + 8 ) ), z );
    return ~(uint32_t)_mm_movemask_epi8( _mm_packs_epi16( a, b ) ) & 0xffff;
}

/* Nonzero when some level of the 16 is outside -1..1. */
inline int q_big16( const dctcoef *dct )
{
    const __m128i one = _mm_set1_epi16( 1 ), two = _mm_set1_epi16( 2 );
    __m128i a = _mm_add_epi16( _mm_load_si128( (const __m128i *)dct ), one );
    __m128i b = _mm_add_epi16( _mm_load_si128( (const __m128i *)( dct + 8 ) ), one );
    return q_nonzero( _mm_or_si128( _mm_subs_epu16( a, two ), _mm_subs_epu16( b, two ) ) );
}

[[maybe_unused]] int decimate_score16( const dctcoef *dct )
{
    if( q_big16( dct ) )
        return 9;
    return q_decimate_walk<uint32_t>( q_nz_mask16( dct ), qenc_decimate_table4 );
}

/* Elements 1..15 of an aligned block; element 0 is left out exactly. */
[[maybe_unused]] int decimate_score15( const dctcoef *dct )
{
    const __m128i one = _mm_set1_epi16( 1 ), two = _mm_set1_epi16( 2 );
    const __m128i keep0 = _mm_set_epi16( -1, -1, -1, -1, -1, -1, -1, 0 );
    __m128i a = _mm_and_si128( _mm_subs_epu16( _mm_add_epi16( _mm_load_si128( (const __m128i *)dct ), one ), two ), keep0 );
    __m128i b = _mm_subs_epu16( _mm_add_epi16( _mm_load_si128( (const __m128i *)( dct + 8 ) ), one ), two );
    if( q_nonzero( _mm_or_si128( a, b ) ) )
        return 9;
    return q_decimate_walk<uint32_t>( q_nz_mask16( dct ) >> 1, qenc_decimate_table4 );
}

[[maybe_unused]] int decimate_score16_slowctz( const dctcoef *dct )
{
    if( q_big16( dct ) )
        return 9;
    return q_decimate_walk_noscan( q_nz_mask16( dct ), qenc_decimate_table4 );
}

[[maybe_unused]] int decimate_score15_slowctz( const dctcoef *dct )
{
    const __m128i one = _mm_set1_epi16( 1 ), two = _mm_set1_epi16( 2 );
    const __m128i keep0 = _mm_set_epi16( -1, -1, -1, -1, -1, -1, -1, 0 );
    __m128i a = _mm_and_si128( _mm_subs_epu16( _mm_add_epi16( _mm_load_si128( (const __m128i *)dct ), one ), two ), keep0 );
    __m128i b = _mm_subs_epu16( _mm_add_epi16( _mm_load_si128( (const __m128i *)( dct + 8 ) ), one ), two );
    if( q_nonzero( _mm_or_si128( a, b ) ) )
        return 9;
    return q_decimate_walk_noscan( q_nz_mask16( dct ) >> 1, qenc_decimate_table4 );
}

[[maybe_unused]] int decimate_score64( const dctcoef *dct )
{
    int big = 0;
    uint64_t mask = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 64; i += 16 )
    {
        big |= q_big16( dct + i );
        mask |= (uint64_t)q_nz_mask16( dct + i ) << i;
    }
    if( big )
        return 9;
    return q_decimate_walk<uint64_t>( mask, qenc_decimate_table8 );
}

[[maybe_unused]] int coeff_last16( const dctcoef *dct )
{
    return q_top( q_nz_mask16( dct ) );
}

/* dct points at element 1 of an aligned block, which is read whole. */
[[maybe_unused]] int coeff_last15( const dctcoef *dct )
{
    return q_top( q_nz_mask16( dct - 1 ) >> 1 );
}

[[maybe_unused]] int coeff_last64( const dctcoef *dct )
{
    for( int i = 48; i >= 0; i -= 16 )
    {
        uint32_t m = q_nz_mask16( dct + i );
        if( m )
            return i + q_top( m );
    }
    return -1;
}

[[maybe_unused]] int coeff_level_run16( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return q_level_run( dct, q_nz_mask16( dct ), runlevel );
}

[[maybe_unused]] int coeff_level_run15( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return q_level_run( dct, q_nz_mask16( dct - 1 ) >> 1, runlevel );
}

/* Flat matrices: the multiplier of a position is its H.264 scale times 16,
 * so the result is the level times the scale shifted left by qp / 6 (by
 * qp / 6 - 2 for 8x8), exact in both shift directions of the general form.
 * The table argument is not read. */
[[maybe_unused]] void dequant_4x4_flat16( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    (void)dequant_mf;
    const int *sc = qenc_dequant4_scale[i_qp % 6];
    const int q = i_qp / 6;
    short c0 = (short)( (uint32_t)sc[0] << q ), c1 = (short)( (uint32_t)sc[1] << q ), c2 = (short)( (uint32_t)sc[2] << q );
    const __m128i m = _mm_setr_epi16( c0, c1, c0, c1, c1, c2, c1, c2 );
#pragma GCC unroll 2
    for( int i = 0; i < 16; i += 8 )
    {
        __m128i x = _mm_load_si128( (const __m128i *)( dct + i ) );
        _mm_store_si128( (__m128i *)( dct + i ), _mm_mullo_epi16( x, m ) );
    }
}

/* QPs below 12 would shift right: those go to the general version. */
[[maybe_unused]] void dequant_8x8_flat16( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    if( i_qp < 12 )
    {
        dequant_8x8( dct, dequant_mf, i_qp );
        return;
    }
    const int *sc = qenc_dequant8_scale[i_qp % 6];
    const int q = i_qp / 6 - 2;
#pragma GCC unroll 4
    for( int u = 0; u < 4; u++ )
    {
        short c[4];
#pragma GCC unroll 4
        for( int v = 0; v < 4; v++ )
            c[v] = (short)( (uint32_t)sc[qenc_quant8_class[4 * u + v]] << q );
        const __m128i m = _mm_setr_epi16( c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3] );
        for( int r = u; r < 8; r += 4 )
        {
            __m128i x = _mm_load_si128( (const __m128i *)( dct + 8 * r ) );
            _mm_store_si128( (__m128i *)( dct + 8 * r ), _mm_mullo_epi16( x, m ) );
        }
    }
}

/* The chroma DC reconstruction: the 2x2 Hadamard of the levels times dmf in
 * 32-bit lanes, then >> 5, + 32, kept to 16 bits as the portable routine
 * stores it, and >> 6.  The products are linear in the levels modulo 2^32,
 * so a level step changes them by a fixed vector. */
inline __m128i q_negate_odd32( __m128i v )
{
#if defined(__SSSE3__)
    return _mm_sign_epi32( v, _mm_setr_epi32( 1, -1, 1, -1 ) );
#else
    const __m128i m = _mm_setr_epi32( 0, -1, 0, -1 );
    return _mm_sub_epi32( _mm_xor_si128( v, m ), m );
#endif
}

inline __m128i q_mullo32( __m128i a, __m128i b )
{
#if defined(__SSE4_1__)
    return _mm_mullo_epi32( a, b );
#else
    __m128i even = _mm_mul_epu32( a, b );
    __m128i odd = _mm_mul_epu32( _mm_srli_epi64( a, 32 ), _mm_srli_epi64( b, 32 ) );
    return _mm_unpacklo_epi32( _mm_shuffle_epi32( even, _MM_SHUFFLE( 0, 0, 2, 0 ) ),
                               _mm_shuffle_epi32( odd, _MM_SHUFFLE( 0, 0, 2, 0 ) ) );
#endif
}

inline __m128i q_chroma_dc_products( __m128i d, __m128i dmf )
{
    /* [d0 + d1, d0 - d1, d2 + d3, d2 - d3] */
    __m128i t = _mm_add_epi32( _mm_shuffle_epi32( d, _MM_SHUFFLE( 2, 2, 0, 0 ) ),
                               q_negate_odd32( _mm_shuffle_epi32( d, _MM_SHUFFLE( 3, 3, 1, 1 ) ) ) );
    /* [a + b, a - b, c + e, c - e] */
    __m128i r = _mm_add_epi32( _mm_shuffle_epi32( t, _MM_SHUFFLE( 1, 1, 0, 0 ) ),
                               q_negate_odd32( _mm_shuffle_epi32( t, _MM_SHUFFLE( 3, 3, 2, 2 ) ) ) );
    return q_mullo32( r, dmf );
}

inline __m128i q_chroma_dc_steps( __m128i p )
{
    __m128i r = _mm_add_epi32( _mm_srai_epi32( p, 5 ), _mm_set1_epi32( 32 ) );
    return _mm_srai_epi32( _mm_slli_epi32( r, 16 ), 22 );
}

inline bool q_same128( __m128i a, __m128i b )
{
    return _mm_movemask_epi8( _mm_cmpeq_epi32( a, b ) ) == 0xffff;
}

/* Moves each level, from the last to the first, towards zero while the four
 * reconstructed values stay in the same steps of 64; a level that cannot
 * move a step stays as it was and makes the result 1. */
[[maybe_unused]] int optimize_chroma_dc( dctcoef dct[4], int dequant_mf )
{
    /* the Hadamard column of each level, signs of the four outputs */
    alignas(16) static const int32_t column[4][4] =
        { { 1, 1, 1, 1 }, { 1, 1, -1, -1 }, { 1, -1, 1, -1 }, { 1, -1, -1, 1 } };
    const __m128i dmf = _mm_set1_epi32( dequant_mf );
    __m128i p = q_chroma_dc_products( _mm_setr_epi32( dct[0], dct[1], dct[2], dct[3] ), dmf );
    const __m128i orig = q_chroma_dc_steps( p );
    if( q_same128( orig, _mm_setzero_si128() ) )
        return 0;
    int nz = 0;
    for( int idx = 3; idx >= 0; idx-- )
    {
        int level = dct[idx];
        int sign = level < 0 ? -1 : 1;
        /* one step of the level towards zero, in the products */
        __m128i step = q_mullo32( _mm_load_si128( (const __m128i *)column[idx] ), _mm_set1_epi32( sign * dequant_mf ) );
        while( level )
        {
            __m128i moved = _mm_sub_epi32( p, step );
            if( !q_same128( q_chroma_dc_steps( moved ), orig ) )
            {
                nz = 1;
                break;
            }
            p = moved;
            level -= sign;
        }
        dct[idx] = (dctcoef)level;
    }
    return nz;
}
