/* The quantisation and coefficient routines on 64-bit MMX registers,
 * included inside an anonymous namespace by the MMX and MMXEXT files.  The
 * plain MMX part needs nothing beyond MMX (the unsigned high multiply is
 * formed from the signed one); the including file defines Q_MMX2 for the
 * part that uses the MMXEXT multiply and byte-mask instructions.
 *
 * Everything works on 16-bit lanes modulo 2^16, as in the 128-bit forms. */

#include "common/x86/quant-mask.h"

inline __m64 q_abs16( __m64 x )
{
    __m64 s = _mm_srai_pi16( x, 15 );
    return _mm_sub_pi16( _mm_xor_si64( x, s ), s );
}

inline __m64 q_negate_where( __m64 v, __m64 s )
{
    return _mm_sub_pi16( _mm_xor_si64( v, s ), s );
}

inline int q_nonzero( __m64 acc )
{
    return _mm_cvtsi64_si32( _mm_or_si64( acc, _mm_srli_si64( acc, 32 ) ) ) != 0;
}

/* The high 16 bits of the unsigned products: the signed high product plus b
 * where a is negative and a where b is negative, modulo 2^16. */
inline __m64 q_mulhi_u16( __m64 a, __m64 b )
{
#if defined(Q_MMX2)
    return _mm_mulhi_pu16( a, b );
#else
    __m64 h = _mm_mulhi_pi16( a, b );
    h = _mm_add_pi16( h, _mm_and_si64( _mm_srai_pi16( a, 15 ), b ) );
    return _mm_add_pi16( h, _mm_and_si64( _mm_srai_pi16( b, 15 ), a ) );
#endif
}

/* Four lanes of ((bias + |x|) * mf) >> 16 with the sign of x, modulo 2^16.
 * bias + |x| may exceed 16 bits: the carry adds mf once more. */
inline __m64 q_quant4( __m64 x, __m64 mf, __m64 bias )
{
    __m64 a = q_abs16( x );
    __m64 t = _mm_add_pi16( a, bias );
    __m64 carry = _mm_xor_si64( _mm_cmpeq_pi16( t, _mm_adds_pu16( a, bias ) ), _mm_set1_pi32( -1 ) );
    __m64 q = _mm_add_pi16( q_mulhi_u16( t, mf ), _mm_and_si64( carry, mf ) );
    /* the portable routine takes the negative branch for zero too */
    return q_negate_where( q, _mm_cmpgt_pi16( _mm_set1_pi16( 1 ), x ) );
}

template<int n>
int quant_nxn( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    __m64 acc = _mm_setzero_si64();
    for( int i = 0; i < n; i += 4 )
    {
        __m64 q = q_quant4( *(const __m64 *)( dct + i ), *(const __m64 *)( mf + i ), *(const __m64 *)( bias + i ) );
        *(__m64 *)( dct + i ) = q;
        acc = _mm_or_si64( acc, q );
    }
    int nz = q_nonzero( acc );
    _mm_empty();
    return nz;
}

/* The low 16 bits of four 32-bit lanes. */
inline __m64 q_pack_low16( __m64 lo, __m64 hi )
{
    lo = _mm_srai_pi32( _mm_slli_pi32( lo, 16 ), 16 );
    hi = _mm_srai_pi32( _mm_slli_pi32( hi, 16 ), 16 );
    return _mm_packs_pi32( lo, hi );
}

/* dct[i] * mf[i] scaled by 2^s, rounded when s < 0, low 16 bits. */
template<int n>
void dequant_nxn( dctcoef *dct, const int *mf, int s )
{
    if( s >= 0 )
    {
        const __m64 sh = _mm_cvtsi32_si64( s );
        for( int i = 0; i < n; i += 4 )
        {
            __m64 d0 = _mm_sll_pi32( *(const __m64 *)( mf + i ), sh );
            __m64 d1 = _mm_sll_pi32( *(const __m64 *)( mf + i + 2 ), sh );
            __m64 x = *(const __m64 *)( dct + i );
            *(__m64 *)( dct + i ) = _mm_mullo_pi16( x, q_pack_low16( d0, d1 ) );
        }
    }
    else
    {
        const __m64 sh = _mm_cvtsi32_si64( -s );
        const __m64 f = _mm_set1_pi32( 1 << ( -s - 1 ) );
        for( int i = 0; i < n; i += 4 )
        {
            /* the multipliers fit 16 bits; the products are exact in 32 */
            __m64 d = _mm_packs_pi32( *(const __m64 *)( mf + i ), *(const __m64 *)( mf + i + 2 ) );
            __m64 x = *(const __m64 *)( dct + i );
            __m64 lo = _mm_mullo_pi16( x, d ), hi = _mm_mulhi_pi16( x, d );
            __m64 p0 = _mm_sra_pi32( _mm_add_pi32( _mm_unpacklo_pi16( lo, hi ), f ), sh );
            __m64 p1 = _mm_sra_pi32( _mm_add_pi32( _mm_unpackhi_pi16( lo, hi ), f ), sh );
            *(__m64 *)( dct + i ) = q_pack_low16( p0, p1 );
        }
    }
    _mm_empty();
}

