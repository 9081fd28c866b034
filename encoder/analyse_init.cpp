/* Analysis set-up: the lambdas by QP, the motion-vector and reference-index
 * cost tables, and the per-macroblock preparation of the analysis (RD level,
 * quantiser-dependent lambdas, noise reduction, vector limits, the wait for
 * reference rows coded by other frame threads). */
#include "encoder/analyse.h"

#include <math.h>
#include <pthread.h>

/* Quarter-pel component differences reach +-4 x 4096. */
#define MV_COST_RANGE  16384
#define FPEL_COST_RANGE 4096
/* Full-pel searches keep six pixels clear of the limits. */
#define FPEL_BORDER 6

/* lambda = max(1, round(2^((qp-12)/6))); lambda2 = floor(230.4 x 2^((qp-12)/3))
 * (0.9 x 2^((qp-12)/3) in 1/256 units). */
const uint16_t qenc_lambda_table[QENC_QP_MAX+1] =
{
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 4, 4, 4, 5, 6, 6, 7,
    8, 9, 10, 11, 13, 14, 16, 18, 20, 23,
    25, 29, 32, 36, 40, 45, 51, 57, 64, 72,
    81, 91, 102, 114, 128, 144, 161, 181, 203, 228,
    256, 287, 323, 362, 406, 456, 512, 575, 645, 724,
};

const int32_t qenc_lambda2_table[QENC_QP_MAX+1] =
{
    14, 18, 22, 28, 36, 45, 57, 72,
    91, 115, 145, 182, 230, 290, 365, 460,
    580, 731, 921, 1161, 1462, 1843, 2322, 2925,
    3686, 4644, 5851, 7372, 9289, 11703, 14745, 18578,
    23407, 29491, 37156, 46814, 58982, 74313, 93628, 117964,
    148626, 187257, 235929, 297252, 374514, 471859, 594505, 749029,
    943718, 1189010, 1498059, 1887436, 2378021, 2996119, 3774873, 4756042,
    5992238, 7549747, 9512085, 11984476, 15099494, 19024170, 23968953, 30198988,
    38048341, 47937906, 60397977, 76096683, 95875813, 120795955,
};

/* Trellis lambdas for luma (row 0, 0.85^2 x 64 x 2^(qp/3)) and chroma (row 1,
 * 0.65^2 x 64 x 2^(qp/3)), rounded and capped at 2^27 - 1.  Two entries keep
 * their historic values, one below the rounded formula: QP 19 of row 0 and
 * QP 51 of row 1. */
const int32_t qenc_trellis_lambda2_table[2][82] =
{
    {
        46, 58, 73, 92, 117, 147, 185, 233,
        294, 370, 466, 587, 740, 932, 1174, 1480,
        1864, 2349, 2959, 3728, 4698, 5919, 7457, 9395,
        11837, 14914, 18791, 23675, 29828, 37582, 47350, 59657,
        75163, 94700, 119314, 150326, 189399, 238628, 300652, 378798,
        477256, 601304, 757596, 954511, 1202609, 1515192, 1909023, 2405218,
        3030385, 3818045, 4810436, 6060769, 7636091, 9620872, 12121539, 15272182,
        19241743, 24243077, 30544363, 38483486, 48486154, 61088726, 76966972, 96972308,
        122177453, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727,
    },
    {
        27, 34, 43, 54, 68, 86, 108, 136,
        172, 216, 273, 343, 433, 545, 687, 865,
        1090, 1374, 1731, 2180, 2747, 3461, 4361, 5494,
        6922, 8721, 10988, 13844, 17443, 21977, 27689, 34886,
        43953, 55378, 69772, 87907, 110756, 139544, 175814, 221512,
        279087, 351628, 443023, 558174, 703256, 886047, 1116349, 1406511,
        1772093, 2232698, 2813023, 3544186, 4465396, 5626046, 7088374, 8930791,
        11252092, 14176748, 17861583, 22504184, 28353495, 35723165, 45008368, 56706990,
        71446330, 90016736, 113413980, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727,
    }
};

