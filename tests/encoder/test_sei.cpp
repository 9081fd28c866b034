/*
 * Checks the encoder's SEI and filler writers byte for byte. Expected payloads are put together
 * with bits_t, framed by sei_rbsp and compared with what write_rbsp captures from the writer under
 * test. encoder_t supplies a qenc_t for the writers that read encoder state, while the others take
 * their values as arguments. The last test sends several messages through FFmpeg's parser, so that
 * an error shared by the writer and these expectations would still show up.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/encoder/headers_support.h"
#include "tests/support/test_support.h"
#include "encoder/set.h"

using namespace headers_test;

namespace {

/* Expected payloads are assembled bit by bit here, apart from the core's writer. */
struct bits_t
{
    // One element per bit, in stream order.
    std::vector<int> b;
    // Appends the low n bits of v, highest first, and returns the object so that fields can be
    // chained in syntax order.
    bits_t &u( int n, uint32_t v ) { for( int i = n - 1; i >= 0; i-- ) b.push_back( ( v >> i ) & 1 ); return *this; }
    bits_t &ue( uint32_t v )
    {
        // The sum is taken in 64 bits so that the largest v does not wrap to 0.
        uint64_t x = (uint64_t)v + 1;
        int n = 0;
        while( ( x >> n ) > 1 )
            n++;
        // n zeros are followed by the n + 1 bits of x. For v = 4, x is 5 (101) and n is 2, giving
        // 00101.
        u( n, 0 );
        for( int i = n; i >= 0; i-- )
            b.push_back( ( x >> i ) & 1 );
        return *this;
    }
    /* Payload alignment: a 1 and zeros to the byte boundary, when not aligned. */
    std::vector<uint8_t> payload_bytes()
    {
        // The padding goes into b itself, so the bits count as finished after this call; an
        // aligned string gets no padding at all.
        if( b.size() % 8 )
        {
            b.push_back( 1 );
            while( b.size() % 8 )
                b.push_back( 0 );
        }
        std::vector<uint8_t> out( b.size() / 8, 0 );
        // Bit 0 of the string lands in the top bit of byte 0.
        for( size_t i = 0; i < b.size(); i++ )
            out[i/8] |= (uint8_t)( b[i] << ( 7 - i % 8 ) );
        return out;
    }
};

/* A whole SEI RBSP: type, size, payload, trailing bits. */
std::vector<uint8_t> sei_rbsp( int type, const std::vector<uint8_t> &payload )
{
    std::vector<uint8_t> out;
    // Type and size use the same code: an 0xff for each full 255, then the remainder, which is
    // written even when it is 0. So 255 becomes ff 00 and 300 becomes ff 2d.
    for( int v : { type, (int)payload.size() } )
    {
        for( ; v >= 255; v -= 255 )
            out.push_back( 0xff );
        out.push_back( (uint8_t)v );
    }
    out.insert( out.end(), payload.begin(), payload.end() );
    // The payload ends on a byte boundary, so the trailing bits are a whole byte: a 1 and seven
    // zeros.
    out.push_back( 0x80 );
    return out;
}

// A qenc_t with default parameters that is never opened or validated. The constructor only fills
// the parameters and points sps and pps at the struct's own arrays.
struct encoder_t
{
    std::unique_ptr<qenc_t> h{ new qenc_t() };
    encoder_t( int w = 64, int hgt = 48 )
    {
        qenc_param_default( &h->param );
        h->param.i_width = w;
        h->param.i_height = hgt;
        // Level and motion range are given concrete values here because no validation step runs to
        // settle them before the SPS is built.
        h->param.i_level = 40;
        h->param.analyse.i_mvrange = 512;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
    }
    // Separate from the constructor so that a test can change parameters first. Call it again
    // after a later change; the SPS and PPS do not follow h->param by themselves.
    void sets()
    {
        qenc_sps_init( h->sps, h->param.i_sps_id, &h->param );
        qenc_pps_init( h->pps, h->param.i_sps_id, &h->param, h->sps );
    }
};

} // namespace