[[maybe_unused]] void dequant_4x4dc( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    const int s = i_qp / 6 - 6;
    const int d = dequant_mf[i_qp % 6][0];
    if( s >= 0 )
    {
        const __m64 vd = _mm_set1_pi16( (short)( (uint32_t)d << s ) );
#pragma GCC unroll 4
        for( int i = 0; i < 16; i += 4 )
            *(__m64 *)( dct + i ) = _mm_mullo_pi16( *(const __m64 *)( dct + i ), vd );
    }
    else
    {
        /* the DC multiplier fits 16 bits: pair each level with 1 against (d, f) */
        const __m64 df = _mm_set1_pi32( ( 1 << ( -s - 1 ) ) << 16 | ( d & 0xffff ) );
        const __m64 one = _mm_set1_pi16( 1 );
        const __m64 sh = _mm_cvtsi32_si64( -s );
#pragma GCC unroll 4
        for( int i = 0; i < 16; i += 4 )
        {
            __m64 x = *(const __m64 *)( dct + i );
            __m64 p0 = _mm_sra_pi32( _mm_madd_pi16( _mm_unpacklo_pi16( x, one ), df ), sh );
            __m64 p1 = _mm_sra_pi32( _mm_madd_pi16( _mm_unpackhi_pi16( x, one ), df ), sh );
            *(__m64 *)( dct + i ) = q_pack_low16( p0, p1 );
        }
    }
    _mm_empty();
}

/* Flat matrices: the level times the H.264 scale of its position shifted
 * left by qp / 6 (qp / 6 - 2 for 8x8); the table is not read. */
[[maybe_unused]] void dequant_4x4_flat16( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    (void)dequant_mf;
    const int *sc = qenc_dequant4_scale[i_qp % 6];
    const int q = i_qp / 6;
    short c0 = (short)( (uint32_t)sc[0] << q ), c1 = (short)( (uint32_t)sc[1] << q ), c2 = (short)( (uint32_t)sc[2] << q );
    const __m64 m0 = _mm_setr_pi16( c0, c1, c0, c1 ), m1 = _mm_setr_pi16( c1, c2, c1, c2 );
#pragma GCC unroll 2
    for( int i = 0; i < 16; i += 8 )
    {
        *(__m64 *)( dct + i ) = _mm_mullo_pi16( *(const __m64 *)( dct + i ), m0 );
        *(__m64 *)( dct + i + 4 ) = _mm_mullo_pi16( *(const __m64 *)( dct + i + 4 ), m1 );
    }
    _mm_empty();
}

/* QPs below 12 would shift right: those go to the general version. */
[[maybe_unused]] void dequant_8x8_flat16( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    if( i_qp < 12 )
    {
        dequant_nxn<64>( dct, dequant_mf[i_qp % 6], i_qp / 6 - 6 );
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
        const __m64 m = _mm_setr_pi16( c[0], c[1], c[2], c[3] );
        for( int r = u; r < 8; r += 4 )
#pragma GCC unroll 2
            for( int h = 0; h < 8; h += 4 )
                *(__m64 *)( dct + 8 * r + h ) = _mm_mullo_pi16( *(const __m64 *)( dct + 8 * r + h ), m );
    }
    _mm_empty();
}

[[maybe_unused]] void denoise_dct( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    const __m64 z = _mm_setzero_si64();
    for( int i = 0; i < size; i += 4 )
    {
        __m64 x = *(const __m64 *)( dct + i );
        __m64 a = q_abs16( x ); /* unsigned: -32768 gives 32768 */
        *(__m64 *)( sum + i ) = _mm_add_pi32( *(const __m64 *)( sum + i ), _mm_unpacklo_pi16( a, z ) );
        *(__m64 *)( sum + i + 2 ) = _mm_add_pi32( *(const __m64 *)( sum + i + 2 ), _mm_unpackhi_pi16( a, z ) );
        __m64 r = _mm_subs_pu16( a, *(const __m64 *)( offset + i ) );
        *(__m64 *)( dct + i ) = q_negate_where( r, _mm_srai_pi16( x, 15 ) );
    }
    _mm_empty();
}

#if defined(Q_MMX2)
[[maybe_unused]] int quant_dc( dctcoef *dct, int n, int mf, int bias )
{
    const __m64 vm = _mm_set1_pi16( (short)mf ), vb = _mm_set1_pi16( (short)bias );
    __m64 acc = _mm_setzero_si64();
    for( int i = 0; i < n; i += 4 )
    {
        __m64 q = q_quant4( *(const __m64 *)( dct + i ), vm, vb );
        *(__m64 *)( dct + i ) = q;
        acc = _mm_or_si64( acc, q );
    }
    int nz = q_nonzero( acc );
    _mm_empty();
    return nz;
}

