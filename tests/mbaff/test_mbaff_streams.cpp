/* Interlaced coding with macroblock-adaptive frame/field pairs, end to end:
 * streams of real clips and of a synthetic clip whose fields differ in one
 * region are decoded strictly by FFmpeg and must reproduce the
 * reconstruction dump byte for byte; the statistics and the stream's own
 * mb_field_decoding_flag show which kinds of pairs were coded. */
#include <gtest/gtest.h>

#include <map>
#include <math.h>
#include <string.h>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Field-pair share wanted from the statistics line. */
enum { PAIRS_ANY, PAIRS_MIXED, PAIRS_FIELD };

// Rows of mbaff_cases fill this struct by position, so a new field belongs at the end with a
// default, as frameref and constrained_intra have; inserted in the middle, it would shift the
// values of the existing rows.
struct mbaff_case_t
{
    // Serves as the gtest parameter name and as part of the scratch directory name, so it must be
    // unique in the table and keep to letters, digits and underscores.
    const char *name;
    // A third form, "woven:" before a media clip name, makes load_clip build an interlaced clip
    // from twice as many source pictures.
    const char *clip;       /* a media clip, or "synthetic" / "synthetic_static" */
    int frames;
    // Also picks the quality check: 0 demands pictures identical to the source, 1 to 30 a luma
    // PSNR above 28 dB, higher values above 18 dB.
    int qp;
    int b_tff;
    int b_cabac;
    int subme;              /* 0 makes every pair a field pair */
    int bframes;
    int b_8x8dct;
    int deblock;
    int alpha, beta;
    int slices;
    int slice_max_mbs;
    int slice_max_size;
    int threads;
    int b_sliced_threads;
    int pairs;
    int frameref = 0;       /* 0: the default */
    int constrained_intra = 0;
};