TEST( Sei, FramingOfTypeAndSize )
{
    // The sizes sit on both sides of the 255 boundary. 600 is 255 + 255 + 90, so it takes ff ff
    // 5a; an empty payload still has its size byte.
    struct { int type, size; std::vector<uint8_t> head; } cases[] = {
        { 5, 20, { 0x05, 0x14 } },
        { 45, 1, { 0x2d, 0x01 } },
        { 4, 254, { 0x04, 0xfe } },
        { 4, 255, { 0x04, 0xff, 0x00 } },
        { 6, 300, { 0x06, 0xff, 0x2d } },
        { 300, 600, { 0xff, 0x2d, 0xff, 0xff, 0x5a } },
        { 1, 0, { 0x01, 0x00 } },
    };
    for( auto &c : cases )
    {
        std::vector<uint8_t> payload( c.size );
        for( int i = 0; i < c.size; i++ )
            payload[i] = (uint8_t)( i * 7 + 1 );
        std::vector<uint8_t> got = write_rbsp( [&]( bs_t *s ) { qenc_sei_write( s, payload.data(), c.size, c.type ); } );
        std::vector<uint8_t> want = c.head;
        want.insert( want.end(), payload.begin(), payload.end() );
        want.push_back( 0x80 );
        EXPECT_EQ( got, want ) << "type " << c.type << " size " << c.size;
    }
}

TEST( Sei, FixedPayloads )
{
    encoder_t e;
    e.sets();
    qenc_t *h = e.h.get();
    /* Recovery point 0: ue 0, exact match 1, broken link 0, 00, then 100. */
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_recovery_point_write( h, s, 0 ); } ),
               ( std::vector<uint8_t>{ 0x06, 0x01, 0xc4, 0x80 } ) );
    // The counts give codes of different lengths, so the padding varies. For 1 the fields take 7
    // bits and one padding bit fills the byte; for 3 they take 9 bits, giving 24 40.
    for( int cnt : { 1, 3, 30, 250 } )
        EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_recovery_point_write( h, s, cnt ); } ),
                   sei_rbsp( 6, bits_t().ue( cnt ).u( 1, 1 ).u( 1, 0 ).u( 2, 0 ).payload_bytes() ) ) << cnt;

    /* Filler: the bytes, then the trailing bits. */
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_filler_write( h, s, 3 ); } ), ( std::vector<uint8_t>{ 0xff, 0xff, 0xff, 0x80 } ) );
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_filler_write( h, s, 0 ); } ), ( std::vector<uint8_t>{ 0x80 } ) );
    // Filler has no type or size bytes, so 1000 bytes add only the single trailing byte.
    std::vector<uint8_t> big = write_rbsp( [&]( bs_t *s ) { qenc_filler_write( h, s, 1000 ); } );
    ASSERT_EQ( big.size(), 1001u );
    EXPECT_EQ( big.back(), 0x80 );
    // The header byte 0x0c is reference idc 0 with NAL type 12.
    EXPECT_EQ( nal_unit( NAL_FILLER, 0, write_rbsp( [&]( bs_t *s ) { qenc_filler_write( h, s, 3 ); } ) ),
               ( std::vector<uint8_t>{ 0, 0, 0, 1, 0x0c, 0xff, 0xff, 0xff, 0x80 } ) );
}