/* Bit i set where dct[i] != 0, for 4 levels. */
inline uint32_t q_nz_mask4( const dctcoef *dct )
{
    __m64 e = _mm_cmpeq_pi16( *(const __m64 *)dct, _mm_setzero_si64() );
    return ~(uint32_t)_mm_movemask_pi8( _mm_packs_pi16( e, e ) ) & 0xf;
}

/* The same for 16 levels. */
inline uint32_t q_nz_mask16( const dctcoef *dct )
{
    const __m64 z = _mm_setzero_si64();
    __m64 a = _mm_packs_pi16( _mm_cmpeq_pi16( *(const __m64 *)dct, z ), _mm_cmpeq_pi16( *(const __m64 *)( dct + 4 ), z ) );
    __m64 b = _mm_packs_pi16( _mm_cmpeq_pi16( *(const __m64 *)( dct + 8 ), z ), _mm_cmpeq_pi16( *(const __m64 *)( dct + 12 ), z ) );
    return ~( (uint32_t)_mm_movemask_pi8( a ) | (uint32_t)_mm_movemask_pi8( b ) << 8 ) & 0xffff;
}

/* Nonzero when some level of the 16 from first on is outside -1..1. */
inline int q_big16( const dctcoef *dct, bool b_skip0 )
{
    const __m64 one = _mm_set1_pi16( 1 ), two = _mm_set1_pi16( 2 );
    __m64 acc = _mm_setzero_si64();
#pragma GCC unroll 4
    for( int i = 0; i < 16; i += 4 )
    {
        __m64 v = _mm_subs_pu16( _mm_add_pi16( *(const __m64 *)( dct + i ), one ), two );
        if( i == 0 && b_skip0 )
            v = _mm_and_si64( v, _mm_setr_pi16( 0, -1, -1, -1 ) );
        acc = _mm_or_si64( acc, v );
    }
    return q_nonzero( acc );
}

[[maybe_unused]] int decimate_score16( const dctcoef *dct, bool b_noscan )
{
    int big = q_big16( dct, false );
    uint32_t mask = q_nz_mask16( dct );
    _mm_empty();
    if( big )
        return 9;
    return b_noscan ? q_decimate_walk_noscan( mask, qenc_decimate_table4 )
                    : q_decimate_walk<uint32_t>( mask, qenc_decimate_table4 );
}

/* Elements 1..15 of an aligned block; element 0 is left out exactly. */
[[maybe_unused]] int decimate_score15( const dctcoef *dct, bool b_noscan )
{
    int big = q_big16( dct, true );
    uint32_t mask = q_nz_mask16( dct ) >> 1;
    _mm_empty();
    if( big )
        return 9;
    return b_noscan ? q_decimate_walk_noscan( mask, qenc_decimate_table4 )
                    : q_decimate_walk<uint32_t>( mask, qenc_decimate_table4 );
}

[[maybe_unused]] int decimate_score64( const dctcoef *dct )
{
    int big = 0;
    uint64_t mask = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 64; i += 16 )
    {
        big |= q_big16( dct + i, false );
        mask |= (uint64_t)q_nz_mask16( dct + i ) << i;
    }
    _mm_empty();
    if( big )
        return 9;
    return q_decimate_walk<uint64_t>( mask, qenc_decimate_table8 );
}

[[maybe_unused]] int coeff_last4( const dctcoef *dct )
{
    uint32_t m = q_nz_mask4( dct );
    _mm_empty();
    return q_top( m );
}

[[maybe_unused]] int coeff_last16( const dctcoef *dct )
{
    uint32_t m = q_nz_mask16( dct );
    _mm_empty();
    return q_top( m );
}

/* dct points at element 1 of an aligned block, which is read whole. */
[[maybe_unused]] int coeff_last15( const dctcoef *dct )
{
    uint32_t m = q_nz_mask16( dct - 1 ) >> 1;
    _mm_empty();
    return q_top( m );
}

[[maybe_unused]] int coeff_last64( const dctcoef *dct )
{
    int last = -1;
    for( int i = 48; i >= 0 && last < 0; i -= 16 )
    {
        uint32_t m = q_nz_mask16( dct + i );
        if( m )
            last = i + q_top( m );
    }
    _mm_empty();
    return last;
}

[[maybe_unused]] int coeff_level_run4( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    uint32_t m = q_nz_mask4( dct );
    _mm_empty();
    return q_level_run( dct, m, runlevel );
}

[[maybe_unused]] int coeff_level_run16( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    uint32_t m = q_nz_mask16( dct );
    _mm_empty();
    return q_level_run( dct, m, runlevel );
}

[[maybe_unused]] int coeff_level_run15( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    uint32_t m = q_nz_mask16( dct - 1 ) >> 1;
    _mm_empty();
    return q_level_run( dct, m, runlevel );
}
#endif
