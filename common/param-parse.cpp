/* The key=value parameter parser and the options string. */
#include "common/param.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <type_traits>

#include "common/base.h"
#include "common/cpu.h"

int qenc_atobool( const char *str, int *b_error )
{
    if( !strcmp( str, "1" ) || !strcmp( str, "true" ) || !strcmp( str, "yes" ) )
        return 1;
    if( !strcmp( str, "0" ) || !strcmp( str, "false" ) || !strcmp( str, "no" ) )
        return 0;
    *b_error = 1;
    return 0;
}

int qenc_atoi( const char *str, int *b_error )
{
    char *end;
    errno = 0;
    long v = strtol( str, &end, 0 );
    if( end == str || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX )
        *b_error = 1;
    return (int)v;
}

float qenc_atof( const char *str, int *b_error )
{
    char *end;
    float v = strtof( str, &end );
    if( end == str || *end != '\0' )
        *b_error = 1;
    /* No setting takes a value that is not a number or infinite (out of
     * range included); such a value would reach integer conversions. */
    if( !isfinite( v ) )
    {
        *b_error = 1;
        return 0.0f;
    }
    return v;
}

int qenc_parse_enum( const char *str, const char * const *names, int *dst )
{
    for( int i = 0; names[i]; i++ )
        if( !strcmp( str, names[i] ) )
        {
            *dst = i;
            return 0;
        }
    return -1;
}

int qenc_parse_cqm_list( const char *str, uint8_t *cqm, int length )
{
    for( int i = 0; i < length; i++ )
    {
        char *end;
        errno = 0;
        long coef = strtol( str, &end, 10 );
        if( end == str || errno == ERANGE || coef < 1 || coef > 255 )
            return -1;
        cqm[i] = (uint8_t)coef;
        if( i + 1 < length )
        {
            str = strchr( end, ',' );
            if( !str )
                return -1;
            str++;
        }
    }
    return 0;
}

namespace {

/* The "asm" key's digit form: the whole flag word, in automatic base. */
uint32_t atou32( const char *str, int *b_error )
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull( str, &end, 0 );
    if( end == str || *end != '\0' || errno == ERANGE || v > UINT32_MAX )
        *b_error = 1;
    return (uint32_t)v;
}

/* A comma-separated list of names of the processor-name table. */
uint32_t parse_cpu_names( const char *value, int *b_error )
{
    uint32_t cpu = 0;
    const char *p = value;
    for( ;; )
    {
        size_t len = strcspn( p, "," );
        int i;
        for( i = 0; qenc_cpu_names[i].flags; i++ )
            if( strlen( qenc_cpu_names[i].name ) == len && !strncasecmp( p, qenc_cpu_names[i].name, len ) )
                break;
        if( !qenc_cpu_names[i].flags )
            *b_error = 1;
        cpu |= qenc_cpu_names[i].flags;
        if( !p[len] )
            break;
        p += len + 1;
    }
    return cpu;
}

/* A string copied for one parameter record: records are copied freely, so
 * each copy is tagged with the record it was made for, and the record's list
 * of its own copies comes first in the chain it shares with its original. */
struct parsed_string_t
{
    parsed_string_t *next;
    const qenc_param_t *owner;
    char str[];
};

/* A copy of a string value, kept until qenc_param_cleanup of the record. */
char *copy_string( qenc_param_t *p, const char *value, int *b_error )
{
    size_t len = strlen( value );
    parsed_string_t *node = (parsed_string_t *)malloc( sizeof(parsed_string_t) + len + 1 );
    if( !node )
    {
        *b_error = 1;
        return NULL;
    }
    memcpy( node->str, value, len + 1 );
    node->owner = p;
    node->next = (parsed_string_t *)p->p_parsed_strings;
    p->p_parsed_strings = node;
    return node->str;
}

} // namespace

void qenc_param_cleanup( qenc_param_t *p )
{
    char **fields[] = { &p->psz_cqmfile, &p->psz_dump_yuv, &p->rc.psz_stat_in, &p->rc.psz_stat_out, &p->rc.psz_zones };
    parsed_string_t *node = (parsed_string_t *)p->p_parsed_strings;
    while( node && node->owner == p )
    {
        parsed_string_t *next = node->next;
        for( char **f : fields )
            if( *f == node->str )
                *f = NULL;
        free( node );
        node = next;
    }
    p->p_parsed_strings = node;
}