/* Weight of chroma distortion by the luma-chroma QP gap (index gap + 12):
 * 256 x 2^((i-12)/3), truncated, capped at 65535. */
const uint16_t qenc_chroma_lambda2_offset_table[37] =
{
    16, 20, 25, 32, 40, 50, 64, 80, 101, 128,
    161, 203, 256, 322, 406, 512, 645, 812, 1024, 1290,
    1625, 2048, 2580, 3250, 4096, 5160, 6501, 8192, 10321, 13003,
    16384, 20642, 26007, 32768, 41285, 52015, 65535,
};

/* Rate of a reference index by QP and by the number of active references
 * (1, 2, 3 or more); shared by every encoder of the process. */
uint16_t ref_cost_table[QENC_QP_MAX+1][3][33];
pthread_mutex_t qenc_mv_cost_mutex = PTHREAD_MUTEX_INITIALIZER;

float *qenc_mv_cost_log_table( qenc_t *h )
{
    (void)h;
    float *logs = (float *)qenc_malloc( ( MV_COST_RANGE + 1 ) * (int)sizeof(float) );
    if( !logs )
        return NULL;
    logs[0] = 0.718f;
    for( int i = 1; i <= MV_COST_RANGE; i++ )
        logs[i] = log2f( (float)( i + 1 ) ) * 2.f + 1.718f;
    return logs;
}

static int ue_size( int i )
{
    return 2 * ( 31 - __builtin_clz( (unsigned)i + 1 ) ) + 1;
}

/* Each QP's row is written once, by the first encoder that needs it: a row
 * other encoders may be reading is never rewritten. */
static uint8_t ref_cost_ready[QENC_QP_MAX+1];

static void init_ref_costs( int qp )
{
    int lambda = qenc_lambda_table[qp];
    pthread_mutex_lock( &qenc_mv_cost_mutex );
    if( !ref_cost_ready[qp] )
    {
        for( int i = 0; i < 33; i++ )
        {
            ref_cost_table[qp][0][i] = 0;
            ref_cost_table[qp][1][i] = (uint16_t)QENC_MIN( lambda, 65535 );
            ref_cost_table[qp][2][i] = (uint16_t)QENC_MIN( lambda * ue_size( i ), 65535 );
        }
        ref_cost_ready[qp] = 1;
    }
    pthread_mutex_unlock( &qenc_mv_cost_mutex );
}

int qenc_init_mv_costs_for_qp( qenc_t *h, float *logs, int qp )
{
    if( h->mv_cost_table[qp] )
        return 0;
    float lambda = (float)qenc_lambda_table[qp];
    uint16_t *table = (uint16_t *)qenc_malloc( ( 2*MV_COST_RANGE + 1 ) * (int)sizeof(uint16_t) );
    if( !table )
        return -1;
    uint16_t *centre = table + MV_COST_RANGE;
    for( int i = 0; i <= MV_COST_RANGE; i++ )
    {
        float v = lambda * logs[i];
        uint16_t c = v < 65534.5f ? (uint16_t)( v + 0.5f ) : 65535;
        centre[i] = centre[-i] = c;
    }
    h->mv_cost_table[qp] = centre;

    init_ref_costs( qp );

    if( h->param.analyse.i_me > QENC_ME_UMH && !h->fpel_mv_cost_table[qp][0] )
        for( int j = 0; j < 4; j++ )
        {
            uint16_t *fpel = (uint16_t *)qenc_malloc( ( 2*FPEL_COST_RANGE + 1 ) * (int)sizeof(uint16_t) );
            if( !fpel )
                return -1;
            fpel += FPEL_COST_RANGE;
            for( int i = -FPEL_COST_RANGE; i < FPEL_COST_RANGE; i++ )
                fpel[i] = centre[4*i + j];
            fpel[FPEL_COST_RANGE] = 0;
            h->fpel_mv_cost_table[qp][j] = fpel;
        }
    return 0;
}