TEST( Sei, PicTimingForEveryStructure )
{
    std::vector<long> d1 = pellix_test::read_table_numbers( "sei_pic_struct.txt" );
    ASSERT_EQ( d1.size(), 9u * 3 );
    qenc_sps_t sps = {};
    sps.vui.b_pic_struct_present = 1;
    for( int ps = 1; ps <= 9; ps++ )
    {
        // The table has three numbers for each structure, and the middle one is the count of clock
        // timestamp flags. ps starts at 1 while the coded pic_struct starts at 0, hence the ps - 1
        // both here and in the 4-bit field.
        int num_clock_ts = (int)d1[( ps - 1 ) * 3 + 1];
        bits_t b;
        b.u( 4, ps - 1 ).u( num_clock_ts, 0 );
        EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_pic_timing_write_values( s, &sps, 0, 0, ps ); } ),
                   sei_rbsp( 1, b.payload_bytes() ) ) << "pic_struct " << ps;
    }
    /* Frame doubling: pic_struct 7 and two zero flags: 0111 00 then 10. */
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_pic_timing_write_values( s, &sps, 0, 0, 8 ); } ),
               ( std::vector<uint8_t>{ 0x01, 0x01, 0x72, 0x80 } ) );

    /* With HRD the two delays come first, in their signalled lengths. */
    sps.vui.b_nal_hrd_parameters_present = 1;
    // The two unequal lengths would expose swapped or fixed field widths. With structure 3 the
    // fields take 22 + 7 + 4 + 1 = 34 bits, padded to 5 bytes.
    sps.vui.hrd.i_cpb_removal_delay_length = 22;
    sps.vui.hrd.i_dpb_output_delay_length = 7;
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_pic_timing_write_values( s, &sps, 123456, 65, 3 ); } ),
               sei_rbsp( 1, bits_t().u( 22, 123456 ).u( 7, 65 ).u( 4, 2 ).u( 1, 0 ).payload_bytes() ) );
    // Without pic_struct the message holds the delays alone, 29 bits, and the structure argument
    // leaves no trace in it.
    sps.vui.b_pic_struct_present = 0;
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_pic_timing_write_values( s, &sps, 5, 2, 3 ); } ),
               sei_rbsp( 1, bits_t().u( 22, 5 ).u( 7, 2 ).payload_bytes() ) );
}

TEST( Sei, FramePackingAndMarkingRepetition )
{
    // Builds the expected frame packing payload. Type 5, where the views alternate from frame to
    // frame, has no grid positions, so the 16 bits for them are left out: 34 bits in place of 50.
    auto fp_bits = []( int type, int frame0 ) {
        bits_t b;
        b.ue( 0 ).u( 1, 0 ).u( 7, type ).u( 1, 0 ).u( 6, 1 ).u( 1, 0 ).u( 1, 0 ).u( 1, 0 ).u( 1, frame0 ).u( 1, 0 ).u( 1, 0 );
        if( type != 5 )
            b.u( 16, 0 );
        b.u( 8, 0 ).ue( 1 ).u( 1, 0 );
        return b.payload_bytes();
    };
    // The frame0 flag is expected only for type 5 on even frame numbers; with the other types it
    // stays 0 whatever the frame.
    struct { int type, frame, frame0; } cases[] = { { 5, 4, 1 }, { 5, 5, 0 }, { 3, 4, 0 }, { 0, 0, 0 }, { 4, 7, 0 } };
    for( auto &c : cases )
    {
        std::vector<uint8_t> got = write_rbsp( [&]( bs_t *s ) { qenc_sei_frame_packing_write_values( s, c.type, c.frame ); } );
        EXPECT_EQ( got, sei_rbsp( 45, fp_bits( c.type, c.frame0 ) ) ) << c.type << "/" << c.frame;
        EXPECT_EQ( got[0], 0x2d );
    }

    qenc_sps_t sps = {};
    sps.b_frame_mbs_only = 1;
    // Each difference becomes a command 1 followed by the difference minus 1, so 1, 4 and 300 are
    // coded as 0, 3 and 299, and a command 0 closes the list.
    int diffs[3] = { 1, 4, 300 };
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_dec_ref_pic_marking_write_values( s, &sps, 9, 3, diffs ); } ),
               sei_rbsp( 7, bits_t().u( 1, 0 ).ue( 9 ).u( 1, 1 ).ue( 1 ).ue( 0 ).ue( 1 ).ue( 3 ).ue( 1 ).ue( 299 ).ue( 0 ).payload_bytes() ) );
    // When field coding is possible, a field_pic_flag comes before the marking flag, which is why
    // there are two single zero bits here. With a count of 0 no commands follow.
    sps.b_frame_mbs_only = 0;
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_dec_ref_pic_marking_write_values( s, &sps, 2, 0, diffs ); } ),
               sei_rbsp( 7, bits_t().u( 1, 0 ).ue( 2 ).u( 1, 0 ).u( 1, 0 ).payload_bytes() ) );
    /* The longest list of commands still fits the payload buffer. */
    int many[16];
    for( int &d : many )
        d = 65535;
    sps.b_frame_mbs_only = 1;
    // The bits add up to 1 + 33 + 1 for the start, 16 x (3 + 31) for the commands and 1 for the
    // end: 580 bits, padded to 73 bytes.
    bits_t b;
    b.u( 1, 0 ).ue( 65535 ).u( 1, 1 );
    for( int i = 0; i < 16; i++ )
        b.ue( 1 ).ue( 65534 );
    b.ue( 0 );
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_dec_ref_pic_marking_write_values( s, &sps, 65535, 16, many ); } ),
               sei_rbsp( 7, b.payload_bytes() ) );
}

