/* Speed presets, tunes and profile limits. */
#include "common/param.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/base.h"

// Turns user-supplied preset, tune and profile names into encoder parameter values. A settings
// struct is first filled with defaults, then a preset overwrites a group of speed-related fields,
// and a tune list adjusts the result, in places relative to what the preset left. Profile limits
// are a separate call that works on whatever the struct holds at that moment, so changes made
// after it are not checked. Names compare without regard to case. Failures log an error or just
// return -1, and do not roll back fields already written.
const char * const qenc_preset_names[] = { "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow", "placebo", 0 };
// The 0 at the end marks the end of the list, as in the other name tables.
const char * const qenc_tune_names[] = { "film", "animation", "grain", "stillimage", "psnr", "ssim", "fastdecode", "zerolatency", "touhou", 0 };
const char * const qenc_profile_names[] = { "baseline", "main", "high", "high10", 0 };

namespace {

// Writes only the fields in which the preset differs from the defaults, so it relies on the struct
// having been filled with them.
int param_apply_preset( qenc_param_t *param, const char *preset )
{
    /* A whole number 0..9 stands for the preset at that position. */
    char *end;
    // The number indexes qenc_preset_names, so that table's order is part of the interface: "0"
    // becomes ultrafast and "5" medium. The end pointer rejects text without digits and trailing
    // characters. "10" or "5x" stays as typed, matches no name below and ends in the error.
    long i = strtol( preset, &end, 10 );
    if( end != preset && *end == '\0' && i >= 0 && i <= 9 )
        preset = qenc_preset_names[i];

    if( !strcasecmp( preset, "ultrafast" ) )
    {
        // One reference frame leaves nothing to mix, hence b_mixed_refs 0, and without B-frames
        // their adaptive placement has nothing to decide.
        param->i_frameref = 1;
        param->i_scenecut = 0;
        param->b_deblock = 0;
        param->b_cabac = 0;
        param->i_bframes = 0;
        param->analyse.intra = 0;
        param->analyse.inter = 0;
        param->analyse.b_8x8dct = 0;
        param->analyse.i_me = QENC_ME_DIA;
        param->analyse.i_subme = 0;
        param->rc.i_aq_mode = 0;
        param->analyse.b_mixed_refs = 0;
        param->analyse.i_trellis = 0;
        param->i_b_adapt = QENC_B_ADAPT_NONE;
        param->rc.b_mbtree = 0;
        param->analyse.i_weightp = QENC_WEIGHTP_NONE;
        param->analyse.b_weightb = 0;
        param->rc.i_rc_lookahead = 0;
    }
    else if( !strcasecmp( preset, "superfast" ) )
    {
        // Plain assignment drops the other default partition flags, while the slower presets use
        // |= to add to them.
        param->analyse.inter = QENC_ANALYSE_I8x8 | QENC_ANALYSE_I4x4;
        param->analyse.i_me = QENC_ME_DIA;
        param->analyse.i_subme = 1;
        param->i_frameref = 1;
        param->analyse.b_mixed_refs = 0;
        param->analyse.i_trellis = 0;
        // Wherever this code sets the lookahead to 0 it also turns mbtree off, since mbtree works
        // from the frames looked ahead.
        param->rc.b_mbtree = 0;
        param->analyse.i_weightp = QENC_WEIGHTP_BLIND;
        param->rc.i_rc_lookahead = 0;
    }
    else if( !strcasecmp( preset, "veryfast" ) )
    {
        param->analyse.i_me = QENC_ME_HEX;
        param->analyse.i_subme = 2;
        param->i_frameref = 1;
        param->analyse.b_mixed_refs = 0;
        param->analyse.i_trellis = 0;
        param->analyse.i_weightp = QENC_WEIGHTP_BLIND;
        param->rc.i_rc_lookahead = 10;
    }
    else if( !strcasecmp( preset, "faster" ) )
    {
        param->analyse.b_mixed_refs = 0;
        param->i_frameref = 2;
        param->analyse.i_subme = 4;
        param->analyse.i_weightp = QENC_WEIGHTP_BLIND;
        param->rc.i_rc_lookahead = 20;
    }
    else if( !strcasecmp( preset, "fast" ) )
    {
        param->i_frameref = 2;
        param->analyse.i_subme = 6;
        param->analyse.i_weightp = QENC_WEIGHTP_BLIND;
        param->rc.i_rc_lookahead = 30;
    }
    else if( !strcasecmp( preset, "medium" ) )
    {
        /* The defaults. */
    }
    else if( !strcasecmp( preset, "slow" ) )
    {
        param->analyse.i_me = QENC_ME_UMH;
        param->analyse.i_subme = 8;
        param->i_frameref = 5;
        param->i_b_adapt = QENC_B_ADAPT_TRELLIS;
        param->analyse.i_direct = QENC_DIRECT_PRED_AUTO;
        param->rc.i_rc_lookahead = 50;
    }
    else if( !strcasecmp( preset, "slower" ) )
    {
        param->analyse.i_me = QENC_ME_UMH;
        param->analyse.i_subme = 9;
        param->i_frameref = 8;
        param->i_b_adapt = QENC_B_ADAPT_TRELLIS;
        param->analyse.i_direct = QENC_DIRECT_PRED_AUTO;
        param->analyse.inter |= QENC_ANALYSE_PSUB8x8;
        param->analyse.i_trellis = 2;
        param->rc.i_rc_lookahead = 60;
    }
    else if( !strcasecmp( preset, "veryslow" ) )
    {
        param->analyse.i_me = QENC_ME_UMH;
        param->analyse.i_subme = 10;
        param->analyse.i_merange = 24;
        param->i_frameref = 16;
        param->i_b_adapt = QENC_B_ADAPT_TRELLIS;
        param->analyse.i_direct = QENC_DIRECT_PRED_AUTO;
        param->analyse.inter |= QENC_ANALYSE_PSUB8x8;
        param->analyse.i_trellis = 2;
        param->i_bframes = 8;
        param->rc.i_rc_lookahead = 60;
    }
    else if( !strcasecmp( preset, "placebo" ) )
    {
        param->analyse.i_me = QENC_ME_TESA;
        param->analyse.i_subme = 10;
        param->analyse.i_merange = 24;
        param->i_frameref = 16;
        param->i_b_adapt = QENC_B_ADAPT_TRELLIS;
        param->analyse.i_direct = QENC_DIRECT_PRED_AUTO;
        param->analyse.inter |= QENC_ANALYSE_PSUB8x8;
        param->analyse.b_fast_pskip = 0;
        param->analyse.i_trellis = 2;
        param->i_bframes = 16;
        param->rc.i_rc_lookahead = 60;
    }
    else
    {
        qenc_log( NULL, QENC_LOG_ERROR, "invalid preset '%s'\n", preset );
        return -1;
    }
    return 0;
}

/* A token names a tune when it begins with the tune's first n characters. */
bool tune_is( const char *s, const char *name, size_t n )
{
    // Text past n is ignored, so with n = 5 both "still" and "stillimage" match. A token shorter
    // than n fails at its terminator.
    return !strncasecmp( s, name, n );
}

// Applies the listed tunes from left to right, a later one overwriting fields it shares with an
// earlier one. An unknown token returns -1 with the tunes before it already applied.
int param_apply_tune( qenc_param_t *param, const char *tune )
{
    // strtok_r writes terminators into its input, so it needs a private copy of the caller's const
    // string.
    char *tmp = (char *)qenc_malloc( (int)strlen( tune ) + 1 );
    if( !tmp )
        return -1;
    strcpy( tmp, tune );
    char *saveptr = NULL;
    int psy_tuning_used = 0;
    // Runs of separators yield no empty tokens, and an empty list applies nothing and succeeds.
    for( char *s = strtok_r( tmp, ",./-+", &saveptr ); s; s = strtok_r( NULL, ",./-+", &saveptr ) )
    {
        bool psy = tune_is( s, "film", 4 ) || tune_is( s, "animation", 9 ) || tune_is( s, "grain", 5 )
                || tune_is( s, "stillimage", 5 ) || tune_is( s, "psnr", 4 ) || tune_is( s, "ssim", 4 )
                || tune_is( s, "touhou", 6 );
        // The counter rises only for psy tunes and the first one sees 0. In
        // "film,fastdecode,grain" film and fastdecode apply, while grain is skipped with a
        // warning, not an error.
        if( psy && psy_tuning_used++ )
        {
            qenc_log( NULL, QENC_LOG_WARNING, "only 1 psy tuning can be used: ignoring tune %s\n", s );
            continue;
        }

        if( tune_is( s, "film", 4 ) )
        {
            param->i_deblock_alpha = -1;
            param->i_deblock_beta = -1;
            param->analyse.f_psy_trellis = 0.15f;
        }
        else if( tune_is( s, "animation", 9 ) )
        {
            // Scales the preset's value: 5 references from slow become 10, and a single reference
            // stays single.
            param->i_frameref = param->i_frameref > 1 ? param->i_frameref * 2 : 1;
            param->i_deblock_alpha = 1;
            param->i_deblock_beta = 1;
            param->analyse.f_psy_rd = 0.4f;
            param->rc.f_aq_strength = 0.6f;
            param->i_bframes += 2;
        }
        else if( tune_is( s, "grain", 5 ) )
        {
            param->i_deblock_alpha = -2;
            param->i_deblock_beta = -2;
            param->analyse.f_psy_trellis = 0.25f;
            param->analyse.b_dct_decimate = 0;
            // Ratios close to 1 keep the quantisers of I, P and B frames near each other, so grain
            // does not visibly change between frame types.
            param->rc.f_pbratio = 1.1f;
            param->rc.f_ipratio = 1.1f;
            param->rc.f_aq_strength = 0.5f;
            param->analyse.i_deadzone_inter = 6;
            param->analyse.i_deadzone_intra = 6;
            param->rc.f_qcomp = 0.8f;
        }
        else if( tune_is( s, "stillimage", 5 ) )
        {
            param->i_deblock_alpha = -3;
            param->i_deblock_beta = -3;
            param->analyse.f_psy_rd = 2.0f;
            param->analyse.f_psy_trellis = 0.7f;
            param->rc.f_aq_strength = 1.2f;
        }
        else if( tune_is( s, "psnr", 4 ) )
        {
            // Adaptive quantisation and psy decisions favour visual quality over squared error,
            // which lowers measured PSNR.
            param->rc.i_aq_mode = QENC_AQ_NONE;
            param->analyse.b_psy = 0;
        }
        else if( tune_is( s, "ssim", 4 ) )
        {
            param->rc.i_aq_mode = QENC_AQ_AUTOVARIANCE;
            param->analyse.b_psy = 0;
        }
        else if( tune_is( s, "touhou", 6 ) )
        {
            param->i_frameref = param->i_frameref > 1 ? param->i_frameref * 2 : 1;
            param->i_deblock_alpha = -1;
            param->i_deblock_beta = -1;
            param->analyse.f_psy_trellis = 0.2f;
            param->rc.f_aq_strength = 1.3f;
            // Adds the smaller partitions only if the larger are enabled; after ultrafast, whose
            // inter is 0, nothing is added.
            if( param->analyse.inter & QENC_ANALYSE_PSUB16x16 )
                param->analyse.inter |= QENC_ANALYSE_PSUB8x8;
        }
        else if( tune_is( s, "fastdecode", 10 ) )
        {
            // Each of these tools costs the decoder time.
            param->b_deblock = 0;
            param->b_cabac = 0;
            param->analyse.b_weightb = 0;
            param->analyse.i_weightp = QENC_WEIGHTP_NONE;
        }
        else if( tune_is( s, "zerolatency", 11 ) )
        {
            // Lookahead and B-frames both hold frames back until later ones arrive, and sliced
            // threads divide one frame instead of working on several.
            param->rc.i_rc_lookahead = 0;
            param->i_sync_lookahead = 0;
            param->i_bframes = 0;
            param->b_sliced_threads = 1;
            param->b_vfr_input = 0;
            param->rc.b_mbtree = 0;
        }
        else
        {
            qenc_log( NULL, QENC_LOG_ERROR, "invalid tune '%s'\n", s );
            // The token points into tmp, so it must be logged before this free.
            qenc_free( tmp );
            return -1;
        }
    }
    qenc_free( tmp );
    return 0;
}

} // namespace