namespace {

/* The keys that set one field from one value: a flag, a number or a name
 * of a list.  The keys that need more than that are parsed in parse_name. */
enum param_kind_e { PARAM_BOOL, PARAM_INT, PARAM_FLOAT, PARAM_ENUM };
struct param_field_t
{
    const char *name;
    const char *alias;           /* a second name of the key, or none */
    param_kind_e kind;
    size_t offset;               /* of the int or float field in qenc_param_t */
    const char * const *names;   /* PARAM_ENUM: the values' names */
};

const param_field_t param_fields[] =
{
    { "sliced-threads", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_sliced_threads), NULL },
    { "deterministic", "n-deterministic", PARAM_BOOL, offsetof(qenc_param_t, b_deterministic), NULL },
    { "bluray-compat", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_bluray_compat), NULL },
    { "overscan", NULL, PARAM_ENUM, offsetof(qenc_param_t, vui.i_overscan), qenc_overscan_names },
    { "videoformat", NULL, PARAM_ENUM, offsetof(qenc_param_t, vui.i_videoformat), qenc_vidformat_names },
    { "fullrange", NULL, PARAM_ENUM, offsetof(qenc_param_t, vui.b_fullrange), qenc_fullrange_names },
    { "colorprim", NULL, PARAM_ENUM, offsetof(qenc_param_t, vui.i_colorprim), qenc_colorprim_names },
    { "transfer", NULL, PARAM_ENUM, offsetof(qenc_param_t, vui.i_transfer), qenc_transfer_names },
    { "colormatrix", NULL, PARAM_ENUM, offsetof(qenc_param_t, vui.i_colormatrix), qenc_colmatrix_names },
    { "ref", "frameref", PARAM_INT, offsetof(qenc_param_t, i_frameref), NULL },
    { "dpb-size", NULL, PARAM_INT, offsetof(qenc_param_t, i_dpb_size), NULL },
    { "intra-refresh", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_intra_refresh), NULL },
    { "bframes", NULL, PARAM_INT, offsetof(qenc_param_t, i_bframes), NULL },
    { "b-bias", NULL, PARAM_INT, offsetof(qenc_param_t, i_b_bias), NULL },
    { "open-gop", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_open_gop), NULL },
    { "slice-max-size", NULL, PARAM_INT, offsetof(qenc_param_t, i_slice_max_size), NULL },
    { "slice-max-mbs", NULL, PARAM_INT, offsetof(qenc_param_t, i_slice_max_mbs), NULL },
    { "slices", NULL, PARAM_INT, offsetof(qenc_param_t, i_slices), NULL },
    { "cabac", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_cabac), NULL },
    { "cabac-idc", NULL, PARAM_INT, offsetof(qenc_param_t, i_cabac_idc), NULL },
    { "interlaced", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_interlaced), NULL },
    { "constrained-intra", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_constrained_intra), NULL },
    { "log", NULL, PARAM_INT, offsetof(qenc_param_t, i_log_level), NULL },
    { "8x8dct", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_8x8dct), NULL },
    { "weightb", "weight-b", PARAM_BOOL, offsetof(qenc_param_t, analyse.b_weightb), NULL },
    { "weightp", NULL, PARAM_INT, offsetof(qenc_param_t, analyse.i_weightp), NULL },
    { "direct", "direct-pred", PARAM_ENUM, offsetof(qenc_param_t, analyse.i_direct), qenc_direct_pred_names },
    { "chroma-qp-offset", NULL, PARAM_INT, offsetof(qenc_param_t, analyse.i_chroma_qp_offset), NULL },
    { "me", NULL, PARAM_ENUM, offsetof(qenc_param_t, analyse.i_me), qenc_motion_est_names },
    { "merange", "me-range", PARAM_INT, offsetof(qenc_param_t, analyse.i_merange), NULL },
    { "mvrange", "mv-range", PARAM_INT, offsetof(qenc_param_t, analyse.i_mvrange), NULL },
    { "mvrange-thread", "mv-range-thread", PARAM_INT, offsetof(qenc_param_t, analyse.i_mvrange_thread), NULL },
    { "subme", "subq", PARAM_INT, offsetof(qenc_param_t, analyse.i_subme), NULL },
    { "psy", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_psy), NULL },
    { "chroma-me", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_chroma_me), NULL },
    { "mixed-refs", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_mixed_refs), NULL },
    { "trellis", NULL, PARAM_INT, offsetof(qenc_param_t, analyse.i_trellis), NULL },
    { "fast-pskip", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_fast_pskip), NULL },
    { "dct-decimate", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_dct_decimate), NULL },
    { "deadzone-inter", NULL, PARAM_INT, offsetof(qenc_param_t, analyse.i_deadzone_inter), NULL },
    { "deadzone-intra", NULL, PARAM_INT, offsetof(qenc_param_t, analyse.i_deadzone_intra), NULL },
    { "nr", NULL, PARAM_INT, offsetof(qenc_param_t, analyse.i_nr), NULL },
    { "crf-max", NULL, PARAM_FLOAT, offsetof(qenc_param_t, rc.f_crf_max), NULL },
    { "rc-lookahead", NULL, PARAM_INT, offsetof(qenc_param_t, rc.i_rc_lookahead), NULL },
    { "qpmin", "qp-min", PARAM_INT, offsetof(qenc_param_t, rc.i_qpmin), NULL },
    { "qpmax", "qp-max", PARAM_INT, offsetof(qenc_param_t, rc.i_qpmax), NULL },
    { "qpstep", "qp-step", PARAM_INT, offsetof(qenc_param_t, rc.i_qpstep), NULL },
    { "vbv-maxrate", NULL, PARAM_INT, offsetof(qenc_param_t, rc.i_vbv_maxrate), NULL },
    { "vbv-bufsize", NULL, PARAM_INT, offsetof(qenc_param_t, rc.i_vbv_bufsize), NULL },
    { "vbv-init", NULL, PARAM_FLOAT, offsetof(qenc_param_t, rc.f_vbv_init), NULL },
    { "ipratio", "ip-factor", PARAM_FLOAT, offsetof(qenc_param_t, rc.f_ipratio), NULL },
    { "pbratio", "pb-factor", PARAM_FLOAT, offsetof(qenc_param_t, rc.f_pbratio), NULL },
    { "aq-mode", NULL, PARAM_INT, offsetof(qenc_param_t, rc.i_aq_mode), NULL },
    { "aq-strength", NULL, PARAM_FLOAT, offsetof(qenc_param_t, rc.f_aq_strength), NULL },
    { "qcomp", NULL, PARAM_FLOAT, offsetof(qenc_param_t, rc.f_qcomp), NULL },
    { "mbtree", NULL, PARAM_BOOL, offsetof(qenc_param_t, rc.b_mbtree), NULL },
    { "qblur", NULL, PARAM_FLOAT, offsetof(qenc_param_t, rc.f_qblur), NULL },
    { "cplxblur", "cplx-blur", PARAM_FLOAT, offsetof(qenc_param_t, rc.f_cplxblur), NULL },
    { "speed", NULL, PARAM_FLOAT, offsetof(qenc_param_t, f_speed), NULL },
    { "speed-bufsize", NULL, PARAM_INT, offsetof(qenc_param_t, i_speed_bufsize), NULL },
    { "speed-init", NULL, PARAM_FLOAT, offsetof(qenc_param_t, f_speed_init), NULL },
    { "speed-alt-timer", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_speed_alt_timer), NULL },
    { "psnr", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_psnr), NULL },
    { "ssim", NULL, PARAM_BOOL, offsetof(qenc_param_t, analyse.b_ssim), NULL },
    { "aud", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_aud), NULL },
    { "sps-id", NULL, PARAM_INT, offsetof(qenc_param_t, i_sps_id), NULL },
    { "repeat-headers", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_repeat_headers), NULL },
    { "annexb", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_annexb), NULL },
    { "nal-hrd", NULL, PARAM_ENUM, offsetof(qenc_param_t, i_nal_hrd), qenc_nal_hrd_names },
    { "pic-struct", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_pic_struct), NULL },
    { "fake-interlaced", NULL, PARAM_BOOL, offsetof(qenc_param_t, b_fake_interlaced), NULL },
    { "frame-packing", NULL, PARAM_INT, offsetof(qenc_param_t, i_frame_packing), NULL },
};