TEST( Sei, BufferingPeriod )
{
    encoder_t e;
    e.h->param.i_sps_id = 3;
    e.h->param.i_nal_hrd = 1;
    e.sets();
    // Set after sets(), which builds the SPS and could replace a value stored earlier. The payload
    // is then 5 + 24 + 24 = 53 bits, padded to 7 bytes.
    e.h->sps->vui.hrd.i_initial_cpb_removal_delay_length = 24;
    e.h->initial_cpb_removal_delay = 90000;
    e.h->initial_cpb_removal_delay_offset = 1234;
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_buffering_period_write( e.h.get(), s ); } ),
               sei_rbsp( 0, bits_t().ue( 3 ).u( 24, 90000 ).u( 24, 1234 ).payload_bytes() ) );
    // Rebuilding the SPS without HRD leaves only its id in the message, with no delays.
    e.h->param.i_nal_hrd = 0;
    e.sets();
    EXPECT_EQ( write_rbsp( [&]( bs_t *s ) { qenc_sei_buffering_period_write( e.h.get(), s ); } ),
               sei_rbsp( 0, bits_t().ue( 3 ).payload_bytes() ) );
}

TEST( Sei, IdentificationMessage )
{
    static const uint8_t uuid[16] = { 0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                      0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef };
    // The second round adds 5000 characters to the options, so the message is far longer than one
    // size byte can describe.
    for( int zones : { 0, 5000 } )
    {
        SCOPED_TRACE( zones );
        encoder_t e;
        std::string z( zones, 'q' );
        // The parameter only points into z, which stays alive until the end of this round.
        if( zones )
            e.h->param.rc.psz_zones = (char *)z.c_str();
        e.h->param.analyse.f_psy_rd = 1e38f; /* long numbers must not overflow anything */
        char *opts = qenc_param2string( &e.h->param, 0 );
        ASSERT_NE( opts, nullptr );
        // Copied so that the library's string can be released at once with qenc_free.
        std::string options( opts );
        qenc_free( opts );

        int ret = 0;
        std::vector<uint8_t> rbsp = write_rbsp( [&]( bs_t *s ) { ret = qenc_sei_version_write( e.h.get(), s ); }, 1 << 16 );
        ASSERT_EQ( ret, 0 );
        ASSERT_GT( rbsp.size(), 20u );
        EXPECT_EQ( rbsp[0], 0x05 );
        /* Size bytes, then the payload. */
        size_t pos = 1, size = 0;
        // Undoes the size code and leaves pos at the first payload byte. The check after it
        // requires exactly one byte, the trailing bits, beyond the payload.
        while( rbsp[pos] == 0xff )
            size += 255, pos++;
        size += rbsp[pos++];
        ASSERT_EQ( pos + size + 1, rbsp.size() );
        EXPECT_EQ( rbsp.back(), 0x80 );
        EXPECT_EQ( memcmp( &rbsp[pos], uuid, 16 ), 0 );
        // The text is what remains after the 16 identifier bytes and without the final NUL.
        std::string text( (const char *)&rbsp[pos + 16], size - 16 - 1 );
        EXPECT_EQ( rbsp[pos + size - 1], 0 ) << "the text's NUL is part of the payload";
        EXPECT_EQ( text.rfind( "qenc - core 115", 0 ), 0u ) << text;
        EXPECT_NE( text.find( " - H.264/MPEG-4 AVC codec - " ), std::string::npos );
        // 12 is the length of " - options: ", so the options must run to the very end of the text.
        EXPECT_EQ( text.size(), text.find( " - options: " ) + 12 + options.size() );
        EXPECT_EQ( text.substr( text.size() - options.size() ), options );
    }
}