void qenc_analyse_free_costs( qenc_t *h )
{
    for( int qp = 0; qp <= QENC_QP_MAX; qp++ )
    {
        if( h->mv_cost_table[qp] )
            qenc_free( h->mv_cost_table[qp] - MV_COST_RANGE );
        h->mv_cost_table[qp] = NULL;
        for( int j = 0; j < 4; j++ )
        {
            if( h->fpel_mv_cost_table[qp][j] )
                qenc_free( h->fpel_mv_cost_table[qp][j] - FPEL_COST_RANGE );
            h->fpel_mv_cost_table[qp][j] = NULL;
        }
    }
}

/* Tables exist for the QP range of the encode (and the lookahead's QP); a
 * picture's forced QP may lie outside it, and then takes the nearest built
 * table rather than a missing one. */
static int cost_table_qp( qenc_t *h, int qp )
{
    for( int d = 0; d <= QENC_QP_MAX; d++ )
    {
        if( qp - d >= 0 && h->mv_cost_table[qp - d] )
            return qp - d;
        if( qp + d <= QENC_QP_MAX && h->mv_cost_table[qp + d] )
            return qp + d;
    }
    return qp;
}

void qenc_analysis_load_costs( qenc_t *h, qenc_mb_analysis_t *a )
{
    int qp = cost_table_qp( h, a->i_qp );
    a->p_cost_mv = h->mv_cost_table[qp];
    a->p_cost_ref[0] = ref_cost_table[qp][qenc_clip3( h->mb.i_fref[0] - 1, 0, 2 )];
    a->p_cost_ref[1] = ref_cost_table[qp][qenc_clip3( h->mb.i_fref[1] - 1, 0, 2 )];
}

void qenc_analysis_init_qp( qenc_t *h, qenc_mb_analysis_t *a, int qp )
{
    qenc_mb_t *mb = &h->mb;
    int effective_chroma_qp = h->chroma_qp_table[QENC_MIN( qp, QENC_QP_MAX_STANDARD )] + QENC_MAX( qp - QENC_QP_MAX_STANDARD, 0 );

    a->i_lambda = qenc_lambda_table[qp];
    a->i_lambda2 = qenc_lambda2_table[qp];

    /* Trellis 2 works inside RD decisions; trellis 1 only for the final
     * encode, which the mode decision switches on itself. */
    mb->b_trellis = h->param.analyse.i_trellis > 1 && a->i_mbrd;
    if( h->param.analyse.i_trellis )
    {
        mb->i_trellis_lambda2[0][0] = qenc_trellis_lambda2_table[0][qp];
        mb->i_trellis_lambda2[0][1] = qenc_trellis_lambda2_table[1][qp];
        mb->i_trellis_lambda2[1][0] = qenc_trellis_lambda2_table[0][effective_chroma_qp];
        mb->i_trellis_lambda2[1][1] = qenc_trellis_lambda2_table[1][effective_chroma_qp];
    }
    mb->i_psy_rd_lambda = a->i_lambda;
    int offset_index = QENC_MIN( qp - effective_chroma_qp + 12, 36 );
    mb->i_chroma_lambda2_offset = h->param.analyse.b_psy ? qenc_chroma_lambda2_offset_table[offset_index] : 256;

    if( qp > QENC_QP_MAX_STANDARD )
    {
        /* Beyond the coded range: code at the finest-step limit and make up
         * the difference by denoising, harder the further past it. */
        h->nr_offset = h->denoise_level_offsets[qp - QENC_QP_MAX_STANDARD - 1];
        h->nr_residual_sum = h->nr_residual_sum_buf[1];
        h->nr_count = h->nr_count_buf[1];
        mb->b_noise_reduction = 1;
        qp = QENC_QP_MAX_STANDARD;
    }
    else
    {
        h->nr_offset = h->nr_offset_denoise;
        h->nr_residual_sum = h->nr_residual_sum_buf[0];
        h->nr_count = h->nr_count_buf[0];
        mb->b_noise_reduction = 0;
    }

    a->i_qp = mb->i_qp = qp;
    mb->i_chroma_qp = h->chroma_qp_table[qp];
}