/* Each field of the table has the type its kind writes. */
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_sliced_threads ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_deterministic ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_bluray_compat ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->vui.i_overscan ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->vui.i_videoformat ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->vui.b_fullrange ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->vui.i_colorprim ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->vui.i_transfer ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->vui.i_colormatrix ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_frameref ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_dpb_size ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_intra_refresh ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_bframes ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_b_bias ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_open_gop ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_slice_max_size ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_slice_max_mbs ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_slices ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_cabac ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_cabac_idc ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_interlaced ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_constrained_intra ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_log_level ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_8x8dct ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_weightb ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_weightp ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_direct ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_chroma_qp_offset ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_me ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_merange ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_mvrange ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_mvrange_thread ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_subme ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_psy ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_chroma_me ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_mixed_refs ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_trellis ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_fast_pskip ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_dct_decimate ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_deadzone_inter ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_deadzone_intra ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.i_nr ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_crf_max ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_rc_lookahead ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_qpmin ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_qpmax ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_qpstep ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_vbv_maxrate ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_vbv_bufsize ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_vbv_init ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_ipratio ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_pbratio ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.i_aq_mode ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_aq_strength ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_qcomp ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.b_mbtree ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_qblur ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->rc.f_cplxblur ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->f_speed ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_speed_bufsize ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->f_speed_init ), float> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_speed_alt_timer ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_psnr ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->analyse.b_ssim ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_aud ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_sps_id ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_repeat_headers ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_annexb ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_nal_hrd ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_pic_struct ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->b_fake_interlaced ), int> );
static_assert( std::is_same_v<decltype( ( (qenc_param_t *)0 )->i_frame_packing ), int> );

