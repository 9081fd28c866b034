/* qenc: the Pellix H.264 encoder core, public interface. */
#ifndef QENC_H
#define QENC_H

#include <stdarg.h>
#include <stdint.h>

/* The core's name, build number and revision: written into the stream's
 * identification message and reported by the front end. */
#define QENC_CORE_NAME      "qenc"
#define QENC_CORE_BUILD     115
#define QENC_CORE_REV_NUM   0
#define QENC_CORE_REV_HASH  "pellix"

/* Log levels. */
#define QENC_LOG_NONE    (-1)
#define QENC_LOG_ERROR   0
#define QENC_LOG_WARNING 1
#define QENC_LOG_INFO    2
#define QENC_LOG_DEBUG   3

/* Processor feature flags (qenc_param_t.cpu). */
#define QENC_CPU_CACHE32         0x0000001
#define QENC_CPU_CACHE64         0x0000002
#define QENC_CPU_ALTIVEC         0x0000004
#define QENC_CPU_MMX             0x0000008
#define QENC_CPU_MMX2            0x0000010 /* MMX2 aka MMXEXT aka ISSE */
#define QENC_CPU_MMXEXT          QENC_CPU_MMX2
#define QENC_CPU_SSE             0x0000020
#define QENC_CPU_SSE2            0x0000040
#define QENC_CPU_SSE2SLOW        0x0000080 /* SSE2 is present but slower than MMX for most routines */
#define QENC_CPU_SSE2FAST        0x0000100 /* SSE2 is fast enough to prefer over MMX everywhere */
#define QENC_CPU_SSE3            0x0000200
#define QENC_CPU_SSSE3           0x0000400
#define QENC_CPU_FASTSHUFFLE     0x0000800 /* byte shuffles are fast */
#define QENC_CPU_SLOW_MOD4_STACK 0x0001000
#define QENC_CPU_SSE4            0x0002000 /* SSE4.1 */
#define QENC_CPU_SSE42           0x0004000 /* SSE4.2 */
#define QENC_CPU_SSEMISALIGN     0x0008000 /* misaligned SSE mode is available and switched on */
#define QENC_CPU_LZCNT           0x0010000
#define QENC_CPU_ARMV6           0x0020000
#define QENC_CPU_NEON            0x0040000
#define QENC_CPU_FAST_NEON_MRC   0x0080000
#define QENC_CPU_SLOWCTZ         0x0100000 /* trailing-zero count is slow */
#define QENC_CPU_SLOWATOM        0x0200000 /* in-order Atom core */
#define QENC_CPU_AVX             0x0400000 /* AVX usable: processor and operating system */

/* One entry of the processor-name table: a name and the flags it stands for. */
typedef struct
{
    char name[16];
    uint32_t flags;
} qenc_cpu_name_t;
extern const qenc_cpu_name_t qenc_cpu_names[];

/* NAL unit types and priorities. */
enum nal_unit_type_e
{
    NAL_UNKNOWN     = 0,
    NAL_SLICE       = 1,
    NAL_SLICE_DPA   = 2,
    NAL_SLICE_DPB   = 3,
    NAL_SLICE_DPC   = 4,
    NAL_SLICE_IDR   = 5,
    NAL_SEI         = 6,
    NAL_SPS         = 7,
    NAL_PPS         = 8,
    NAL_AUD         = 9,
    NAL_FILLER      = 12,
};
enum nal_priority_e
{
    NAL_PRIORITY_DISPOSABLE = 0,
    NAL_PRIORITY_LOW        = 1,
    NAL_PRIORITY_HIGH       = 2,
    NAL_PRIORITY_HIGHEST    = 3,
};

/* One output NAL unit.  Before encapsulation p_payload/i_payload hold the
 * RBSP; afterwards they hold the whole encapsulated unit, start code or
 * length prefix included. */
typedef struct
{
    int i_ref_idc;
    int i_type;
    int b_long_startcode;
    int i_first_mb;
    int i_last_mb;
    int i_payload;
    uint8_t *p_payload;
} qenc_nal_t;

typedef struct qenc_t qenc_t;
typedef struct qenc_zone_t qenc_zone_t;

/* Partition flags of analyse.intra and analyse.inter. */
#define QENC_ANALYSE_I4x4       0x0001
#define QENC_ANALYSE_I8x8       0x0002
#define QENC_ANALYSE_PSUB16x16  0x0010 /* p8x8 */
#define QENC_ANALYSE_PSUB8x8    0x0020 /* p4x4 and the other sub-8x8 P partitions */
#define QENC_ANALYSE_BSUB16x16  0x0100 /* b8x8 */