void qenc_refresh_weighted_planes( qenc_t *h, int end )
{
    int j = 0;
    while( j < h->i_ref[0] && !h->sh.weight[j][0].weightfn )
        j++;
    if( j >= h->i_ref[0] )
        return;
    qenc_frame_t *frame = h->fref[0][j];
    int i_padv = QENC_PADV << h->param.b_interlaced;
    int stride = frame->i_stride[0];
    int width = frame->i_width[0] + 2*QENC_PADH;
    int new_lines = QENC_MIN( end + 16 + i_padv, frame->i_lines[0] + 2*i_padv );
    int rows = new_lines - h->fenc->i_lines_weighted;
    /* Rows are only ever added: the planes may already reach further (all
     * weighted at frame start, or an earlier row asked for more). */
    if( rows <= 0 )
        return;
    intptr_t offset = (intptr_t)h->fenc->i_lines_weighted * stride;
    h->fenc->i_lines_weighted = new_lines;
    for( int k = j; k < h->i_ref[0]; k++ )
        /* A reference without a buffer of its own is compared unweighted:
         * never weight the reference plane itself. */
        if( h->sh.weight[k][0].weightfn && h->fenc->weighted[k] != h->fref[0][k]->filtered[0] )
        {
            pixel *src = h->fref[0][k]->filtered[0] - stride*i_padv - QENC_PADH;
            pixel *dst = h->fenc->weighted[k] - stride*i_padv - QENC_PADH;
            qenc_weight_scale_plane( h, dst + offset, stride, src + offset, stride, width, rows, &h->sh.weight[k][0] );
        }
}

/* How many rows below pixel row p every reference has completed, after
 * waiting for mvrange_thread of them. */
static int wait_reference_rows( qenc_t *h, int p, int range )
{
    int t = p + h->param.analyse.i_mvrange_thread;
    for( int l = h->sh.i_type == SLICE_TYPE_B; l >= 0; l-- )
        for( int j = 0; j < h->i_ref[l]; j++ )
        {
            qenc_frame_t *src = h->fref[l][j]->b_duplicate && h->fref[l][j]->orig ? h->fref[l][j]->orig : h->fref[l][j];
            qenc_frame_cond_wait( src, t );
            pthread_mutex_lock( &src->mutex );
            int done = src->i_lines_completed;
            pthread_mutex_unlock( &src->mutex );
            range = QENC_MIN( range, done - p );
        }
    return range;
}

/* Vertical limits of one row kind: macroblock row y of a picture rows high,
 * sub-pel limit also held within thread_range rows below. */
static void vertical_limits( int y, int rows, int range, int thread_range, int *min, int *max,
                             int *min_spel, int *max_spel, int *min_fpel, int *max_fpel )
{
    *min = 4 * ( -16*y - 24 );
    *max = 4 * ( 16 * ( rows - y - 1 ) + 24 );
    *min_spel = qenc_clip3( *min, -range, range );
    *max_spel = QENC_MIN( qenc_clip3( *max, -range, range - 1 ), 4*thread_range );
    *min_fpel = ( *min_spel >> 2 ) + FPEL_BORDER;
    *max_fpel = ( *max_spel >> 2 ) - FPEL_BORDER;
}