// Reading a row: static_cabac_max_size ends in 0, 0, 300, 1, 0, PAIRS_MIXED, which is no slice
// count, no macroblock limit, a slice size limit of 300, one thread, no sliced threads, and a
// mixed share expected. Rows that stop at the pairs column take the defaults for the last two
// fields.
const mbaff_case_t mbaff_cases[] =
{
    /* Mixed field and frame pairs where the fields differ. */
    { "synth_cabac_qp26_tff",      "synthetic",        8, 26, 1, 1, 2, 0, 1, 1,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_cavlc_qp26_tff",      "synthetic",        8, 26, 1, 0, 2, 0, 1, 1,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_cabac_qp34_bff_sl3",  "synthetic",        8, 34, 0, 1, 2, 0, 1, 1,  0, 0, 3, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_cavlc_qp17_bff",      "synthetic",        6, 17, 0, 0, 2, 0, 0, 1, -3, 2, 0, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_cabac_qp0_lossless",  "synthetic",        4,  0, 1, 1, 2, 0, 1, 1,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_cavlc_qp51",          "synthetic",        6, 51, 1, 0, 2, 0, 1, 1,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_deblock_off",         "synthetic",        6, 28, 1, 1, 2, 0, 1, 0,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED },
    { "synth_bframes",             "synthetic",        8, 28, 1, 1, 2, 2, 1, 1,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED },
    /* Skipped field pairs next to frame pairs, slices starting mid-row. */
    { "static_cabac_qp36_bff",     "synthetic_static", 8, 36, 0, 1, 2, 0, 1, 1,  0, 0, 2, 0,   0, 1, 0, PAIRS_MIXED },
    { "static_cavlc_qp36_bff",     "synthetic_static", 8, 36, 0, 0, 2, 0, 1, 1,  0, 0, 2, 0,   0, 1, 0, PAIRS_MIXED },
    { "static_cabac_max_mbs",      "synthetic_static", 8, 26, 1, 1, 2, 0, 1, 1,  0, 0, 0, 7,   0, 1, 0, PAIRS_MIXED },
    { "static_cavlc_max_mbs",      "synthetic_static", 8, 26, 1, 0, 2, 0, 1, 1,  0, 0, 0, 7,   0, 1, 0, PAIRS_MIXED },
    { "static_cabac_max_size",     "synthetic_static", 8, 26, 1, 1, 2, 0, 1, 1,  0, 0, 0, 0, 300, 1, 0, PAIRS_MIXED },
    { "static_cavlc_max_size",     "synthetic_static", 8, 26, 1, 0, 2, 0, 1, 1,  0, 0, 0, 0, 300, 1, 0, PAIRS_MIXED },
    { "synth_frame_threads",       "synthetic",        8, 28, 1, 0, 2, 0, 1, 1,  0, 0, 0, 0,   0, 3, 0, PAIRS_MIXED },
    { "synth_sliced_threads",      "synthetic",        8, 22, 1, 1, 2, 0, 1, 1,  0, 0, 0, 0,   0, 3, 1, PAIRS_MIXED },
    /* Several references (field reference indices run to twice as many),
     * constrained intra prediction. */
    { "static_cabac_ref3_ci",      "synthetic_static", 8, 26, 1, 1, 2, 0, 1, 1,  0, 0, 0, 0,   0, 1, 0, PAIRS_MIXED, 3, 1 },
    { "static_cavlc_ref3_ci",      "synthetic_static", 8, 26, 0, 0, 2, 0, 1, 1,  0, 0, 2, 0,   0, 1, 0, PAIRS_MIXED, 3, 1 },
    /* Real clips: all field pairs, then the adaptive choice. */
    { "foreman_field_cabac_qp26",  "foreman_cif_60f.y4m",    5, 26, 1, 1, 0, 0, 1, 1,  0, 0, 0, 0, 0, 1, 0, PAIRS_FIELD },
    { "foreman_field_cavlc_qp40",  "foreman_cif_60f.y4m",    5, 40, 0, 0, 0, 0, 1, 1,  0, 0, 4, 0, 0, 1, 0, PAIRS_FIELD },
    { "bus_field_cabac_qp18",      "bus_qcif_15fps_75f.y4m", 8, 18, 0, 1, 0, 0, 1, 1,  1, 1, 0, 0, 0, 1, 0, PAIRS_FIELD },
    { "bus_field_cavlc_qp30_sl",   "bus_qcif_15fps_75f.y4m", 8, 30, 1, 0, 0, 0, 0, 1,  0, 0, 0, 9, 0, 1, 0, PAIRS_FIELD },
    { "foreman_adaptive_cabac",    "foreman_cif_60f.y4m",    5, 22, 1, 1, 2, 0, 1, 1,  0, 0, 2, 0, 0, 1, 0, PAIRS_ANY },
    { "foreman_woven_cabac_qp26",  "woven:foreman_cif_60f.y4m",    5, 26, 1, 1, 2, 0, 1, 1, 0, 0, 3, 0, 0, 1, 0, PAIRS_MIXED },
    { "bus_woven_cavlc_qp30",      "woven:bus_qcif_15fps_75f.y4m", 8, 30, 0, 0, 2, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, PAIRS_MIXED },
    { "bus_woven_cabac_qp40_thr",  "woven:bus_qcif_15fps_75f.y4m", 8, 40, 1, 1, 2, 0, 1, 1, 0, 0, 0, 0, 0, 3, 0, PAIRS_MIXED },
    { "bus_adaptive_cavlc_qp1",    "bus_qcif_15fps_75f.y4m", 6,  1, 0, 0, 2, 0, 1, 1,  0, 0, 0, 0, 0, 1, 0, PAIRS_ANY },
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// mbaff_case_t; without it a failure would print the raw bytes of the struct.
void PrintTo( const mbaff_case_t &c, std::ostream *os )
{
    *os << c.name;
}

/* 176x144: in the top half (left part, with "static") the two fields of
 * every picture show a bar pattern at different times, or a fixed comb, so
 * that the vertical-difference decision picks field pairs there; the bottom
 * half is a smooth, slowly moving pattern, where frame pairs win. */
y4m_clip_t synthetic_clip( int frames, bool with_static )
{
    y4m_clip_t clip;
    clip.width = 176;
    clip.height = 144;
    // The fixed seed gives the same texture in every run, so the field share a case reaches
    // doesn't drift between runs.
    rng_t rng( 1 );
    // Indexed by r % 8 and c % 200: the rows repeat every 8 lines, while the 176 columns of the
    // picture never wrap.
    uint8_t tex[8][200];
    for( auto &row : tex )
        for( auto &v : row )
            v = (uint8_t)( rng.next() & 255 );
    int w = clip.width, h = clip.height;
    for( int t = 0; t < frames; t++ )
    {
        // Planar 4:2:0: for 176x144 that is 25344 luma bytes followed by two chroma planes of 6336
        // bytes, 38016 in all.
        std::vector<uint8_t> pic( w * h * 3 / 2 );
        for( int r = 0; r < h; r++ )
            for( int c = 0; c < w; c++ )
            {
                // Each branch must stay within 0 to 255 for the cast below. The static comb
                // reaches at most 200 + 15 and doesn't depend on t, so its luma repeats exactly
                // from picture to picture, which is what lets pairs there be skipped.
                int v;
                if( r < h / 2 && with_static && c < w / 2 )
                    v = ( ( r & 1 ) ? 200 : 40 ) + tex[r % 8][c % 200] / 16;
                else if( r < h / 2 )
                {
                    // Field time: odd rows are one step later than even rows of the same picture.
                    // The 8-sample bars move 13 samples per step, so at t = 0, c = 0 an even row
                    // has 0 / 8 = 0 and is dark, while an odd row has 13 / 8 = 1 and is bright.
                    int ft = 2*t + ( r & 1 );
                    v = ( ( ( c + 13*ft ) / 8 ) % 2 ? 220 : 30 ) + tex[r % 8][c % 200] / 8;
                    v &= 255;
                }
                else
                    v = (int)( 128 + 60 * sin( ( c + t ) / 9.0 ) * cos( r / 7.0 ) );
                pic[r*w + c] = (uint8_t)v;
            }
        int cw = w / 2, ch = h / 2;
        uint8_t *u = pic.data() + w*h, *vv = u + cw*ch;
        for( int r = 0; r < ch; r++ )
            for( int c = 0; c < cw; c++ )
            {
                // The split at ch / 2 matches the luma split at h / 2. Chroma moves with t in the
                // static variant too, so there only the luma of the top left part stands still.
                u[r*cw + c] = (uint8_t)( r < ch / 2 ? 128 + ( c*2 + t*3 ) % 40 : 120 );
                vv[r*cw + c] = (uint8_t)( 128 - ( r + t ) % 30 );
            }
        clip.frames.push_back( std::move( pic ) );
    }
    return clip;
}

// Returns a reference into the cache. std::map never moves its elements, so references handed out
// earlier stay valid when other clips are added.
const y4m_clip_t &load_clip( const std::string &name, int frames )
{
    static std::map<std::string, y4m_clip_t> cache;
    // The length is part of the key because it changes the content: "synthetic#8" and
    // "synthetic#6" are separate entries.
    std::string key = name + "#" + std::to_string( frames );
    auto it = cache.find( key );
    // Read failures below use EXPECT, as gtest's ASSERT macros need a function returning void. The
    // clip is cached even then, and the caller must check the picture count before using it.
    if( it == cache.end() )
    {
        y4m_clip_t clip;
        if( name == "synthetic" || name == "synthetic_static" )
            clip = synthetic_clip( frames, name == "synthetic_static" );
        else if( name.rfind( "woven:", 0 ) == 0 )
        {
            /* A real clip made interlaced: the top field of picture t from
             * source picture 2t, the bottom field from 2t + 1. */
            y4m_clip_t src;
            // substr( 6 ) drops the "woven:" prefix. Two source pictures go into one woven
            // picture, so a case of 5 frames reads 10.
            EXPECT_TRUE( read_y4m( media_path( name.substr( 6 ) ), &src, 2 * frames ) ) << name;
            clip.width = src.width;
            clip.height = src.height;
            // The bound needs both pictures of a couple, so an unpaired last one is dropped: 9
            // source pictures give 4.
            for( int t = 0; 2*t + 1 < (int)src.frames.size(); t++ )
            {
                // Starts as a full copy of the even picture, which leaves the top field in place;
                // just the odd rows are then overwritten.
                std::vector<uint8_t> pic = src.frames[2*t];
                const std::vector<uint8_t> &odd = src.frames[2*t + 1];
                int w = src.width, h = src.height;
                for( int r = 1; r < h; r += 2 )
                    memcpy( &pic[r*w], &odd[r*w], w );
                // Chroma rows alternate between the fields as luma rows do, so both planes need
                // the same weaving; otherwise the bottom field would carry colour from the wrong
                // moment. Plane 1 starts (w/2)*(h/2) bytes after plane 0.
                uint8_t *pc = pic.data() + w*h;
                const uint8_t *oc = odd.data() + w*h;
                for( int plane = 0; plane < 2; plane++ )
                    for( int r = 1; r < h / 2; r += 2 )
                        memcpy( pc + plane*(w/2)*(h/2) + r*(w/2), oc + plane*(w/2)*(h/2) + r*(w/2), w / 2 );
                clip.frames.push_back( std::move( pic ) );
            }
        }
        else
            EXPECT_TRUE( read_y4m( media_path( name ), &clip, frames ) ) << name;
        it = cache.emplace( key, std::move( clip ) ).first;
    }
    return it->second;
}

// PSNR in dB for 8-bit samples: a mean squared error of 1 gives about 48.1. Identical planes would
// divide by zero, so they return 100, which passes any threshold used here.
double plane_psnr( const uint8_t *a, const uint8_t *b, size_t n )
{
    double ssd = 0;
    for( size_t i = 0; i < n; i++ )
        ssd += ( a[i] - b[i] ) * ( a[i] - b[i] );
    if( ssd == 0 )
        return 100;
    return 10 * log10( 255.0 * 255.0 * n / ssd );
}

class MbaffStream : public ::testing::TestWithParam<mbaff_case_t> {};

// Works in stages: encode, decode and compare with the dump, read the headers, count field
// macroblocks, then compare the dump with the source. ASSERT guards results that later stages
// index or divide by; EXPECT lets the remaining checks still run.
TEST_P( MbaffStream, DecodesToTheReconstruction )
{
    const mbaff_case_t &c = GetParam();
    const y4m_clip_t &clip = load_clip( c.clip, c.frames );
    // Also stops the case when load_clip could not read enough pictures, before clip.frames[i] is
    // indexed below.
    ASSERT_EQ( (int)clip.frames.size(), c.frames );
    std::string dir = scratch_dir( std::string( "mbaff_" ) + c.name );
    std::string recon = dir + "/recon.yuv";

    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_fps_num = clip.fps_num;
    param.i_fps_den = clip.fps_den;
    param.b_interlaced = 1;
    param.b_tff = c.b_tff;
    param.b_cabac = c.b_cabac;
    // A short interval puts more than one intra picture into the longer clips, which gives the
    // intra macroblock count below more to work on.
    param.i_keyint = 4;
    param.rc.i_qp = c.qp;
    param.analyse.i_subme = c.subme;
    param.i_bframes = c.bframes;
    param.analyse.b_8x8dct = c.b_8x8dct;
    param.b_deblock = c.deblock;
    param.i_deblock_alpha = c.alpha;
    param.i_deblock_beta = c.beta;
    param.i_slices = c.slices;
    param.i_slice_max_mbs = c.slice_max_mbs;
    param.i_slice_max_size = c.slice_max_size;
    param.i_threads = c.threads;
    param.b_sliced_threads = c.b_sliced_threads;
    // With 0 the value set by test_param_default stays in force instead of being overwritten.
    if( c.frameref )
        param.i_frameref = c.frameref;
    param.b_constrained_intra = c.constrained_intra;
    param.analyse.b_psnr = 1;
    // The parameter points into the buffer of recon, so that string must stay alive and unchanged
    // until encode_clip returns.
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    // Has to come before encode_clip, so that the encoder's statistics line is there for the
    // failure messages further down.
    capture_log( &param, &log );

    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( (int)r.pictures.size(), c.frames );

    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, c.frames );

    /* The stream is an MBAFF one, with the field flag coded per pair. */
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace;
    // The order follows the sequence header: mb_adaptive_frame_field_flag is present there only
    // when frame_mbs_only_flag is 0.
    EXPECT_EQ( trace_field( trace, "frame_mbs_only_flag" ), 0 );
    EXPECT_EQ( trace_field( trace, "mb_adaptive_frame_field_flag" ), 1 );

    /* Field pairs as the decoder sees them: the share of intra macroblocks
     * coded as fields. */
    std::vector<std::string> types;
    std::string dlog;
    // Dimensions are passed in macroblocks, rounded up: 176x144 becomes 11 by 9.
    ASSERT_TRUE( decoded_mb_types( stream, ( clip.width + 15 ) / 16, ( clip.height + 15 ) / 16, &types, &dlog ) ) << dlog;
    ASSERT_EQ( (int)types.size(), c.frames );
    int intra = 0, intra_field = 0;
    // A macroblock takes three characters: the first is its type, the third is '=' when it is
    // field coded. In FFmpeg's notation 'P' is intra PCM, not a predicted macroblock, so it counts
    // as intra here.
    for( const std::string &t : types )
        for( size_t i = 0; i < t.size(); i += 3 )
            if( t[i] == 'i' || t[i] == 'I' || t[i] == 'P' )
            {
                intra++;
                intra_field += t[i + 2] == '=';
            }
    // Keeps the division below from having a zero divisor.
    ASSERT_GT( intra, 0 );
    double share = 100.0 * intra_field / intra;
    // PAIRS_ANY matches neither branch, so for those cases the share is only printed.
    if( c.pairs == PAIRS_MIXED )
    {
        EXPECT_GT( share, 5.0 ) << "no field pairs; the encoder says " << log.find( "qenc [info]: field mbs" );
        EXPECT_LT( share, 95.0 ) << "no frame pairs; the encoder says " << log.find( "qenc [info]: field mbs" );
    }
    else if( c.pairs == PAIRS_FIELD )
    {
        // Exact comparison works: when the two counts are equal, 100.0 * n / n is exactly 100.0
        // for counts of this size.
        EXPECT_EQ( share, 100.0 );
    }

    std::vector<uint8_t> dump;
    ASSERT_TRUE( read_file( recon, dump ) );
    size_t frame_size = (size_t)clip.width * clip.height * 3 / 2;
    // The loop below steps through the dump by frame_size, so a short dump has to end the test
    // here.
    ASSERT_EQ( dump.size(), frame_size * c.frames );
    for( int i = 0; i < c.frames; i++ )
    {
        // Measures luma alone, and pairs dump picture i with source picture i, so the dump must be
        // in display order even with B-frames. The lossless check covers all three planes.
        double psnr = plane_psnr( dump.data() + i * frame_size, clip.frames[i].data(), (size_t)clip.width * clip.height );
        if( c.qp == 0 )
            EXPECT_EQ( memcmp( dump.data() + i * frame_size, clip.frames[i].data(), frame_size ), 0 )
                << "lossless picture " << i << " differs from its source";
        else
            EXPECT_GT( psnr, c.qp <= 30 ? 28.0 : 18.0 ) << "picture " << i;
    }
    printf( "%s: %zu bytes, field intra share %.1f%%\n", c.name, r.stream.size(), share );
}

// The generator turns the case name into the test name, so a single case can be picked with a
// filter such as Configurations/MbaffStream.DecodesToTheReconstruction/synth_bframes.
INSTANTIATE_TEST_SUITE_P( Configurations, MbaffStream, ::testing::ValuesIn( mbaff_cases ),
                          []( const ::testing::TestParamInfo<mbaff_case_t> &i ) { return std::string( i.param.name ); } );

} // namespace