#define QENC_DIRECT_PRED_NONE     0
#define QENC_DIRECT_PRED_SPATIAL  1
#define QENC_DIRECT_PRED_TEMPORAL 2
#define QENC_DIRECT_PRED_AUTO     3
#define QENC_ME_DIA  0
#define QENC_ME_HEX  1
#define QENC_ME_UMH  2
#define QENC_ME_ESA  3
#define QENC_ME_TESA 4
#define QENC_CQM_FLAT   0
#define QENC_CQM_JVT    1
#define QENC_CQM_CUSTOM 2
#define QENC_RC_CQP 0
#define QENC_RC_CRF 1
#define QENC_RC_ABR 2
#define QENC_AQ_NONE     0
#define QENC_AQ_VARIANCE 1
#define QENC_AQ_AUTOVARIANCE 2
#define QENC_B_ADAPT_NONE    0
#define QENC_B_ADAPT_FAST    1
#define QENC_B_ADAPT_TRELLIS 2
#define QENC_WEIGHTP_NONE   0
#define QENC_WEIGHTP_BLIND  1
#define QENC_WEIGHTP_SMART  2
#define QENC_B_PYRAMID_NONE   0
#define QENC_B_PYRAMID_STRICT 1
#define QENC_B_PYRAMID_NORMAL 2
#define QENC_NAL_HRD_NONE    0
#define QENC_NAL_HRD_VBR     1
#define QENC_NAL_HRD_CBR     2
#define QENC_NAL_HRD_FAKE_VBR 3
#define QENC_NAL_HRD_FAKE_CBR 4

/* An infinite keyframe interval. */
#define QENC_KEYINT_MAX_INFINITE (1<<30)

/* Colour spaces of qenc_image_t.i_csp (low byte) and its flag bits. */
#define QENC_CSP_MASK       0x00ff
#define QENC_CSP_NONE       0x0000
#define QENC_CSP_I420       0x0001
#define QENC_CSP_YV12       0x0002
#define QENC_CSP_NV12       0x0003
#define QENC_CSP_MAX        0x0004
#define QENC_CSP_VFLIP      0x1000 /* stored bottom row first */
#define QENC_CSP_HIGH_DEPTH 0x2000 /* 16-bit samples */

/* Picture types (qenc_picture_t.i_type). */
#define QENC_TYPE_AUTO     0
#define QENC_TYPE_IDR      1
#define QENC_TYPE_I        2
#define QENC_TYPE_P        3
#define QENC_TYPE_BREF     4 /* B used as reference */
#define QENC_TYPE_B        5
#define QENC_TYPE_KEYFRAME 6 /* IDR or recovery point, as the settings decide */
#define IS_QENC_TYPE_I(x) ((x)==QENC_TYPE_I || (x)==QENC_TYPE_IDR || (x)==QENC_TYPE_KEYFRAME)
#define IS_QENC_TYPE_B(x) ((x)==QENC_TYPE_B || (x)==QENC_TYPE_BREF)

/* Name lists of the enumerated settings; the position in a list is the value
 * stored.  Each ends with an empty pointer. */
extern const char * const qenc_direct_pred_names[];
extern const char * const qenc_motion_est_names[];
extern const char * const qenc_b_pyramid_names[];
extern const char * const qenc_overscan_names[];
extern const char * const qenc_vidformat_names[];
extern const char * const qenc_fullrange_names[];
extern const char * const qenc_colorprim_names[];
extern const char * const qenc_transfer_names[];
extern const char * const qenc_colmatrix_names[];
extern const char * const qenc_nal_hrd_names[];
extern const char * const qenc_preset_names[];
extern const char * const qenc_tune_names[];
extern const char * const qenc_profile_names[];

