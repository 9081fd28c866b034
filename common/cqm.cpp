/* Quantisation matrices and the quantisation tables built from them. */
#include "common/cqm.h"

#include <math.h>
#include <stdlib.h>

#include "common/common.h"

// Builds the encoder's quantisation tables from six scaling lists, and reads such lists from
// JM-format text. The build decides which lists can share memory, allocates, derives six base rows
// of multipliers from the constant scales and shifts them out to QP 0..69. While filling, it
// records the QPs whose multipliers overflow 16 bits or fall to zero, and uses them at the end to
// narrow the QP range. The noise offsets come after the fill because they read the QP 51 rows.
// Freeing recognises shared tables by comparing pointers. Parsing writes only the parameters'
// lists and leaves built tables alone.
const uint8_t qenc_cqm_jvt4i[16] =
{
     6, 13, 20, 28,
    13, 20, 28, 32,
    20, 28, 32, 37,
    28, 32, 37, 42,
};
const uint8_t qenc_cqm_jvt4p[16] =
{
    10, 14, 20, 24,
    14, 20, 24, 27,
    20, 24, 27, 30,
    24, 27, 30, 34,
};
const uint8_t qenc_cqm_jvt8i[64] =
{
     6, 10, 13, 16, 18, 23, 25, 27,
    10, 11, 16, 18, 23, 25, 27, 29,
    13, 16, 18, 23, 25, 27, 29, 31,
    16, 18, 23, 25, 27, 29, 31, 33,
    18, 23, 25, 27, 29, 31, 33, 36,
    23, 25, 27, 29, 31, 33, 36, 38,
    25, 27, 29, 31, 33, 36, 38, 40,
    27, 29, 31, 33, 36, 38, 40, 42,
};
const uint8_t qenc_cqm_jvt8p[64] =
{
     9, 13, 15, 17, 19, 21, 22, 24,
    13, 13, 17, 19, 21, 22, 24, 25,
    15, 17, 19, 21, 22, 24, 25, 27,
    17, 19, 21, 22, 24, 25, 27, 28,
    19, 21, 22, 24, 25, 27, 28, 30,
    21, 22, 24, 25, 27, 28, 30, 32,
    22, 24, 25, 27, 28, 30, 32, 33,
    24, 25, 27, 28, 30, 32, 33, 35,
};
// A weight of 16 is neutral: the build computes (scale * 16 + 8) / 16, which gives the scale back,
// so 13107 stays 13107.
const uint8_t qenc_cqm_flat16[64] =
{
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};

// A step of six QPs doubles the quantiser, so six rows are enough: after 10, 11, 13, 14, 16, 18
// the next value would be 20, the first row shifted left by one.
const int qenc_dequant4_scale[6][3] =
{
    { 10, 13, 16 },
    { 11, 14, 18 },
    { 13, 16, 20 },
    { 14, 18, 23 },
    { 16, 20, 25 },
    { 18, 23, 29 },
};
const int qenc_quant4_scale[6][3] =
{
    { 13107, 8066, 5243 },
    { 11916, 7490, 4660 },
    { 10082, 6554, 4194 },
    {  9362, 5825, 3647 },
    {  8192, 5243, 3355 },
    {  7282, 4559, 2893 },
};
// Symmetric, so the transposed layout picks the same class. Position 10 is row 1, column 2, which
// reads entry 4*1 + 2 = 6 and gives class 5.
const uint8_t qenc_quant8_class[16] =
{
    0, 3, 4, 3,
    3, 1, 5, 1,
    4, 5, 2, 5,
    3, 1, 5, 1,
};
const int qenc_dequant8_scale[6][6] =
{
    { 20, 18, 32, 19, 25, 24 },
    { 22, 19, 35, 21, 28, 26 },
    { 26, 23, 42, 24, 33, 31 },
    { 28, 25, 45, 26, 35, 33 },
    { 32, 28, 51, 30, 40, 38 },
    { 36, 32, 58, 34, 46, 43 },
};
const int qenc_quant8_scale[6][6] =
{
    { 13107, 11428, 20972, 12222, 16777, 15481 },
    { 11916, 10826, 19174, 11058, 14980, 14290 },
    { 10082,  8943, 15978,  9675, 12710, 11985 },
    {  9362,  8228, 14913,  8931, 11984, 11259 },
    {  8192,  7346, 13159,  7740, 10486,  9777 },
    {  7282,  6428, 11570,  6830,  9118,  8640 },
};

