/* The statistics files a pass writes for a later one: a text line per coded
 * frame and, with the macroblock-tree, a binary record of QP offsets per
 * reference frame.  Both go to temporary names; only a complete pass, with
 * every write and the close checked, moves them over the final names, so an
 * interrupted or failed run never replaces good statistics. */
#include "encoder/ratecontrol_stats.h"

#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "encoder/adaptive_quant.h"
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
    /* A pass that reads statistics keeps the earlier pass's reference use,
     * so its reference order carries over. */
    const qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    const ratecontrol_entry_t *rce = h->param.rc.b_stat_read && fenc->i_frame < rc0->num_entries
                                   ? &rc0->entries[fenc->i_frame] : NULL;
    if( rce && rce->i_refs > 1 )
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

namespace {

/* A "key=%d" of the options header that must match the encoder's value;
 * 0 when it matches or is absent. */
int stats_check_key( qenc_t *h, const char *opts, const char *key, const char *what, int value )
{
    const char *p = strstr( opts, key );
    int v;
    if( p && sscanf( p + strlen( key ), "%d", &v ) == 1 && v != value )
    {
        qenc_log( h, QENC_LOG_ERROR, "different %s setting than first pass (%d vs %d)\n", what, value, v );
        return -1;
    }
    return 0;
}

int stats_check_header( qenc_t *h, const char *opts )
{
    int w, hh;
    if( sscanf( opts, "#options: %dx%d", &w, &hh ) != 2 )
    {
        qenc_log( h, QENC_LOG_ERROR, "resolution specified in stats file not valid\n" );
        return -1;
    }
    if( h->param.rc.b_mbtree && ( w != h->param.i_width || hh != h->param.i_height ) )
    {
        qenc_log( h, QENC_LOG_ERROR, "MB-tree doesn't support different resolution than 1st pass (%dx%d vs %dx%d)\n",
                  h->param.i_width, h->param.i_height, w, hh );
        return -1;
    }
    /* Files of this encoder always carry the timebase: one without it is
     * refused rather than read unchecked. */
    const char *p = strstr( opts, " timebase=" );
    unsigned num, den;
    if( !p || sscanf( p, " timebase=%u/%u", &num, &den ) != 2 )
    {
        qenc_log( h, QENC_LOG_ERROR, "timebase specified in stats file not valid\n" );
        return -1;
    }
    if( num != h->param.i_timebase_num || den != h->param.i_timebase_den )
    {
        qenc_log( h, QENC_LOG_ERROR, "timebase mismatch with 1st pass (%u/%u vs %u/%u)\n",
                  h->param.i_timebase_num, h->param.i_timebase_den, num, den );
        return -1;
    }
    if( stats_check_key( h, opts, " bitdepth=", "bitdepth", 8 ) < 0 ||
        stats_check_key( h, opts, " weightp=", "weightp", QENC_MAX( 0, h->param.analyse.i_weightp ) ) < 0 ||
        stats_check_key( h, opts, " bframes=", "bframes", h->param.i_bframes ) < 0 ||
        stats_check_key( h, opts, " b_pyramid=", "b_pyramid", h->param.i_b_pyramid ) < 0 ||
        stats_check_key( h, opts, " intra_refresh=", "intra_refresh", h->param.b_intra_refresh ) < 0 ||
        stats_check_key( h, opts, " open_gop=", "open_gop", h->param.b_open_gop ) < 0 ||
        stats_check_key( h, opts, " bluray_compat=", "bluray_compat", h->param.b_bluray_compat ) < 0 )
        return -1;

    if( ( p = strstr( opts, " keyint=" ) ) )
    {
        p += 8;
        char mine[32];
        if( h->param.i_keyint == QENC_KEYINT_MAX_INFINITE )
            snprintf( mine, sizeof(mine), "infinite " );
        else
            snprintf( mine, sizeof(mine), "%d ", h->param.i_keyint );
        if( strncmp( p, mine, strlen( mine ) ) )
        {
            int theirs = (int)strcspn( p, " \n" );
            qenc_log( h, QENC_LOG_ERROR, "different keyint setting than first pass (%.*s vs %.*s)\n",
                      (int)strlen( mine ) - 1, mine, theirs, p );
            return -1;
        }
    }

    if( strstr( opts, " qp=0" ) && h->param.rc.i_rc_method == QENC_RC_ABR )
        qenc_log( h, QENC_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n" );
    if( !strstr( opts, " direct=3" ) && h->param.analyse.i_direct == QENC_DIRECT_PRED_AUTO )
    {
        qenc_log( h, QENC_LOG_WARNING, "direct=auto not used on the first pass\n" );
        /* the thread contexts are copies made before rate control opens
         * (a reader on its own has none) */
        h->mb.b_direct_choice_write = 1;
        for( int i = 0; i < h->param.i_threads && h->thread[i]; i++ )
            h->thread[i]->mb.b_direct_choice_write = 1;
    }

    int v;
    if( ( p = strstr( opts, " b_adapt=" ) ) && sscanf( p, " b_adapt=%d", &v ) == 1 && v >= 0 && v <= 2 )
        h->param.i_b_adapt = v;
    else if( h->param.i_bframes )
    {
        qenc_log( h, QENC_LOG_ERROR, "b_adapt method specified in stats file not valid\n" );
        return -1;
    }
    if( ( h->param.rc.b_mbtree || h->param.rc.i_vbv_bufsize ) && ( p = strstr( opts, " rc_lookahead=" ) )
        && sscanf( p, " rc_lookahead=%d", &v ) == 1 )
        h->param.rc.i_rc_lookahead = v;
    return 0;
}

/* A weight group of 3 numbers (luma denominator, scale, offset) or 8 (then
 * the chroma denominator and the Cb and Cr scales and offsets).  Another
 * count leaves the frame without weights; values no weight of this encoder
 * can take (a denominator outside 0..7, a scale outside 0..127, an offset
 * outside -128..127) are damage: -1. */
int stats_parse_weights( const char *w, ratecontrol_entry_t *rce )
{
    int v[8];
    int count = sscanf( w, "w:%d,%d,%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7] );
    if( count != 3 && count != 8 )
        return 1;
    /* luma: denominator, scale, offset; chroma: denominator, then a scale
     * and an offset for each plane */
    static const int kind[8] = { 0, 1, 2, 0, 1, 2, 1, 2 };
    static const int lo[3] = { 0, 0, -128 }, hi[3] = { 7, 127, 127 };
    for( int i = 0; i < count; i++ )
        if( v[i] < lo[kind[i]] || v[i] > hi[kind[i]] )
            return -1;
    rce->i_weight_denom[0] = (int16_t)v[0];
    rce->i_weight[0][0] = (int16_t)v[1];
    rce->i_weight[0][1] = (int16_t)v[2];
    if( count == 8 )
    {
        rce->i_weight_denom[1] = (int16_t)v[3];
        rce->i_weight[1][0] = (int16_t)v[4];
        rce->i_weight[1][1] = (int16_t)v[5];
        rce->i_weight[2][0] = (int16_t)v[6];
        rce->i_weight[2][1] = (int16_t)v[7];
    }
    return 0;
}

/* One frame line (the text up to its ';'); returns the number of fields
 * read for the damage message, -1 for a bad type letter, or -2 for a weight
 * group out of range. */
int stats_parse_line( qenc_t *h, const char *line, ratecontrol_entry_t *rce, int line_no )
{
    char type, direct = 0;
    float q;
    rce->c_direct = 0;
    int e = sscanf( line, " in:%*d out:%*d type:%c dur:%" SCNd64 " cpbdur:%" SCNd64 " q:%f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c",
                    &type, &rce->i_duration, &rce->i_cpb_duration, &q, &rce->i_tex_bits, &rce->i_mv_bits,
                    &rce->i_misc_bits, &rce->i_intra_mbs, &rce->i_inter_mbs, &rce->i_skip_mbs, &direct );
    e += 1;   /* the frame number, read by the caller */
    if( sscanf( line, " in:%*d out:%d", &rce->i_coded ) != 1 )
        rce->i_coded = -1;
    rce->c_direct = direct;

    const char *p = strstr( line, "ref:" );
    if( !p )
        return e < 12 ? e : 0;
    p += 4;
    int refs = 0, n;
    while( refs < 16 && sscanf( p, " %d%n", &rce->i_ref_count[refs], &n ) == 1 )
    {
        p += n;
        if( !strchr( p, ' ' ) )
            return 0;
        refs++;
    }
    rce->i_refs = refs;

    rce->i_weight_denom[0] = rce->i_weight_denom[1] = -1;
    const char *w = strchr( p, 'w' );
    int wret = w ? stats_parse_weights( w, rce ) : 0;
    if( wret < 0 )
        return -2;
    if( wret > 0 )
        qenc_log( h, QENC_LOG_WARNING, "weights at stats line %d are not 3 or 8 numbers, ignored\n", line_no );

    switch( type )
    {
        case 'I': rce->i_frame_type = QENC_TYPE_IDR;  rce->i_slice_type = SLICE_TYPE_I; break;
        case 'i': rce->i_frame_type = QENC_TYPE_I;    rce->i_slice_type = SLICE_TYPE_I; break;
        case 'P': rce->i_frame_type = QENC_TYPE_P;    rce->i_slice_type = SLICE_TYPE_P; break;
        case 'B': rce->i_frame_type = QENC_TYPE_BREF; rce->i_slice_type = SLICE_TYPE_B; break;
        case 'b': rce->i_frame_type = QENC_TYPE_B;    rce->i_slice_type = SLICE_TYPE_B; break;
        default:  return -1;
    }
    rce->b_kept_as_ref = type != 'b';
    if( e < 12 )
        return e;
    rce->f_qscale = qenc_qp2qscale( q );
    return 12;
}

/* Values no pass writes: a quantiser outside the encoder's range (or not a
 * number), negative bits, counts or durations.  The planning divides and
 * converts with them, so they are refused at reading. */
int stats_entry_in_range( const ratecontrol_entry_t *rce )
{
    return rce->f_qscale >= qenc_qp2qscale( 0 ) * 0.999 && rce->f_qscale <= qenc_qp2qscale( QENC_QP_MAX ) * 1.001
        && rce->i_tex_bits >= 0 && rce->i_mv_bits >= 0 && rce->i_misc_bits >= 0
        && rce->i_intra_mbs >= 0 && rce->i_inter_mbs >= 0 && rce->i_skip_mbs >= 0
        && rce->i_duration >= 0 && rce->i_cpb_duration >= 0;
}

/* Records are in coded order, one per reference frame, while frames come
 * in input order: with a B pyramid a group's P and every B-ref of it are
 * coded before the frames between them.  Each reference entry gets the
 * place of its record from the coded numbers, so any number of B-refs per
 * group finds its own record. */
int stats_open_mbtree( qenc_t *h, qenc_ratecontrol_t *rc )
{
    char *name = qenc_strcat_filename( h->param.rc.psz_stat_in, ".mbtree" );
    rc->mbtree_in = name ? fopen( name, "rb" ) : NULL;
    qenc_free( name );
    if( !rc->mbtree_in )
    {
        qenc_log( h, QENC_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n" );
        return -1;
    }
    rc->mbtree_buffer[0] = (uint16_t *)qenc_malloc( rc->i_mb_count * (int)sizeof(uint16_t) );
    if( !rc->mbtree_buffer[0] )
        return -1;
    rc->i_mbtree_pos = -1;

    int n = rc->num_entries;
    int *order = (int *)qenc_malloc( n * (int)sizeof(int) );
    if( !order )
        return -1;
    int refs = 0;
    for( int i = 0; i < n; i++ )
        if( rc->entries[i].b_kept_as_ref )
            order[refs++] = i;
    const ratecontrol_entry_t *e = rc->entries;
    std::sort( order, order + refs, [e]( int a, int b ) { return e[a].i_coded < e[b].i_coded; } );
    int ok = 1;
    for( int k = 0; k < refs; k++ )
    {
        rc->entries[order[k]].i_mbtree_record = k;
        if( e[order[k]].i_coded < 0 || ( k && e[order[k]].i_coded == e[order[k - 1]].i_coded ) )
            ok = 0;
    }
    qenc_free( order );
    if( !ok )
    {
        qenc_log( h, QENC_LOG_ERROR, "coded frame numbers of the stats file are damaged\n" );
        return -1;
    }
    return 0;
}

} // namespace

int qenc_ratecontrol_stats_read( qenc_t *h, qenc_ratecontrol_t *rc )
{
    const char *name = h->param.rc.psz_stat_in;
    char *text = name && *name ? qenc_slurp_file( name ) : NULL;
    if( !text )
    {
        qenc_log( h, QENC_LOG_ERROR, "ratecontrol_init: can't open stats file\n" );
        return -1;
    }
    int ret = -1;
    char *body = text;
    if( !strncmp( text, "#options:", 9 ) )
    {
        char *nl = strchr( text, '\n' );
        if( nl )
            *nl = 0;
        if( stats_check_header( h, text ) < 0 )
            goto end;
        body = nl ? nl + 1 : text + strlen( text );
    }

    {
        int64_t count = 0;
        for( const char *p = body; *p; p++ )
            count += *p == ';';
        if( count <= 0 )
        {
            qenc_log( h, QENC_LOG_ERROR, "empty stats file\n" );
            goto end;
        }
        /* The entries' size must fit the allocator's int: a damaged file
         * of millions of ';' is refused, not allocated short. */
        if( count > INT_MAX / (int)sizeof(ratecontrol_entry_t) )
        {
            qenc_log( h, QENC_LOG_ERROR, "stats file has too many frames (%" PRId64 ")\n", count );
            goto end;
        }
        int entries = (int)count;
        if( h->param.i_frames > 0 && h->param.i_frames < entries )
            qenc_log( h, QENC_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", h->param.i_frames, entries );
        if( h->param.i_frames > entries )
        {
            qenc_log( h, QENC_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", h->param.i_frames, entries );
            goto end;
        }

        rc->entries = (ratecontrol_entry_t *)qenc_malloc( entries * (int)sizeof(ratecontrol_entry_t) );
        if( !rc->entries )
            goto end;
        memset( rc->entries, 0, (size_t)count * sizeof(ratecontrol_entry_t) );
        rc->num_entries = entries;
        for( int i = 0; i < entries; i++ )
        {
            ratecontrol_entry_t *rce = &rc->entries[i];
            rce->i_slice_type = SLICE_TYPE_P;
            rce->f_qscale = rce->new_qscale = qenc_qp2qscale( 20 );
            rce->i_misc_bits = rc->i_mb_count + 10;
            rce->i_new_qp = 0;
        }

        /* Each line fills the entry of its own input number, in any order;
         * a number seen twice would leave another entry at its defaults. */
        uint8_t *seen = (uint8_t *)qenc_malloc( entries );
        if( !seen )
            goto end;
        memset( seen, 0, (size_t)count );
        char *p = body;
        for( int i = 0; i < entries; i++ )
        {
            char *next = strchr( p, ';' );
            *next = 0;
            int frame_number;
            if( sscanf( p, " in:%d ", &frame_number ) != 1 )
            {
                qenc_log( h, QENC_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, 0 );
                qenc_free( seen );
                goto end;
            }
            if( frame_number < 0 || frame_number >= entries )
            {
                qenc_log( h, QENC_LOG_ERROR, "bad frame number (%d) at stats line %d\n", frame_number, i );
                qenc_free( seen );
                goto end;
            }
            if( seen[frame_number] )
            {
                qenc_log( h, QENC_LOG_ERROR, "duplicate frame number (%d) at stats line %d\n", frame_number, i );
                qenc_free( seen );
                goto end;
            }
            seen[frame_number] = 1;
            int e = stats_parse_line( h, p, &rc->entries[frame_number], i );
            if( e == -2 )
            {
                qenc_log( h, QENC_LOG_ERROR, "weights at stats line %d are out of range\n", i );
                qenc_free( seen );
                goto end;
            }
            if( e < 12 )
            {
                qenc_log( h, QENC_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, e );
                qenc_free( seen );
                goto end;
            }
            if( !stats_entry_in_range( &rc->entries[frame_number] ) )
            {
                qenc_log( h, QENC_LOG_ERROR, "statistics are damaged at line %d: a value out of range\n", i );
                qenc_free( seen );
                goto end;
            }
            rc->entries[frame_number].new_qscale = rc->entries[frame_number].f_qscale;
            p = next + 1;
        }
        /* As many distinct numbers in 0..entries-1 as entries: none is missing. */
        qenc_free( seen );
        if( h->param.rc.b_mbtree && stats_open_mbtree( h, rc ) < 0 )
            goto end;
        ret = 0;
    }
end:
    qenc_free( text );
    return ret;
}

int qenc_ratecontrol_2pass_frame_type( qenc_t *h, int frame_num )
{
    qenc_ratecontrol_t *rc = h->rc;
    if( !h->param.rc.b_stat_read )
        return 0;
    if( frame_num < rc->num_entries )
        return rc->entries[frame_num].i_frame_type;
    qenc_ratecontrol_2pass_decide_past_end( h );
    return 0;
}

/* The earlier pass's entry of input frame `frame`, or none. */
static ratecontrol_entry_t *stats_entry( qenc_t *h, int frame )
{
    qenc_ratecontrol_t *rc0 = h->thread[0] ? h->thread[0]->rc : h->rc;
    if( !h->param.rc.b_stat_read || !rc0 || frame < 0 || frame >= rc0->num_entries )
        return NULL;
    return &rc0->entries[frame];
}

static void stats_weight_set( qenc_t *h, qenc_weight_t *w, int scale, int denom, int offset )
{
    w->i_scale = scale;
    w->i_denom = denom;
    w->i_offset = offset;
    h->mc.weight_cache( h, w );
}

void qenc_ratecontrol_set_weights( qenc_t *h, qenc_frame_t *frame )
{
    ratecontrol_entry_t *rce = stats_entry( h, frame->i_frame );
    if( h->param.analyse.i_weightp <= 0 || !rce )
        return;
    /* The coded weights are the earlier pass's alone: a weight the
     * lookahead left from its lowres search must not stay. */
    qenc_weight_t *w = frame->weight[0];
    for( int i = 0; i < 3; i++ )
    {
        w[i].i_scale = 1;
        w[i].i_denom = 0;
        w[i].i_offset = 0;
        w[i].weightfn = NULL;
    }
    if( rce->i_weight_denom[0] >= 0 )
        stats_weight_set( h, &w[0], rce->i_weight[0][0], rce->i_weight_denom[0], rce->i_weight[0][1] );
    if( rce->i_weight_denom[1] >= 0 )
        for( int i = 1; i <= 2; i++ )
            stats_weight_set( h, &w[i], rce->i_weight[i][0], rce->i_weight_denom[1], rce->i_weight[i][1] );
}

int qenc_reference_list_reorder_by_stats( qenc_t *h )
{
    ratecontrol_entry_t *rce = stats_entry( h, h->fenc->i_frame );
    if( !rce || rce->i_refs != h->i_ref[0] )
        return -1;

    const int n = h->i_ref[0];
    qenc_frame_t *frames[QENC_REF_MAX];
    qenc_weight_t weights[QENC_REF_MAX][3];
    int placed[QENC_REF_MAX] = { 0 };
    memcpy( frames, h->fref[0], n * sizeof(*frames) );
    memcpy( (void *)weights, h->fenc->weight, n * sizeof(*weights) );
    memset( (void *)h->fenc->weight[1], 0, ( QENC_REF_MAX - 1 ) * sizeof(*weights) );
    int blind_dupe = h->mb.ref_blind_dupe;

    /* Reference 0 stays where it is; each later place takes the most used
     * of the references left, the nearest (lowest index) among equals.  A
     * placed flag, not a count overwritten, keeps the result a permutation
     * whatever counts the file holds. */
    for( int ref = 1; ref < n; ref++ )
    {
        int best = -1;
        for( int i = 1; i < n; i++ )
            if( !placed[i] && ( best < 0 || rce->i_ref_count[i] > rce->i_ref_count[best] ) )
                best = i;
        placed[best] = 1;
        h->fref[0][ref] = frames[best];
        memcpy( (void *)h->fenc->weight[ref], weights[best], sizeof(*weights) );
        /* the blindly weighted duplicate is searched by its index */
        if( best == blind_dupe )
            h->mb.ref_blind_dupe = ref;
    }
    return 0;
}

void qenc_ratecontrol_direct_from_stats( qenc_t *h )
{
    if( h->sh.i_type != SLICE_TYPE_B || h->param.analyse.i_direct != QENC_DIRECT_PRED_AUTO )
        return;
    ratecontrol_entry_t *rce = stats_entry( h, h->fenc->i_frame );
    char c = rce ? rce->c_direct : 0;
    h->mb.b_direct_from_stats = c == 's' || c == 't';
    if( h->mb.b_direct_from_stats )
        h->sh.b_direct_spatial_mv_pred = c == 's';
}

int qenc_mbtree_read( qenc_t *h, qenc_frame_t *frame, const float *quant_offsets )
{
    qenc_ratecontrol_t *rc = h->rc;
    if( frame->i_frame >= rc->num_entries )
    {
        qenc_adaptive_quant_frame( h, frame, quant_offsets );
        return 0;
    }
    const ratecontrol_entry_t *rce = &rc->entries[frame->i_frame];
    if( !rce->b_kept_as_ref )
    {
        qenc_adaptive_quant_frame( h, frame, quant_offsets );
        return 0;
    }
    const int64_t size = 1 + 2 * (int64_t)rc->i_mb_count;
    uint8_t i_type;
    uint16_t *buf = rc->mbtree_buffer[0];
    if( fseeko( rc->mbtree_in, (off_t)( rce->i_mbtree_record * size ), SEEK_SET )
        || fread( &i_type, 1, 1, rc->mbtree_in ) != 1
        || fread( buf, sizeof(uint16_t), rc->i_mb_count, rc->mbtree_in ) != (size_t)rc->i_mb_count )
    {
        qenc_log( h, QENC_LOG_ERROR, "Incomplete MB-tree stats file.\n" );
        return -1;
    }
    if( i_type != rce->i_slice_type )
    {
        qenc_log( h, QENC_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", i_type, rce->i_slice_type );
        return -1;
    }
    for( int i = 0; i < rc->i_mb_count; i++ )
    {
        const uint8_t *b = (const uint8_t *)&buf[i];
        int16_t v = (int16_t)( ( b[0] << 8 ) | b[1] );
        frame->f_qp_offset[i] = v * ( 1.0f / 256.0f );
        if( h->frames.b_have_lowres && frame->i_inv_qscale_factor )
            frame->i_inv_qscale_factor[i] = (uint16_t)qenc_exp2fix8( frame->f_qp_offset[i] );
    }
    return 0;
}
