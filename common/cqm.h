/* Quantisation matrices (flat, the H.264 defaults, JM-format files) and the
 * per-QP quantisation tables built from them. */
#ifndef QENC_COMMON_CQM_H
#define QENC_COMMON_CQM_H

#include <stdint.h>

#include "common/base.h"

/* The highest internal QP: tables have rows for QP 0..69; QPs above 51 are
 * coded at 51 with the emergency noise-reduction offsets. */
#define QENC_QP_MAX 69

/* The H.264 default scaling lists (Tables 7-3, 7-4) as matrices.  They are
 * symmetric, so raster and transposed layouts coincide. */
extern const uint8_t qenc_cqm_jvt4i[16];
extern const uint8_t qenc_cqm_jvt4p[16];
extern const uint8_t qenc_cqm_jvt8i[64];
extern const uint8_t qenc_cqm_jvt8p[64];
/* Sixty-four 16s: the flat list of either size. */
extern const uint8_t qenc_cqm_flat16[64];

/* normAdjust (clause 8.5.9) and its quantisation counterparts by qp % 6 and
 * position class; 4x4 classes 0 both frequencies even, 1 one odd, 2 both odd;
 * the 8x8 class of position k is qenc_quant8_class[4*((k/8)%4) + k%4]. */
extern const int qenc_dequant4_scale[6][3];
extern const int qenc_quant4_scale[6][3];
extern const int qenc_dequant8_scale[6][6];
extern const int qenc_quant8_scale[6][6];
extern const uint8_t qenc_quant8_class[16];

/* What the table build reads that the encoder context does not hold yet:
 * the picture parameter set's six scaling lists (transposed layout; 0 intra
 * luma 4x4, 1 inter luma, 2 intra chroma, 3 inter chroma, 4 intra 8x8,
 * 5 inter 8x8), the chroma QP of each luma QP 0..51 with the PPS offset
 * applied, the SPS profile_idc and the lossless flag of the macroblock
 * record.  Encoder open fills it from its PPS, SPS, chroma QP table and
 * macroblock record. */
typedef struct
{
    const uint8_t *scaling_list[6];
    const uint8_t *chroma_qp_table;
    int i_profile_idc;
    int b_lossless;
} qenc_cqm_setup_t;

/* Allocates and fills the encoder's quantisation tables from the lists in
 * use and the parameters' dead zones, 8x8 transform and CABAC flags, and
 * narrows param.rc.i_qpmin and i_qpmax to what the 16-bit multipliers allow.
 * 0, or -1 after a log line (impossible QP range; the tables stay) or an
 * allocation failure (the tables are freed). */
int  qenc_cqm_init( qenc_t *h, const qenc_cqm_setup_t *setup );
/* Frees each distinct table once; safe on tables never allocated. */
void qenc_cqm_delete( qenc_t *h );

/* Reads a JM-format matrix file into the parameters' six custom lists (raster
 * order as written), setting param.i_cqm to custom first.  Every list is
 * tried and reports its own error.  0 or -1. */
int qenc_cqm_parse_file( qenc_t *h, const char *filename );
/* One list of a comment-free text: 16s when the name is absent, the default
 * jvt when its first value is 0.  0 or -1. */
int qenc_cqm_parse_list( qenc_t *h, const char *buf, const char *name, uint8_t *cqm,
                         const uint8_t *jvt, int length );

#endif