namespace {

constexpr int QP_ROWS = QENC_QP_MAX + 1;
constexpr int DENOISE_LEVELS = 18;

// Adds the odd bit of the column to the odd bit of the row: k = 6 (row 1, column 2) gives 1, k = 5
// (row 1, column 1) gives 2.
inline int class4( int k ) { return (k & 1) + ((k >> 2) & 1); }
inline int class8( int k ) { return qenc_quant8_class[4 * ((k >> 3) & 3) + (k & 3)]; }

/* Zero-filled, so entries the build leaves unset (the bias of a zero
 * multiplier, the 8x8 tables without the 8x8 transform) read as 0. */
void *alloc_zeroed( int i_size )
{
    void *p = qenc_malloc( i_size );
    // A null result goes back to the caller, which turns it into the failure path.
    if( p )
        memset( p, 0, (size_t)i_size );
    return p;
}

} // namespace

/* One pass over the six matrices and all QPs; the steps share the tables
 * they fill, which is why they stay together. */
int qenc_cqm_init( qenc_t *h, const qenc_cqm_setup_t *setup )
{
    qenc_param_t *param = &h->param;
    // Rounding terms in 64ths, in the order of the lists: intra luma, inter luma, intra chroma,
    // inter chroma. 32 would round to nearest, so a larger dead zone parameter rounds more values
    // down; the chroma terms are fixed at 21/64 (about a third) and 11/64 (about a sixth).
    const int dz[4] =
    {
        32 - param->analyse.i_deadzone_intra,
        32 - param->analyse.i_deadzone_inter,
        21,
        11,
    };
    // Start values outside the QP range mean "no bad QP seen": -1 lies below every QP and 70
    // above, so the tests at the end then move neither bound.
    int max_qp_err = -1;
    int max_chroma_qp_err = -1;
    int min_qp_err = QP_ROWS;

    /* Equal lists share their tables; bias tables also need an equal dead zone. */
    for( int i = 0; i < 6; i++ )
    {
        const int size = i < 4 ? 16 : 64;
        int j;
        // Only lists of the same size are compared, 0..3 among themselves and 4..5 among
        // themselves. Stopping at j == i means that no earlier list matches.
        for( j = (i < 4 ? 0 : 4); j < i; j++ )
            if( !memcmp( setup->scaling_list[i], setup->scaling_list[j], size ) )
                break;
        if( j < i )
        {
            if( i < 4 )
            {
                // The match j is an earlier list, so its three tables already exist; only pointers
                // are copied, and the fill later writes equal values through both.
                h->quant4_mf[i]   = h->quant4_mf[j];
                h->dequant4_mf[i] = h->dequant4_mf[j];
                h->unquant4_mf[i] = h->unquant4_mf[j];
            }
            else
            {
                h->quant8_mf[i-4]   = h->quant8_mf[j-4];
                h->dequant8_mf[i-4] = h->dequant8_mf[j-4];
                h->unquant8_mf[i-4] = h->unquant8_mf[j-4];
            }
        }
        else
        {
            if( i < 4 )
            {
                // Multipliers and their inverses get one row per QP, dequantisation only six, as
                // its rows depend on qp % 6 alone. A failure jumps to the delete, which walks all
                // the table pointers, so they must be null or valid on entry; tables from a
                // previous build must be deleted first, since the pointers are overwritten here.
                if( !(h->quant4_mf[i]   = (uint16_t (*)[16])alloc_zeroed( QP_ROWS * 16 * sizeof(uint16_t) )) ||
                    !(h->dequant4_mf[i] = (int (*)[16])alloc_zeroed( 6 * 16 * sizeof(int) )) ||
                    !(h->unquant4_mf[i] = (int (*)[16])alloc_zeroed( QP_ROWS * 16 * sizeof(int) )) )
                    goto fail;
            }
            else
            {
                if( !(h->quant8_mf[i-4]   = (uint16_t (*)[64])alloc_zeroed( QP_ROWS * 64 * sizeof(uint16_t) )) ||
                    !(h->dequant8_mf[i-4] = (int (*)[64])alloc_zeroed( 6 * 64 * sizeof(int) )) ||
                    !(h->unquant8_mf[i-4] = (int (*)[64])alloc_zeroed( QP_ROWS * 64 * sizeof(int) )) )
                    goto fail;
            }
        }

        // Searched afresh, because lists that share multipliers may still round differently: with
        // six flat lists, the chroma biases need their own tables unless the luma dead zones
        // happen to give 21 or 11. The & 3 gives the 8x8 lists 4 and 5 the luma terms 0 and 1.
        for( j = (i < 4 ? 0 : 4); j < i; j++ )
            if( !memcmp( setup->scaling_list[i], setup->scaling_list[j], size ) && dz[i&3] == dz[j&3] )
                break;
        if( j < i )
        {
            if( i < 4 )
                h->quant4_bias[i] = h->quant4_bias[j];
            else
                h->quant8_bias[i-4] = h->quant8_bias[j-4];
        }
        else if( i < 4 )
        {
            if( !(h->quant4_bias[i] = (uint16_t (*)[16])alloc_zeroed( QP_ROWS * 16 * sizeof(uint16_t) )) )
                goto fail;
        }
        else if( !(h->quant8_bias[i-4] = (uint16_t (*)[64])alloc_zeroed( QP_ROWS * 64 * sizeof(uint16_t) )) )
            goto fail;
    }

    {
        /* Intermediate multipliers by list, qp % 6 and position. */
        int quant4_mf[4][6][16];
        int quant8_mf[2][6][64];

        // Divisions by the weights are done for six rows only; the loop over all QPs reaches the
        // others by shifting.
        for( int q = 0; q < 6; q++ )
        {
            for( int i = 0; i < 4; i++ )
                for( int k = 0; k < 16; k++ )
                {
                    // The weight is a divisor below, so a list must not hold 0.
                    const int w = setup->scaling_list[i][k];
                    h->dequant4_mf[i][q][k] = qenc_dequant4_scale[q][class4( k )] * w;
                    // Adding w / 2 rounds the division to nearest. For weight 13 in class 1 at q =
                    // 0 this is (8066 * 16 + 6) / 13 = 9927.
                    quant4_mf[i][q][k] = (qenc_quant4_scale[q][class4( k )] * 16 + (w >> 1)) / w;
                }
            for( int i = 0; i < 2; i++ )
                for( int k = 0; k < 64; k++ )
                {
                    const int w = setup->scaling_list[4+i][k];
                    h->dequant8_mf[i][q][k] = qenc_dequant8_scale[q][class8( k )] * w;
                    quant8_mf[i][q][k] = (qenc_quant8_scale[q][class8( k )] * 16 + (w >> 1)) / w;
                }
        }

        for( int qp = 0; qp < QP_ROWS; qp++ )
        {
            // p counts the doublings of the step size and q picks the base row.
            const int p = qp / 6;
            const int q = qp % 6;
            for( int i = 0; i < 4; i++ )
                for( int k = 0; k < 16; k++ )
                {
                    const int m = quant4_mf[i][q][k];
                    // The inverse of the multiplier, in fixed point: m = 13107 at QP 0 gives 2^23
                    // / 13107 = 640. The shift reaches 34 at QP 69, hence the 64-bit constant. m
                    // cannot be 0 here: even the smallest scale with weight 255 gives 2893 * 16 /
                    // 255, about 181.
                    h->unquant4_mf[i][qp][k] = (int)( (1ULL << (p + 23)) / (uint64_t)m );
                    // This is 2m / 2^p, rounded once bits are dropped. It is split at QP 12
                    // because the rounding shift p - 2 would be negative below that. m = 13107
                    // gives 26214 at QP 0, 13107 at QP 6 and 6554 at QP 12.
                    const int j = qp < 12 ? m << (1 - p) : (m + (1 << (p - 2))) >> (p - 1);
                    h->quant4_mf[i][qp][k] = (uint16_t)j;
                    // A multiplier of 0 would quantise everything to 0 and divide by zero in the
                    // bias, so the QP is recorded as too high and the bias stays 0. m = 229 still
                    // gives 1 at QP 57 but 0 at QP 63.
                    if( !j )
                    {
                        min_qp_err = QENC_MIN( min_qp_err, qp );
                        continue;
                    }
                    /* Round towards the dead zone, but keep bias * j <= 32768. */
                    h->quant4_bias[i][qp][k] = (uint16_t)QENC_MIN( (dz[i] * 1024 + j / 2) / j, 32768 / j );
                    // The stored value has lost its upper bits, so this QP must not be used. The
                    // default intra list shows it: weight 6 gives m = 34952, which doubles to
                    // 69904 at QP 0, while QP 1 gives 63552 and fits. Luma and chroma are kept
                    // apart because chroma failures are chroma QPs and need mapping back to luma
                    // ones.
                    if( j > 0xffff )
                    {
                        if( i < 2 )
                            max_qp_err = QENC_MAX( max_qp_err, qp );
                        else
                            max_chroma_qp_err = QENC_MAX( max_chroma_qp_err, qp );
                    }
                }
            // Without the 8x8 transform these tables stay allocated but zero.
            if( param->analyse.b_8x8dct )
                for( int i = 0; i < 2; i++ )
                    for( int k = 0; k < 64; k++ )
                    {
                        const int m = quant8_mf[i][q][k];
                        h->unquant8_mf[i][qp][k] = (int)( (1ULL << (p + 24)) / (uint64_t)m );
                        // Here the multiplier is m / 2^p, without the doubling of the 4x4 case, so
                        // only QPs below 6 need no rounding: 13107 becomes (13107 + 2) >> 2 = 3277
                        // at QP 12.
                        const int j = qp < 6 ? m : (m + (1 << (p - 1))) >> p;
                        h->quant8_mf[i][qp][k] = (uint16_t)j;
                        if( !j )
                        {
                            min_qp_err = QENC_MIN( min_qp_err, qp );
                            continue;
                        }
                        // With a term of 32 and j = 13107 the first operand is (32768 + 6553) /
                        // 13107 = 3, but 3 * 13107 exceeds 32768, so the second operand holds the
                        // bias at 2.
                        h->quant8_bias[i][qp][k] = (uint16_t)QENC_MIN( (dz[i] * 1024 + j / 2) / j, 32768 / j );
                        if( j > 0xffff )
                            max_qp_err = QENC_MAX( max_qp_err, qp );
                    }
        }
    }

    /* Emergency noise reduction for QPs above 51: offsets grow from 0 to
     * 32767 (which clears every coefficient) over the 18 levels. */
    if( !(h->denoise_level_offsets = (uint16_t (*)[3][64])alloc_zeroed( DENOISE_LEVELS * 3 * 64 * sizeof(uint16_t) )) )
        goto fail;
    for( int n = 0; n < DENOISE_LEVELS; n++ )
        for( int c = 0; c < 3; c++ )
        {
            // Sets 0 and 2 fill only the first 16 of their 64 entries; the rest stay 0.
            const int size = c == 1 ? 64 : 16;
            for( int k = 0; k < size; k++ )
            {
                uint16_t *o = &h->denoise_level_offsets[n][c][k];
                if( n == DENOISE_LEVELS - 1 )
                {
                    *o = 32767;
                    continue;
                }
                // In set 2, the coefficients after the first are reduced from level 0 on; all
                // other offsets start at level 12.
                const int t = (c == 2 && k >= 1) ? 0 : 12;
                if( n < t )
                {
                    *o = 0;
                    continue;
                }
                // Offsets scale with the inter list's inverse multipliers at QP 51. For the 8x8
                // set these are 0 when the 8x8 transform is off, so its offsets are 0 below the
                // last level.
                const double s = c == 1 ? h->unquant8_mf[1][51][k] : h->unquant4_mf[1][51][k];
                // x grows linearly from the start level, so the offset grows exponentially. With a
                // flat list, position 0 of set 0 has s = 229383; at level 12, x is 0.3 and the
                // offset 159.
                const double x = 1.8 * (n + 1 - t) / (18 - t);
                *o = (uint16_t)QENC_MIN( s * 0.003 * (pow( 2.0, x ) - 1.0) + 0.5, 32767.0 );
            }
        }

    // In lossless mode the QP bounds are left as they are, whatever the fill recorded.
    if( !setup->b_lossless )
    {
        const uint8_t *chroma = setup->chroma_qp_table;
        // The table ends at luma QP 51, so higher QPs use its last entry.
        auto chroma_qp = [chroma]( int qp ) { return (int)chroma[QENC_MIN( qp, 51 )]; };
        /* The QP bounds only matter for chroma tables that never rise far
         * enough; the range check below then fails. */
        while( param->rc.i_qpmin <= QENC_QP_MAX && chroma_qp( param->rc.i_qpmin ) <= max_chroma_qp_err )
            param->rc.i_qpmin++;
        // Multipliers shrink as QP grows, so the lowest QP with a zero ends the usable range: 63
        // would lower the maximum to 62.
        if( param->rc.i_qpmax >= min_qp_err )
            param->rc.i_qpmax = min_qp_err - 1;
        // The minimum may already have risen for chroma; it is only ever raised here, so the
        // stricter of the two limits holds.
        if( max_qp_err >= param->rc.i_qpmin )
            param->rc.i_qpmin = max_qp_err + 1;
        /* Without CABAC below High profile, the lowest QPs can give levels
         * CAVLC cannot code. */
        if( !param->b_cabac && setup->i_profile_idc < 100 )
            while( param->rc.i_qpmax < QENC_QP_MAX && (chroma_qp( param->rc.i_qpmax ) <= 12 || param->rc.i_qpmax <= 12) )
                param->rc.i_qpmax++;
        // Both bounds move independently and can cross, which leaves no QP that suits all lists.
        if( param->rc.i_qpmin > param->rc.i_qpmax )
        {
            qenc_log( h, QENC_LOG_ERROR, "Impossible QP constraints for CQM (min=%d, max=%d)\n", param->rc.i_qpmin, param->rc.i_qpmax );
            return -1;
        }
    }
    return 0;

// Reached only by failed allocations; the delete copes with a half-built set.
fail:
    qenc_cqm_delete( h );
    return -1;
}