/* 1 when name is a key of the table (its value parsed into *p), else 0. */
int parse_field( qenc_param_t *p, const char *name, const char *value, int *b_error, bool *b_bool )
{
    for( const param_field_t &e : param_fields )
    {
        if( strcmp( name, e.name ) && ( !e.alias || strcmp( name, e.alias ) ) )
            continue;
        char *field = (char *)p + e.offset;
        switch( e.kind )
        {
            case PARAM_BOOL:
                *b_bool = true;
                *(int *)field = qenc_atobool( value, b_error );
                break;
            case PARAM_INT:
                *(int *)field = qenc_atoi( value, b_error );
                break;
            case PARAM_FLOAT:
                *(float *)field = qenc_atof( value, b_error );
                break;
            case PARAM_ENUM:
                *b_error |= qenc_parse_enum( value, e.names, (int *)field ) != 0;
                break;
        }
        return 1;
    }
    return 0;
}

#define OPT(STR) else if( !strcmp( name, STR ) )
#define OPT2(STR0, STR1) else if( !strcmp( name, STR0 ) || !strcmp( name, STR1 ) )
#define atobool(str) qenc_atobool( str, &b_error )
#define atoi(str) qenc_atoi( str, &b_error )
#define atof(str) qenc_atof( str, &b_error )
#define parse_enum(str, names, dst) ( b_error |= qenc_parse_enum( str, names, dst ) != 0 )

/* The keys of processor, threads, level, VUI, frame rate, GOP,
 * deblocking and field order that need more than one field; 0 when name is none of them. */
int parse_general( qenc_param_t *p, const char *name, const char *value, int &b_error, bool &b_bool )
{
    if( 0 );
    OPT("asm")
    {
        if( value[0] >= '0' && value[0] <= '9' )
            p->cpu = atou32( value, &b_error );
        else if( !strcmp( value, "auto" ) )
            p->cpu = qenc_cpu_detect();
        else
        {
            int b_not_bool = 0;
            int b = qenc_atobool( value, &b_not_bool );
            if( !b_not_bool )
            {
                b_bool = true;
                p->cpu = b ? qenc_cpu_detect() : 0;
            }
            else
                p->cpu = parse_cpu_names( value, &b_error );
        }
    }
    OPT("threads")
    {
        if( !strcmp( value, "auto" ) )
            p->i_threads = 0;
        else
            p->i_threads = atoi( value );
    }
    OPT("sync-lookahead")
    {
        if( !strcmp( value, "auto" ) )
            p->i_sync_lookahead = -1;
        else
            p->i_sync_lookahead = atoi( value );
    }
    OPT2("level", "level-idc")
    {
        int b_not_float = 0;
        float f;
        if( !strcmp( value, "1b" ) )
            p->i_level = 9;
        else if( ( f = qenc_atof( value, &b_not_float ) ), !b_not_float && f < 6.0f && f > -1e8f )
            p->i_level = (int)( f * 10.0f + 0.5f );
        else
            p->i_level = atoi( value );
    }
    OPT("sar")
    {
        int w, h;
        if( sscanf( value, "%d:%d", &w, &h ) == 2 || sscanf( value, "%d/%d", &w, &h ) == 2 )
        {
            p->vui.i_sar_width = w;
            p->vui.i_sar_height = h;
        }
        else
            b_error = 1;
    }
    OPT("chromaloc")
    {
        p->vui.i_chromaloc = atoi( value );
        b_error |= p->vui.i_chromaloc < 0 || p->vui.i_chromaloc > 5;
    }
    OPT("fps")
    {
        unsigned num, den;
        if( sscanf( value, "%u/%u", &num, &den ) == 2 )
        {
            p->i_fps_num = num;
            p->i_fps_den = den;
        }
        else
        {
            float fps = atof( value );
            float f = fps * 1000.0f + 0.5f;
            /* Only a rate whose numerator fits the field converts. */
            if( b_error || !( f >= 0.0f && f < 4294967296.0f ) )
                b_error = 1;
            else
            {
                p->i_fps_num = (uint32_t)f;
                p->i_fps_den = 1000;
            }
        }
    }
    OPT("keyint")
    {
        if( strstr( value, "infinite" ) )
            p->i_keyint = QENC_KEYINT_MAX_INFINITE;
        else
            p->i_keyint = atoi( value );
    }
    OPT2("min-keyint", "keyint-min")
    {
        p->i_min_keyint = atoi( value );
        if( p->i_keyint < p->i_min_keyint )
            p->i_keyint = p->i_min_keyint;
    }
    OPT("scenecut")
    {
        b_bool = true;
        p->i_scenecut = atobool( value );
        if( b_error || p->i_scenecut )
        {
            b_error = 0;
            p->i_scenecut = atoi( value );
        }
    }
    OPT("b-adapt")
    {
        b_bool = true;
        p->i_b_adapt = atobool( value );
        if( b_error )
        {
            b_error = 0;
            p->i_b_adapt = atoi( value );
        }
    }
    OPT("b-pyramid")
    {
        parse_enum( value, qenc_b_pyramid_names, &p->i_b_pyramid );
        if( b_error )
        {
            b_error = 0;
            p->i_b_pyramid = atoi( value );
        }
    }
    OPT("nf")
    {
        b_bool = true;
        p->b_deblock = !atobool( value );
    }
    OPT2("filter", "deblock")
    {
        int a, b;
        if( sscanf( value, "%d:%d", &a, &b ) == 2 || sscanf( value, "%d,%d", &a, &b ) == 2 )
        {
            p->i_deblock_alpha = a;
            p->i_deblock_beta = b;
            p->b_deblock = 1;
        }
        else if( sscanf( value, "%d", &a ) == 1 )
        {
            p->i_deblock_alpha = p->i_deblock_beta = a;
            p->b_deblock = 1;
        }
        else
        {
            b_bool = true;
            p->b_deblock = atobool( value );
        }
    }
    OPT("tff")
    {
        b_bool = true;
        p->b_interlaced = p->b_tff = atobool( value );
    }
    OPT("bff")
    {
        b_bool = true;
        p->b_interlaced = atobool( value );
        p->b_tff = !p->b_interlaced;
    }
    else
        return 0;
    return 1;
}

