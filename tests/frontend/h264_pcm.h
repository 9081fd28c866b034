/* A tiny H.264 stream writer for output tests: every macroblock is I_PCM,
 * so a decoder gives back exactly the samples put in.  Baseline profile,
 * CAVLC, one slice per picture, picture order from frame_num (POC type 2). */
#ifndef PELLIX_TESTS_FRONTEND_H264_PCM_H
#define PELLIX_TESTS_FRONTEND_H264_PCM_H

#include <stdint.h>
#include <vector>

namespace fe_test {

struct nal_unit
{
    int type;
    int ref_idc;
    std::vector<uint8_t> rbsp;  /* the NAL header byte and payload, unescaped */
    std::vector<uint8_t> escaped() const; /* with emulation prevention */
};

/* SPS, PPS and a user-data SEI for width x height (multiples of 16). */
std::vector<nal_unit> pcm_headers( int width, int height );
/* One picture from planar 4:2:0 samples; an IDR when idr is set, else a
 * non-IDR I picture (both used as reference). */
nal_unit pcm_picture( int width, int height, const uint8_t *yuv, int frame_num, bool idr, int idr_id );

/* A stream's units with 4-byte start codes, or with 4-byte big-endian lengths. */
std::vector<uint8_t> annexb( const std::vector<nal_unit> &units );
std::vector<uint8_t> length_prefixed( const std::vector<nal_unit> &units );
/* The units of an Annex B stream (3- or 4-byte start codes), escaped form. */
std::vector<std::vector<uint8_t>> split_annexb( const std::vector<uint8_t> &stream );

} // namespace fe_test

#endif