void qenc_cqm_delete( qenc_t *h )
{
    for( int i = 0; i < 4; i++ )
    {
        // A table is freed at the first list that holds its pointer. One comparison covers three
        // tables, because the build shares or allocates them together.
        int j;
        for( j = 0; j < i; j++ )
            if( h->quant4_mf[i] == h->quant4_mf[j] )
                break;
        if( j == i )
        {
            qenc_free( h->quant4_mf[i] );
            qenc_free( h->dequant4_mf[i] );
            qenc_free( h->unquant4_mf[i] );
        }
        // The biases need their own comparison, as they may be separate where the multipliers are
        // shared.
        for( j = 0; j < i; j++ )
            if( h->quant4_bias[i] == h->quant4_bias[j] )
                break;
        if( j == i )
            qenc_free( h->quant4_bias[i] );
    }
    for( int i = 0; i < 2; i++ )
    {
        if( i == 0 || h->quant8_mf[1] != h->quant8_mf[0] )
        {
            qenc_free( h->quant8_mf[i] );
            qenc_free( h->dequant8_mf[i] );
            qenc_free( h->unquant8_mf[i] );
        }
        if( i == 0 || h->quant8_bias[1] != h->quant8_bias[0] )
            qenc_free( h->quant8_bias[i] );
    }
    qenc_free( h->denoise_level_offsets );

    /* Nothing dangles: a second delete frees nothing. */
    for( int i = 0; i < 4; i++ )
    {
        // Separate assignments, since the pointer types differ (uint16_t and int rows).
        h->quant4_mf[i] = h->quant4_bias[i] = NULL;
        h->dequant4_mf[i] = h->unquant4_mf[i] = NULL;
    }
    for( int i = 0; i < 2; i++ )
    {
        h->quant8_mf[i] = h->quant8_bias[i] = NULL;
        h->dequant8_mf[i] = h->unquant8_mf[i] = NULL;
    }
    h->denoise_level_offsets = NULL;
}