/* Encoder settings.  The order of the fields is part of the interface. */
typedef struct qenc_param_t
{
    /* Processor and threads. */
    uint32_t cpu;
    int i_threads;          /* 0: automatic */
    int b_sliced_threads;
    int b_deterministic;
    int i_sync_lookahead;   /* -1: automatic; 0: no lookahead thread */

    /* Video. */
    int i_width;
    int i_height;
    int i_csp;
    int i_level;            /* level_idc; 9 stands for level 1b; -1 automatic */
    int i_frames;
    int i_profile;          /* written back by encoder open */
    int i_nal_hrd;

    struct
    {
        int i_sar_height;
        int i_sar_width;
        int i_overscan;     /* 0 undef, 1 show, 2 crop */
        int i_videoformat;
        int b_fullrange;
        int i_colorprim;
        int i_transfer;
        int i_colormatrix;
        int i_chromaloc;    /* 0..5 */
    } vui;

    /* Bitstream structure. */
    int i_frameref;
    int i_dpb_size;
    int i_keyint;
    int i_min_keyint;       /* 0: automatic */
    int i_scenecut;
    int b_intra_refresh;
    int i_bframes;
    int i_b_adapt;
    int i_b_bias;
    int i_b_pyramid;
    int b_open_gop;
    int b_bluray_compat;

    int b_deblock;
    int i_deblock_alpha;
    int i_deblock_beta;

    int b_cabac;
    int i_cabac_idc;

    int b_interlaced;
    int b_constrained_intra;

    int i_cqm;
    char *psz_cqmfile;
    uint8_t cqm4iy[16];
    uint8_t cqm4ic[16];
    uint8_t cqm4py[16];
    uint8_t cqm4pc[16];
    uint8_t cqm8iy[64];
    uint8_t cqm8py[64];

    /* Logging. */
    void (*pf_log)( void *, int i_level, const char *psz, va_list );
    void *p_log_private;
    int i_log_level;
    char *psz_dump_yuv;

    /* Analysis. */
    struct
    {
        uint32_t intra;
        uint32_t inter;
        int b_8x8dct;
        int i_weightp;
        int b_weightb;
        int i_direct;
        int i_chroma_qp_offset;
        int i_me;
        int i_merange;
        int i_mvrange;          /* -1: automatic */
        int i_mvrange_thread;   /* -1: automatic */
        int i_subme;
        int b_chroma_me;
        int b_mixed_refs;
        int i_trellis;
        int b_fast_pskip;
        int b_dct_decimate;
        int i_nr;
        float f_psy_rd;
        float f_psy_trellis;
        int b_psy;
        int i_deadzone_inter;
        int i_deadzone_intra;
        int b_psnr;
        int b_ssim;
    } analyse;

    /* Rate control. */
    struct
    {
        int i_rc_method;
        int i_qp;
        int i_qpmin;
        int i_qpmax;
        int i_qpstep;
        int i_bitrate;
        float f_crf;
        float f_crf_max;
        float f_ratetol;
        int i_vbv_maxrate;
        int i_vbv_bufsize;
        float f_vbv_init;
        float f_ipratio;
        float f_pbratio;
        int i_hrd_bitrate;      /* written at open with NAL HRD: bit/s as signalled */
        int i_hrd_cpb_size;     /* written likewise: bits as signalled */
        int i_aq_mode;
        float f_aq_strength;
        int b_mbtree;
        int i_rc_lookahead;

        int b_stat_write;
        char *psz_stat_out;
        int b_stat_read;        /* holds 2 when set through "pass" */
        char *psz_stat_in;

        float f_qcomp;
        float f_qblur;
        float f_cplxblur;
        qenc_zone_t *zones;     /* owned by rate control */
        int i_zones;
        char *psz_zones;
    } rc;

    struct
    {
        uint32_t i_left;
        uint32_t i_top;
        uint32_t i_right;
        uint32_t i_bottom;
    } crop_rect;

    int i_frame_packing;    /* negative: no frame-packing SEI */

    /* Speed control. */
    float f_speed;
    int i_speed_bufsize;
    float f_speed_init;
    int b_speed_alt_timer;

    /* Muxing and timing. */
    int b_aud;
    int b_repeat_headers;
    int b_annexb;
    int i_sps_id;
    int b_vfr_input;
    int b_pulldown;
    uint32_t i_fps_num;
    uint32_t i_fps_den;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;
    int b_tff;
    int b_pic_struct;
    int b_fake_interlaced;

    /* Slicing. */
    int i_slice_max_size;
    int i_slice_max_mbs;
    int i_slices;

    /* Called with a parameter record when the encoder no longer needs it. */
    void (*param_free)( void * );
    /* When set, called with each NAL unit as it is closed. */
    void (*nalu_process)( qenc_t *h, qenc_nal_t *nal );

    /* Private: the strings qenc_param_parse copied for this record, released
     * by qenc_param_cleanup.  Copies of the record share them with it. */
    void *p_parsed_strings;
} qenc_param_t;

/* One zone of the stream: frames i_start..i_end (inclusive) coded at a forced
 * QP or at a factor of the bitrate, with their own settings when param is not
 * the encoder's shared record. */
struct qenc_zone_t
{
    int i_start;
    int i_end;
    int b_force_qp;
    int i_qp;
    float f_bitrate_factor;
    qenc_param_t *param;
};

/* The planes of a picture. */
typedef struct
{
    int i_csp;
    int i_plane;
    int i_stride[4];
    uint8_t *plane[4];
} qenc_image_t;