static void analysis_init_row( qenc_t *h, int range )
{
    qenc_mb_t *mb = &h->mb;
    int b_interlaced = h->param.b_interlaced;
    int thread_range = range;
    if( h->i_thread_frames > 1 )
    {
        int p = ( mb->i_mb_y | b_interlaced ) * 16;
        thread_range = wait_reference_rows( h, p, range );
        if( h->param.b_deterministic )
            thread_range = h->param.analyse.i_mvrange_thread;
        if( b_interlaced )
            thread_range >>= 1;
        qenc_refresh_weighted_planes( h, p + thread_range );
    }
    if( !b_interlaced )
    {
        vertical_limits( mb->i_mb_y, mb->i_mb_height, range, thread_range, &mb->mv_min[1], &mb->mv_max[1],
                         &mb->mv_min_spel[1], &mb->mv_max_spel[1], &mb->mv_min_fpel[1], &mb->mv_max_fpel[1] );
        return;
    }
    /* Kinds: 0 top frame macroblock, 1 bottom frame macroblock, 2 field macroblock. */
    for( int i = 0; i < 3; i++ )
    {
        int y = ( mb->i_mb_y >> ( i == 2 ) ) + ( i == 1 );
        int rows = mb->i_mb_height >> ( i == 2 );
        vertical_limits( y, rows, range, thread_range, &mb->mv_min_y_row[i], &mb->mv_max_y_row[i],
                         &mb->mv_min_spel_y_row[i], &mb->mv_max_spel_y_row[i],
                         &mb->mv_min_fpel_y_row[i], &mb->mv_max_fpel_y_row[i] );
    }
}

static void analysis_init_limits( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int x = mb->i_mb_x;
    int range = 4 * h->param.analyse.i_mvrange;

    mb->mv_min[0] = 4 * ( -16*x - 24 );
    mb->mv_max[0] = 4 * ( 16 * ( mb->i_mb_width - x - 1 ) + 24 );
    mb->mv_min_spel[0] = qenc_clip3( mb->mv_min[0], -range, range - 1 );
    mb->mv_max_spel[0] = qenc_clip3( mb->mv_max[0], -range, range - 1 );
    if( h->param.b_intra_refresh && h->sh.i_type == SLICE_TYPE_P )
    {
        /* Left of the refresh bar nothing may come from right of the
         * reference's bar: keep the 3 pixels the half-pel filter reads and
         * 3 more, which deblocking the bar's edge with the unrefreshed
         * column beside it has changed (a recovery point otherwise does not
         * recover exactly). */
        int m = ( 16 * h->fref[0][0]->i_pir_end_col - 6 ) * 4 - 64*x;
        if( m > 0 && x < h->fdec->i_pir_start_col )
            mb->mv_max_spel[0] = QENC_MIN( mb->mv_max_spel[0], m );
    }
    mb->mv_min_fpel[0] = ( mb->mv_min_spel[0] >> 2 ) + FPEL_BORDER;
    mb->mv_max_fpel[0] = ( mb->mv_max_spel[0] >> 2 ) - FPEL_BORDER;

    if( x == 0 && !( h->param.b_interlaced && ( mb->i_mb_y & 1 ) ) )
        analysis_init_row( h, range );

    if( h->param.b_interlaced )
    {
        int i = mb->b_interlaced ? 2 : mb->i_mb_y & 1;
        mb->mv_min[1] = mb->mv_min_y_row[i];
        mb->mv_max[1] = mb->mv_max_y_row[i];
        mb->mv_min_spel[1] = mb->mv_min_spel_y_row[i];
        mb->mv_max_spel[1] = mb->mv_max_spel_y_row[i];
        mb->mv_min_fpel[1] = mb->mv_min_fpel_y_row[i];
        mb->mv_max_fpel[1] = mb->mv_max_fpel_y_row[i];
    }
    (void)a;
}

