/* Macroblock encoding and entropy coding as the slice writer calls them. */
#ifndef QENC_ENCODER_MACROBLOCK_H
#define QENC_ENCODER_MACROBLOCK_H

#include "common/common.h"

/* Reconstructs the current macroblock by its decided type into fdec. */
void qenc_macroblock_encode( qenc_t *h );

/* CAVLC: level-code table set-up and the macroblock syntax. */
void qenc_cavlc_init( void );
void qenc_cavlc_write_macroblock( qenc_t *h );

#endif