/* The keys of matrices, partitions, psychovisual weights, rate
 * control, passes, cropping and stream flags that need more than one field; 0 when name is none of them. */
int parse_quant_and_rate( qenc_param_t *p, const char *name, const char *value, int &b_error, bool &b_bool )
{
    if( 0 );
    OPT("cqm")
    {
        if( strstr( value, "flat" ) )
            p->i_cqm = QENC_CQM_FLAT;
        else if( strstr( value, "jvt" ) )
            p->i_cqm = QENC_CQM_JVT;
        else
            p->psz_cqmfile = copy_string( p, value, &b_error );
    }
    OPT("cqmfile")
        p->psz_cqmfile = copy_string( p, value, &b_error );
    OPT("cqm4")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4iy, 16 ) < 0;
        b_error |= qenc_parse_cqm_list( value, p->cqm4ic, 16 ) < 0;
        b_error |= qenc_parse_cqm_list( value, p->cqm4py, 16 ) < 0;
        b_error |= qenc_parse_cqm_list( value, p->cqm4pc, 16 ) < 0;
    }
    OPT("cqm8")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm8iy, 64 ) < 0;
        b_error |= qenc_parse_cqm_list( value, p->cqm8py, 64 ) < 0;
    }
    OPT("cqm4i")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4iy, 16 ) < 0;
        b_error |= qenc_parse_cqm_list( value, p->cqm4ic, 16 ) < 0;
    }
    OPT("cqm4p")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4py, 16 ) < 0;
        b_error |= qenc_parse_cqm_list( value, p->cqm4pc, 16 ) < 0;
    }
    OPT("cqm4iy")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4iy, 16 ) < 0;
    }
    OPT("cqm4ic")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4ic, 16 ) < 0;
    }
    OPT("cqm4py")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4py, 16 ) < 0;
    }
    OPT("cqm4pc")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm4pc, 16 ) < 0;
    }
    OPT("cqm8i")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm8iy, 64 ) < 0;
    }
    OPT("cqm8p")
    {
        p->i_cqm = QENC_CQM_CUSTOM;
        b_error |= qenc_parse_cqm_list( value, p->cqm8py, 64 ) < 0;
    }
    OPT("dump-yuv")
        p->psz_dump_yuv = copy_string( p, value, &b_error );
    OPT2("analyse", "partitions")
    {
        p->analyse.inter = strstr( value, "all" ) ? ~0u : 0u;
        if( strstr( value, "i4x4" ) )
            p->analyse.inter |= QENC_ANALYSE_I4x4;
        if( strstr( value, "i8x8" ) )
            p->analyse.inter |= QENC_ANALYSE_I8x8;
        if( strstr( value, "p8x8" ) )
            p->analyse.inter |= QENC_ANALYSE_PSUB16x16;
        if( strstr( value, "p4x4" ) )
            p->analyse.inter |= QENC_ANALYSE_PSUB8x8;
        if( strstr( value, "b8x8" ) )
            p->analyse.inter |= QENC_ANALYSE_BSUB16x16;
    }
    OPT("psy-rd")
    {
        float rd, trellis;
        if( sscanf( value, "%f:%f", &rd, &trellis ) == 2 ||
            sscanf( value, "%f,%f", &rd, &trellis ) == 2 ||
            sscanf( value, "%f|%f", &rd, &trellis ) == 2 )
        {
            p->analyse.f_psy_rd = rd;
            p->analyse.f_psy_trellis = trellis;
        }
        else if( sscanf( value, "%f", &rd ) == 1 )
        {
            p->analyse.f_psy_rd = rd;
            p->analyse.f_psy_trellis = 0;
        }
        else
        {
            p->analyse.f_psy_rd = 0;
            p->analyse.f_psy_trellis = 0;
        }
        /* Not numbers, or infinite: refused like the other floats. */
        if( !isfinite( p->analyse.f_psy_rd ) || !isfinite( p->analyse.f_psy_trellis ) )
        {
            b_error = 1;
            p->analyse.f_psy_rd = 0;
            p->analyse.f_psy_trellis = 0;
        }
    }
    OPT("bitrate")
    {
        p->rc.i_bitrate = atoi( value );
        p->rc.i_rc_method = QENC_RC_ABR;
    }
    OPT("qp")
    {
        p->rc.i_qp = atoi( value );
        p->rc.i_rc_method = QENC_RC_CQP;
    }
    OPT("crf")
    {
        p->rc.f_crf = atof( value );
        p->rc.i_rc_method = QENC_RC_CRF;
    }
    OPT("ratetol")
        p->rc.f_ratetol = !strncmp( "inf", value, 3 ) ? 1e9f : atof( value );
    OPT("pass")
    {
        int pass = qenc_clip3( atoi( value ), 0, 3 );
        p->rc.b_stat_write = pass & 1;
        p->rc.b_stat_read = pass & 2;
    }
    OPT("stats")
    {
        p->rc.psz_stat_in = copy_string( p, value, &b_error );
        p->rc.psz_stat_out = copy_string( p, value, &b_error );
    }
    OPT("zones")
        p->rc.psz_zones = copy_string( p, value, &b_error );
    OPT("crop-rect")
    {
        unsigned l, t, r, b;
        if( sscanf( value, "%u,%u,%u,%u", &l, &t, &r, &b ) == 4 )
        {
            p->crop_rect.i_left = l;
            p->crop_rect.i_top = t;
            p->crop_rect.i_right = r;
            p->crop_rect.i_bottom = b;
        }
        else
            b_error = 1;
    }
    OPT("global-header")
    {
        b_bool = true;
        p->b_repeat_headers = !atobool( value );
    }
    OPT("force-cfr")
    {
        b_bool = true;
        p->b_vfr_input = !atobool( value );
    }
    else
        return 0;
    return 1;
}

