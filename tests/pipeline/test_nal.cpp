/* The NAL list of a picture: encapsulation into the shared buffer, its growth,
 * and the sizes of filler units. */
#include <gtest/gtest.h>

#include "encoder/encoder.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Writes a unit of `size` payload bytes of the worst kind for escaping
 * (pairs of zero bytes followed by a byte below 4). */
void write_unit( qenc_t *h, int type, int size )
{
    qenc_nal_start( h, type, NAL_PRIORITY_DISPOSABLE );
    for( int i = 0; i < size; i++ )
        bs_write( &h->out.bs, 8, i % 3 == 2 ? 1 : 0 );
    bs_write( &h->out.bs, 8, 0x80 );
    bs_flush( &h->out.bs );
    ASSERT_EQ( qenc_nal_end( h ), 0 );
}

/* Removes emulation prevention: the unit's payload as it was written. */
std::vector<uint8_t> unescape( const uint8_t *p, size_t n )
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for( size_t i = 0; i < n; i++ )
    {
        if( zeros >= 2 && p[i] == 3 )
        {
            zeros = 0;
            continue;
        }
        out.push_back( p[i] );
        zeros = p[i] ? 0 : zeros + 1;
    }
    return out;
}

qenc_t *open_small( log_capture_t *log, int annexb )
{
    qenc_param_t param;
    test_param_default( &param, 64, 64 );
    param.b_annexb = annexb;
    capture_log( &param, log );
    return qenc_encoder_open( &param );
}

TEST( PipelineNal, LaterEncapsulationGrowsTheBufferAndKeepsEarlierUnits )
{
    for( int annexb = 0; annexb < 2; annexb++ )
    {
        log_capture_t log;
        qenc_t *h = open_small( &log, annexb );
        ASSERT_NE( h, nullptr );
        bs_init( &h->out.bs, h->out.p_bitstream, h->out.i_bitstream );
        h->out.i_nal = 0;

        /* The first units fill most of the buffer; a later unit must make it
         * grow without losing them. */
        int first = h->nal_buffer_size / 2;
        write_unit( h, NAL_SEI, first );
        int size0 = qenc_encoder_encapsulate_nals( h, 0 );
        ASSERT_GT( size0, first );
        std::vector<uint8_t> unit0( h->out.nal[0].p_payload, h->out.nal[0].p_payload + h->out.nal[0].i_payload );

        int second = h->nal_buffer_size / 2;
        ASSERT_EQ( qenc_bitstream_check_buffer( h, second + 64 ), 0 );
        write_unit( h, NAL_FILLER, second );
        int size1 = qenc_encoder_encapsulate_nals( h, 1 );
        ASSERT_GT( size1, second );
        ASSERT_GE( h->nal_buffer_size, size0 + size1 );

        /* Both units lie back to back at the start of the buffer. */
        EXPECT_EQ( h->out.nal[0].p_payload, h->nal_buffer );
        EXPECT_EQ( h->out.nal[1].p_payload, h->nal_buffer + size0 );
        EXPECT_EQ( std::vector<uint8_t>( h->out.nal[0].p_payload, h->out.nal[0].p_payload + size0 ), unit0 );
        int prefix = annexb ? 3 : 4;   /* the second unit has the short start code */
        std::vector<uint8_t> raw = unescape( h->out.nal[1].p_payload + prefix + 1, size1 - prefix - 1 );
        ASSERT_EQ( (int)raw.size(), second + 1 );
        for( int i = 0; i < second; i++ )
            ASSERT_EQ( raw[i], i % 3 == 2 ? 1 : 0 ) << i;
        if( !annexb )
        {
            const uint8_t *p = h->out.nal[1].p_payload;
            EXPECT_EQ( ( p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3] ), size1 - 4 );
        }
        h->out.i_nal = 0;
        qenc_encoder_close( h );
    }
}

TEST( PipelineNal, NalArrayGrows )
{
    log_capture_t log;
    qenc_t *h = open_small( &log, 1 );
    ASSERT_NE( h, nullptr );
    bs_init( &h->out.bs, h->out.p_bitstream, h->out.i_bitstream );
    h->out.i_nal = 0;
    int allocated = h->out.i_nals_allocated;
    for( int i = 0; i < allocated * 3; i++ )
        write_unit( h, NAL_SEI, 3 );
    EXPECT_GE( h->out.i_nals_allocated, allocated * 3 );
    int size = qenc_encoder_encapsulate_nals( h, 0 );
    EXPECT_GT( size, 0 );
    /* Only the first unit of an access unit gets the long start code. */
    EXPECT_EQ( h->out.nal[0].b_long_startcode, 1 );
    EXPECT_EQ( h->out.nal[1].b_long_startcode, 0 );
    h->out.i_nal = 0;
    qenc_encoder_close( h );
}

