/* A small CABAC stream put together in the test: parameter sets and slice
 * headers written here, slice data by the encoder core's CABAC coder and
 * macroblock writer (I_PCM, I_16x16 without residual, P_SKIP), decoded by
 * FFmpeg and compared with the pictures the test expects. */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "encoder/cabac.h"
#include "tests/cabac/cabac_reference.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using pellix_test::rng_t;

namespace {

// Builds parameter sets and slice headers as one vector element per bit. bytes() packs them with
// the most significant bit first and drops an incomplete last byte, so trailing() or an alignment
// loop has to run before it.
struct bitwriter_t
{
    std::vector<uint8_t> bits;
    void u( int n, uint32_t v )
    {
        for( int i = n - 1; i >= 0; i-- )
            bits.push_back( ( v >> i ) & 1 );
    }
    // Exp-Golomb code: n is the position of the highest set bit of v + 1, written as n zeros
    // followed by v + 1 in n + 1 bits. For v = 7, v + 1 is binary 1000, n is 3 and the output is
    // 0001000.
    void ue( uint32_t v )
    {
        int n = 0;
        while( ( v + 1 ) >> ( n + 1 ) )
            n++;
        u( n, 0 );
        u( n + 1, v + 1 );
    }
    // Positive values map to odd codes and the others to even ones: 1 becomes 1, -1 becomes 2, 2
    // becomes 3. A QP of 23, sent as -3, is therefore ue( 6 ).
    void se( int v )
    {
        ue( v > 0 ? 2 * v - 1 : -2 * v );
    }
    void trailing()
    {
        // The stop bit is added even when the bits already fill whole bytes, in which case the
        // payload grows by one byte, 0x80.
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

// Wraps a payload as an Annex B unit: start code, header byte, then the payload with emulation
// prevention. The header for ref_idc 3 and type 7 is 3 << 5 | 7 = 0x67.
void put_nal( std::vector<uint8_t> &stream, int ref_idc, int type, const std::vector<uint8_t> &rbsp )
{
    static const uint8_t start[4] = { 0, 0, 0, 1 };
    stream.insert( stream.end(), start, start + 4 );
    stream.push_back( (uint8_t)( ref_idc << 5 | type ) );
    int zeros = 0;
    for( uint8_t b : rbsp )
    {
        // A byte of 3 or less after two zeros could look like a start code, so a 3 goes in
        // between: 00 00 01 is sent as 00 00 03 01. The inserted byte ends the zero run, which is
        // why the count restarts.
        if( zeros >= 2 && b <= 3 )
        {
            stream.push_back( 3 );
            zeros = 0;
        }
        stream.push_back( b );
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// The picture is 64x48, twelve whole macroblocks, so the sequence parameter set needs no cropping.
constexpr int MB_W = 4, MB_H = 3, W = 16 * MB_W, H = 16 * MB_H;

// One expected picture in 4:2:0: the planes have no padding, so the luma stride is W and the
// chroma stride W / 2.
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
    // The constructor stores plain pointers to pps and to the vectors inside h. The object
    // therefore has to stay where it was built, and the vectors must not be resized while it is in
    // use.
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
        // Luma takes the first 16 rows of the source buffer. The two chroma blocks share the rows
        // below it, side by side and 8 samples apart.
        mb.p_fenc[0] = mb.fenc_buf;
        mb.p_fenc[1] = mb.fenc_buf + 16 * QENC_FENC_STRIDE;
        mb.p_fenc[2] = mb.fenc_buf + 16 * QENC_FENC_STRIDE + 8;
        // The first QP delta of a slice is taken against the slice QP, so the previous QP has to
        // start at the value the slice header announces.
        mb.i_qp = mb.i_last_qp = qp;
        mb.i_last_dqp = 0;
        mb.i_mb_prev_xy = -1;
        qenc_cabac_context_init( &h->cabac, slice_type, qp, cabac_idc );
        // Coding starts at the second byte. The caller puts the last slice header byte into the
        // first one, where a wrong carry out of the slice data would show.
        qenc_cabac_encode_init( &h->cabac, buf.data() + 1, buf.data() + buf.size() );
    }

    // Sets up the position and neighbour data of one macroblock from what save() stored earlier.
    // Macroblocks have to go in raster order with a save() after each one, otherwise the left and
    // top entries are stale. A picture is a single slice here, so a neighbour is missing only at
    // the picture edge.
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
        // Counts the neighbours that exist and are not skipped, from 0 to 2, as the context choice
        // of mb_skip_flag in the standard does. At the top left corner it is 0.
        mb.cache.i_neighbour_skip = ( x > 0 && !IS_SKIP( types[xy - 1] ) ) + ( y > 0 && !IS_SKIP( types[xy - MB_W] ) );
        memset( mb.cache.non_zero_count, 0, sizeof(mb.cache.non_zero_count) );
        mb.i_cbp_luma = mb.i_cbp_chroma = 0;
        mb.b_transform_8x8 = 0;
    }

    // Keeps what later macroblocks need to know about this one. It has to run after the macroblock
    // is coded and before the next load().
    void save()
    {
        qenc_mb_t &mb = h->mb;
        int xy = mb.i_mb_xy;
        types[xy] = (int8_t)qenc_mb_type_saved[mb.i_type];
        chroma_modes[xy] = mb.i_type == I_16x16 ? (int8_t)mb.i_chroma_pred_mode : 0;
        // An I_PCM macroblock counts as fully coded for its neighbours: luma pattern 15, chroma 2
        // and the three DC flags in bits 8 to 10 give 0x72f.
        cbps[xy] = mb.i_type == I_PCM ? 0x72f : 0;
        // The delta needs the previous QP, so it is computed before i_last_qp is replaced. I_PCM
        // sends no QP, so its delta is 0 and the earlier QP carries over to the next macroblock.
        mb.i_last_dqp = mb.i_type == I_PCM ? 0 : mb.i_qp - mb.i_last_qp;
        if( mb.i_type != I_PCM )
            mb.i_last_qp = mb.i_qp;
        mb.i_mb_prev_xy = xy;
    }

    // Returns the bytes that have left the coder. Before a flush, bits still held in its registers
    // are not among them.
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
            // The end-of-slice bin belongs after each macroblock. It is coded as 0 before each one
            // except the first, and the flush after the loop codes the final 1.
            if( x || y )
                qenc_cabac_encode_terminal( &h->cabac );
            int kind = rng.range( 0, 3 );
            // With a reference, half of the draws are skips. The first macroblock has no neighbour
            // to predict from, so it is I_PCM when it is not a skip.
            if( ref && kind >= 2 )
                mb.i_type = P_SKIP;
            else if( ( x == 0 && y == 0 ) || kind == 0 )
                mb.i_type = I_PCM;
            else
                mb.i_type = I_16x16;

            if( h->sh.i_type == SLICE_TYPE_P )
                qenc_cabac_write_skip_flag( h, mb.i_type == P_SKIP );

            // The chroma offsets use the half stride: macroblock x = 1, y = 1 starts at 16 * 64 +
            // 16 = 1040 in luma and at 8 * 32 + 8 = 264 in chroma.
            uint8_t *py = &pic.y[16 * y * W + 16 * x];
            uint8_t *pu = &pic.u[8 * y * W / 2 + 8 * x];
            uint8_t *pv = &pic.v[8 * y * W / 2 + 8 * x];
            if( mb.i_type == P_SKIP )
            {
                // Copying from the same position is right because this slice holds nothing but
                // intra and skipped macroblocks. No vector differs from zero, so the vector
                // predicted for a skip is zero as well.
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
                // Each sample goes both into the expected picture and into the buffer the writer
                // reads. The first two rows alternate between 0 and 0xff, the ends of the sample
                // range, and the rest is random.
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
                // Chroma numbers its modes differently from luma: vertical is 2 here but 0 for
                // luma, while horizontal is 1 for both.
                mb.i_chroma_pred_mode = cvert ? 2 : 1;
                // Prediction reads samples already finished in the expected picture: the last row
                // of the macroblock above or the last column of the one to the left. With no
                // residual and no deblocking, that is also the decoder's output.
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
            // Saving comes after the write, because the writer may still change the QP that save()
            // records.
            sc.save();
        }
    qenc_cabac_encode_flush( h, &h->cabac );
    return sc.data();
}

} // namespace

// Each trial builds a stream of two parameter sets, an IDR picture and a P picture. The expected
// samples are worked out next to the coding, without a decoder, so a wrong bin shows up either as
// a decoding error or as a sample mismatch.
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
        // A value of 0 makes frame_num 4 bits wide, which the slice headers below rely on.
        sps.ue( 0 );                /* log2_max_frame_num_minus4 */
        // With type 2 the output order is the decoding order, and the slice headers carry no
        // picture order fields. The expected pictures can then be written in coding order.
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
        // With 0 here the base QP is 26, so the slice header has to send qp - 26. A QP of 20 goes
        // out as -6.
        pps.se( 0 );                /* pic_init_qp_minus26 */
        pps.se( 0 );
        pps.se( 0 );
        pps.u( 1, 1 );              /* deblocking_filter_control_present_flag */
        // constrained_intra_pred_flag stays 0, so intra macroblocks may predict from skipped
        // neighbours. code_slice depends on that in the P picture.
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
            // Marking syntax is present just for pictures with a nonzero nal_ref_idc. The P
            // picture is sent with 0, so its header has none.
            if( f == 0 )
            {
                sh.u( 1, 0 );                   /* no_output_of_prior_pics_flag */
                sh.u( 1, 0 );                   /* long_term_reference_flag */
            }
            if( f == 1 )
                sh.ue( cabac_idc );
            sh.se( qp - 26 );
            // The value 1 switches the filter off and means no filter offsets follow. The expected
            // pictures are unfiltered, so filtering would make the comparison fail.
            sh.ue( 1 );                         /* deblocking off */
            // CABAC slice data starts on a byte boundary, and the standard requires ones as filler
            // here, not zeros. bytes() would also drop an unfinished byte.
            while( sh.bits.size() % 8 )
                sh.bits.push_back( 1 );         /* cabac_alignment_one_bit */
            std::vector<uint8_t> rbsp = sh.bytes();