static void analysis_init_costs( qenc_t *h, qenc_mb_analysis_t *a )
{
    a->l0.me16x16.cost = a->l0.i_rd16x16 = a->l0.i_cost8x8 = a->l0.i_cost16x8 = a->l0.i_cost8x16 = COST_MAX;
    if( h->sh.i_type == SLICE_TYPE_B )
    {
        a->l1.me16x16.cost = a->l1.i_rd16x16 = a->l1.i_cost8x8 = a->l1.i_cost16x8 = a->l1.i_cost8x16 = COST_MAX;
        a->i_cost16x16bi = a->i_cost16x16direct = a->i_cost8x8bi = COST_MAX;
        for( int i = 0; i < 4; i++ )
            a->i_cost8x8direct[i] = COST_MAX;
        a->i_cost16x8bi = a->i_cost8x16bi = COST_MAX;
        a->i_rd16x16bi = a->i_rd16x16direct = a->i_rd16x8bi = a->i_rd8x16bi = a->i_rd8x8bi = COST_MAX;
    }
    else if( h->param.analyse.inter & QENC_ANALYSE_PSUB8x8 )
        for( int i = 0; i < 4; i++ )
            a->l0.i_cost4x4[i] = a->l0.i_cost8x4[i] = a->l0.i_cost4x8[i] = COST_MAX;
}

/* Intra is unlikely where every neighbour (and, in P, the co-located block)
 * is inter and intra macroblocks have been rare in this picture so far. */
static int analysis_fast_intra( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int n = mb->i_mb_xy - h->sh.i_first_mb;
    if( n <= 4 )
        return 0;
    if( mb->i_subpel_refine <= 2 )
        return 1;
    if( mb->i_mb_type_left[0] <= I_PCM || mb->i_mb_type_top <= I_PCM ||
        mb->i_mb_type_topleft <= I_PCM || mb->i_mb_type_topright <= I_PCM )
        return 0;
    if( h->sh.i_type == SLICE_TYPE_P && h->fref[0][0]->mb_type[mb->i_mb_xy] <= I_PCM )
        return 0;
    const int *count = h->stat.frame.i_mb_count;
    return n >= 3 * ( count[I_4x4] + count[I_8x8] + count[I_16x16] );
}

void qenc_analysis_init( qenc_t *h, qenc_mb_analysis_t *a, int qp )
{
    qenc_mb_t *mb = &h->mb;
    int subme = h->param.analyse.i_subme - ( h->sh.i_type == SLICE_TYPE_B );
    a->i_mbrd = ( subme >= 6 ) + ( subme >= 8 ) + ( h->param.analyse.i_subme >= 10 );
    mb->b_rd_deblock = h->param.analyse.i_subme >= 9 && h->sh.i_disable_deblocking_filter_idc != 1;

    qenc_analysis_init_qp( h, a, qp );

    mb->b_transform_8x8 = 0;
    a->i_cost_i16x16 = a->i_cost_i8x8 = a->i_cost_i4x4 = a->i_cost_chroma = COST_MAX;
    /* An I_PCM macroblock is 384 samples of 8 bits and 16 bits of header. */
    a->i_cost_pcm = !mb->i_psy_rd && a->i_mbrd
                  ? (int)( ( (int64_t)3088 * a->i_lambda2 + 128 ) >> 8 ) : COST_MAX;

    a->b_fast_intra = 0;
    a->b_avoid_topright = 0;
    a->b_force_intra = 0;
    mb->i_skip_intra = mb->b_lossless ? 0
                     : a->i_mbrd ? 2
                     : !h->param.analyse.i_trellis && !h->param.analyse.i_nr ? 1 : 0;
    mb->b_skip_mc = 0;
    if( h->sh.i_type == SLICE_TYPE_I )
        return;

    analysis_init_limits( h, a );
    analysis_init_costs( h, a );
    a->b_fast_intra = analysis_fast_intra( h );

    if( h->param.b_intra_refresh && h->sh.i_type == SLICE_TYPE_P &&
        mb->i_mb_x >= h->fdec->i_pir_start_col && mb->i_mb_x <= h->fdec->i_pir_end_col )
    {
        a->b_force_intra = 1;
        a->b_fast_intra = 0;
        a->b_avoid_topright = mb->i_mb_x == h->fdec->i_pir_end_col;
    }
}
