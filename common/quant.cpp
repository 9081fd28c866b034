/* Quantisation, dequantisation, chroma DC optimisation, noise reduction,
 * decimation scores and the last-coefficient and level/run routines. */
#include "common/quant.h"

#include "common/common.h"

/* The stage ladder below names the slots each level replaces. */
#if QENC_HAVE_SIMD
#include "common/x86/quant.h"
#endif

// Indexed by the number of zeros directly below a level of magnitude 1; the entry is what that
// level adds to the score. Isolated levels are cheap: after six or more zeros they add nothing.
const uint8_t qenc_decimate_table4[16] =
{
    3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
};

// The same scale stretched for 64 coefficients: runs of 0-3 add 3, 4-11 add 2, 12-23 add 1, and
// longer ones add nothing.
const uint8_t qenc_decimate_table8[64] =
{
    3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
};

namespace {

/* (f + |x|) * m >> 16 with the sign of x.  The product is formed unsigned:
 * with the tables' m <= 65535 and f * m <= 32768 it is at most 2^31, the
 * same value the signed form has wherever that one does not overflow. */
inline int quant_one( int x, uint32_t mf, uint32_t bias )
{
    // Both branches work on the magnitude, so x and -x give opposite levels. With mf 13107 and
    // bias 2, x = 100 gives 102 * 13107 >> 16 = 20 and x = -100 gives -20. Zero takes the second
    // branch and stays zero, since bias * mf alone is below 65536.
    if( x > 0 )
        return (int)( ((bias + (uint32_t)x) * mf) >> 16 );
    return -(int)( ((bias + (uint32_t)-x) * mf) >> 16 );
}

// Quantises in place, each position with its own multiplier and bias, and returns 1 if a level
// survived, else 0.
int quant_8x8_c( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    int nz = 0;
    for( int i = 0; i < 64; i++ )
    {
        dct[i] = (dctcoef)quant_one( dct[i], mf[i], bias[i] );
        // OR keeps a bit from each non-zero level, negative ones included; a sum could cancel to
        // zero.
        nz |= dct[i];
    }
    return nz != 0;
}

int quant_4x4_c( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    int nz = 0;
    for( int i = 0; i < 16; i++ )
    {
        dct[i] = (dctcoef)quant_one( dct[i], mf[i], bias[i] );
        nz |= dct[i];
    }
    return nz != 0;
}

// The DC forms apply one multiplier and bias to the whole block, because its entries are all DC
// values of the same kind rather than different frequencies.
int quant_4x4_dc_c( dctcoef *dct, int mf, int bias )
{
    int nz = 0;
    for( int i = 0; i < 16; i++ )
    {
        dct[i] = (dctcoef)quant_one( dct[i], (uint32_t)mf, (uint32_t)bias );
        nz |= dct[i];
    }
    return nz != 0;
}

int quant_2x2_dc_c( dctcoef *dct, int mf, int bias )
{
    int nz = 0;
    for( int i = 0; i < 4; i++ )
    {
        dct[i] = (dctcoef)quant_one( dct[i], (uint32_t)mf, (uint32_t)bias );
        nz |= dct[i];
    }
    return nz != 0;
}

/* x * d scaled by 2^s.  Results keep their low 16 bits.  The left shift is
 * done on the unsigned product (a signed shift would overflow at high QPs);
 * the rounding right shift stays an arithmetic shift of the signed value. */
inline dctcoef dequant_one( int x, int d, int s )
{
    // Zero must take this branch, as the rounding term below would shift by -1. For s = -1 and d =
    // 5, x = 3 gives (15 + 1) >> 1 = 8 and x = -3 gives (-15 + 1) >> 1 = -7, so halves round
    // upwards.
    if( s >= 0 )
        return (dctcoef)(int32_t)( (uint32_t)( x * d ) << s );
    return (dctcoef)( (x * d + (1 << (-s - 1))) >> -s );
}

void dequant_4x4_c( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    // The table has one row per QP remainder, and each further 6 QP doubles the scale through the
    // shift. QP 28 uses row 4 with s = 0; QP 20 uses row 2 with s = -1, a rounding right shift.
    const int i_mf = i_qp % 6;
    const int s = i_qp / 6 - 4;
    for( int i = 0; i < 16; i++ )
        dct[i] = dequant_one( dct[i], dequant_mf[i_mf][i], s );
}

void dequant_8x8_c( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    const int i_mf = i_qp % 6;
    // The 8x8 tables carry two more fractional bits than the 4x4 ones, so left shifts begin at QP
    // 36 instead of 24.
    const int s = i_qp / 6 - 6;
    for( int i = 0; i < 64; i++ )
        dct[i] = dequant_one( dct[i], dequant_mf[i_mf][i], s );
}

void dequant_4x4_dc_c( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    // Two bits less than the 4x4 AC shift at the same QP. The whole block is scaled by entry 0 of
    // the row, the DC position.
    const int s = i_qp / 6 - 6;
    const int d = dequant_mf[i_qp % 6][0];
    if( s >= 0 )
    {
        /* x * (d << s), formed unsigned for the same reason as above. */
        const uint32_t dmf = (uint32_t)d << s;
        for( int i = 0; i < 16; i++ )
            dct[i] = (dctcoef)(int32_t)( (uint32_t)dct[i] * dmf );
    }
    else
    {
        // Half of the divisor 2^-s, so the right shift rounds to nearest; s is at most -1 here,
        // which keeps the shift count valid.
        const int f = 1 << (-s - 1);
        for( int i = 0; i < 16; i++ )
            dct[i] = (dctcoef)( (dct[i] * d + f) >> -s );
    }
}

/* One reconstructed chroma DC before its final >> 6, in 32-bit two's
 * complement arithmetic, kept as a 16-bit value. */
inline int chroma_dc_rec( int s, int dmf )
{
    return (int16_t)( ((int32_t)( (uint32_t)s * (uint32_t)dmf ) >> 5) + 32 );
}

// A 2x2 Hadamard transform followed by scaling: the outputs are d0+d1+d2+d3, d0+d1-d2-d3,
// d0-d1+d2-d3 and d0-d1-d2+d3. Each level therefore affects all four outputs. Callers must still
// shift the results right by 6.
void chroma_dc_reconstruct( const dctcoef dct[4], int dmf, int out[4] )
{
    int a = dct[0] + dct[1];
    int b = dct[2] + dct[3];
    int c = dct[0] - dct[1];
    int e = dct[2] - dct[3];
    out[0] = chroma_dc_rec( a + b, dmf );
    out[1] = chroma_dc_rec( a - b, dmf );
    out[2] = chroma_dc_rec( c + e, dmf );
    out[3] = chroma_dc_rec( c - e, dmf );
}

// Moves levels towards zero as long as all four reconstructed DCs stay the same, saving bits
// without changing the picture. With dequant_mf 1024 and levels {2,0,0,0}, each output is 96 >> 6
// = 1; level 1 gives 64 >> 6 = 1 and is accepted, level 0 gives 32 >> 6 = 0 and is refused. The
// result is {1,0,0,0} and a return of 1. On the early return of 0 the levels are left as they
// were, so the caller must go by the return value.
int optimize_chroma_dc_c( dctcoef dct[4], int dequant_mf )
{
    int orig[4];
    chroma_dc_reconstruct( dct, dequant_mf, orig );
    /* Every DC reconstructs to zero: nothing to keep. */
    if( ((orig[0] | orig[1] | orig[2] | orig[3]) >> 6) == 0 )
        return 0;

    int nz = 0;
    // The last level is tried first and the DC of the four last; each later trial sees the
    // reductions already made.
    for( int idx = 3; idx >= 0; idx-- )
    {
        int level = dct[idx];
        int sign = level < 0 ? -1 : 1;
        while( level )
        {
            // The trial is written into the block because the reconstruction reads all four
            // levels. It stays there if accepted.
            dct[idx] = (dctcoef)( level - sign );
            int rec[4];
            chroma_dc_reconstruct( dct, dequant_mf, rec );
            // Compared with the original outputs, not the previous trial, so small changes cannot
            // add up. The low 6 bits are left out because the final shift discards them.
            if( (rec[0] >> 6) != (orig[0] >> 6) || (rec[1] >> 6) != (orig[1] >> 6) ||
                (rec[2] >> 6) != (orig[2] >> 6) || (rec[3] >> 6) != (orig[3] >> 6) )
            {
                // Puts back the last accepted value. Only this exit sets nz: a level that reaches
                // zero ends the loop without counting as non-zero.
                dct[idx] = (dctcoef)level;
                nz = 1;
                break;
            }
            level -= sign;
        }
    }
    return nz;
}

// Shrinks each coefficient towards zero by its offset and adds the magnitudes to a running total
// per position. The caller's sums are added to, not reset.
void denoise_dct_c( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    for( int i = 0; i < size; i++ )
    {
        int level = dct[i];
        // The sign is 0 or -1, and adding then XORing it gives the magnitude. For -5 with offset
        // 2: (-6 ^ -1) = 5 goes into sum, 3 remains, and (3 ^ -1) + 1 = -3 is stored.
        int sign = level >> 31;
        level = (level + sign) ^ sign;
        // Must come before the subtraction, so that the statistics describe the input and not the
        // denoised result.
        sum[i] += level;
        level -= offset[i];
        dct[i] = (dctcoef)( level < 0 ? 0 : (level ^ sign) - sign );
    }
}

// Estimates how much a block of small levels matters. Zeros above the last level are skipped and
// cost nothing; an empty block scores 0. With table4, levels of magnitude 1 at positions 0 and 3
// score table[2] + table[0] = 2 + 3 = 5.
int decimate_score_internal( const dctcoef *dct, int i_max, const uint8_t *table )
{
    int i = i_max - 1;
    int score = 0;
    while( i >= 0 && dct[i] == 0 )
        i--;
    while( i >= 0 )
    {
        // True for values outside -1..1: adding 1 maps those three to 0..2, and lower values wrap
        // to large unsigned ones. One such level settles the score at 9, though many small levels
        // can sum to more.
        if( (unsigned)(dct[i] + 1) > 2 )
            return 9;
        int run = 0;
        while( --i >= 0 && dct[i] == 0 )
            run++;
        score += table[run];
    }
    return score;
}

int decimate_score15_c( const dctcoef *dct )
{
    // Takes the pointer to element 0 and steps over it, unlike coeff_last and coeff_level_run for
    // 15 levels, which expect a pointer to element 1.
    return decimate_score_internal( dct + 1, 15, qenc_decimate_table4 );
}
int decimate_score16_c( const dctcoef *dct )
{
    return decimate_score_internal( dct, 16, qenc_decimate_table4 );
}
int decimate_score64_c( const dctcoef *dct )
{
    return decimate_score_internal( dct, 64, qenc_decimate_table8 );
}

// Scans down from the end and gives -1 for an all-zero block.
template<int n>
int coeff_last_c( const dctcoef *dct )
{
    int i = n - 1;
    while( i >= 0 && dct[i] == 0 )
        i--;
    return i;
}

// Lists the levels from the highest position down, each with the zeros below it. {5,0,-1,0} gives
// last = 2, levels -1 and 5, runs 1 and 0, and returns 2. The output arrays have 16 entries, so n
// must not exceed 16.
template<int n>
int coeff_level_run_c( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    int i_last = runlevel->last = coeff_last_c<n>( dct );
    int i_total = 0;
    /* An all-zero block is outside the contract; it yields no levels rather
     * than a read before the array. */
    while( i_last >= 0 )
    {
        runlevel->level[i_total] = dct[i_last];
        int run = 0;
        while( --i_last >= 0 && dct[i_last] == 0 )
            run++;
        runlevel->run[i_total++] = (uint8_t)run;
    }
    return i_total;
}

} // namespace

