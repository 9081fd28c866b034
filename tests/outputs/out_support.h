/* Helpers of the container-output tests: a coded clip of I_PCM pictures,
 * header units laid out as the encoder hands them on, and the checks with
 * FFmpeg's tools. */
#ifndef PELLIX_TESTS_OUTPUTS_OUT_SUPPORT_H
#define PELLIX_TESTS_OUTPUTS_OUT_SUPPORT_H

#include <stdint.h>
#include <string>
#include <vector>

#include "frontend/output.h"
#include "tests/frontend/h264_pcm.h"

namespace out_test {

/* Headers and pictures of a clip; picture n is an IDR every keyint pictures. */
struct clip
{
    int w, h, frames;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<fe_test::nal_unit> headers;
    std::vector<fe_test::nal_unit> slices;
    clip( int w_, int h_, int frames_, int keyint = 3 );
    bool idr( int n ) const { return slices[n].type == 5; }
    std::vector<uint8_t> yuv() const;
};

/* The three header units in one buffer, each after a 4-byte start code or
 * length, as qenc_encoder_headers gives them. */
struct nal_array
{
    std::vector<uint8_t> buf;
    qenc_nal_t nal[3];
    nal_array( const std::vector<fe_test::nal_unit> &units, bool length );
};

/* Decodes a file with FFmpeg into planar 4:2:0 (empty on failure). */
std::vector<uint8_t> decode_yuv( const std::string &path, std::string *log = nullptr );

/* FFmpeg's stream copy of the video into an Annex B stream, split into its
 * units (escaped form); empty on failure. */
std::vector<std::vector<uint8_t>> copy_units( const std::string &path, std::string *log = nullptr );

/* The end of a container test: FFmpeg's stream copy gives back every slice of
 * the clip byte for byte, SPS and PPS first among the header units and the one
 * SEI, and decoding the file gives the clip's pictures. */
void expect_copy_and_decode( const std::string &path, const clip &c );

/* Per-packet values of the video stream from ffprobe (e.g. "pts", "dts",
 * "flags"), one text per packet. */
std::vector<std::string> probe_packets( const std::string &path, const std::string &entry, const std::string &stream = "v:0" );

/* A path in single quotes for a shell command line. */
std::string quoted( const std::string &path );

/* Output of a command run on the file, with its status. */
int tool( const std::string &cmd, std::string *out );

} // namespace out_test

#endif
