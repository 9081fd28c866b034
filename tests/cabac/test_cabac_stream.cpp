/* A small CABAC stream put together in the test: parameter sets and slice
 * headers written here, slice data by the encoder core's CABAC coder and
 * macroblock writer (I_PCM, I_16x16 without residual, P_SKIP), decoded by
 * FFmpeg and compared with the pictures the test expects. */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "encoder/cabac.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using pellix_test::rng_t;

namespace {

struct bitwriter_t
{
    std::vector<uint8_t> bits;
    void u( int n, uint32_t v )
    {
        for( int i = n - 1; i >= 0; i-- )
            bits.push_back( ( v >> i ) & 1 );
    }
    void ue( uint32_t v )
    {
        int n = 0;
        while( ( v + 1 ) >> ( n + 1 ) )
            n++;
        u( n, 0 );
        u( n + 1, v + 1 );
    }
    void se( int v )
    {
        ue( v > 0 ? 2 * v - 1 : -2 * v );
    }
    void trailing()
    {
        bits.push_back( 1 );
        while( bits.size() % 8 )
            bits.push_back( 0 );
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out( bits.size() / 8 );
        for( size_t i = 0; i < out.size() * 8; i++ )
            out[i / 8] |= (uint8_t)( bits[i] << ( 7 - i % 8 ) );
        return out;
    }
};

void put_nal( std::vector<uint8_t> &stream, int ref_idc, int type, const std::vector<uint8_t> &rbsp )
{
    static const uint8_t start[4] = { 0, 0, 0, 1 };
    stream.insert( stream.end(), start, start + 4 );
    stream.push_back( (uint8_t)( ref_idc << 5 | type ) );
    int zeros = 0;
    for( uint8_t b : rbsp )
    {
        if( zeros >= 2 && b <= 3 )
        {
            stream.push_back( 3 );
            zeros = 0;
        }
        stream.push_back( b );
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

constexpr int MB_W = 4, MB_H = 3, W = 16 * MB_W, H = 16 * MB_H;

struct picture_t
{
    std::vector<uint8_t> y = std::vector<uint8_t>( W * H );
    std::vector<uint8_t> u = std::vector<uint8_t>( W * H / 4 );
    std::vector<uint8_t> v = std::vector<uint8_t>( W * H / 4 );
};

/* The macroblock record as the cache load and save would leave it, for the
 * few fields these macroblocks need. */
struct slice_coder_t
{
    std::unique_ptr<qenc_t> h{ new qenc_t{} };
    qenc_pps_t pps{};
    std::vector<int8_t> types = std::vector<int8_t>( MB_W * MB_H, -1 );
    std::vector<int8_t> chroma_modes = std::vector<int8_t>( MB_W * MB_H, 0 );
    std::vector<int16_t> cbps = std::vector<int16_t>( MB_W * MB_H, 0 );
    std::vector<uint8_t> buf = std::vector<uint8_t>( 1 << 16 );

    slice_coder_t( int slice_type, int qp, int cabac_idc, int i_frame )
    {
        qenc_cabac_init();
        qenc_init_cabac_size_tables();
        qenc_quant_init( h.get(), 0, &h->quantf );
        h->pps = &pps;
        h->i_frame = i_frame;
        h->sh.i_type = slice_type;
        h->sh.i_first_mb = 0;
        qenc_mb_t &mb = h->mb;
        mb.type = types.data();
        mb.chroma_pred_mode = chroma_modes.data();
        mb.cbp = cbps.data();
        mb.i_mb_stride = MB_W;
        mb.i_mb_width = MB_W;
        mb.i_mb_height = MB_H;
        mb.p_fenc[0] = mb.fenc_buf;
        mb.p_fenc[1] = mb.fenc_buf + 16 * QENC_FENC_STRIDE;
        mb.p_fenc[2] = mb.fenc_buf + 16 * QENC_FENC_STRIDE + 8;
        mb.i_qp = mb.i_last_qp = qp;
        mb.i_last_dqp = 0;
        mb.i_mb_prev_xy = -1;
        qenc_cabac_context_init( &h->cabac, slice_type, qp, cabac_idc );
        qenc_cabac_encode_init( &h->cabac, buf.data() + 1, buf.data() + buf.size() );
    }

    void load( int x, int y )
    {
        qenc_mb_t &mb = h->mb;
        int xy = x + y * MB_W;
        mb.i_mb_x = x;
        mb.i_mb_y = y;
        mb.i_mb_xy = xy;
        mb.i_neighbour = ( x > 0 ? 1 : 0 ) | ( y > 0 ? 2 : 0 );
        mb.i_mb_left_xy[0] = x > 0 ? xy - 1 : -1;
        mb.i_mb_top_xy = y > 0 ? xy - MB_W : -1;
        mb.i_mb_type_left[0] = x > 0 ? types[xy - 1] : -1;
        mb.i_mb_type_top = y > 0 ? types[xy - MB_W] : -1;
        mb.cache.i_cbp_left = x > 0 ? cbps[xy - 1] : -1;
        mb.cache.i_cbp_top = y > 0 ? cbps[xy - MB_W] : -1;
        mb.cache.i_neighbour_skip = ( x > 0 && !IS_SKIP( types[xy - 1] ) ) + ( y > 0 && !IS_SKIP( types[xy - MB_W] ) );
        memset( mb.cache.non_zero_count, 0, sizeof(mb.cache.non_zero_count) );
        mb.i_cbp_luma = mb.i_cbp_chroma = 0;
        mb.b_transform_8x8 = 0;
    }

    void save()
    {
        qenc_mb_t &mb = h->mb;
        int xy = mb.i_mb_xy;
        types[xy] = (int8_t)mb.i_type;
        chroma_modes[xy] = mb.i_type == I_16x16 ? (int8_t)mb.i_chroma_pred_mode : 0;
        cbps[xy] = mb.i_type == I_PCM ? 0x72f : 0;
        mb.i_last_dqp = mb.i_type == I_PCM ? 0 : mb.i_qp - mb.i_last_qp;
        if( mb.i_type != I_PCM )
            mb.i_last_qp = mb.i_qp;
        mb.i_mb_prev_xy = xy;
    }

    std::vector<uint8_t> data() const
    {
        return std::vector<uint8_t>( h->cabac.p_begin, h->cabac.p_cur );
    }
};

/* Codes every macroblock of a picture into the slice: I_PCM with random
 * samples, I_16x16 predicted horizontally or vertically (no residual) or,
 * in P slices, P_SKIP copying the reference. */
std::vector<uint8_t> code_slice( slice_coder_t &sc, rng_t &rng, picture_t &pic, const picture_t *ref )
{
    qenc_t *h = sc.h.get();
    qenc_mb_t &mb = h->mb;
    for( int y = 0; y < MB_H; y++ )
        for( int x = 0; x < MB_W; x++ )
        {
            sc.load( x, y );
            if( x || y )
                qenc_cabac_encode_terminal( &h->cabac );
            int kind = rng.range( 0, 3 );
            if( ref && kind >= 2 )
                mb.i_type = P_SKIP;
            else if( ( x == 0 && y == 0 ) || kind == 0 )
                mb.i_type = I_PCM;
            else
                mb.i_type = I_16x16;

            if( h->sh.i_type == SLICE_TYPE_P )
                qenc_cabac_write_skip_flag( h, mb.i_type == P_SKIP );

            uint8_t *py = &pic.y[16 * y * W + 16 * x];
            uint8_t *pu = &pic.u[8 * y * W / 2 + 8 * x];
            uint8_t *pv = &pic.v[8 * y * W / 2 + 8 * x];
            if( mb.i_type == P_SKIP )
            {
                for( int j = 0; j < 16; j++ )
                    memcpy( py + j * W, &ref->y[( 16 * y + j ) * W + 16 * x], 16 );
                for( int j = 0; j < 8; j++ )
                {
                    memcpy( pu + j * W / 2, &ref->u[( 8 * y + j ) * W / 2 + 8 * x], 8 );
                    memcpy( pv + j * W / 2, &ref->v[( 8 * y + j ) * W / 2 + 8 * x], 8 );
                }
            }
            else if( mb.i_type == I_PCM )
            {
                for( int j = 0; j < 16; j++ )
                    for( int i = 0; i < 16; i++ )
                        py[j * W + i] = mb.fenc_buf[j * QENC_FENC_STRIDE + i] =
                            (uint8_t)( j < 2 ? ( i & 1 ? 0xff : 0 ) : rng.range( 0, 255 ) );
                for( int j = 0; j < 8; j++ )
                    for( int i = 0; i < 8; i++ )
                    {
                        pu[j * W / 2 + i] = mb.p_fenc[1][j * QENC_FENC_STRIDE + i] = (uint8_t)rng.range( 0, 255 );
                        pv[j * W / 2 + i] = mb.p_fenc[2][j * QENC_FENC_STRIDE + i] = (uint8_t)rng.range( 0, 255 );
                    }
                qenc_cabac_write_macroblock( h, &h->cabac );
            }
            else
            {
                /* Vertical needs the row above, horizontal the column left. */
                bool vert = y > 0 && ( x == 0 || rng.range( 0, 1 ) );
                mb.i_intra16x16_pred_mode = vert ? 0 : 1;
                bool cvert = y > 0 && ( x == 0 || rng.range( 0, 1 ) );
                mb.i_chroma_pred_mode = cvert ? 2 : 1;
                for( int j = 0; j < 16; j++ )
                    for( int i = 0; i < 16; i++ )
                        py[j * W + i] = vert ? py[-W + i] : py[j * W - 1];
                for( uint8_t *pc : { pu, pv } )
                    for( int j = 0; j < 8; j++ )
                        for( int i = 0; i < 8; i++ )
                            pc[j * W / 2 + i] = cvert ? pc[-W / 2 + i] : pc[j * W / 2 - 1];
                /* A QP the macroblock cannot keep: without coefficients it
                 * takes the previous one. */
                mb.i_qp = rng.range( 10, 40 );
                sc.cbps[mb.i_mb_xy] = 0;
                qenc_cabac_write_macroblock( h, &h->cabac );
                EXPECT_EQ( mb.i_qp, mb.i_last_qp );
            }
            sc.save();
        }
    qenc_cabac_encode_flush( h, &h->cabac );
    return sc.data();
}

} // namespace

TEST( CabacStream, HandMadeSlicesDecode )
{
    rng_t rng( pellix_test::test_seed() + 20 );
    std::string dir = pellix_test::scratch_dir( "cabac_stream" );
    for( int trial = 0; trial < 6; trial++ )
    {
        int qp = rng.range( 0, 51 );
        int cabac_idc = trial % 3;
        std::vector<uint8_t> stream;

        bitwriter_t sps;
        sps.u( 8, 77 );             /* Main */
        sps.u( 8, 0 );
        sps.u( 8, 30 );
        sps.ue( 0 );                /* seq_parameter_set_id */
        sps.ue( 0 );                /* log2_max_frame_num_minus4 */
        sps.ue( 2 );                /* pic_order_cnt_type */
        sps.ue( 1 );                /* max_num_ref_frames */
        sps.u( 1, 0 );
        sps.ue( MB_W - 1 );
        sps.ue( MB_H - 1 );
        sps.u( 1, 1 );              /* frame_mbs_only_flag */
        sps.u( 1, 1 );              /* direct_8x8_inference_flag */
        sps.u( 1, 0 );              /* frame_cropping_flag */
        sps.u( 1, 0 );              /* vui_parameters_present_flag */
        sps.trailing();
        put_nal( stream, 3, 7, sps.bytes() );

        bitwriter_t pps;
        pps.ue( 0 );
        pps.ue( 0 );
        pps.u( 1, 1 );              /* entropy_coding_mode_flag */
        pps.u( 1, 0 );
        pps.ue( 0 );                /* num_slice_groups_minus1 */
        pps.ue( 0 );
        pps.ue( 0 );
        pps.u( 1, 0 );
        pps.u( 2, 0 );
        pps.se( 0 );                /* pic_init_qp_minus26 */
        pps.se( 0 );
        pps.se( 0 );
        pps.u( 1, 1 );              /* deblocking_filter_control_present_flag */
        pps.u( 1, 0 );
        pps.u( 1, 0 );
        pps.trailing();
        put_nal( stream, 3, 8, pps.bytes() );

        picture_t pics[2];
        for( int f = 0; f < 2; f++ )
        {
            int slice_type = f == 0 ? SLICE_TYPE_I : SLICE_TYPE_P;
            bitwriter_t sh;
            sh.ue( 0 );                         /* first_mb_in_slice */
            sh.ue( f == 0 ? 7 : 5 );            /* I or P, all slices alike */
            sh.ue( 0 );
            sh.u( 4, f );                       /* frame_num */
            if( f == 0 )
                sh.ue( 0 );                     /* idr_pic_id */
            else
            {
                sh.u( 1, 0 );                   /* num_ref_idx_active_override_flag */
                sh.u( 1, 0 );                   /* ref_pic_list_modification_flag_l0 */
            }
            if( f == 0 )
            {
                sh.u( 1, 0 );                   /* no_output_of_prior_pics_flag */
                sh.u( 1, 0 );                   /* long_term_reference_flag */
            }
            if( f == 1 )
                sh.ue( cabac_idc );
            sh.se( qp - 26 );
            sh.ue( 1 );                         /* deblocking off */
            while( sh.bits.size() % 8 )
                sh.bits.push_back( 1 );         /* cabac_alignment_one_bit */
            std::vector<uint8_t> rbsp = sh.bytes();

            slice_coder_t sc( slice_type, qp, cabac_idc, trial * 7 + f );
            /* The coder's first output adds a zero carry to the byte before. */
            sc.buf[0] = rbsp.back();
            std::vector<uint8_t> data = code_slice( sc, rng, pics[f], f ? &pics[0] : nullptr );
            ASSERT_EQ( sc.buf[0], rbsp.back() );
            rbsp.insert( rbsp.end(), data.begin(), data.end() );
            /* The reference picture is IDR with nal_ref_idc 3, the P picture
             * is not kept. */
            put_nal( stream, f == 0 ? 3 : 0, f == 0 ? 5 : 1, rbsp );
        }

        std::string base = dir + "/trial" + std::to_string( trial );
        std::vector<uint8_t> recon;
        for( const picture_t &p : pics )
        {
            recon.insert( recon.end(), p.y.begin(), p.y.end() );
            recon.insert( recon.end(), p.u.begin(), p.u.end() );
            recon.insert( recon.end(), p.v.begin(), p.v.end() );
        }
        ASSERT_TRUE( pellix_test::write_file( base + ".264", stream.data(), stream.size() ) );
        ASSERT_TRUE( pellix_test::write_file( base + ".yuv", recon.data(), recon.size() ) );
        pellix_test::stream_check_result_t r = pellix_test::decode_and_compare( base + ".264", base + ".yuv", W, H );
        EXPECT_TRUE( r.ok ) << "trial " << trial << " qp " << qp << ": " << r.message;
        EXPECT_EQ( r.frames, 2 );
    }
}