int qenc_param_default_preset( qenc_param_t *param, const char *preset, const char *tune )
{
    // The order matters: presets assume defaults, and tunes such as animation scale the preset's
    // values. A NULL preset or tune skips that step.
    qenc_param_default( param );
    if( preset && param_apply_preset( param, preset ) < 0 )
        return -1;
    if( tune && param_apply_tune( param, tune ) < 0 )
        return -1;
    return 0;
}

// Lowers settings the profile lacks where it can, and fails on those it will not change itself.
// NULL means no limit and also skips the lossless check.
int qenc_param_apply_profile( qenc_param_t *param, const char *profile )
{
    if( !profile )
        return 0;

    if( !strcasecmp( profile, "baseline" ) )
    {
        // Baseline has no 8x8 transform, CABAC, custom scaling matrices, B-frames or weighted
        // prediction.
        param->analyse.b_8x8dct = 0;
        param->b_cabac = 0;
        param->i_cqm = QENC_CQM_FLAT;
        param->psz_cqmfile = NULL;
        param->i_bframes = 0;
        param->analyse.i_weightp = QENC_WEIGHTP_NONE;
        // Interlacing is refused, not switched off, and by then the fields above have changed.
        if( param->b_interlaced )
        {
            qenc_log( NULL, QENC_LOG_ERROR, "baseline profile doesn't support interlacing\n" );
            return -1;
        }
        if( param->b_fake_interlaced )
        {
            qenc_log( NULL, QENC_LOG_ERROR, "baseline profile doesn't support fake interlacing\n" );
            return -1;
        }
    }
    else if( !strcasecmp( profile, "main" ) )
    {
        // Main keeps CABAC and B-frames, but the 8x8 transform and scaling matrices start at High.
        param->analyse.b_8x8dct = 0;
        param->i_cqm = QENC_CQM_FLAT;
        param->psz_cqmfile = NULL;
    }
    else if( !strcasecmp( profile, "high" ) || !strcasecmp( profile, "high10" ) )
    {
        /* High allows everything this encoder writes. */
    }
    else
    {
        qenc_log( NULL, QENC_LOG_ERROR, "invalid profile: %s\n", profile );
        return -1;
    }

    /* Lossless coding needs High 4:4:4 Predictive.  The rate factor counts as
     * lossless when its integer part is 0 or less (compared as a float, so a
     * huge value cannot overflow the conversion). */
    if( ( param->rc.i_rc_method == QENC_RC_CQP && param->rc.i_qp <= 0 ) ||
        ( param->rc.i_rc_method == QENC_RC_CRF && param->rc.f_crf < 1.0f ) )
    {
        // Reached by every named profile. Rate factor 0.9 fails and 1.0 passes; i_qp counts only
        // under CQP, so a 0 there is ignored in CRF mode.
        qenc_log( NULL, QENC_LOG_ERROR, "%s profile doesn't support lossless\n", profile );
        return -1;
    }
    return 0;
}
