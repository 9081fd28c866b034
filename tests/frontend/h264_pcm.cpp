/*
 * Builds small H.264 streams bit by bit and packs them for tests. Syntax elements go through a bit
 * writer into a byte buffer, and make() puts the NAL header byte in front of it to form a unit.
 * Units hold the unescaped bytes; emulation prevention is added only when annexb() or
 * length_prefixed() serialises them. The slice header written for a picture relies on choices made
 * in the parameter sets, such as the 4-bit frame_num, so the two functions must change together.
 * split_annexb() goes the other way, but leaves the escape bytes in place.
 */
#include "tests/frontend/h264_pcm.h"

#include <stddef.h>

#include <algorithm>

namespace fe_test {

namespace {

// Collects bits most significant first. The n bits waiting in cur reach out only when a byte is
// full, so a caller must end on a byte boundary, through trailing() or align_zero(), or the last
// bits are lost.
struct bitwriter
{
    std::vector<uint8_t> out;
    uint32_t cur = 0;
    int n = 0;
    void u( int bits, uint32_t v )
    {
        for( int i = bits - 1; i >= 0; i-- )
        {
            cur = cur << 1 | ( ( v >> i ) & 1 );
            if( ++n == 8 )
            {
                out.push_back( (uint8_t)cur );
                cur = 0;
                n = 0;
            }
        }
    }
    // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For v =
    // 7, x is 8 and len is 3, so the bits are 000 1000.
    void ue( uint32_t v )
    {
        uint32_t x = v + 1;
        int len = 0;
        while( ( x >> len ) > 1 )
            len++;
        u( len, 0 );
        u( len + 1, x );
    }
    // Maps signed values onto the unsigned code in the order 0, 1, -1, 2, -2: for example 2
    // becomes 3 and -2 becomes 4.
    void se( int v ) { ue( v <= 0 ? -2 * v : 2 * v - 1 ); }
    void align_zero() { while( n ) u( 1, 0 ); }
    // The stop bit is written even when the data already ends on a byte boundary, which then adds
    // a whole 0x80 byte. It also keeps the last byte of a unit from being zero.
    void trailing() { u( 1, 1 ); align_zero(); }
};

// bw must be byte aligned by now, since only bw.out is copied. The header byte joins both fields:
// an SPS with type 7 and ref_idc 3 gets 3 << 5 | 7 = 0x67.
nal_unit make( int type, int ref_idc, const bitwriter &bw )
{
    nal_unit nal;
    nal.type = type;
    nal.ref_idc = ref_idc;
    nal.rbsp.resize( 1 + bw.out.size() );
    nal.rbsp[0] = (uint8_t)( ref_idc << 5 | type );
    std::copy( bw.out.begin(), bw.out.end(), nal.rbsp.begin() + 1 );
    return nal;
}

} // namespace

std::vector<uint8_t> nal_unit::escaped() const
{
    std::vector<uint8_t> v;
    int zeros = 0;
    for( size_t i = 0; i < rbsp.size(); i++ )
    {
        uint8_t b = rbsp[i];
        // After two zeros a byte of 0 to 3 could be read as part of a start code, so 00 00 01
        // becomes 00 00 03 01. The count restarts after the inserted 3, and the zeros in a long
        // run are therefore escaped in pairs.
        if( i && zeros >= 2 && b <= 3 )
        {
            v.push_back( 3 );
            zeros = 0;
        }
        v.push_back( b );
        zeros = b ? 0 : zeros + 1;
    }
    return v;
}

std::vector<nal_unit> pcm_headers( int width, int height )
{
    std::vector<nal_unit> units;
    bitwriter sps;
    sps.u( 8, 66 );            /* profile_idc: Baseline */
    sps.u( 8, 0xc0 );          /* constraint_set0 and 1 */
    sps.u( 8, 30 );            /* level_idc */
    sps.ue( 0 );               /* seq_parameter_set_id */
    sps.ue( 0 );               /* log2_max_frame_num_minus4 */
    sps.ue( 2 );               /* pic_order_cnt_type */
    sps.ue( 1 );               /* max_num_ref_frames */
    sps.u( 1, 0 );             /* gaps_in_frame_num_value_allowed_flag */
    // Sizes are coded in macroblocks minus one: a width of 176 gives 10. A size that is not a
    // multiple of 16 would be rounded down, as no cropping is signalled.
    sps.ue( width / 16 - 1 );
    sps.ue( height / 16 - 1 );
    sps.u( 1, 1 );             /* frame_mbs_only_flag */
    sps.u( 1, 1 );             /* direct_8x8_inference_flag */
    sps.u( 1, 0 );             /* frame_cropping_flag */
    sps.u( 1, 0 );             /* vui_parameters_present_flag */
    sps.trailing();
    units.push_back( make( 7, 3, sps ) );

    bitwriter pps;
    pps.ue( 0 );               /* pic_parameter_set_id */
    pps.ue( 0 );               /* seq_parameter_set_id */
    pps.u( 1, 0 );             /* entropy_coding_mode_flag */
    pps.u( 1, 0 );             /* bottom_field_pic_order_in_frame_present_flag */
    pps.ue( 0 );               /* num_slice_groups_minus1 */
    pps.ue( 0 );               /* num_ref_idx_l0_default_active_minus1 */
    pps.ue( 0 );
    pps.u( 1, 0 );             /* weighted_pred_flag */
    pps.u( 2, 0 );             /* weighted_bipred_idc */
    pps.se( 0 );               /* pic_init_qp_minus26 */
    pps.se( 0 );
    pps.se( 0 );               /* chroma_qp_index_offset */
    pps.u( 1, 1 );             /* deblocking_filter_control_present_flag */
    pps.u( 1, 0 );             /* constrained_intra_pred_flag */
    pps.u( 1, 0 );             /* redundant_pic_cnt_present_flag */
    pps.trailing();
    units.push_back( make( 8, 3, pps ) );

    bitwriter sei;
    static const char text[] = "pellix test stream";
    sei.u( 8, 5 );                          /* user_data_unregistered */
    // The payload size fits one byte here: 16 + 18 = 34. From 255 on, SEI sizes need extra 0xff
    // bytes, which this code does not write.
    sei.u( 8, 16 + sizeof(text) - 1 );
    for( int i = 0; i < 16; i++ )
        sei.u( 8, 0x40 + i );               /* uuid */
    for( size_t i = 0; i < sizeof(text) - 1; i++ )
        sei.u( 8, (uint8_t)text[i] );
    sei.trailing();
    units.push_back( make( 6, 0, sei ) );
    return units;
}

nal_unit pcm_picture( int width, int height, const uint8_t *yuv, int frame_num, bool idr, int idr_id )
{
    bitwriter s;
    s.ue( 0 );                 /* first_mb_in_slice */
    s.ue( 7 );                 /* slice_type: I, all slices */
    s.ue( 0 );                 /* pic_parameter_set_id */
    // Four bits, because the SPS sets log2_max_frame_num_minus4 to 0; the number wraps from 15 to
    // 0.
    s.u( 4, frame_num & 15 );
    if( idr )
        s.ue( idr_id );
    // These marking flags belong in the header because make() below gets a nonzero ref_idc. No
    // picture order field comes before them, as POC type 2 has none.
    if( idr )
    {
        s.u( 1, 0 );           /* no_output_of_prior_pics_flag */
        s.u( 1, 0 );           /* long_term_reference_flag */
    }
    else
        s.u( 1, 0 );           /* adaptive_ref_pic_marking_mode_flag */
    s.se( 0 );                 /* slice_qp_delta */
    s.ue( 1 );                 /* disable_deblocking_filter_idc */
    const uint8_t *y = yuv, *u = yuv + width * height, *v = u + width * height / 4;
    for( int my = 0; my < height / 16; my++ )
        for( int mx = 0; mx < width / 16; mx++ )
        {
            s.ue( 25 );        /* mb_type I_PCM */
            // PCM samples start on a byte boundary, so the bits left after mb_type are filled with
            // zeros. The samples are whole bytes, which leaves the next macroblock aligned too.
            s.align_zero();
            for( int r = 0; r < 16; r++ )
                for( int c = 0; c < 16; c++ )
                    s.u( 8, y[( my * 16 + r ) * width + mx * 16 + c] );
            for( const uint8_t *p : { u, v } )
                for( int r = 0; r < 8; r++ )
                    for( int c = 0; c < 8; c++ )
                        s.u( 8, p[( my * 8 + r ) * ( width / 2 ) + mx * 8 + c] );
        }
    s.trailing();
    return make( idr ? 5 : 1, 2, s );
}

std::vector<uint8_t> annexb( const std::vector<nal_unit> &units )
{
    std::vector<uint8_t> v;
    for( auto &u : units )
    {
        std::vector<uint8_t> e = u.escaped();
        v.insert( v.end(), { 0, 0, 0, 1 } );
        v.insert( v.end(), e.begin(), e.end() );
    }
    return v;
}

std::vector<uint8_t> length_prefixed( const std::vector<nal_unit> &units )
{
    std::vector<uint8_t> v;
    for( auto &u : units )
    {
        std::vector<uint8_t> e = u.escaped();
        uint32_t n = (uint32_t)e.size();
        // The length counts the escaped bytes without the four length bytes themselves.
        v.insert( v.end(), { (uint8_t)( n >> 24 ), (uint8_t)( n >> 16 ), (uint8_t)( n >> 8 ), (uint8_t)n } );
        v.insert( v.end(), e.begin(), e.end() );
    }
    return v;
}

std::vector<std::vector<uint8_t>> split_annexb( const std::vector<uint8_t> &s )
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = 0;
    bool in_unit = false;
    // Written as i + 2 < size so that input shorter than three bytes skips the loop without an
    // unsigned wrap.
    while( i + 2 < s.size() )
    {
        if( s[i] == 0 && s[i+1] == 0 && s[i+2] == 1 )
        {
            if( in_unit )
            {
                size_t end = i;
                // All zeros before the start code are dropped, not just one. A unit that ends with
                // its stop bit loses nothing by this, and start keeps the scan from running into
                // the previous unit.
                while( end > start && s[end-1] == 0 )
                    end--; /* a 4-byte start code's leading zero */
                units.emplace_back( s.begin() + start, s.begin() + end );
            }
            i += 3;
            start = i;
            in_unit = true;
        }
        else
            i++;
    }
    if( in_unit )
        units.emplace_back( s.begin() + start, s.end() );
    return units;
}

} // namespace fe_test