// Fills the table with portable routines first, then lets each instruction set overwrite what it
// improves. The blocks must stay in ascending order, as the last assignment wins and a slot not
// named in a later block keeps its earlier choice.
void qenc_quant_init_cqm( int i_cqm, uint32_t cpu, qenc_quant_functions_t *pf )
{
    pf->quant_8x8          = quant_8x8_c;
    pf->quant_4x4          = quant_4x4_c;
    pf->quant_4x4_dc       = quant_4x4_dc_c;
    pf->quant_2x2_dc       = quant_2x2_dc_c;

    pf->dequant_8x8        = dequant_8x8_c;
    pf->dequant_4x4        = dequant_4x4_c;
    pf->dequant_4x4_dc     = dequant_4x4_dc_c;

    pf->optimize_chroma_dc = optimize_chroma_dc_c;

    pf->denoise_dct        = denoise_dct_c;

    pf->decimate_score15   = decimate_score15_c;
    pf->decimate_score16   = decimate_score16_c;
    pf->decimate_score64   = decimate_score64_c;

    pf->coeff_last[QENC_CAT_LUMA_AC]        = coeff_last_c<15>;
    pf->coeff_last[QENC_CAT_LUMA_4x4]       = coeff_last_c<16>;
    pf->coeff_last[QENC_CAT_CHROMA_DC]      = coeff_last_c<4>;
    pf->coeff_last[QENC_CAT_LUMA_8x8]       = coeff_last_c<64>;
    pf->coeff_level_run[QENC_CAT_LUMA_AC]   = coeff_level_run_c<15>;
    pf->coeff_level_run[QENC_CAT_LUMA_4x4]  = coeff_level_run_c<16>;
    pf->coeff_level_run[QENC_CAT_CHROMA_DC] = coeff_level_run_c<4>;

#if QENC_HAVE_SIMD
    if( cpu & QENC_CPU_MMX )
    {
        pf->quant_8x8      = qenc_quant_8x8_mmx;
        pf->quant_4x4      = qenc_quant_4x4_mmx;
        pf->dequant_4x4    = qenc_dequant_4x4_mmx;
        pf->dequant_4x4_dc = qenc_dequant_4x4dc_mmx;
        pf->dequant_8x8    = qenc_dequant_8x8_mmx;
        // Has to follow the general assignments, which would otherwise overwrite the flat
        // versions.
        if( i_cqm == 0 )
        {
            pf->dequant_4x4 = qenc_dequant_4x4_flat16_mmx;
            pf->dequant_8x8 = qenc_dequant_8x8_flat16_mmx;
        }
        pf->denoise_dct    = qenc_denoise_dct_mmx;
    }
    if( cpu & QENC_CPU_MMX2 )
    {
        pf->quant_4x4_dc     = qenc_quant_4x4_dc_mmx2;
        pf->quant_2x2_dc     = qenc_quant_2x2_dc_mmx2;
        pf->decimate_score15 = qenc_decimate_score15_mmx2;
        pf->decimate_score16 = qenc_decimate_score16_mmx2;
        if( cpu & QENC_CPU_SLOWCTZ )
        {
            pf->decimate_score15 = qenc_decimate_score15_mmx2_slowctz;
            pf->decimate_score16 = qenc_decimate_score16_mmx2_slowctz;
        }
        pf->decimate_score64 = qenc_decimate_score64_mmx2;
        pf->coeff_last[QENC_CAT_LUMA_AC]       = qenc_coeff_last15_mmx2;
        pf->coeff_last[QENC_CAT_LUMA_4x4]      = qenc_coeff_last16_mmx2;
        pf->coeff_last[QENC_CAT_LUMA_8x8]      = qenc_coeff_last64_mmx2;
        pf->coeff_level_run[QENC_CAT_LUMA_AC]  = qenc_coeff_level_run15_mmx2;
        pf->coeff_level_run[QENC_CAT_LUMA_4x4] = qenc_coeff_level_run16_mmx2;
        /* the 4-entry level/run scan stays portable: both MMXEXT members
         * timed slower than it in every run of the Release pellix_bench
         * (6.6-8.2 ns against 6.1-7.0) */
        pf->coeff_last[QENC_CAT_CHROMA_DC] = qenc_coeff_last4_mmx2;
        if( cpu & QENC_CPU_LZCNT )
            pf->coeff_last[QENC_CAT_CHROMA_DC] = qenc_coeff_last4_mmx2_lzcnt;
    }
    // quant_2x2_dc is not set here, so it keeps the MMX2 choice until SSSE3 replaces it.
    if( cpu & QENC_CPU_SSE2 )
    {
        pf->quant_4x4_dc       = qenc_quant_4x4_dc_sse2;
        pf->quant_4x4          = qenc_quant_4x4_sse2;
        pf->quant_8x8          = qenc_quant_8x8_sse2;
        pf->dequant_4x4        = qenc_dequant_4x4_sse2;
        pf->dequant_4x4_dc     = qenc_dequant_4x4dc_sse2;
        pf->dequant_8x8        = qenc_dequant_8x8_sse2;
        if( i_cqm == 0 )
        {
            pf->dequant_4x4 = qenc_dequant_4x4_flat16_sse2;
            pf->dequant_8x8 = qenc_dequant_8x8_flat16_sse2;
        }
        pf->optimize_chroma_dc = qenc_optimize_chroma_dc_sse2;
        pf->denoise_dct        = qenc_denoise_dct_sse2;
        pf->decimate_score15   = qenc_decimate_score15_sse2;
        pf->decimate_score16   = qenc_decimate_score16_sse2;
        if( cpu & QENC_CPU_SLOWCTZ )
        {
            pf->decimate_score15 = qenc_decimate_score15_sse2_slowctz;
            pf->decimate_score16 = qenc_decimate_score16_sse2_slowctz;
        }
        pf->decimate_score64   = qenc_decimate_score64_sse2;
        pf->coeff_last[QENC_CAT_LUMA_AC]       = qenc_coeff_last15_sse2;
        pf->coeff_last[QENC_CAT_LUMA_4x4]      = qenc_coeff_last16_sse2;
        pf->coeff_last[QENC_CAT_LUMA_8x8]      = qenc_coeff_last64_sse2;
        pf->coeff_level_run[QENC_CAT_LUMA_AC]  = qenc_coeff_level_run15_sse2;
        pf->coeff_level_run[QENC_CAT_LUMA_4x4] = qenc_coeff_level_run16_sse2;
        // Nested in the SSE2 block because these routines need both features; LZCNT alone selects
        // nothing.
        if( cpu & QENC_CPU_LZCNT )
        {
            pf->coeff_last[QENC_CAT_LUMA_AC]       = qenc_coeff_last15_sse2_lzcnt;
            pf->coeff_last[QENC_CAT_LUMA_4x4]      = qenc_coeff_last16_sse2_lzcnt;
            pf->coeff_last[QENC_CAT_LUMA_8x8]      = qenc_coeff_last64_sse2_lzcnt;
            pf->coeff_level_run[QENC_CAT_LUMA_AC]  = qenc_coeff_level_run15_sse2_lzcnt;
            pf->coeff_level_run[QENC_CAT_LUMA_4x4] = qenc_coeff_level_run16_sse2_lzcnt;
        }
    }
    // The dequantisers and the coefficient scans keep their SSE2 choices, flat versions included.
    if( cpu & QENC_CPU_SSSE3 )
    {
        pf->quant_2x2_dc       = qenc_quant_2x2_dc_ssse3;
        pf->quant_4x4_dc       = qenc_quant_4x4_dc_ssse3;
        pf->quant_4x4          = qenc_quant_4x4_ssse3;
        pf->quant_8x8          = qenc_quant_8x8_ssse3;
        pf->optimize_chroma_dc = qenc_optimize_chroma_dc_ssse3;
        pf->denoise_dct        = qenc_denoise_dct_ssse3;
        pf->decimate_score15   = qenc_decimate_score15_ssse3;
        pf->decimate_score16   = qenc_decimate_score16_ssse3;
        if( cpu & QENC_CPU_SLOWCTZ )
        {
            pf->decimate_score15 = qenc_decimate_score15_ssse3_slowctz;
            pf->decimate_score16 = qenc_decimate_score16_ssse3_slowctz;
        }
        pf->decimate_score64   = qenc_decimate_score64_ssse3;
    }
    if( cpu & QENC_CPU_SSE4 )
    {
        pf->quant_4x4_dc       = qenc_quant_4x4_dc_sse4;
        pf->quant_4x4          = qenc_quant_4x4_sse4;
        pf->quant_8x8          = qenc_quant_8x8_sse4;
        pf->optimize_chroma_dc = qenc_optimize_chroma_dc_sse4;
    }
    if( cpu & QENC_CPU_AVX )
    {
        /* The general versions, also for flat matrices. */
        pf->dequant_4x4        = qenc_dequant_4x4_avx;
        pf->dequant_8x8        = qenc_dequant_8x8_avx;
        pf->dequant_4x4_dc     = qenc_dequant_4x4dc_avx;
        pf->optimize_chroma_dc = qenc_optimize_chroma_dc_avx;
        pf->denoise_dct        = qenc_denoise_dct_avx;
    }
#else
    (void)i_cqm;
    (void)cpu;
#endif

    // Luma DC has 16 levels like a 4x4 block, and chroma AC has 15 like luma AC, so they share
    // routines. Copying after the ladder matters: done earlier, these slots would miss the later
    // replacements.
    pf->coeff_last[QENC_CAT_LUMA_DC]        = pf->coeff_last[QENC_CAT_LUMA_4x4];
    pf->coeff_last[QENC_CAT_CHROMA_AC]      = pf->coeff_last[QENC_CAT_LUMA_AC];
    pf->coeff_level_run[QENC_CAT_LUMA_DC]   = pf->coeff_level_run[QENC_CAT_LUMA_4x4];
    pf->coeff_level_run[QENC_CAT_CHROMA_AC] = pf->coeff_level_run[QENC_CAT_LUMA_AC];
}

void qenc_quant_init( qenc_t *h, uint32_t cpu, qenc_quant_functions_t *pf )
{
    qenc_quant_init_cqm( h->param.i_cqm, cpu, pf );
}
