/* The stream-check harness itself: a hand-made stream of I_PCM and P_Skip
 * macroblocks, whose reconstruction is known exactly, must pass; any damage
 * to it must be caught. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "common/common.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// A stream and its answer, built side by side from the same random samples, so the expected
// pictures depend on neither an encoder nor a decoder.
struct pcm_stream_t
{
    std::vector<uint8_t> bytes;  /* Annex B stream */
    std::vector<uint8_t> recon;  /* what a decoder must output */
};

// Wraps the bits in s as one NAL unit and appends it to out. start must be the buffer s was
// initialised with, since the payload length is measured from it, and the flush has to come first
// so that s->p covers the last bits.
void put_nal( std::vector<uint8_t> &out, int ref_idc, int type, bs_t *s, uint8_t *start )
{
    bs_flush( s );
    qenc_nal_t nal = {};
    nal.i_ref_idc = ref_idc;
    nal.i_type = type;
    nal.b_long_startcode = 1;
    nal.p_payload = start;
    nal.i_payload = (int)( s->p - start );
    // Escaping inserts at most one byte after each two of payload, hence the factor 3/2; the
    // constant leaves room for the start code and header.
    std::vector<uint8_t> dst( nal.i_payload * 3 / 2 + 16 + QENC_NAL_ESCAPE_SLACK );
    qenc_nal_encode_with( 1, qenc_nal_escape_c, dst.data(), &nal );
    out.insert( out.end(), dst.data(), dst.data() + nal.i_payload );
}

/* Baseline stream, POC type 2: picture 0 is an IDR of I_PCM macroblocks,
 * each later picture a P picture that is either all P_Skip (a copy of the
 * previous one) or, every `intra_every` pictures, again I_PCM in a P slice. */