#undef OPT
#undef OPT2
#undef atobool
#undef atoi
#undef atof
#undef parse_enum

int parse_name( qenc_param_t *p, const char *name, const char *value, bool b_value_given )
{
    int b_error = 0;
    bool b_bool = false;   /* the key took a boolean form, which needs no value */

    if( !parse_field( p, name, value, &b_error, &b_bool ) &&
        !parse_general( p, name, value, b_error, b_bool ) &&
        !parse_quant_and_rate( p, name, value, b_error, b_bool ) )
        return QENC_PARAM_BAD_NAME;

    if( !b_value_given && !b_bool )
        b_error = 1;
    return b_error ? QENC_PARAM_BAD_VALUE : 0;
}

} // namespace

int qenc_param_parse( qenc_param_t *p, const char *name, const char *value )
{
    if( !name )
        return QENC_PARAM_BAD_NAME;

    bool b_value_given = value != NULL;
    if( !value )
        value = "true";
    if( value[0] == '=' )
        value++;

    char *name_buf = NULL;
    if( strchr( name, '_' ) )
    {
        name_buf = (char *)qenc_malloc( (int)strlen( name ) + 1 );
        if( !name_buf )
            return QENC_PARAM_BAD_NAME;
        strcpy( name_buf, name );
        for( char *c; ( c = strchr( name_buf, '_' ) ); )
            *c = '-';
        name = name_buf;
    }

    int b_neg_error = 0;
    bool b_neg = false;
    if( !strncmp( name, "no-", 3 ) )
    {
        name += 3;
        b_neg = true;
    }
    else if( !strncmp( name, "no", 2 ) )
    {
        name += 2;
        b_neg = true;
    }
    if( b_neg )
        value = qenc_atobool( value, &b_neg_error ) ? "false" : "true";

    int ret = parse_name( p, name, value, b_value_given );
    if( ret == 0 && b_neg_error )
        ret = QENC_PARAM_BAD_VALUE;

    qenc_free( name_buf );
    return ret;
}

