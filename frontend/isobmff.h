/* A small ISO base media file (MP4) writer for one AVC video track
 * (ISO/IEC 14496-12 and 14496-15).
 *
 * Samples go to the file as they come, inside one 'mdat' box placed right
 * after 'ftyp'; their table stays in memory and 'moov' follows the media
 * data at close (flat storage).  Every routine returns 0, or -1 on an
 * allocation or write failure; after a failure the file is incomplete and
 * close reports it. */
#ifndef PELLIX_FRONTEND_ISOBMFF_H
#define PELLIX_FRONTEND_ISOBMFF_H

#include <stdint.h>
#include <stdio.h>

#define ISOM_FOURCC( a, b, c, d ) ( ( (uint32_t)(a) << 24 ) | ( (uint32_t)(b) << 16 ) | ( (uint32_t)(c) << 8 ) | (uint32_t)(d) )

/* Movie timescale of the files written (movie header, track header and
 * edit list durations). */
#define ISOM_MOVIE_TIMESCALE 600

typedef struct isom_file_t isom_file_t;

/* Creates the file (mode "wb") and writes nothing yet; none on failure. */
isom_file_t *isom_open( const char *filename );

/* Major brand and its version; the brand also heads the compatible list. */
int isom_set_brand( isom_file_t *f, uint32_t major_brand, uint32_t minor_version );

/* The single video track with its media timescale; returns the track
 * number (1). */
int isom_new_video_track( isom_file_t *f, uint32_t timescale );

/* Sample description: width and height of the coded pictures. */
int isom_set_visual_info( isom_file_t *f, int width, int height );
/* Pixel aspect ratio box of the sample description. */
int isom_set_pixel_aspect_ratio( isom_file_t *f, uint32_t h_spacing, uint32_t v_spacing );
/* Track display size, 16.16 fixed point. */
int isom_set_track_layout( isom_file_t *f, uint32_t width_16_16, uint32_t height_16_16 );

/* The AVC decoder configuration: one SPS and one PPS (without start codes
 * or lengths); profile, compatibility and level come from the SPS. */
int isom_set_avc_config( isom_file_t *f, const uint8_t *sps, int sps_size, const uint8_t *pps, int pps_size );

/* Appends one sample (4-byte length-prefixed NAL units). */
int isom_add_sample( isom_file_t *f, const uint8_t *data, uint32_t size, int64_t dts, int32_t cts_offset, int b_sync );

uint32_t isom_get_sample_count( isom_file_t *f );
/* 1-based sample number; 0 when there is no such sample. */
int isom_get_sample_info( isom_file_t *f, uint32_t n, uint32_t *size, int64_t *dts, int32_t *cts_offset );
/* The sum of sample durations in media timescale units: the last sample
 * lasts as long as the one before it unless set otherwise. */
uint64_t isom_get_media_duration( isom_file_t *f );
uint32_t isom_get_media_timescale( isom_file_t *f );
uint32_t isom_get_movie_timescale( isom_file_t *f );
int isom_set_last_sample_duration( isom_file_t *f, uint32_t duration );

/* One edit of the track: movie-timescale duration, media start time. */
int isom_append_edit( isom_file_t *f, uint64_t duration, int64_t media_time );

/* Bitrate box of the sample description (bits per second, bytes). */
int isom_set_bitrate( isom_file_t *f, uint32_t buffer_size, uint32_t max_bitrate, uint32_t avg_bitrate );

/* Visual profile/level indication of the initial object descriptor. */
int isom_set_visual_pl( isom_file_t *f, uint8_t pl );

/* Writes the movie box, completes the media data box and closes the file;
 * frees the writer in every case.  0, or -1 when anything failed. */
int isom_close( isom_file_t *f );

#endif