pcm_stream_t make_pcm_stream( int mbw, int mbh, int frames, uint32_t seed )
{
    pcm_stream_t st;
    const int w = mbw * 16, h = mbh * 16;
    // I_PCM needs 1.5 bytes for each luma sample, so twice the luma size holds the largest slice,
    // with the 16 KB left for headers.
    std::vector<uint8_t> buf( 16 * 1024 + (size_t)w * h * 2 );
    rng_t rng( seed );
    std::vector<uint8_t> pic( (size_t)w * h * 3 / 2 );

    bs_t s;
    bs_init( &s, buf.data(), (int)buf.size() );
    bs_write( &s, 8, 66 );  /* profile_idc: Baseline */
    bs_write( &s, 8, 0xC0 ); /* constraint_set0/1 */
    bs_write( &s, 8, 30 );  /* level_idc */
    bs_write_ue( &s, 0 );   /* seq_parameter_set_id */
    // Gives frame_num 4 bits, which is why the slice header below writes it in 4 bits, modulo 16.
    bs_write_ue( &s, 0 );   /* log2_max_frame_num_minus4 */
    // With type 2 the output order is the decoding order and slice headers carry no order count,
    // so recon can simply be appended picture by picture.
    bs_write_ue( &s, 2 );   /* pic_order_cnt_type */
    bs_write_ue( &s, 1 );   /* max_num_ref_frames */
    bs_write1( &s, 0 );     /* gaps_in_frame_num_value_allowed_flag */
    bs_write_ue( &s, mbw - 1 );
    bs_write_ue( &s, mbh - 1 );
    bs_write1( &s, 1 );     /* frame_mbs_only_flag */
    bs_write1( &s, 1 );     /* direct_8x8_inference_flag */
    bs_write1( &s, 0 );     /* frame_cropping_flag */
    bs_write1( &s, 0 );     /* vui_parameters_present_flag */
    bs_rbsp_trailing( &s );
    put_nal( st.bytes, 3, NAL_SPS, &s, buf.data() );

    bs_init( &s, buf.data(), (int)buf.size() );
    bs_write_ue( &s, 0 );   /* pic_parameter_set_id */
    bs_write_ue( &s, 0 );   /* seq_parameter_set_id */
    bs_write1( &s, 0 );     /* entropy_coding_mode_flag */
    bs_write1( &s, 0 );     /* bottom_field_pic_order_in_frame_present_flag */
    bs_write_ue( &s, 0 );   /* num_slice_groups_minus1 */
    bs_write_ue( &s, 0 );   /* num_ref_idx_l0_default_active_minus1 */
    bs_write_ue( &s, 0 );   /* num_ref_idx_l1_default_active_minus1 */
    bs_write1( &s, 0 );     /* weighted_pred_flag */
    bs_write( &s, 2, 0 );   /* weighted_bipred_idc */
    bs_write_se( &s, 0 );   /* pic_init_qp_minus26 */
    bs_write_se( &s, 0 );   /* pic_init_qs_minus26 */
    bs_write_se( &s, 0 );   /* chroma_qp_index_offset */
    // This flag puts disable_deblocking_filter_idc into each slice header; the value 1 written
    // there keeps the filter from changing the I_PCM samples.
    bs_write1( &s, 1 );     /* deblocking_filter_control_present_flag */
    bs_write1( &s, 0 );     /* constrained_intra_pred_flag */
    bs_write1( &s, 0 );     /* redundant_pic_cnt_present_flag */
    bs_rbsp_trailing( &s );
    put_nal( st.bytes, 3, NAL_PPS, &s, buf.data() );

    for( int f = 0; f < frames; f++ )
    {
        const bool idr = f == 0;
        // Seven pictures give I_PCM at 0, 3 and 6. Between them pic is left alone, because a
        // skipped picture repeats the one before.
        const bool intra = idr || f % 3 == 0;
        if( intra )
            for( auto &p : pic )
                p = (uint8_t)rng.range( 0, 255 );

        bs_init( &s, buf.data(), (int)buf.size() );
        bs_write_ue( &s, 0 );               /* first_mb_in_slice */
        bs_write_ue( &s, idr ? 7 : 5 );     /* slice_type: I or P, all slices */
        bs_write_ue( &s, 0 );               /* pic_parameter_set_id */
        bs_write( &s, 4, f & 15 );          /* frame_num */
        if( idr )
            bs_write_ue( &s, 0 );           /* idr_pic_id */
        else
        {
            bs_write1( &s, 0 );             /* num_ref_idx_active_override_flag */
            bs_write1( &s, 0 );             /* ref_pic_list_modification_flag_l0 */
        }
        if( idr )
        {
            bs_write1( &s, 0 );             /* no_output_of_prior_pics_flag */
            bs_write1( &s, 0 );             /* long_term_reference_flag */
        }
        else
            bs_write1( &s, 0 );             /* adaptive_ref_pic_marking_mode_flag */
        bs_write_se( &s, 0 );               /* slice_qp_delta */
        bs_write_ue( &s, 1 );               /* disable_deblocking_filter_idc */
        // With no coded neighbours each skipped macroblock predicts a zero vector, so the run, 15
        // for 5x3 macroblocks, copies the reference exactly.
        if( !intra )
            bs_write_ue( &s, mbw * mbh );   /* mb_skip_run: the whole picture */
        else
            for( int mby = 0; mby < mbh; mby++ )
                for( int mbx = 0; mbx < mbw; mbx++ )
                {
                    if( !idr )
                        bs_write_ue( &s, 0 ); /* mb_skip_run */
                    bs_write_ue( &s, idr ? 25 : 30 ); /* I_PCM */
                    bs_align_0( &s );         /* pcm_alignment_zero_bit */
                    // Samples follow as 256 luma, then 64 of each chroma plane: 384 bytes for each
                    // macroblock.
                    for( int y = 0; y < 16; y++ )
                        for( int x = 0; x < 16; x++ )
                            bs_write( &s, 8, pic[(size_t)( mby * 16 + y ) * w + mbx * 16 + x] );
                    for( int c = 0; c < 2; c++ )
                        for( int y = 0; y < 8; y++ )
                            for( int x = 0; x < 8; x++ )
                                bs_write( &s, 8, pic[(size_t)w * h + (size_t)c * w * h / 4 +
                                                     (size_t)( mby * 8 + y ) * ( w / 2 ) + mbx * 8 + x] );
                }
        bs_rbsp_trailing( &s );
        // Every picture is the reference of the next, so ref_idc must not be 0; the marking bits
        // in the slice header are there for the same reason.
        put_nal( st.bytes, idr ? 3 : 2, idr ? NAL_SLICE_IDR : NAL_SLICE, &s, buf.data() );
        st.recon.insert( st.recon.end(), pic.begin(), pic.end() );
    }
    return st;
}

} // namespace

TEST( StreamHarness, DecoderIsBuilt )
{
    /* A missing decoder fails the suite rather than skipping stream tests. */
    ASSERT_EQ( access( ffmpeg_bin().c_str(), X_OK ), 0 ) << ffmpeg_bin() << ": run scripts/setup.sh";
    std::string out;
    EXPECT_EQ( run_command( "'" + ffmpeg_bin() + "' -hide_banner -decoders", &out ), 0 );
    // The spaces on both sides keep longer decoder names that contain h264 from matching.
    EXPECT_NE( out.find( " h264 " ), std::string::npos );
}

