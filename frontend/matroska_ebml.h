/* A small EBML writer for Matroska files with one video track. */
#ifndef PELLIX_FRONTEND_MATROSKA_EBML_H
#define PELLIX_FRONTEND_MATROSKA_EBML_H

#include <stdint.h>
#include <stdio.h>

typedef struct ebml_writer_t ebml_writer_t;
typedef struct ebml_context_t ebml_context_t;

/* An element being built: its bytes stay in memory until it is closed into
 * its parent, which then knows its size. */
struct ebml_context_t
{
    ebml_context_t *next, **prev;
    ebml_context_t *parent;
    ebml_writer_t *owner;
    unsigned id;           /* 0: the head is written separately, or none */
    uint8_t *data;
    unsigned d_cur, d_max;
};

/* "-" writes to standard output. */
ebml_writer_t *ebml_writer_new( const char *filename );
ebml_context_t *ebml_context_new( ebml_writer_t *w, ebml_context_t *parent, unsigned id );
int ebml_append( ebml_context_t *c, const void *data, unsigned size );
int ebml_write_id( ebml_context_t *c, unsigned id );
int ebml_write_size( ebml_context_t *c, unsigned size );
int ebml_write_uint( ebml_context_t *c, unsigned id, uint64_t ui );
int ebml_write_float( ebml_context_t *c, unsigned id, float f );
int ebml_write_string( ebml_context_t *c, unsigned id, const char *str );
int ebml_write_bin( ebml_context_t *c, unsigned id, const void *data, unsigned size );
int ebml_flush_context( ebml_context_t *c );
int ebml_close_context( ebml_context_t *c, unsigned *off );
/* The writer's root context (the file's top level). */
ebml_context_t *ebml_root( ebml_writer_t *w );

int ebml_write_header( ebml_writer_t *w, const char *writing_app, const char *codec_id,
                       const void *codec_private, unsigned cp_size, int64_t default_frame_duration,
                       int64_t timescale, unsigned width, unsigned height,
                       unsigned d_width, unsigned d_height, int display_size_units );
int ebml_start_frame( ebml_writer_t *w );
int ebml_add_frame_data( ebml_writer_t *w, const void *data, unsigned size );
int ebml_set_frame_flags( ebml_writer_t *w, int64_t timestamp, int keyframe, int skippable );
/* Writes what is pending, patches the duration when the file can seek,
 * closes the file and frees the writer; -1 when anything failed. */
int ebml_close( ebml_writer_t *w, int64_t last_delta );

#endif