/* HRD timing of a coded picture, in seconds. */
typedef struct
{
    double cpb_initial_arrival_time;
    double cpb_final_arrival_time;
    double cpb_removal_time;
    double dpb_output_time;
} qenc_hrd_t;

/* One extra SEI message of a picture. */
typedef struct
{
    int payload_size;
    int payload_type;
    uint8_t *payload;
} qenc_sei_payload_t;

/* The extra SEI messages of a picture.  After writing them the encoder calls
 * sei_free on each payload's bytes, then on the array. */
typedef struct
{
    int num_payloads;
    qenc_sei_payload_t *payloads;
    void (*sei_free)( void * );
} qenc_sei_t;

/* A picture crossing the interface, in either direction. */
typedef struct
{
    int i_type;
    int i_qpplus1;
    int i_pic_struct;       /* pic_struct of H.264 Table D-1 plus one; 0 automatic */
    int b_keyframe;
    int64_t i_pts;
    int64_t i_dts;
    qenc_param_t *param;
    qenc_image_t img;
    float *quant_offsets;
    void (*quant_offsets_free)( void * );
    qenc_hrd_t hrd_timing;
    qenc_sei_t extra_sei;
    void *opaque;
} qenc_picture_t;

/* Parameters. */
void qenc_param_default( qenc_param_t * );
int  qenc_param_default_preset( qenc_param_t *, const char *preset, const char *tune );
void qenc_param_apply_fastfirstpass( qenc_param_t * );
int  qenc_param_apply_profile( qenc_param_t *, const char *profile );

/* Sets one setting by its option name.  0 applied, -1 unknown key,
 * -2 missing or unreadable value.  Never logs. */
#define QENC_PARAM_BAD_NAME  (-1)
#define QENC_PARAM_BAD_VALUE (-2)
int  qenc_param_parse( qenc_param_t *, const char *name, const char *value );
/* Releases the strings qenc_param_parse copied into this record (not those of
 * a record it was copied from) and clears the fields that held them. */
void qenc_param_cleanup( qenc_param_t * );

/* The settings as one line of name=value pairs; release with qenc_free. */
char *qenc_param2string( qenc_param_t *p, int b_res );

/* Pictures. */
void qenc_picture_init( qenc_picture_t *pic );
int  qenc_picture_alloc( qenc_picture_t *pic, int i_csp, int i_width, int i_height );
void qenc_picture_clean( qenc_picture_t *pic );

void qenc_reduce_fraction( uint32_t *n, uint32_t *d );
void qenc_reduce_fraction64( uint64_t *n, uint64_t *d );

void qenc_free( void *p );

/* The encoder. */
qenc_t *qenc_encoder_open( qenc_param_t * );
int  qenc_encoder_reconfig( qenc_t *, qenc_param_t * );
void qenc_encoder_parameters( qenc_t *, qenc_param_t * );
int  qenc_encoder_headers( qenc_t *, qenc_nal_t **pp_nal, int *pi_nal );
int  qenc_encoder_encode( qenc_t *, qenc_nal_t **pp_nal, int *pi_nal, qenc_picture_t *pic_in, qenc_picture_t *pic_out );
void qenc_encoder_close( qenc_t * );
int  qenc_encoder_delayed_frames( qenc_t * );
int  qenc_encoder_maximum_delayed_frames( qenc_t * );
void qenc_encoder_intra_refresh( qenc_t * );
int  qenc_encoder_invalidate_reference( qenc_t *, int64_t pts );

/* One row of the H.264 level limits (Table ). */
typedef struct
{
    int level_idc;
    int mbps;        /* largest macroblock rate, macroblocks per second */
    int frame_size;  /* largest frame size in macroblocks */
    int dpb;         /* largest decoded picture buffer in bytes */
    int bitrate;     /* largest bit rate, kbit/s in Baseline and Main units */
    int cpb;         /* largest CPB, kbit */
    int mv_range;    /* largest vertical motion-vector range */
    int mvs_per_2mb; /* largest motion vectors per two consecutive macroblocks */
    int slice_rate;
    int mincr;       /* minimum compression ratio */
    int bipred8x8;   /* bi-prediction of blocks below 8x8 forbidden */
    int direct8x8;   /* direct_8x8_inference required */
    int frame_only;  /* frame_mbs_only required */
} qenc_level_t;

/* 16 rows, level 1b (level_idc 9) second, then an end row of zeros. */
extern const qenc_level_t qenc_level_limits[17];

void qenc_log_default( void *p_private, int i_level, const char *psz_fmt, va_list arg );

#endif