TEST( StreamHarness, ExactStreamPassesAndHeadersParse )
{
    std::string dir = scratch_dir( "harness_ok" );
    // 5x3 macroblocks make the 80x48 pictures given to the decoder, and the minus-one fields 4 and
    // 2 expected in the trace.
    pcm_stream_t st = make_pcm_stream( 5, 3, 7, test_seed() );
    ASSERT_TRUE( write_file( dir + "/s.264", st.bytes.data(), st.bytes.size() ) );
    ASSERT_TRUE( write_file( dir + "/r.yuv", st.recon.data(), st.recon.size() ) );
    stream_check_result_t r = decode_and_compare( dir + "/s.264", dir + "/r.yuv", 80, 48 );
    EXPECT_TRUE( r.ok ) << r.message;
    EXPECT_EQ( r.frames, 7 );

    std::string trace;
    ASSERT_TRUE( trace_headers( dir + "/s.264", &trace ) ) << trace;
    EXPECT_EQ( trace_field( trace, "profile_idc" ), 66 );
    EXPECT_EQ( trace_field( trace, "level_idc" ), 30 );
    EXPECT_EQ( trace_field( trace, "pic_width_in_mbs_minus1" ), 4 );
    EXPECT_EQ( trace_field( trace, "pic_height_in_map_units_minus1" ), 2 );
    EXPECT_EQ( trace_field( trace, "disable_deblocking_filter_idc" ), 1 );
    size_t pos = 0;
    std::vector<long> frame_nums;
    long v;
    // Each call continues from pos, and a negative result ends the walk over the slice headers.
    while( ( v = trace_field( trace, "frame_num", pos, &pos ) ) >= 0 )
        frame_nums.push_back( v );
    EXPECT_EQ( frame_nums, ( std::vector<long>{ 0, 1, 2, 3, 4, 5, 6 } ) );
}

TEST( StreamHarness, CatchesDamage )
{
    std::string dir = scratch_dir( "harness_bad" );
    pcm_stream_t st = make_pcm_stream( 2, 2, 4, test_seed() + 1 );
    ASSERT_TRUE( write_file( dir + "/s.264", st.bytes.data(), st.bytes.size() ) );

    // The expected places follow from 32x32 pictures of 1536 bytes: half of the 6144 bytes is
    // 3072, the first luma byte of picture 2, and byte 1024 + 5 is the sixth U sample of picture
    // 0.
    struct { const char *name; void (*damage)( pcm_stream_t & ); const char *expect; } cases[] = {
        { "one reconstructed byte", []( pcm_stream_t &s ) { s.recon[s.recon.size() / 2] ^= 1; }, "picture 2 plane Y at (0,0)" },
        { "a chroma byte", []( pcm_stream_t &s ) { s.recon[32 * 32 + 5] ^= 0x80; }, "picture 0 plane U at (5,0)" },
        { "a missing picture", []( pcm_stream_t &s ) { s.recon.resize( s.recon.size() - 32 * 32 * 3 / 2 ); }, "reconstruction has 3" },
        { "a half picture", []( pcm_stream_t &s ) { s.recon.resize( s.recon.size() - 10 ); }, "not whole pictures" },
    };
    for( auto &c : cases )
    {
        // Each case damages a fresh copy, so the damages do not add up.
        pcm_stream_t bad = st;
        c.damage( bad );
        ASSERT_TRUE( write_file( dir + "/r.yuv", bad.recon.data(), bad.recon.size() ) );
        stream_check_result_t r = decode_and_compare( dir + "/s.264", dir + "/r.yuv", 32, 32 );
        EXPECT_FALSE( r.ok ) << c.name;
        EXPECT_NE( r.message.find( c.expect ), std::string::npos ) << c.name << ": " << r.message;
    }

    /* A stream cut inside a slice is refused by the strict decoder. */
    std::vector<uint8_t> cut( st.bytes.begin(), st.bytes.end() - 300 );
    // Picture 3 is I_PCM, four macroblocks of 384 bytes, so leaving out the last 300 bytes ends
    // the stream inside its slice.
    ASSERT_TRUE( write_file( dir + "/cut.264", cut.data(), cut.size() ) );
    // The loop left a damaged dump behind; with the good one back, only the cut stream can cause
    // the failure.
    ASSERT_TRUE( write_file( dir + "/r.yuv", st.recon.data(), st.recon.size() ) );
    stream_check_result_t r = decode_and_compare( dir + "/cut.264", dir + "/r.yuv", 32, 32 );
    EXPECT_FALSE( r.ok ) << r.message;
}
