/* The statistics files a pass writes for a later one: a text line per coded
 * frame and, with the macroblock-tree, a binary record of QP offsets per
 * reference frame.  Both go to temporary names; only a complete pass, with
 * every write and the close checked, moves them over the final names, so an
 * interrupted or failed run never replaces good statistics. */
#include "encoder/ratecontrol_stats.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "encoder/ratecontrol.h"

namespace {

/* Opens name + suffix for writing under its temporary name. */
FILE *stats_open_temp( qenc_t *h, const char *name, const char *suffix, char **temp_name )
{
    *temp_name = qenc_strcat_filename( name, suffix );
    if( !*temp_name )
        return NULL;
    FILE *f = fopen( *temp_name, "wb" );
    (void)h;
    return f;
}

char stats_type_letter( const qenc_frame_t *frame )
{
    switch( frame->i_type )
    {
        case QENC_TYPE_IDR:  return 'I';
        case QENC_TYPE_I:    return 'i';
        case QENC_TYPE_P:    return 'P';
        case QENC_TYPE_BREF: return 'B';
        default:             return 'b';
    }
}

/* The direct-mode letter: the frame's scores, then the stream's. */
char stats_direct_letter( qenc_t *h )
{
    if( h->param.analyse.i_direct != QENC_DIRECT_PRED_AUTO )
        return '-';
    const int *f = h->stat.frame.i_direct_score;
    if( f[1] != f[0] )
        return f[1] > f[0] ? 's' : 't';
    const int *s = h->stat.i_direct_score;
    if( s[1] != s[0] )
        return s[1] > s[0] ? 's' : 't';
    return '-';
}

int stats_write_line( qenc_t *h, FILE *out )
{
    const qenc_frame_stat_t *st = &h->stat.frame;
    const qenc_frame_t *fenc = h->fenc;
    int ok = fprintf( out, "in:%d out:%d type:%c dur:%" PRId64 " cpbdur:%" PRId64 " q:%.2f tex:%d mv:%d misc:%d "
                      "imb:%d pmb:%d smb:%d d:%c ref:",
                      fenc->i_frame, h->i_frame, stats_type_letter( fenc ), fenc->i_duration_fields,
                      fenc->i_cpb_duration_fields, h->fdec->f_qp_avg_rc, st->i_tex_bits, st->i_mv_bits,
                      st->i_misc_bits, st->i_mb_count_i, st->i_mb_count_p, st->i_mb_count_skip,
                      stats_direct_letter( h ) ) >= 0;
    ratecontrol_entry_t *rce = h->rc->rce;
    if( h->param.rc.b_stat_read && rce && rce->i_refs > 1 )
        for( int i = 0; i < rce->i_refs && ok; i++ )
            ok = fprintf( out, "%d ", rce->i_ref_count[i] ) >= 0;
    else if( h->sh.i_type != SLICE_TYPE_I )
        for( int i = 0; i < h->i_ref[0] && ok; i++ )
        {
            int count = st->i_mb_count_ref[0][i];
            if( h->param.b_interlaced )
                count = st->i_mb_count_ref[0][i * 2] + st->i_mb_count_ref[0][i * 2 + 1];
            ok = fprintf( out, "%d ", count ) >= 0;
        }

    if( ok && h->param.analyse.i_weightp > 0 && h->sh.weight[0][0].weightfn )
    {
        const qenc_weight_t *w = h->sh.weight[0];
        ok = fprintf( out, "w:%d,%d,%d", w[0].i_denom, w[0].i_scale, w[0].i_offset ) >= 0;
        if( ok && ( w[1].weightfn || w[2].weightfn ) )
            ok = fprintf( out, ",%d,%d,%d,%d,%d ", w[1].i_denom, w[1].i_scale, w[1].i_offset,
                          w[2].i_scale, w[2].i_offset ) >= 0;
        else if( ok )
            ok = fprintf( out, " " ) >= 0;
    }
    return ok && fprintf( out, ";\n" ) >= 0 ? 0 : -1;
}

/* The frame's macroblock-tree offsets, 8.8 fixed point, big-endian. */
int stats_write_mbtree( qenc_t *h, FILE *out, uint16_t *buffer )
{
    uint8_t i_type = (uint8_t)h->sh.i_type;
    for( int i = 0; i < h->mb.i_mb_count; i++ )
    {
        int16_t v = (int16_t)( h->fenc->f_qp_offset[i] * 256.0f );
        uint16_t u = (uint16_t)v;
        buffer[i] = (uint16_t)( ( u >> 8 ) | ( u << 8 ) );
    }
    if( fwrite( &i_type, 1, 1, out ) != 1 )
        return -1;
    if( fwrite( buffer, sizeof(uint16_t), h->mb.i_mb_count, out ) != (size_t)h->mb.i_mb_count )
        return -1;
    return 0;
}

/* Closes a statistics output; 0 when the close succeeded. */
int stats_fclose( qenc_t *h, FILE **f, const char *temp_name, int *regular )
{
    if( !*f )
        return 0;
    *regular = qenc_is_regular_file( *f );
    int closed = fclose( *f ) == 0;
    *f = NULL;
    if( closed )
        return 0;
    qenc_log( h, QENC_LOG_ERROR, "stats file \"%s\" could not be completed\n", temp_name );
    return -1;
}

/* Moves a closed temporary file over its final name.  The final name is
 * never removed first: rename replaces it in one step, and a failed rename
 * leaves the old file as it was. */
int stats_rename( qenc_t *h, const char *temp_name, const char *final_name )
{
    if( !rename( temp_name, final_name ) )
        return 0;
    qenc_log( h, QENC_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", temp_name, final_name );
    return -1;
}

} // namespace

int qenc_ratecontrol_stats_open( qenc_t *h, qenc_ratecontrol_t *rc )
{
    if( !h->param.rc.b_stat_write )
        return 0;
    const char *name = h->param.rc.psz_stat_out;
    if( !name || !*name )
    {
        qenc_log( h, QENC_LOG_ERROR, "ratecontrol_init: can't open stats file\n" );
        return -1;
    }
    rc->stat_out = stats_open_temp( h, name, ".temp", &rc->psz_stat_out_temp );
    if( !rc->stat_out )
    {
        qenc_log( h, QENC_LOG_ERROR, "ratecontrol_init: can't open stats file\n" );
        return -1;
    }
    char *opts = qenc_param2string( &h->param, 1 );
    int ok = opts && fprintf( rc->stat_out, "#options: %s\n", opts ) >= 0 && !fflush( rc->stat_out );
    qenc_free( opts );
    if( !ok )
    {
        qenc_log( h, QENC_LOG_ERROR, "ratecontrol_init: stats file could not be written to\n" );
        return -1;
    }

    if( h->param.rc.b_mbtree && !h->param.rc.b_stat_read )
    {
        rc->psz_mbtree_out_name = qenc_strcat_filename( name, ".mbtree" );
        if( !rc->psz_mbtree_out_name )
            return -1;
        rc->mbtree_out = stats_open_temp( h, name, ".mbtree.temp", &rc->psz_mbtree_out_temp );
        if( !rc->mbtree_out )
        {
            qenc_log( h, QENC_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n" );
            return -1;
        }
        rc->mbtree_buffer[0] = (uint16_t *)qenc_malloc( h->mb.i_mb_count * (int)sizeof(uint16_t) );
        if( !rc->mbtree_buffer[0] )
            return -1;
        rc->i_mbtree_pos = -1;
    }
    return 0;
}

int qenc_ratecontrol_stats_write_frame( qenc_t *h )
{
    /* Frame ends run one at a time in coded order; the files and the
     * counters are the main context's. */
    qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    if( !rc0->stat_out )
        return 0;
    int failed = stats_write_line( h, rc0->stat_out ) < 0;
    if( !failed && rc0->mbtree_out && h->fenc->b_kept_as_ref )
        failed = stats_write_mbtree( h, rc0->mbtree_out, rc0->mbtree_buffer[0] ) < 0
              || fflush( rc0->mbtree_out );
    /* Flushed per frame, so a full disk stops the run at the frame it hits. */
    failed = failed || fflush( rc0->stat_out );
    if( failed )
    {
        rc0->b_stat_write_failed = 1;
        qenc_log( h, QENC_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n" );
        return -1;
    }
    rc0->i_stat_frames_written++;
    return 0;
}

int qenc_ratecontrol_stats_close( qenc_t *h, qenc_ratecontrol_t *rc )
{
    if( !rc->stat_out )
        return 0;
    /* Complete: every frame taken in was coded and written, as many as the
     * caller announced and as the statistics read. */
    int complete = !rc->b_stat_write_failed && rc->i_stat_frames_written > 0
                && rc->i_stat_frames_written == h->frames.i_input
                && ( h->param.i_frames <= 0 || rc->i_stat_frames_written >= h->param.i_frames )
                && rc->i_stat_frames_written >= rc->num_entries;
    int text_regular = 1, tree_regular = 1;
    int ret = stats_fclose( h, &rc->stat_out, rc->psz_stat_out_temp, &text_regular );
    if( stats_fclose( h, &rc->mbtree_out, rc->psz_mbtree_out_temp, &tree_regular ) < 0 )
        ret = -1;
    if( !complete || ret < 0 )
    {
        qenc_log( h, QENC_LOG_WARNING, "incomplete pass: statistics left in \"%s\"\n", rc->psz_stat_out_temp );
        ret = -1;
    }
    else
    {
        /* The tree's records first: the text file names a complete pass. */
        if( rc->psz_mbtree_out_temp && tree_regular )
            ret = stats_rename( h, rc->psz_mbtree_out_temp, rc->psz_mbtree_out_name );
        if( !ret && text_regular )
            ret = stats_rename( h, rc->psz_stat_out_temp, h->param.rc.psz_stat_out );
    }
    qenc_free( rc->psz_stat_out_temp );
    qenc_free( rc->psz_mbtree_out_temp );
    qenc_free( rc->psz_mbtree_out_name );
    rc->psz_stat_out_temp = rc->psz_mbtree_out_temp = rc->psz_mbtree_out_name = NULL;
    return ret;
}
