/* Macroblock analysis, provisional form: intra macroblocks are sent as I_PCM
 * and every macroblock of a P slice is skipped.  The motion-vector cost
 * tables are built as the motion search will use them. */
#include "encoder/analyse.h"

#include <math.h>

/* Vector components reach +-4 x 2048 quarter pixels. */
#define MV_COST_RANGE (4*2048)

/* Lagrange multiplier of the motion cost at each QP: 0.85 x 2^((qp-12)/6),
 * at least 1. */
static int analyse_lambda( int qp )
{
    int l = (int)( 0.85 * pow( 2.0, ( qp - 12 ) / 6.0 ) + 0.5 );
    return l < 1 ? 1 : l;
}

float *qenc_mv_cost_log_table( qenc_t *h )
{
    (void)h;
    float *logs = (float *)qenc_malloc( ( 2*MV_COST_RANGE + 1 ) * (int)sizeof(float) );
    if( !logs )
        return NULL;
    logs[0] = 0.718f;
    for( int i = 1; i <= 2*MV_COST_RANGE; i++ )
        logs[i] = log2f( (float)( i + 1 ) ) * 2.f + 1.718f;
    return logs;
}

int qenc_init_mv_costs_for_qp( qenc_t *h, float *logs, int qp )
{
    if( h->cost_mv[qp] )
        return 0;
    int lambda = analyse_lambda( qp );
    uint16_t *table = (uint16_t *)qenc_malloc( ( 4*MV_COST_RANGE + 1 ) * (int)sizeof(uint16_t) );
    if( !table )
        return -1;
    uint16_t *centre = table + 2*MV_COST_RANGE;
    for( int i = 0; i <= 2*MV_COST_RANGE; i++ )
    {
        float c = lambda * logs[i] + .5f;
        uint16_t v = (uint16_t)QENC_MIN( c, 65535.f );
        centre[i] = centre[-i] = v;
    }
    h->cost_mv[qp] = centre;
    return 0;
}

void qenc_analyse_free_costs( qenc_t *h )
{
    for( int qp = 0; qp <= QENC_QP_MAX; qp++ )
        if( h->cost_mv[qp] )
        {
            qenc_free( h->cost_mv[qp] - 2*MV_COST_RANGE );
            h->cost_mv[qp] = NULL;
        }
}

void qenc_macroblock_mode_decision( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    if( h->sh.i_type == SLICE_TYPE_I )
    {
        mb->i_type = I_PCM;
        mb->i_partition = PART_16x16;
    }
    else
    {
        mb->i_type = P_SKIP;
        mb->i_partition = PART_16x16;
    }
    mb->i_cbp_luma = 0;
    mb->i_cbp_chroma = 0;
    mb->b_transform_8x8 = 0;
}