TEST( Sei, ReadBackByTraceHeaders )
{
    encoder_t e( 64, 48 );
    e.h->param.b_pic_struct = 1;
    e.h->param.i_nal_hrd = 1;
    e.h->param.i_timebase_num = 1;
    e.h->param.i_timebase_den = 25;
    e.sets();
    qenc_sps_t *sps = e.h->sps;
    // The parser takes the widths of the delay fields from the HRD part of the SPS, so this is set
    // after sets() and before the SPS is written. Both delay lengths in the timing message are 24
    // bits here.
    sps->vui.hrd = { 1, 0, 0, 1000, 2000, 0, 0, 0, 24, 24, 24, 0 };
    e.h->initial_cpb_removal_delay = 45000;
    e.h->initial_cpb_removal_delay_offset = 0;
    qenc_t *h = e.h.get();

    std::vector<uint8_t> st = nal_unit( NAL_SPS, 3, write_rbsp( [&]( bs_t *s ) { qenc_sps_write( s, h->sps ); } ) );
    auto add = [&]( const std::vector<uint8_t> &nal ) { st.insert( st.end(), nal.begin(), nal.end() ); };
    add( nal_unit( NAL_PPS, 3, write_rbsp( [&]( bs_t *s ) { qenc_pps_write( s, h->pps ); } ) ) );
    // The buffering period goes first, as the standard requires of the SEI messages in an access
    // unit.
    add( nal_unit( NAL_SEI, 0, write_rbsp( [&]( bs_t *s ) { qenc_sei_buffering_period_write( h, s ); } ) ) );
    add( nal_unit( NAL_SEI, 0, write_rbsp( [&]( bs_t *s ) { qenc_sei_pic_timing_write_values( s, h->sps, 2, 4, 5 ); } ) ) );
    add( nal_unit( NAL_SEI, 0, write_rbsp( [&]( bs_t *s ) { qenc_sei_version_write( h, s ); } ) ) );
    add( nal_unit( NAL_SEI, 0, write_rbsp( [&]( bs_t *s ) { qenc_sei_recovery_point_write( h, s, 7 ); } ) ) );
    add( nal_unit( NAL_SEI, 0, write_rbsp( [&]( bs_t *s ) { qenc_sei_frame_packing_write_values( s, 3, 0 ); } ) ) );
    add( nal_unit( NAL_SLICE_IDR, 3, idr_slice_rbsp( h->sps, h->pps ) ) );

    std::string fail;
    std::string t = trace_headers( st, "sei", &fail );
    ASSERT_NE( t, "" ) << fail;
    using v = std::vector<long long>;
    // The types come back in the order they were added, one for each SEI unit.
    EXPECT_EQ( trace_values( t, "last_payload_type_byte" ), ( v{ 0, 1, 5, 6, 45 } ) );
    EXPECT_EQ( trace_values( t, "initial_cpb_removal_delay[0]" ), v{ 45000 } );
    EXPECT_EQ( trace_values( t, "cpb_removal_delay" ), v{ 2 } );
    EXPECT_EQ( trace_values( t, "dpb_output_delay" ), v{ 4 } );
    // The structure was passed as 5 and is coded one lower.
    EXPECT_EQ( trace_values( t, "pic_struct" ), v{ 4 } );
    EXPECT_EQ( trace_values( t, "recovery_frame_cnt" ), v{ 7 } );
    EXPECT_EQ( trace_values( t, "exact_match_flag" ), v{ 1 } );
    EXPECT_EQ( trace_values( t, "broken_link_flag" ), v{ 0 } );
}