// On failure the list may be partly overwritten, so its contents count only when 0 is returned.
int qenc_cqm_parse_list( qenc_t *h, const char *buf, const char *name, uint8_t *cqm,
                         const uint8_t *jvt, int length )
{
    const char *p = strstr( buf, name );
    if( !p )
    {
        memset( cqm, 16, (size_t)length );
        return 0;
    }
    // Skips the name, whose own digits (as in 4X4) would otherwise be read as coefficients.
    p += strlen( name );
    /* JM names the chroma lists with a U or V suffix; the first one found counts. */
    if( *p == 'U' || *p == 'V' )
        p++;

    // Marks where the next list's name begins, to detect a list that runs on into it.
    const char *nextvar = strstr( p, "INT" );
    int i;
    // p stays on the number just read, so the search for a separator comes first to step past it.
    // This also means a separator must stand between the name and the first value.
    for( i = 0; i < length && (p = strpbrk( p, " \t\n," )) && (p = strpbrk( p, "0123456789" )); i++ )
    {
        /* strtol saturates on overflow, which then fails the range check. */
        long coef = strtol( p, NULL, 10 );
        // Only a leading 0 selects the default list; a 0 further on fails the range check.
        if( i == 0 && coef == 0 )
        {
            memcpy( cqm, jvt, (size_t)length );
            return 0;
        }
        if( coef < 1 || coef > 255 )
        {
            qenc_log( h, QENC_LOG_ERROR, "bad coefficient in list '%s'\n", name );
            return -1;
        }
        cqm[i] = (uint8_t)coef;
    }

    // A short list goes on reading from the next one, even taking the 4 of a name such as INTRA4X4
    // as a value. The count can then be right, but p lies past the next name.
    if( i != length || (nextvar && p > nextvar) )
    {
        qenc_log( h, QENC_LOG_ERROR, "not enough coefficients in list '%s'\n", name );
        return -1;
    }
    return 0;
}

