/* Helpers of the command-line tests: running the built program, making small
 * clips, reading the coded stream back. */
#ifndef PELLIX_TESTS_CLI_UTIL_H
#define PELLIX_TESTS_CLI_UTIL_H

#include <stdint.h>
#include <string>
#include <vector>

namespace cli_test {

/* The options every encoding test passes: what the encoder supports today. */
extern const char *const base_opts;

std::string pellix_bin();
std::string quote( const std::string &s );

struct run_result_t
{
    int status = -1;
    std::string out;        /* standard output and standard error */
};

/* Runs `pellix <args>` in directory dir (standard output and error
 * captured together), with a time limit. */
run_result_t run_pellix( const std::string &dir, const std::string &args );
/* Runs a shell command line in directory dir, with a time limit. */
run_result_t run_shell( const std::string &dir, const std::string &cmd );

/* Planar 8-bit or 16-bit (little-endian words, values below 1 << depth)
 * pictures of a moving pattern; chroma is subsampled by cw and ch (2 2 for
 * 4:2:0, 2 1 for 4:2:2, 1 1 for 4:4:4). */
std::vector<uint8_t> make_frames( int w, int h, int frames, int cw = 2, int ch = 2, int depth = 8, uint32_t seed = 1 );
/* The same as YUV4MPEG2 with the given C tag ("" for none) and rate. */
std::vector<uint8_t> make_y4m( int w, int h, int frames, const std::string &ctag = "420jpeg", int fps_num = 25,
                               int fps_den = 1, uint32_t seed = 1 );
bool write_bytes( const std::string &path, const std::vector<uint8_t> &data );
std::string read_text( const std::string &path );
long file_size( const std::string &path );

/* The value of the last "encoded %d frames, %.2f fps, %.2f kb/s" line; false
 * when there is none. */
bool summary( const std::string &log, int *frames, double *fps, double *kbps );

/* One picture of a coded stream as trace_headers shows it. */
struct coded_pic_t
{
    int nal_type = -1;
    int slice_type = -1;
    int qp = -1;            /* 26 + pic_init_qp_minus26 + slice_qp_delta */
    int pic_struct = -1;    /* from the picture-timing SEI before it; -1 none */
};
/* The pictures of an Annex B or Matroska stream in coding order (one slice
 * per picture assumed); false when FFmpeg refuses the stream. */
bool coded_pictures( const std::string &stream, std::vector<coded_pic_t> *pics, std::string *trace = nullptr );

/* Like the harness's decode_and_compare (strict decode, byte comparison
 * with the dump), but every decoded picture is kept once whatever its
 * timestamp or picture structure: for streams with pulldown or a fine
 * timebase.  Empty when identical, else what differs. */
std::string decode_exact( const std::string &stream, const std::string &recon, int width, int height, int *frames );

/* Presentation times in seconds of a stream's packets, in stream order
 * (ffprobe). */
bool packet_times( const std::string &stream, std::vector<double> *times );

/* The counts a run stopped by a signal reports ("aborted at input frame %d,
 * output frame %d"); false when the line is missing or incomplete. */
bool aborted_counts( const std::string &err, int *in_frames, int *out_frames );

/* A run stopped early leaves the B-frames it never coded as all-zero slots
 * of its reconstruction dump, where each picture keeps its display position.
 * Writes the coded pictures of `recon` to `kept` and gives the number of
 * empty slots; -1 when `recon` cannot be read or is not whole pictures of
 * width x height, or `kept` cannot be written. */
int keep_coded_pictures( const std::string &recon, const std::string &kept, int width, int height );

} // namespace cli_test

#endif