namespace {

/* A text that grows as it is written. */
struct strbuf_t
{
    char *buf;
    int len;
    int size;
    bool b_failed;
};

void strbuf_printf( strbuf_t *s, const char *fmt, ... ) __attribute__((format(printf, 2, 3)));
void strbuf_printf( strbuf_t *s, const char *fmt, ... )
{
    if( s->b_failed )
        return;
    va_list arg;
    va_start( arg, fmt );
    int n = vsnprintf( s->buf + s->len, (size_t)( s->size - s->len ), fmt, arg );
    va_end( arg );
    if( n < 0 )
    {
        s->b_failed = true;
        return;
    }
    if( n >= s->size - s->len )
    {
        int64_t want = (int64_t)s->len + n + 1;
        int64_t size = s->size;
        while( size < want )
            size *= 2;
        if( size > INT_MAX )
        {
            s->b_failed = true;
            return;
        }
        char *nbuf = (char *)qenc_malloc( (int)size );
        if( !nbuf )
        {
            s->b_failed = true;
            return;
        }
        memcpy( nbuf, s->buf, (size_t)s->len + 1 );
        qenc_free( s->buf );
        s->buf = nbuf;
        s->size = (int)size;
        va_start( arg, fmt );
        vsnprintf( s->buf + s->len, (size_t)( s->size - s->len ), fmt, arg );
        va_end( arg );
    }
    s->len += n;
}

/* The name of an enumerated value; a value outside its list is shown as a
 * number rather than read past the list. */
void strbuf_enum( strbuf_t *s, const char *prefix, const char * const *names, int count, int v )
{
    if( v >= 0 && v < count )
        strbuf_printf( s, "%s%s", prefix, names[v] );
    else
        strbuf_printf( s, "%s%d", prefix, v );
}

} // namespace

