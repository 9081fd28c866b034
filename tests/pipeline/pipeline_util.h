/* Helpers of the pipeline tests: a small YUV4MPEG2 reader, an encode driver
 * with captured log lines, and NAL unit parsing of the output. */
#ifndef PELLIX_TESTS_PIPELINE_UTIL_H
#define PELLIX_TESTS_PIPELINE_UTIL_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "qenc.h"

namespace pellix_test {

/* A whole YUV4MPEG2 file of 8-bit 4:2:0 pictures. */
struct y4m_clip_t
{
    int width = 0, height = 0;
    uint32_t fps_num = 25, fps_den = 1;
    std::vector<std::vector<uint8_t>> frames;   /* planar Y, U, V */
};
/* Reads at most max_frames pictures (all when 0); false on a malformed file. */
bool read_y4m( const std::string &path, y4m_clip_t *clip, int max_frames = 0 );
/* The first frames pictures of the shared clip name, read once per program
 * and kept; a clip that does not read is a test failure (and comes back empty). */
const y4m_clip_t &cached_clip( const std::string &name, int frames );
/* Points img at picture i of the clip, as planar I420. */
void clip_image( const y4m_clip_t &clip, int i, qenc_image_t *img );

/* Log lines captured through the encoder's log routine. */
struct log_capture_t
{
    std::vector<std::pair<int, std::string>> lines;
    bool has( const std::string &text ) const;
    int count( const std::string &text ) const;
    /* The first line that begins with prefix, or "". */
    std::string find( const std::string &prefix ) const;
};
void capture_log( qenc_param_t *param, log_capture_t *log );

/* Settings of a test encode: CAVLC, one thread, constant QP, keyint 10. */
void test_param_default( qenc_param_t *param, int width, int height );

/* One NAL unit of the output as the caller received it. */
struct out_nal_t
{
    int type, ref_idc, b_long_startcode;
    std::vector<uint8_t> bytes;   /* as handed out: start code or length prefix included */
};
struct out_picture_t
{
    int i_type, b_keyframe;
    int64_t i_pts, i_dts;
    int size;                      /* encode's result */
    std::vector<out_nal_t> nals;
};

struct encode_result_t
{
    bool ok = false;
    std::string error;
    std::vector<int> results;      /* encode's result of every call, drain included */
    std::vector<out_picture_t> pictures;
    std::vector<uint8_t> stream;   /* every byte handed out, in order */
    int max_delayed = -1;
};

/* Opens an encoder with param, feeds the clip (I420), drains it and closes.
 * before_close, when given, runs on the open encoder after draining. */
encode_result_t encode_clip( qenc_param_t *param, const y4m_clip_t &clip,
                             const std::function<void( qenc_t * )> &before_close = nullptr );

/* Length-prefixed units turned into an Annex B stream with long start codes. */
std::vector<uint8_t> length_prefixed_to_annexb( const std::vector<uint8_t> &in, bool *ok );

/* The NAL units of an Annex B stream: type, whether the start code was the
 * 4-byte one, and where the unit's header byte is. */
struct annexb_nal_t
{
    int type;
    bool b_long;
    size_t offset;
};
std::vector<annexb_nal_t> parse_annexb( const std::vector<uint8_t> &in );

} // namespace pellix_test

#endif