int qenc_cqm_parse_file( qenc_t *h, const char *filename )
{
    qenc_param_t *p = &h->param;
    p->i_cqm = QENC_CQM_CUSTOM;

    char *buf = qenc_slurp_file( filename );
    if( !buf )
    {
        qenc_log( h, QENC_LOG_ERROR, "can't open file '%s'\n", filename );
        return -1;
    }

    /* Comments run from '#' to the end of the line, anywhere, even inside a list. */
    for( char *c = buf; (c = strchr( c, '#' )) != NULL; )
        while( *c && *c != '\n' )
            *c++ = ' ';

    int b_error = 0;
    // The results are combined with |=, which does not short-circuit. Chroma lists fall back to
    // the same defaults as luma.
    b_error |= qenc_cqm_parse_list( h, buf, "INTRA4X4_LUMA",   p->cqm4iy, qenc_cqm_jvt4i, 16 );
    b_error |= qenc_cqm_parse_list( h, buf, "INTRA4X4_CHROMA", p->cqm4ic, qenc_cqm_jvt4i, 16 );
    b_error |= qenc_cqm_parse_list( h, buf, "INTER4X4_LUMA",   p->cqm4py, qenc_cqm_jvt4p, 16 );
    b_error |= qenc_cqm_parse_list( h, buf, "INTER4X4_CHROMA", p->cqm4pc, qenc_cqm_jvt4p, 16 );
    b_error |= qenc_cqm_parse_list( h, buf, "INTRA8X8_LUMA",   p->cqm8iy, qenc_cqm_jvt8i, 64 );
    b_error |= qenc_cqm_parse_list( h, buf, "INTER8X8_LUMA",   p->cqm8py, qenc_cqm_jvt8p, 64 );

    qenc_free( buf );
    return b_error ? -1 : 0;
}