            slice_coder_t sc( slice_type, qp, cabac_idc, trial * 7 + f );
            /* The coder's first output adds a zero carry to the byte before. */
            sc.buf[0] = rbsp.back();
            // The P picture copies from the expected first picture, which is complete by now.
            std::vector<uint8_t> data = code_slice( sc, rng, pics[f], f ? &pics[0] : nullptr );
            ASSERT_EQ( sc.buf[0], rbsp.back() );
            // Header and slice data are joined before put_nal() so that a zero run crossing the
            // border between them is escaped too.
            rbsp.insert( rbsp.end(), data.begin(), data.end() );
            /* The reference picture is IDR with nal_ref_idc 3, the P picture
             * is not kept. */
            put_nal( stream, f == 0 ? 3 : 0, f == 0 ? 5 : 1, rbsp );
        }

        std::string base = dir + "/trial" + std::to_string( trial );
        std::vector<uint8_t> recon;
        for( const picture_t &p : pics )
        {
            // Raw yuv420p order: the whole luma plane and then both chroma planes, picture after
            // picture.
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

namespace {

/* What the cache save keeps of a coded macroblock, for its neighbours. */
struct mb_saved_t
{
    // The defaults describe a macroblock without residual, vectors or references. Code that
    // returns early relies on them and sets just what differs.
    int type = -1;
    int cbp = 0;
    int chroma_mode = 0;
    int t8 = 0;
    uint8_t nnz[4][4] = {};      /* luma [y][x] */
    uint8_t nnz_c[2][2][2] = {}; /* [plane][y][x] */
    uint8_t mvd[2][4][4][2] = {}; /* [list][y][x][component] */
    int8_t ref[2][2][2] = { { { -1, -1 }, { -1, -1 } }, { { -1, -1 }, { -1, -1 } } }; /* [list][y8][x8] */
    int direct_mask = 0;
};

// Column and row of each 4x4 luma block in coding order, which runs through one 8x8 block after
// another. Block 6 is at column 2, row 1.
const int blk_x[16] = { 0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3 };
const int blk_y[16] = { 0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3 };

// Never returns 0, so callers can count each drawn level as a coefficient. Of twenty draws, twelve
// give magnitude 1, six give 2 to 20 and two give 14 to 3000, most of which need the bypass-coded
// suffix of a level.
int random_level( rng_t &rng )
{
    int k = rng.range( 0, 19 );
    int a = k < 12 ? 1 : k < 18 ? rng.range( 2, 20 ) : rng.range( 14, 3000 );
    return rng.range( 0, 1 ) ? a : -a;
}

/* Random levels for n coefficients from `first`, returns the count. */
int random_block_levels( rng_t &rng, dctcoef *l, int first, int n, int density )
{
    int count = 0;
    // Entries below `first` are cleared as well, so an AC block has a zero in its DC place. A
    // coefficient is nonzero with probability density / 16: 8 fills about half of them and 0
    // leaves the block empty.
    for( int i = 0; i < first + n; i++ )
    {
        l[i] = 0;
        if( i >= first && rng.range( 0, 15 ) < density )
        {
            l[i] = (dctcoef)random_level( rng );
            count++;
        }
    }
    return count;
}

// Codes a slice of mixed macroblock types with random content on top of slice_coder_t. For each
// macroblock load() comes first and code_mb() second, and the latter ends in finish(). The saved
// records supply the neighbour data that the writer picks its contexts from.
struct mixed_slice_t
{
    slice_coder_t sc;
    std::vector<mb_saved_t> saved = std::vector<mb_saved_t>( MB_W * MB_H );
    /* Luma and chroma samples of the I_PCM macroblocks, -1 elsewhere. */
    std::vector<int> pcm_y = std::vector<int>( W * H, -1 );

    // Has to be set before load() and has to match the reference counts in the slice header, since
    // these decide whether and how reference indices are coded.
    int n_ref[2] = { 1, 1 };

    mixed_slice_t( int slice_type, int qp, int idc, int i_frame ) : sc( slice_type, qp, idc, i_frame ) {}

    void load( int x, int y )
    {
        sc.load( x, y );
        qenc_mb_t &mb = sc.h->mb;
        int xy = x + y * MB_W;
        // The caches are grids eight entries wide. For luma, the row above is at 4 to 7 and the
        // left column at 11, 19, 27 and 35. The value 0x80 marks a count outside the picture.
        uint8_t *nnz = mb.cache.non_zero_count;
        memset( nnz, 0, 48 );
        memset( mb.cache.mvd, 0, sizeof(mb.cache.mvd) );
        memset( mb.cache.intra4x4_pred_mode, 2, sizeof(mb.cache.intra4x4_pred_mode) );
        const mb_saved_t *top = y > 0 ? &saved[xy - MB_W] : nullptr;
        const mb_saved_t *left = x > 0 ? &saved[xy - 1] : nullptr;
        for( int i = 0; i < 4; i++ )
        {
            nnz[4 + i] = top ? top->nnz[3][i] : 0x80;
            nnz[11 + 8 * i] = left ? left->nnz[i][3] : 0x80;
            for( int l = 0; l < 2; l++ )
                for( int c = 0; c < 2; c++ )
                {
                    mb.cache.mvd[l][4 + i][c] = top ? top->mvd[l][3][i][c] : 0;
                    mb.cache.mvd[l][11 + 8 * i][c] = left ? left->mvd[l][i][3][c] : 0;
                }
            // DC, mode 2, is the one 4x4 and 8x8 mode used in this test, and the standard treats
            // other macroblock types as DC too. No modes have to be saved; only a missing
            // neighbour needs its own value, -1.
            mb.cache.intra4x4_pred_mode[4 + i] = top ? 2 : -1;
            mb.cache.intra4x4_pred_mode[11 + 8 * i] = left ? 2 : -1;
        }
        /* Position 27 is the left neighbour of luma row 2, not a top entry. */
        if( !top )
            nnz[0] = nnz[3] = nnz[24] = 0x80;
        for( int p = 0; p < 2; p++ )
            for( int i = 0; i < 2; i++ )
            {
                // Chroma counts use the free columns of the same grid, with the second plane 24
                // entries further on: above at 1, 2 and 25, 26, left at 8, 16 and 32, 40.
                nnz[1 + 24 * p + i] = top ? top->nnz_c[p][1][i] : 0x80;
                nnz[8 + 24 * p + 8 * i] = left ? left->nnz_c[p][i][1] : 0x80;
            }
        mb.cache.i_neighbour_transform_size = ( left && left->t8 ) + ( top && top->t8 );
        /* References: -2 outside, -1 unused list or intra; direct flags of
         * the neighbours' 8x8 blocks next to this macroblock. */
        memset( mb.cache.direct, 0, sizeof(mb.cache.direct) );
        for( int l = 0; l < 2; l++ )
        {
            memset( mb.cache.ref[l], -2, 40 );
            for( int i = 0; i < 4; i++ )
            {
                mb.cache.ref[l][4 + i] = top ? top->ref[l][1][i >> 1] : -2;
                mb.cache.ref[l][11 + 8 * i] = left ? left->ref[l][i >> 1][1] : -2;
            }
        }
        for( int i = 0; i < 4; i++ )
        {
            // The macroblock above touches this one with its 8x8 blocks 2 and 3, the one to the
            // left with blocks 1 and 3. For i = 2 both shifts come to 3.
            mb.cache.direct[4 + i] = top && ( ( top->direct_mask >> ( 2 + ( i >> 1 ) ) ) & 1 );
            mb.cache.direct[11 + 8 * i] = left && ( ( left->direct_mask >> ( 1 + 2 * ( i >> 1 ) ) ) & 1 );
        }
        mb.i_fref[0] = n_ref[0];
        mb.i_fref[1] = n_ref[1];
    }

    /* A random macroblock with random residual; I_PCM keeps its samples in
     * pcm_y. */
    void code_mb( rng_t &rng, int x, int y, bool force_pcm )
    {
        qenc_t *h = sc.h.get();
        qenc_mb_t &mb = h->mb;
        int xy = x + y * MB_W;
        bool p_slice = h->sh.i_type == SLICE_TYPE_P;
        bool b_slice = h->sh.i_type == SLICE_TYPE_B;
        // I_PCM is used when the caller asks for it and is never drawn. Kinds 1 to 4 are intra
        // types, open to each slice type, and higher numbers select from the table of the P or B
        // slice.
        int kind = force_pcm ? 0 : rng.range( 1, p_slice ? 9 : b_slice ? 17 : 4 );
        static const int types_i[5] = { I_PCM, I_4x4, I_8x8, I_16x16, I_16x16 };
        static const int types_p[6] = { P_SKIP, P_L0, P_L0, P_L0, P_8x8, P_8x8 };
        static const int types_b[14] = { B_SKIP, B_DIRECT, B_L0_L0, B_L1_L1, B_BI_BI, B_L0_L1, B_L1_L0, B_L0_BI,
                                         B_L1_BI, B_BI_L0, B_BI_L1, B_8x8, B_8x8, B_SKIP };
        mb.i_type = kind <= 4 ? types_i[kind] : b_slice ? types_b[kind - 4] : types_p[kind - 4];
        // I_8x8 needs the 8x8 transform, which streams without the PPS flag do not have.
        if( mb.i_type == I_8x8 && !h->pps->b_transform_8x8_mode )
            mb.i_type = I_4x4;
        if( p_slice || b_slice )
            qenc_cabac_write_skip_flag( h, IS_SKIP( mb.i_type ) );

        mb_saved_t &s = saved[xy];
        // Clears the record first, so the early returns below leave no data from a previous use.
        s = mb_saved_t();
        s.type = mb.i_type;
        if( IS_SKIP( mb.i_type ) )
        {
            // The whole of a B_SKIP is direct prediction, and the standard treats direct blocks as
            // index 0 when it picks reference contexts. Its references can therefore stay at -1.
            // The other skip type uses reference 0 of the first list.
            if( mb.i_type == B_SKIP )
                s.direct_mask = 0xf;
            else
                memset( s.ref[0], 0, sizeof(s.ref[0]) );
            return finish();
        }
        if( mb.i_type == I_PCM )
        {
            for( int j = 0; j < 16; j++ )
                for( int i = 0; i < 16; i++ )
                    pcm_y[( 16 * y + j ) * W + 16 * x + i] = mb.fenc_buf[j * QENC_FENC_STRIDE + i] = (uint8_t)rng.range( 0, 255 );
            // Chroma is a flat 0x80 because the test checks nothing but the luma of I_PCM
            // macroblocks.
            for( int j = 0; j < 8; j++ )
                for( int i = 0; i < 8; i++ )
                    mb.p_fenc[1][j * QENC_FENC_STRIDE + i] = mb.p_fenc[2][j * QENC_FENC_STRIDE + i] = 0x80;
            s.cbp = 0x72f;
            // Neighbours have to see every block of an I_PCM macroblock as coded, so the counts
            // are set to nonzero without any coefficients.
            memset( s.nnz, 1, sizeof(s.nnz) );
            memset( s.nnz_c, 1, sizeof(s.nnz_c) );
            sc.cbps[xy] = (int16_t)s.cbp;
            qenc_cabac_write_macroblock( h, &h->cabac );
            return finish();
        }

        uint8_t *nnz = mb.cache.non_zero_count;
        int density = rng.range( 0, 6 );
        mb.i_partition = PART_16x16;
        // I_8x8 implies the 8x8 transform. Inter macroblocks choose it at random when the PPS
        // allows it, and the checks below withdraw it again for small sub-partitions.
        mb.b_transform_8x8 = mb.i_type == I_8x8
                          || ( h->pps->b_transform_8x8_mode && !IS_INTRA( mb.i_type ) && rng.range( 0, 1 ) );
        if( mb.i_type == P_L0 )
        {
            static const int parts[3] = { PART_16x16, PART_16x8, PART_8x16 };
            mb.i_partition = parts[rng.range( 0, 2 )];
        }
        if( mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI )
        {
            static const int parts[3] = { PART_16x16, PART_16x8, PART_8x16 };
            /* 16x16 exists for L0, L1 and BI alone. */
            mb.i_partition = ( mb.i_type == B_L0_L0 || mb.i_type == B_L1_L1 || mb.i_type == B_BI_BI )
                           ? parts[rng.range( 0, 2 )] : parts[rng.range( 1, 2 )];
        }
        if( mb.i_type == P_8x8 || mb.i_type == B_8x8 )
            mb.i_partition = PART_8x8;
        if( mb.i_type == P_8x8 )
        {
            for( int i = 0; i < 4; i++ )
                mb.i_sub_partition[i] = (uint8_t)( rng.range( 0, 2 ) ? PART_L0_8x8 : rng.range( PART_L0_4x4, PART_L0_4x8 ) );
            // The standard permits the 8x8 transform only if no sub-macroblock is split below 8x8,
            // and the flag is not sent otherwise. A value left set would not match what the
            // decoder infers.
            for( int i = 0; i < 4; i++ )
                if( mb.i_sub_partition[i] != PART_L0_8x8 )
                    mb.b_transform_8x8 = 0;
        }
        if( mb.i_type == B_8x8 )
        {
            static const int subs[4] = { PART_DIRECT_8x8, PART_L0_8x8, PART_L1_8x8, PART_BI_8x8 };
            for( int i = 0; i < 4; i++ )
                mb.i_sub_partition[i] = (uint8_t)( rng.range( 0, 3 ) ? subs[rng.range( 0, 3 )] : rng.range( PART_L0_4x4, PART_BI_4x8 ) );
            // Numbers with both low bits set count as unsplit 8x8 blocks here. Direct blocks may
            // keep the 8x8 transform because direct_8x8_inference_flag is 1 in the sequence
            // parameter set.
            for( int i = 0; i < 4; i++ )
                if( ( mb.i_sub_partition[i] & 3 ) != 3 && mb.i_sub_partition[i] != PART_DIRECT_8x8 )
                    mb.b_transform_8x8 = 0;
        }
        /* References of the partitions (-1 where a list is not used) and
         * the direct flags of direct 8x8 blocks. */
        int8_t ref8[2][4];
        for( int i8 = 0; i8 < 4; i8++ )
            for( int l = 0; l < 2; l++ )
            {
                int used = 0;
                if( mb.i_type == P_L0 || mb.i_type == P_8x8 )
                    used = l == 0;
                else if( mb.i_type == B_8x8 )
                {
                    int sub = mb.i_sub_partition[i8];
                    // Depends on the order of the constants: first list, then second list, then
                    // both. Everything from PART_L1_4x4 up uses the second list, and the first
                    // list is used below that and again from PART_BI_4x4.
                    used = sub != PART_DIRECT_8x8 && ( l == 0 ? ( sub <= PART_L0_8x8 || sub >= PART_BI_4x4 ) : sub >= PART_L1_4x4 );
                }
                else if( mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI )
                {
                    // Maps an 8x8 block to its partition. Block 2, at the bottom left, is in
                    // partition 1 of a 16x8 split but in partition 0 of an 8x16 split.
                    int part = mb.i_partition == PART_16x16 ? 0
                             : mb.i_partition == PART_16x8 ? i8 >> 1 : i8 & 1;
                    used = qenc_mb_type_list_use[mb.i_type][l][part];
                }
                ref8[l][i8] = (int8_t)( used ? rng.range( 0, n_ref[l] - 1 ) : -1 );
            }
        /* One reference per partition. */
        for( int l = 0; l < 2; l++ )
        {
            if( mb.i_partition == PART_16x16 )
                ref8[l][1] = ref8[l][2] = ref8[l][3] = ref8[l][0];
            else if( mb.i_partition == PART_16x8 )
            {
                ref8[l][1] = ref8[l][0];
                ref8[l][3] = ref8[l][2];
            }
            else if( mb.i_partition == PART_8x16 )
            {
                ref8[l][2] = ref8[l][0];
                ref8[l][3] = ref8[l][1];
            }
        }
        if( mb.i_type == B_DIRECT )
            s.direct_mask = 0xf;
        for( int i8 = 0; i8 < 4; i8++ )
        {
            if( mb.i_type == B_8x8 && mb.i_sub_partition[i8] == PART_DIRECT_8x8 )
                s.direct_mask |= 1 << i8;
            // Cache position of the first 4x4 block in this 8x8 block. Adding 1, 8 and 9 reaches
            // the other three, since a cache row has eight entries.
            int c = qenc_block_cache_index[4 * i8];
            for( int l = 0; l < 2; l++ )
            {
                int r = IS_INTRA( mb.i_type ) ? -1 : ref8[l][i8];
                if( ( s.direct_mask >> i8 ) & 1 )
                    r = rng.range( 0, n_ref[l] - 1 ); /* whatever direct prediction found */
                mb.cache.ref[l][c] = mb.cache.ref[l][c + 1] = mb.cache.ref[l][c + 8] = mb.cache.ref[l][c + 9] = (int8_t)r;
                s.ref[l][i8 >> 1][i8 & 1] = (int8_t)r;
            }
            int d = ( s.direct_mask >> i8 ) & 1;
            mb.cache.direct[c] = mb.cache.direct[c + 1] = mb.cache.direct[c + 8] = mb.cache.direct[c + 9] = (uint8_t)d;
        }
        if( !IS_INTRA( mb.i_type ) )
        {
            // Random vectors fill the whole cache, the neighbour positions included. Inter samples
            // are never compared, so just the coding of the differences matters. Most vectors are
            // small, and one component in four is drawn from -40 to 40 to vary their size.
            for( int l = 0; l < 2; l++ )
                for( int i = 0; i < 40; i++ )
                    for( int c = 0; c < 2; c++ )
                        mb.cache.mv[l][i][c] = (int16_t)( rng.range( 0, 3 ) ? rng.range( -3, 3 ) : rng.range( -40, 40 ) );
        }

        /* Luma residual. */
        mb.i_cbp_luma = 0;
        int dc_coded = 0;
        if( mb.i_type == I_16x16 )
        {
            dc_coded = random_block_levels( rng, h->dct.luma16x16_dc, 0, 16, density ) > 0;
            // Entry 44 holds the coded flag of the luma DC block, separate from the counts of the
            // sixteen AC blocks.
            nnz[44] = (uint8_t)dc_coded;
            bool ac = rng.range( 0, 1 );
            for( int i = 0; i < 16; i++ )
            {
                int n = ac ? random_block_levels( rng, h->dct.luma4x4[i], 1, 15, density / 2 ) : 0;
                // The coefficient arrays live as long as the slice, so an unused block has to be
                // wiped of earlier levels. The byte counts assume a two-byte dctcoef: 32 for 16
                // coefficients, 128 for 64 and 8 for 4.
                if( !ac )
                    memset( h->dct.luma4x4[i], 0, 32 );
                nnz[qenc_block_cache_index[i]] = (uint8_t)n;
                // The I_16x16 type can signal AC levels for all of luma or for none, so one
                // nonzero block sets all four pattern bits.
                if( n )
                    mb.i_cbp_luma = 15;
            }
            // DC prediction is valid without any neighbours, so it works at every position in the
            // picture.
            mb.i_intra16x16_pred_mode = 2;
        }
        else if( mb.b_transform_8x8 )
        {
            for( int i8 = 0; i8 < 4; i8++ )
            {
                int n = rng.range( 0, 2 ) ? random_block_levels( rng, h->dct.luma8x8[i8], 0, 64, density / 2 ) : 0;
                if( !n )
                    memset( h->dct.luma8x8[i8], 0, 128 );
                // An 8x8 block has a single coefficient list, so its four 4x4 entries share one
                // coded flag for the neighbours to look at.
                for( int k = 0; k < 4; k++ )
                    nnz[qenc_block_cache_index[4 * i8 + k]] = n > 0;
                if( n )
                    mb.i_cbp_luma |= 1 << i8;
            }
        }
        else
        {
            for( int i = 0; i < 16; i++ )
            {
                int n = rng.range( 0, 1 ) ? random_block_levels( rng, h->dct.luma4x4[i], 0, 16, density ) : 0;
                if( !n )
                    memset( h->dct.luma4x4[i], 0, 32 );
                nnz[qenc_block_cache_index[i]] = (uint8_t)n;
                // One pattern bit covers four consecutive blocks: block 13 sets bit 13 / 4 = 3.
                if( n )
                    mb.i_cbp_luma |= 1 << ( i / 4 );
            }
        }
        if( mb.i_type == I_4x4 || mb.i_type == I_8x8 )
            for( int i = 0; i < 16; i++ )
                mb.cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = 2;

        /* Chroma residual. */
        int chroma = rng.range( 0, 2 );
        int dc_bits = 0;
        mb.i_cbp_chroma = 0;
        // DC comes before AC, so the pattern becomes 1 for DC levels and is then raised to 2 by
        // any AC block. The draw may also come out empty, and for that reason the pattern follows
        // the counts and not `chroma`.
        for( int p = 0; p < 2; p++ )
        {
            int n = chroma ? random_block_levels( rng, h->dct.chroma_dc[p], 0, 4, 8 ) : 0;
            if( !n )
                memset( h->dct.chroma_dc[p], 0, 8 );
            nnz[qenc_block_cache_index[25 + p]] = n > 0;
            if( n )
            {
                dc_bits |= 1 << ( 9 + p );
                mb.i_cbp_chroma = 1;
            }
        }
        for( int k = 16; k < 24; k++ )
        {
            int n = chroma == 2 ? random_block_levels( rng, h->dct.luma4x4[k], 1, 15, density / 2 ) : 0;
            if( !n )
                memset( h->dct.luma4x4[k], 0, 32 );
            nnz[qenc_block_cache_index[k]] = (uint8_t)n;
            if( n )
                mb.i_cbp_chroma = 2;
        }
        if( mb.i_cbp_chroma == 0 )
        {
            /* Nothing coded: the DC counts of the writer's flags stay 0. */
            nnz[46] = nnz[47] = 0;
            dc_bits = 0;
        }
        mb.i_chroma_pred_mode = 0;
        // Bits 0 to 3 hold the luma pattern, 4 and 5 the chroma pattern, 8 the luma DC flag, 9 and
        // 10 the chroma DC flags. With everything coded this is 15 + 32 + 256 + 512 + 1024 =
        // 0x72f, the I_PCM value.
        int cbp_word = mb.i_cbp_luma | mb.i_cbp_chroma << 4 | ( dc_coded << 8 ) | dc_bits;
        sc.cbps[xy] = (int16_t)cbp_word;
        // A QP change can be sent only with residual or in an I_16x16 macroblock. In other cases
        // finish() goes back to the previous QP.
        if( mb.i_cbp_luma || mb.i_cbp_chroma || mb.i_type == I_16x16 )
            mb.i_qp = rng.range( 0, 51 );
        // Without coded luma an inter macroblock sends no transform flag and the decoder assumes
        // 0. The saved value has to agree, or later macroblocks would choose a different context.
        // I_8x8 always sends the flag.
        if( !mb.i_cbp_luma && mb.i_type != I_8x8 )
            mb.b_transform_8x8 = 0;

        qenc_cabac_write_macroblock( h, &h->cabac );

        // The record is filled after the write because nothing here computes the vector
        // differences: load() clears those cache entries and code_mb() never sets them.
        s.cbp = cbp_word;
        s.t8 = mb.b_transform_8x8;
        for( int i = 0; i < 16; i++ )
        {
            int c = qenc_block_cache_index[i];
            s.nnz[blk_y[i]][blk_x[i]] = nnz[c];
            for( int l = 0; l < 2; l++ )
                for( int k = 0; k < 2; k++ )
                    s.mvd[l][blk_y[i]][blk_x[i]][k] = IS_INTRA( mb.i_type ) ? 0 : mb.cache.mvd[l][c][k];
        }
        // Blocks 16 to 19 belong to the first chroma plane and 20 to 23 to the second. The low bit
        // of k is the column and the high bit the row.
        for( int p = 0; p < 2; p++ )
            for( int k = 0; k < 4; k++ )
                s.nnz_c[p][k >> 1][k & 1] = nnz[qenc_block_cache_index[16 + 4 * p + k]];
        s.chroma_mode = 0;
        finish();
    }

    // Common end of skipped, I_PCM and other macroblocks. The QP has to be corrected before
    // sc.save(), which derives the last delta from it.
    void finish()
    {
        qenc_mb_t &mb = sc.h->mb;
        if( mb.i_type != I_PCM && !( mb.i_cbp_luma || mb.i_cbp_chroma || mb.i_type == I_16x16 ) )
            mb.i_qp = mb.i_last_qp;
        sc.save();
        // sc.save() stores 0 for everything but I_PCM, so the real pattern word has to be put back
        // afterwards for the neighbours.
        sc.cbps[mb.i_mb_xy] = (int16_t)saved[mb.i_mb_xy].cbp;
    }
};

} // namespace

TEST( CabacStream, ResidualMacroblocksStayInStep )
{
    /* FFmpeg parses slices of every macroblock type the writer codes, with
     * random levels, patterns, QP changes and vectors; the I_PCM macroblocks
     * placed among them (always the last of a slice) must come out with
     * their samples, which they can only when the parser stayed in step. */
    rng_t rng( pellix_test::test_seed() + 21 );
    std::string dir = pellix_test::scratch_dir( "cabac_stream_residual" );
    for( int trial = 0; trial < 8; trial++ )
    {
        // Odd trials use High profile with the 8x8 transform, even ones Main profile without it.
        int b_high = trial & 1;
        int qp = rng.range( 0, 51 );
        int idc = rng.range( 0, 2 );
        std::vector<uint8_t> stream;

        bitwriter_t sps;
        sps.u( 8, b_high ? 100 : 77 );
        sps.u( 8, 0 );
        sps.u( 8, 30 );
        sps.ue( 0 );
        // These fields exist in the High profile syntax alone. In a Main stream they would shift
        // all the fields after them.
        if( b_high )
        {
            sps.ue( 1 );            /* chroma_format_idc */
            sps.ue( 0 );
            sps.ue( 0 );
            sps.u( 1, 0 );
            sps.u( 1, 0 );          /* seq_scaling_matrix_present_flag */
        }
        sps.ue( 0 );
        sps.ue( 2 );
        // The third and fourth pictures use two references, so the decoder has to keep two frames.
        sps.ue( 2 );                /* max_num_ref_frames */
        sps.u( 1, 0 );
        sps.ue( MB_W - 1 );
        sps.ue( MB_H - 1 );
        sps.u( 1, 1 );
        sps.u( 1, 1 );
        sps.u( 1, 0 );
        sps.u( 1, 0 );
        sps.trailing();
        put_nal( stream, 3, 7, sps.bytes() );

        bitwriter_t pps;
        pps.ue( 0 );
        pps.ue( 0 );
        pps.u( 1, 1 );
        pps.u( 1, 0 );
        pps.ue( 0 );
        pps.ue( 0 );
        pps.ue( 0 );
        pps.u( 1, 0 );
        pps.u( 2, 0 );
        pps.se( 0 );
        pps.se( 0 );
        pps.se( 0 );
        pps.u( 1, 1 );
        pps.u( 1, 0 );
        pps.u( 1, 0 );
        // These optional fields come last in the parameter set. A decoder recognises them by the
        // data left before the stop bit, so Main streams have to leave them out entirely.
        if( b_high )
        {
            pps.u( 1, 1 );          /* transform_8x8_mode_flag */
            pps.u( 1, 0 );
            pps.se( 0 );
        }
        pps.trailing();
        put_nal( stream, 3, 8, pps.bytes() );

        /* IDR, a P picture kept as reference, a B picture that is not and a
         * P picture with two references; with pic_order_cnt_type 2 they are
         * output in this order. */
        std::vector<int> pcm[4];
        for( int f = 0; f < 4; f++ )
        {
            static const int slice_types[4] = { SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_P };
            int slice_type = slice_types[f];
            bitwriter_t sh;
            sh.ue( 0 );
            sh.ue( f == 0 ? 7 : f == 2 ? 6 : 5 );
            sh.ue( 0 );
            sh.u( 4, f == 3 ? 2 : f );          /* frame_num: the B picture is not a reference */
            if( f == 0 )
                sh.ue( 0 );                     /* idr_pic_id */
            if( f == 2 )
            {
                sh.u( 1, 1 );                   /* direct_spatial_mv_pred_flag */
                sh.u( 1, 1 );                   /* num_ref_idx_active_override_flag */
                // Counts are sent minus one, so both lists get two entries. The PPS default is
                // one, hence the override flag before this.
                sh.ue( 1 );
                sh.ue( 1 );
                sh.u( 1, 0 );                   /* ref_pic_list_modification_flag_l0 */
                sh.u( 1, 0 );                   /* ... _l1 */
            }
            else if( f == 1 )
            {
                sh.u( 1, 0 );
                sh.u( 1, 0 );
            }
            else if( f == 3 )
            {
                sh.u( 1, 1 );
                sh.ue( 1 );                     /* two references */
                sh.u( 1, 0 );
            }
            if( f == 0 )
            {
                sh.u( 1, 0 );                   /* no_output_of_prior_pics_flag */
                sh.u( 1, 0 );                   /* long_term_reference_flag */
            }
            else if( f != 2 )
                sh.u( 1, 0 );                   /* adaptive_ref_pic_marking_mode_flag */
            if( f > 0 )
                sh.ue( idc );
            sh.se( qp - 26 );
            sh.ue( 1 );
            while( sh.bits.size() % 8 )
                sh.bits.push_back( 1 );
            std::vector<uint8_t> rbsp = sh.bytes();

            // A new object for each picture starts with fresh contexts and empty neighbour
            // records, as each slice must.
            mixed_slice_t ms( slice_type, qp, idc, trial );
            // h->pps points at this member, so the setting takes effect without another call. It
            // has to be made before the first macroblock is coded.
            ms.sc.pps.b_transform_8x8_mode = b_high;
            // Matches the two active references sent in the headers of these pictures. With a
            // different number here, the writer and the decoder would disagree on how indices are
            // coded.
            if( f >= 2 )
                ms.n_ref[0] = ms.n_ref[1] = 2;
            ms.sc.buf[0] = rbsp.back();
            for( int y = 0; y < MB_H; y++ )
                for( int x = 0; x < MB_W; x++ )
                {
                    ms.load( x, y );
                    if( x || y )
                        qenc_cabac_encode_terminal( &ms.sc.h->cabac );
                    bool last = x == MB_W - 1 && y == MB_H - 1;
                    // Forcing I_PCM at the end puts checkable samples behind all the other
                    // macroblocks, so an error anywhere in the slice can still show there. About
                    // one in ten of the others is I_PCM as well.
                    ms.code_mb( rng, x, y, last || rng.range( 0, 9 ) == 0 );
                }
            qenc_cabac_encode_flush( ms.sc.h.get(), &ms.sc.h->cabac );
            std::vector<uint8_t> data = ms.sc.data();
            rbsp.insert( rbsp.end(), data.begin(), data.end() );
            put_nal( stream, f == 0 ? 3 : f == 2 ? 0 : 2, f == 0 ? 5 : 1, rbsp );
            pcm[f] = ms.pcm_y;
        }

        std::string base = dir + "/trial" + std::to_string( trial );
        ASSERT_TRUE( pellix_test::write_file( base + ".264", stream.data(), stream.size() ) );
        std::string log;
        // The strict error flags and -xerror turn damage that FFmpeg might otherwise conceal into
        // a failed run. Messages are limited to errors, so the log has to be empty.
        int status = pellix_test::run_command( "'" + pellix_test::ffmpeg_bin() + "' -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode"
                                               " -xerror -i '" + base + ".264' -f rawvideo -pix_fmt yuv420p -y '" + base + ".dec.yuv'", &log );
        ASSERT_EQ( status, 0 ) << "trial " << trial << ": " << log;
        EXPECT_EQ( log, "" ) << "trial " << trial;
        std::vector<uint8_t> dec;
        ASSERT_TRUE( pellix_test::read_file( base + ".dec.yuv", dec ) );
        // Four pictures of 64 * 48 * 3 / 2 = 4608 bytes make 18432. A dropped or repeated picture
        // fails here, before any samples are compared.
        ASSERT_EQ( dec.size(), 4u * W * H * 3 / 2 );
        for( int f = 0; f < 4; f++ )
            for( int i = 0; i < W * H; i++ )
            {
                // Entries of -1 are samples of other macroblock types, whose reconstruction this
                // test does not predict. Luma is the first plane of a picture, so i indexes it
                // directly behind the picture offset.
                if( pcm[f][i] >= 0 )
                {
                    ASSERT_EQ( dec[f * W * H * 3 / 2 + i], pcm[f][i] ) << "trial " << trial << " picture " << f << " pixel " << i;
                }
            }
    }
}