TEST( PipelineNal, FillerPayloadSizes )
{
    /* 1000 bytes in units of at most 400 with 3-byte start codes: 395, 395, 195. */
    struct { int filler, max_size, annexb; std::vector<int> payloads; } cases[] =
    {
        { 1000, 400, 1, { 395, 395, 195 } },
        { 1000, 0, 1, { 995 } },
        { 1000, 0, 0, { 994 } },
        { 3, 0, 1, { 0 } },
        { 402, 400, 1, { 392, 0 } },
        { 100, 4, 1, { 0 } },     /* a limit smaller than the framing gives empty units, never negative ones */
    };
    for( auto &c : cases )
    {
        std::vector<int> got;
        int filler = c.filler;
        int overhead = 6 - c.annexb;
        for( int guard = 0; filler > 0 && guard < 100; guard++ )
        {
            int f = qenc_filler_payload_size( filler, c.max_size, c.annexb );
            ASSERT_GE( f, 0 );
            got.push_back( f );
            filler -= f + overhead;
            if( (int)got.size() >= (int)c.payloads.size() )
                break;
        }
        EXPECT_EQ( got, c.payloads ) << c.filler << "/" << c.max_size;
    }
}

} // namespace

namespace {

struct nalu_log_t
{
    int calls = 0;
    int64_t bytes = 0;
};
nalu_log_t *g_nalu_log;

void count_nalu( qenc_t *, qenc_nal_t *nal )
{
    g_nalu_log->calls++;
    g_nalu_log->bytes += nal->i_payload;
}

/* With nalu_process the caller gets each unit raw as it ends; encode returns
 * the raw sizes and never writes the shared buffer. */
TEST( PipelineNal, NaluProcessGetsRawUnits )
{
    y4m_clip_t clip;
    ASSERT_TRUE( read_y4m( media_path( "bus_qcif_15fps_75f.y4m" ), &clip, 6 ) );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.nalu_process = count_nalu;
    param.i_slice_max_mbs = 40;
    log_capture_t log;
    capture_log( &param, &log );
    nalu_log_t counts;
    g_nalu_log = &counts;
    int64_t returned = 0;
    int units = 0;
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    for( auto &p : r.pictures )
    {
        returned += p.size;
        units += (int)p.nals.size();
        for( auto &n : p.nals )
            EXPECT_NE( n.bytes.size(), 0u );
    }
    EXPECT_EQ( r.pictures.size(), 6u );
    EXPECT_EQ( counts.calls, units );
    EXPECT_EQ( counts.bytes, returned );
    g_nalu_log = nullptr;
}

} // namespace

namespace {

/* Growing the payload buffer moves the units still being written and leaves
 * the ones already encapsulated alone. */
TEST( PipelineNal, PayloadBufferGrowthMovesOnlyPendingUnits )
{
    log_capture_t log;
    qenc_t *h = open_small( &log, 1 );
    ASSERT_NE( h, nullptr );
    bs_init( &h->out.bs, h->out.p_bitstream, h->out.i_bitstream );
    h->out.i_nal = 0;
    write_unit( h, NAL_SEI, 10 );
    int size0 = qenc_encoder_encapsulate_nals( h, 0 );
    ASSERT_GT( size0, 0 );
    std::vector<uint8_t> unit0( h->out.nal[0].p_payload, h->out.nal[0].p_payload + size0 );
    uint8_t *encapsulated = h->out.nal[0].p_payload;

    /* A second unit that fills the buffer up to its last bytes. */
    int old_size = h->out.i_bitstream;
    int fill = old_size - 100 - ( qenc_bitstream_pos( h ) / 8 );
    write_unit( h, NAL_FILLER, fill );
    uint8_t tail[8];
    memcpy( tail, h->out.nal[1].p_payload + fill - 8, 8 );
    qenc_nal_start( h, NAL_FILLER, 0 );
    ASSERT_EQ( qenc_bitstream_check_buffer( h, 1000 ), 0 );
    EXPECT_GT( h->out.i_bitstream, old_size );
    EXPECT_EQ( h->out.nal[0].p_payload, encapsulated );
    EXPECT_EQ( std::vector<uint8_t>( h->out.nal[0].p_payload, h->out.nal[0].p_payload + size0 ), unit0 );
    EXPECT_TRUE( h->out.nal[1].p_payload >= h->out.p_bitstream &&
                 h->out.nal[1].p_payload < h->out.p_bitstream + h->out.i_bitstream );
    EXPECT_EQ( memcmp( h->out.nal[1].p_payload + fill - 8, tail, 8 ), 0 );
    EXPECT_EQ( h->out.nal[2].p_payload, h->out.p_bitstream + qenc_bitstream_pos( h ) / 8 );
    h->out.i_nal = 0;
    qenc_encoder_close( h );
}

} // namespace