char *qenc_param2string( qenc_param_t *p, int b_res )
{
    strbuf_t s;
    s.size = 1000;
    s.len = 0;
    s.b_failed = false;
    s.buf = (char *)qenc_malloc( s.size );
    if( !s.buf )
        return NULL;
    s.buf[0] = '\0';

    if( b_res )
    {
        strbuf_printf( &s, "%dx%d ", p->i_width, p->i_height );
        strbuf_printf( &s, "fps=%u/%u ", p->i_fps_num, p->i_fps_den );
        strbuf_printf( &s, "timebase=%u/%u ", p->i_timebase_num, p->i_timebase_den );
        strbuf_printf( &s, "bitdepth=%d ", 8 );
    }

    strbuf_printf( &s, "cabac=%d", p->b_cabac );
    strbuf_printf( &s, " ref=%d", p->i_frameref );
    strbuf_printf( &s, " deblock=%d:%d:%d", p->b_deblock, p->i_deblock_alpha, p->i_deblock_beta );
    strbuf_printf( &s, " analyse=%#x:%#x", p->analyse.intra, p->analyse.inter );
    strbuf_enum( &s, " me=", qenc_motion_est_names, 5, p->analyse.i_me );
    strbuf_printf( &s, " subme=%d", p->analyse.i_subme );
    strbuf_printf( &s, " psy=%d", p->analyse.b_psy );
    if( p->analyse.b_psy )
        strbuf_printf( &s, " psy_rd=%.2f:%.2f", p->analyse.f_psy_rd, p->analyse.f_psy_trellis );
    strbuf_printf( &s, " mixed_ref=%d", p->analyse.b_mixed_refs );
    strbuf_printf( &s, " me_range=%d", p->analyse.i_merange );
    strbuf_printf( &s, " chroma_me=%d", p->analyse.b_chroma_me );
    strbuf_printf( &s, " trellis=%d", p->analyse.i_trellis );
    strbuf_printf( &s, " 8x8dct=%d", p->analyse.b_8x8dct );
    strbuf_printf( &s, " cqm=%d", p->i_cqm );
    strbuf_printf( &s, " deadzone=%d,%d", p->analyse.i_deadzone_inter, p->analyse.i_deadzone_intra );
    strbuf_printf( &s, " fast_pskip=%d", p->analyse.b_fast_pskip );
    strbuf_printf( &s, " chroma_qp_offset=%d", p->analyse.i_chroma_qp_offset );
    strbuf_printf( &s, " threads=%d", p->i_threads );
    strbuf_printf( &s, " sliced_threads=%d", p->b_sliced_threads );
    if( p->i_slices )
        strbuf_printf( &s, " slices=%d", p->i_slices );
    if( p->i_slice_max_size )
        strbuf_printf( &s, " slice_max_size=%d", p->i_slice_max_size );
    if( p->i_slice_max_mbs )
        strbuf_printf( &s, " slice_max_mbs=%d", p->i_slice_max_mbs );
    strbuf_printf( &s, " nr=%d", p->analyse.i_nr );
    strbuf_printf( &s, " decimate=%d", p->analyse.b_dct_decimate );
    strbuf_printf( &s, " interlaced=%s", p->b_interlaced ? p->b_tff ? "tff" : "bff" : p->b_fake_interlaced ? "fake" : "0" );
    strbuf_printf( &s, " bluray_compat=%d", p->b_bluray_compat );
    strbuf_printf( &s, " constrained_intra=%d", p->b_constrained_intra );

    strbuf_printf( &s, " bframes=%d", p->i_bframes );
    if( p->i_bframes )
        strbuf_printf( &s, " b_pyramid=%d b_adapt=%d b_bias=%d direct=%d weightb=%d open_gop=%d",
                       p->i_b_pyramid, p->i_b_adapt, p->i_b_bias, p->analyse.i_direct,
                       p->analyse.b_weightb, p->b_open_gop );
    strbuf_printf( &s, " weightp=%d", p->analyse.i_weightp > 0 ? p->analyse.i_weightp : 0 );

    if( p->i_keyint == QENC_KEYINT_MAX_INFINITE )
        strbuf_printf( &s, " keyint=infinite" );
    else
        strbuf_printf( &s, " keyint=%d", p->i_keyint );
    strbuf_printf( &s, " keyint_min=%d scenecut=%d intra_refresh=%d",
                   p->i_min_keyint, p->i_scenecut, p->b_intra_refresh );

    if( p->rc.b_mbtree || p->rc.i_vbv_bufsize )
        strbuf_printf( &s, " rc_lookahead=%d", p->rc.i_rc_lookahead );

    const char *rc_name = p->rc.i_rc_method == QENC_RC_CQP ? "cqp"
                        : p->rc.i_rc_method == QENC_RC_CRF ? "crf"
                        : p->rc.b_stat_read ? "2pass"
                        : p->rc.i_bitrate == p->rc.i_vbv_maxrate ? "cbr" : "abr";
    strbuf_printf( &s, " rc=%s mbtree=%d", rc_name, p->rc.b_mbtree );
    if( p->rc.i_rc_method != QENC_RC_CQP )
    {
        if( p->rc.i_rc_method == QENC_RC_CRF )
            strbuf_printf( &s, " crf=%.1f", p->rc.f_crf );
        else
            strbuf_printf( &s, " bitrate=%d ratetol=%.1f", p->rc.i_bitrate, p->rc.f_ratetol );
        strbuf_printf( &s, " qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d",
                       p->rc.f_qcomp, p->rc.i_qpmin, p->rc.i_qpmax, p->rc.i_qpstep );
        if( p->rc.b_stat_read )
            strbuf_printf( &s, " cplxblur=%.1f qblur=%.1f", p->rc.f_cplxblur, p->rc.f_qblur );
        if( p->rc.i_vbv_bufsize )
        {
            strbuf_printf( &s, " vbv_maxrate=%d vbv_bufsize=%d", p->rc.i_vbv_maxrate, p->rc.i_vbv_bufsize );
            if( p->rc.i_rc_method == QENC_RC_CRF )
                strbuf_printf( &s, " crf_max=%.1f", p->rc.f_crf_max );
            strbuf_enum( &s, " nal_hrd=", qenc_nal_hrd_names, 5, p->i_nal_hrd );
        }
    }
    else
    {
        strbuf_printf( &s, " qp=%d", p->rc.i_qp );
        if( p->rc.i_vbv_bufsize )
            strbuf_enum( &s, " nal_hrd=", qenc_nal_hrd_names, 5, p->i_nal_hrd );
    }

    if( p->crop_rect.i_left | p->crop_rect.i_top | p->crop_rect.i_right | p->crop_rect.i_bottom )
        strbuf_printf( &s, " crop_rect=%u,%u,%u,%u", p->crop_rect.i_left, p->crop_rect.i_top,
                       p->crop_rect.i_right, p->crop_rect.i_bottom );
    if( p->i_frame_packing >= 0 )
        strbuf_printf( &s, " frame-packing=%d", p->i_frame_packing );

    /* Lossless coding has no use for the ratios and adaptive quantisation. */
    if( !( p->rc.i_rc_method == QENC_RC_CQP && p->rc.i_qp == 0 ) )
    {
        strbuf_printf( &s, " ip_ratio=%.2f", p->rc.f_ipratio );
        if( p->i_bframes && !p->rc.b_mbtree )
            strbuf_printf( &s, " pb_ratio=%.2f", p->rc.f_pbratio );
        strbuf_printf( &s, " aq=%d", p->rc.i_aq_mode );
        if( p->rc.i_aq_mode )
            strbuf_printf( &s, ":%.2f", p->rc.f_aq_strength );
        if( p->rc.psz_zones )
            strbuf_printf( &s, " zones=%s", p->rc.psz_zones );
        else if( p->rc.i_zones )
            strbuf_printf( &s, " zones" );
    }

    if( s.b_failed )
    {
        qenc_free( s.buf );
        return NULL;
    }
    return s.buf;
}
