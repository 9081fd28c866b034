/*
 * Builds small H.264 streams in memory and reads them back. A callback fills an RBSP through
 * write_rbsp, nal_unit escapes it behind a start code and header, and the caller joins the units
 * into one stream. trace_headers passes that stream to the ffmpeg binary and trace_values picks
 * one element's numbers out of the log. bit_reader_t needs no outside tool, but it works on RBSP
 * bytes before escaping, not on NAL units.
 */
#include "tests/encoder/headers_support.h"

#include <sstream>

#include "tests/support/test_support.h"

namespace headers_test {

std::vector<uint8_t> write_rbsp( const std::function<void( bs_t * )> &writer, int capacity )
{
    // The bit writer is told of capacity bytes only; the 64 extra bytes lie beyond what it knows
    // of.
    std::vector<uint8_t> buf( capacity + 64, 0 );
    bs_t s;
    bs_init( &s, buf.data(), capacity );
    writer( &s );
    bs_flush( &s );
    // The length comes from the write pointer, so the flush has to come first: bits still held in
    // the writer would otherwise be missing.
    buf.resize( s.p - buf.data() );
    return buf;
}

std::vector<uint8_t> nal_unit( int i_type, int i_ref_idc, const std::vector<uint8_t> &rbsp )
{
    std::vector<uint8_t> payload( rbsp );
    // Escaping adds at most one byte for every two of input (00 00 00 00 becomes 00 00 03 00 00
    // 03), hence the factor 3/2; the 16 covers the start code and the NAL header.
    std::vector<uint8_t> dst( rbsp.size() * 3 / 2 + 16 + QENC_NAL_ESCAPE_SLACK );
    qenc_nal_t nal = {};
    nal.i_ref_idc = i_ref_idc;
    nal.i_type = i_type;
    nal.b_long_startcode = 1;
    nal.p_payload = payload.data();
    nal.i_payload = (int)payload.size();
    qenc_nal_encode_with( 1, qenc_nal_escape_c, dst.data(), &nal );
    // The encode call replaces i_payload with the size of the finished unit, start code included.
    dst.resize( nal.i_payload );
    return dst;
}

// The two marking flags are in the syntax only when nal_ref_idc is not 0, so wrap this RBSP with a
// nonzero i_ref_idc.
std::vector<uint8_t> idr_slice_rbsp( const qenc_sps_t *sps, const qenc_pps_t *pps )
{
    int mbs = sps->i_mb_width * sps->i_mb_height;
    return write_rbsp( [&]( bs_t *s ) {
        bs_write_ue( s, 0 );                     /* first_mb_in_slice */
        bs_write_ue( s, 7 );                     /* slice_type: I, all slices */
        bs_write_ue( s, pps->i_id );
        bs_write( s, sps->i_log2_max_frame_num, 0 ); /* frame_num */
        if( !sps->b_frame_mbs_only )
            bs_write1( s, 0 );                   /* field_pic_flag */
        bs_write_ue( s, 0 );                     /* idr_pic_id */
        if( sps->i_poc_type == 0 )
        {
            bs_write( s, sps->i_log2_max_poc_lsb, 0 );
            if( pps->b_pic_order )
                bs_write_se( s, 0 );             /* delta_pic_order_cnt_bottom */
        }
        bs_write1( s, 0 );                       /* no_output_of_prior_pics_flag */
        bs_write1( s, 0 );                       /* long_term_reference_flag */
        bs_write_se( s, 0 );                     /* slice_qp_delta */
        // The value 1 turns the filter off and also means that no filter offsets follow in the
        // header.
        if( pps->b_deblocking_filter_control )
            bs_write_ue( s, 1 );                 /* disable_deblocking_filter_idc */
        if( pps->b_cabac )
        {
            bs_align_1( s );                     /* cabac_alignment_one_bit */
            for( int j = 0; j < 8; j++ )         /* some slice data for the parser to skip */
                bs_write( s, 8, 0x5a );
        }
        else
        {
            int mbaff = sps->b_mb_adaptive_frame_field;
            for( int i = 0; i < mbs; i++ )
            {
                // In an MBAFF frame the flag is sent once per macroblock pair, at the top
                // macroblock, which has the even index.
                if( mbaff && !( i & 1 ) )
                    bs_write1( s, 0 );           /* mb_field_decoding_flag */
                bs_write_ue( s, 25 );            /* mb_type I_PCM */
                bs_align_0( s );                 /* pcm_alignment_zero_bit */
                // 256 luma and 2 x 64 chroma samples of a 4:2:0 macroblock. With mb_type and
                // alignment a macroblock takes about 386 bytes, within the 400 allowed for each in
                // the capacity.
                for( int j = 0; j < 384; j++ )
                    bs_write( s, 8, 128 );
            }
        }
        bs_rbsp_trailing( s );
    }, mbs * 400 + 256 );
}

uint32_t bit_reader_t::u( int n )
{
    uint32_t v = 0;
    for( int i = 0; i < n; i++ )
    {
        // Past the end of the buffer the bits read as 0, and pos still advances.
        uint32_t bit = pos < buf.size() * 8 ? ( buf[pos >> 3] >> ( 7 - ( pos & 7 ) ) ) & 1 : 0;
        pos++;
        v = ( v << 1 ) | bit;
    }
    return v;
}

uint32_t bit_reader_t::ue()
{
    int zeros = 0;
    while( !u( 1 ) && zeros < 32 )
        zeros++;
    // The loop has already consumed the 1 that ends the zeros. For 00101, zeros is 2 and the last
    // two bits are 01, giving 3 + 1 = 4.
    return zeros ? ( ( 1u << zeros ) - 1 ) + u( zeros ) : 0;
}

int32_t bit_reader_t::se()
{
    uint32_t k = ue();
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
    return k & 1 ? (int32_t)( ( k + 1 ) / 2 ) : -(int32_t)( k / 2 );
}

std::string trace_headers( const std::vector<uint8_t> &stream, const std::string &name, std::string *failure )
{
    std::string dir = pellix_test::scratch_dir( "trace_" + name );
    std::string in = dir + "/in.264";
    pellix_test::write_file( in, stream.data(), stream.size() );
    std::string cmd = pellix_test::ffmpeg_bin() + " -hide_banner -nostdin -v info -f h264 -i '" + in
                    + "' -c:v copy -bsf:v trace_headers -f null - 2>&1";
    std::string out;
    int ret = pellix_test::run_command( cmd, &out );
    // The log is searched as well as the exit status, so a run that ends with status 0 but reports
    // a unit it could not parse still counts as a failure.
    if( ret != 0 || out.find( "Failed to read unit" ) != std::string::npos
        || out.find( "Error applying bitstream filters" ) != std::string::npos )
    {
        if( failure )
            *failure = cmd + "\n" + out;
        return "";
    }
    return out;
}

std::vector<long long> trace_values( const std::string &trace, const std::string &element )
{
    /* Lines look like "[trace_headers @ 0x...] 40          profile_idc      01100100 = 100". */
    std::vector<long long> values;
    std::istringstream in( trace );
    std::string line;
    /* The parameter sets are traced twice, as extradata and in the packet:
     * only the packet counts. */
    bool in_packet = false;
    while( std::getline( in, line ) )
    {
        if( line.find( "[trace_headers" ) == std::string::npos )
            continue;
        if( line.find( "] Packet:" ) != std::string::npos )
            in_packet = true;
        if( !in_packet )
            continue;
        size_t eq = line.rfind( " = " );
        if( eq == std::string::npos )
            continue;
        // The first ']' closes the log prefix, so an index such as "[0]" later in the line stays
        // in the name. An element that is absent from the trace gives an empty vector.
        std::istringstream words( line.substr( line.find( ']' ) + 1, eq - line.find( ']' ) - 1 ) );
        std::string position, name;
        words >> position >> name;
        if( name == element )
            values.push_back( std::stoll( line.substr( eq + 3 ) ) );
    }
    return values;
}

} // namespace headers_test
