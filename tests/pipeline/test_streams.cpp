/* Real clips through the whole pipeline: the FFmpeg decoder must accept every
 * stream strictly and reproduce the reconstruction dump byte for byte (the
 * table of slice and framing settings is the "Slicing" rows of
 * tests/streams): NAL order and structure, odd sizes, threads, headers, SEI,
 * invalidated references, picture parameters, intra refresh. */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/cpu.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* The NAL order of every picture, start-code lengths, idr_pic_id, the delay
 * and draining, on one run of bus. */
TEST( PipelineStructure, NalOrderStartCodesAndIdrPicId )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 30 );
    std::string dir = scratch_dir( "pipeline_structure" );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    // A 176x144 picture has 11 x 9 = 99 macroblocks, so a limit of 33 divides it evenly.
    param.i_slice_max_mbs = 33;   /* three slices per picture */
    param.b_aud = 1;
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;

    /* Without B-frames the delay is the variable-rate picture: the first call
     * returns nothing, every later one a picture, draining the last. */
    EXPECT_EQ( r.max_delayed, 1 );
    // Checked before indexing; with 30 pictures fed and one drain call, the list is longer than
    // the two entries asked for.
    ASSERT_GE( r.results.size(), 2u );
    EXPECT_EQ( r.results[0], 0 );
    for( size_t i = 1; i < r.results.size(); i++ )
        EXPECT_GT( r.results[i], 0 ) << "call " << i;
    ASSERT_EQ( r.pictures.size(), 30u );

    for( size_t i = 0; i < r.pictures.size(); i++ )
    {
        const out_picture_t &p = r.pictures[i];
        // The default key interval of 10 puts IDR pictures at 0, 10 and 20.
        bool idr = i % 10 == 0;
        EXPECT_EQ( p.i_type, idr ? QENC_TYPE_IDR : QENC_TYPE_P ) << i;
        EXPECT_EQ( p.b_keyframe, idr ? 1 : 0 ) << i;
        EXPECT_EQ( p.i_pts, (int64_t)i );
        std::vector<int> types;
        for( auto &n : p.nals )
            types.push_back( n.type );
        // The expected list is built in stream order: the delimiter opens the access unit, the
        // parameter sets are repeated at every IDR picture, and the identification SEI follows
        // them in the very first picture only.
        std::vector<int> want = { NAL_AUD };
        if( idr )
        {
            want.push_back( NAL_SPS );
            want.push_back( NAL_PPS );
            if( i == 0 )
                want.push_back( NAL_SEI );
        }
        for( int s = 0; s < 3; s++ )
            want.push_back( idr ? NAL_SLICE_IDR : NAL_SLICE );
        EXPECT_EQ( types, want ) << "picture " << i;
        for( size_t k = 0; k < p.nals.size(); k++ )
        {
            const out_nal_t &n = p.nals[k];
            // Annex B requires the extra zero byte before the first unit of an access unit and
            // before each parameter set; the other units here take the 3-byte code.
            bool want_long = k == 0 || n.type == NAL_SPS || n.type == NAL_PPS;
            EXPECT_EQ( n.b_long_startcode, want_long ? 1 : 0 ) << "picture " << i << " unit " << k;
            // The checks below read up to the header byte, which is at index 4 behind a long start
            // code.
            ASSERT_GE( n.bytes.size(), 5u );
            size_t sc = want_long ? 4 : 3;
            for( size_t b = 0; b + 1 < sc; b++ )
                EXPECT_EQ( n.bytes[b], 0 );
            EXPECT_EQ( n.bytes[sc - 1], 1 ) << "picture " << i << " unit " << k;
            // The header byte holds the type in its low five bits and the reference priority in
            // the two bits above: 0x67 is type 7 with priority 3.
            EXPECT_EQ( n.bytes[sc] & 0x1f, n.type );
            EXPECT_EQ( ( n.bytes[sc] >> 5 ) & 3, n.ref_idc );
        }
    }

    /* idr_pic_id alternates, read back by an independent parser. */
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace;
    std::vector<long> ids;
    size_t pos = 0, next = 0;
    // The lookup returns a negative value once no further field is found, which ends the loop;
    // until then each search resumes where the previous one stopped.
    for( long v; ( v = trace_field( trace, "idr_pic_id", pos, &next ) ) >= 0; pos = next )
        ids.push_back( v );
    /* Three slices per IDR picture carry the same id. */
    ASSERT_EQ( ids.size(), 9u );
    // k / 3 is the number of the IDR picture and its lowest bit the expected id, so the sequence
    // is 0 0 0 1 1 1 0 0 0. H.264 requires two consecutive IDR pictures to differ in this field.
    for( size_t k = 0; k < ids.size(); k++ )
        EXPECT_EQ( ids[k], (long)( ( k / 3 ) & 1 ) ) << "slice " << k;
}

} // namespace

namespace {

/* A picture size that is not a multiple of 16: the input is padded out to the
 * macroblock grid, the SPS crops it again, and the dump holds w x h pictures. */
TEST( PipelineStreams, SizeNotMultipleOf16 )
{
    const y4m_clip_t &bus = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    // Padded to whole macroblocks this becomes 176x144, so 6 columns and 6 rows have to be cropped
    // again. Both sizes are even, as 4:2:0 needs, and chroma is 85x69.
    const int w = 170, hh = 138;
    y4m_clip_t clip;
    clip.width = w;
    clip.height = hh;
    clip.fps_num = bus.fps_num;
    clip.fps_den = bus.fps_den;
    for( auto &f : bus.frames )
    {
        std::vector<uint8_t> pic( (size_t)w * hh * 3 / 2 );
        // The top left corner is cut out row by row, because the source rows are 176 bytes apart
        // and the new ones 170.
        for( int y = 0; y < hh; y++ )
            memcpy( &pic[y * w], &f[y * bus.width], w );
        // Both chroma planes are cut the same way. In the source, plane p starts at 25344 + p *
        // 6336 with rows of 88; in the new picture it starts at 23460 + p * 5865 with rows of 85.
        for( int p = 0; p < 2; p++ )
            for( int y = 0; y < hh / 2; y++ )
                memcpy( &pic[w * hh + p * ( w / 2 ) * ( hh / 2 ) + y * ( w / 2 )],
                        &f[bus.width * bus.height + p * ( bus.width / 2 ) * ( bus.height / 2 ) + y * ( bus.width / 2 )],
                        w / 2 );
        clip.frames.push_back( std::move( pic ) );
    }
    std::string dir = scratch_dir( "pipeline_size_170x138" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, w, hh );
    param.rc.i_qp = 0;          /* lossless: the reconstruction is the input */
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, w, hh );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, 14 );
    std::vector<uint8_t> dump;
    ASSERT_TRUE( read_file( recon, dump ) );
    size_t frame_size = (size_t)w * hh * 3 / 2;
    // A cropped picture takes 35190 bytes and a padded one 38016, so the size alone shows which of
    // the two was dumped.
    ASSERT_EQ( dump.size(), frame_size * 14 );
    // Comparing with the source adds what the decoder check cannot see: input shifted or padded
    // wrongly would give a stream and a dump that agree with each other but not with the clip.
    EXPECT_TRUE( !memcmp( dump.data() + 10 * frame_size, clip.frames[10].data(), frame_size ) );
}

/* Automatic threads: as many frame threads as the processors allow. */
TEST( PipelineStreams, AutomaticThreadsUseOneContext )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_auto_threads" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    // Zero asks the encoder to choose the thread count, so nothing below may depend on how many
    // threads that gives on the host.
    param.i_threads = 0;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    // Frame threads can hold pictures back, so this count also shows that draining returned all of
    // them.
    ASSERT_EQ( r.pictures.size(), 14u );
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
}

/* first_mb_in_slice of a slice that starts at macroblock 65535 or later (a
 * picture of more macroblocks than any level allows, which is only warned
 * about) takes the long Exp-Golomb code. */
TEST( PipelineStreams, SliceStartBeyond65535Macroblocks )
{
    // That is 65600 macroblocks, so a second slice starting at 65535 still holds 65 of them and
    // one starting at 65536 holds 64.
    const int w = 1024, hh = 16400;   /* 64 x 1025 macroblocks */
    /* Slices starting at 65535 and 65536 and beyond: slice marks of the
     * macroblock cache must not wrap at 16 bits. */
    const struct { int start; bool decode; } cases[] = { { 65535, true }, { 65536, true } };
    // The Exp-Golomb code of v writes v + 1 behind one zero bit less than that number has digits.
    // 65534 takes 15 + 16 = 31 bits, while 65535 becomes 65536, a 17-digit number, and takes 16 +
    // 17 = 33 bits, more than a 32-bit word holds.
    for( auto c : cases )
    {
        const int start = c.start;
        std::string dir = scratch_dir( "pipeline_first_mb_" + std::to_string( start ) );
        std::string recon = dir + "/recon.yuv";
        y4m_clip_t clip;
        clip.width = w;
        clip.height = hh;
        // The fill value 128 remains only in the chroma planes, where it means no colour; the loop
        // below replaces the luma with a pattern that changes along rows and columns.
        std::vector<uint8_t> frame( w * hh * 3 / 2, 128 );
        for( int y = 0; y < hh; y++ )
            for( int x = 0; x < w; x++ )
                frame[y * w + x] = (uint8_t)( ( x * 7 + y * 3 ) & 0xff );
        clip.frames.push_back( frame );
        qenc_param_t param;
        test_param_default( &param, w, hh );
        param.i_keyint = 1;
        // The limit on macroblocks per slice equals the wanted start, so the first slice ends just
        // before it and the second begins exactly there.
        param.i_slice_max_mbs = start;
        param.analyse.i_subme = 0;
        param.analyse.intra = param.analyse.inter = 0;
        param.analyse.b_8x8dct = 0;
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        log_capture_t log;
        capture_log( &param, &log );
        encode_result_t r = encode_clip( &param, clip );
        ASSERT_TRUE( r.ok ) << r.error;
        std::string stream = dir + "/stream.264";
        ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
        std::string trace;
        ASSERT_TRUE( trace_headers( stream, &trace ) );
        size_t next = 0;
        // The first lookup leaves in next the position after its match, and the second starts from
        // there. It therefore reads the second slice's field and not the first one again.
        EXPECT_EQ( trace_field( trace, "first_mb_in_slice", 0, &next ), 0 );
        EXPECT_EQ( trace_field( trace, "first_mb_in_slice", next ), start );
        if( !c.decode )
            continue;
        stream_check_result_t check = decode_and_compare( stream, recon, w, hh );
        EXPECT_TRUE( check.ok ) << start << ": " << check.message.substr( 0, 200 );
    }
}

/* Headers kept outside the stream: the headers call hands out SPS, PPS and the
 * identification SEI, and the pictures carry none. */
TEST( PipelineStreams, GlobalHeaders )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_global_headers" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    // Turning off repeated headers keeps the parameter sets out of the pictures, so the stream
    // cannot be decoded without the headers collected below.
    param.b_repeat_headers = 0;
    param.b_annexb = 0;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    std::vector<uint8_t> headers;
    std::vector<int> header_types;
    // The callback runs after draining, when the pictures have already been collected. The header
    // bytes are therefore kept in a vector of their own and joined to the stream afterwards.
    encode_result_t r = encode_clip( &param, clip, [&]( qenc_t *h ) {
        qenc_nal_t *nal;
        int i_nal;
        int size = qenc_encoder_headers( h, &nal, &i_nal );
        // A failed assertion leaves only this callback, and the test goes on; the check of
        // header_types after the encode then fails too, because the list stayed empty.
        ASSERT_GT( size, 0 );
        int sum = 0;
        for( int i = 0; i < i_nal; i++ )
        {
            header_types.push_back( nal[i].i_type );
            // The units are copied at once, since the encoder that owns their memory is closed as
            // soon as the callback returns.
            headers.insert( headers.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload );
            sum += nal[i].i_payload;
        }
        // The call's result must be the total of the units' sizes, framing included.
        EXPECT_EQ( sum, size );
    } );
    ASSERT_TRUE( r.ok ) << r.error;
    EXPECT_EQ( header_types, ( std::vector<int>{ NAL_SPS, NAL_PPS, NAL_SEI } ) );
    for( auto &p : r.pictures )
        for( auto &n : p.nals )
        {
            EXPECT_NE( n.type, NAL_SPS );
            EXPECT_NE( n.type, NAL_PPS );
        }
    // The parameter sets go first because a decoder needs them before the first slice that refers
    // to them.
    std::vector<uint8_t> all = headers;
    all.insert( all.end(), r.stream.begin(), r.stream.end() );
    bool ok;
    // Headers and pictures both carry length prefixes instead of start codes, so the joined bytes
    // can be converted in a single pass.
    std::vector<uint8_t> annexb = length_prefixed_to_annexb( all, &ok );
    ASSERT_TRUE( ok );
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, annexb.data(), annexb.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
}

} // namespace

namespace {

/* The delay before the first picture comes out: one picture for a
 * variable-rate input, none for a constant-rate one. */
TEST( PipelineStreams, DelayBeforeFirstOutput )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    // The loop variable is also the expected delay in pictures: 0 at a constant rate and 1 at a
    // variable one.
    for( int vfr = 0; vfr < 2; vfr++ )
    {
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.b_vfr_input = vfr;
        log_capture_t log;
        capture_log( &param, &log );
        encode_result_t r = encode_clip( &param, clip );
        ASSERT_TRUE( r.ok ) << r.error;
        EXPECT_EQ( r.max_delayed, vfr );
        // At a constant rate the 14 input calls are all there is; a variable rate needs a
        // fifteenth call to drain the last picture.
        ASSERT_EQ( r.results.size(), 14u + vfr );
        // Both sides are truth values, so an output that comes too early fails just like one that
        // is missing.
        for( size_t i = 0; i < r.results.size(); i++ )
            EXPECT_EQ( r.results[i] > 0, (int)i >= vfr ) << "vfr " << vfr << " call " << i;
        ASSERT_EQ( r.pictures.size(), 14u );
        // There is no reordering without B-frames, so timestamps come back in input order whatever
        // the delay.
        for( size_t i = 0; i < 14; i++ )
            EXPECT_EQ( r.pictures[i].i_pts, (int64_t)i );
    }
}

} // namespace

namespace {

// A plain global counter, since the release callback receives nothing but the pointer to free.
int g_sei_freed;
// Serves for single payloads and for the array that holds them, so both must come from malloc.
void free_sei( void *p )
{
    g_sei_freed++;
    free( p );
}

/* SEI payload type of an encapsulated SEI unit (first message). */
int sei_type( const out_nal_t &n )
{
    // The type follows the start code and the one-byte unit header, so behind a short start code
    // it is at index 4. A unit too short to contain it gives -1.
    size_t sc = n.b_long_startcode ? 4 : 3;
    return n.bytes.size() > sc + 1 ? n.bytes[sc + 1] : -1;
}

/* The header units of each picture in their order: access-unit delimiter,
 * parameter sets, the caller's SEI, identification, frame packing and picture
 * timing, then the slices; the caller's payloads are released after use. */
TEST( PipelineStreams, PictureHeaderOrderWithSeiMessages )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_sei_order" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.b_aud = 1;
    // This switch brings the picture timing message (payload type 1) and the setting after it the
    // frame packing message (type 45) that the expected orders contain.
    param.b_pic_struct = 1;
    param.i_frame_packing = 3;
    // A constant rate has no delay, so each call returns the picture just given to it. The
    // assertion on size and the use of i as the index into orders rely on this, and no draining is
    // needed.
    param.b_vfr_input = 0;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    // The encoder is driven by hand here, because encode_clip offers no way to attach SEI payloads
    // to the input pictures.
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    g_sei_freed = 0;
    std::vector<uint8_t> stream;
    std::vector<std::vector<int>> orders;
    for( int i = 0; i < 12; i++ )
    {
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        clip_image( clip, i, &in.img );
        in.i_pts = i;
        /* One user-data message: a 16-byte identifier and 8 bytes. */
        in.extra_sei.num_payloads = 1;
        // The array and its payload are separate malloc blocks. Setting sei_free hands both to the
        // encoder, so the test must not release them itself.
        in.extra_sei.payloads = (qenc_sei_payload_t *)malloc( sizeof(qenc_sei_payload_t) );
        in.extra_sei.payloads[0].payload_type = 5;
        in.extra_sei.payloads[0].payload_size = 24;
        in.extra_sei.payloads[0].payload = (uint8_t *)malloc( 24 );
        // The bytes run from 0x40 to 0x57. With no zero among them, escaping inserts nothing into
        // the payload.
        for( int k = 0; k < 24; k++ )
            in.extra_sei.payloads[0].payload[k] = (uint8_t)( 0x40 + k );
        in.extra_sei.sei_free = free_sei;
        qenc_nal_t *nal;
        int i_nal;
        int size = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
        ASSERT_GT( size, 0 );
        std::vector<int> order;
        for( int k = 0; k < i_nal; k++ )
        {
            out_nal_t n;
            n.type = nal[k].i_type;
            n.b_long_startcode = nal[k].b_long_startcode;
            n.bytes.assign( nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
            stream.insert( stream.end(), n.bytes.begin(), n.bytes.end() );
            // SEI units are listed as 100 plus their payload type, which tells the messages apart
            // in one list. Unit types fit in five bits, so the two ranges cannot meet.
            order.push_back( n.type == NAL_SEI ? 100 + sei_type( n ) : n.type );
        }
        orders.push_back( order );
    }
    // The encoder is closed before the counter is read, so payloads it released only on closing
    // would be counted too.
    qenc_encoder_close( h );
    // Twelve pictures with one payload and one array each make 24 releases. A higher count would
    // mean that a block was freed twice, a lower one that it was leaked.
    EXPECT_EQ( g_sei_freed, 24 ) << "every payload and every array is released once";

    const int aud = NAL_AUD, sps = NAL_SPS, pps = NAL_PPS, idr = NAL_SLICE_IDR, p = NAL_SLICE;
    const int user = 105, timing = 101, packing = 145;
    // The first picture has two messages of type 5, the caller's and the encoder's identification.
    // Picture 1 is a P picture and loses the parameter sets, the identification and the frame
    // packing; picture 10, the next IDR, gets the sets and the packing back but no second
    // identification.
    EXPECT_EQ( orders[0], ( std::vector<int>{ aud, sps, pps, user, user, packing, timing, idr } ) );
    EXPECT_EQ( orders[1], ( std::vector<int>{ aud, user, timing, p } ) );
    EXPECT_EQ( orders[10], ( std::vector<int>{ aud, sps, pps, user, packing, timing, idr } ) );

    std::string file = dir + "/stream.264";
    ASSERT_TRUE( write_file( file, stream.data(), stream.size() ) );
    stream_check_result_t check = decode_and_compare( file, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
}

/* Caller payloads of any size reach the stream whole, however little room the
 * payload buffer has left: the sizes below straddle the buffer's size. */
TEST( PipelineStreams, LargeCallerSeiPayloads )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 3 );
    // For this picture size the payload buffer starts at its floor of 1000000 bytes. The sizes fit
    // easily, leave ten bytes, fill it exactly without their framing, and need two and a half
    // times as much.
    const int sizes[] = { 300, 999990, 1000000, 2500000 };
    for( int size : sizes )
    {
        std::string dir = scratch_dir( "pipeline_sei_large_" + std::to_string( size ) );
        std::string recon = dir + "/recon.yuv";
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        log_capture_t log;
        capture_log( &param, &log );
        qenc_t *h = qenc_encoder_open( &param );
        ASSERT_NE( h, nullptr );
        std::vector<uint8_t> stream;
        std::vector<uint8_t> payload( size );
        // The values run from 1 to 251 and never reach zero, so no escape bytes are inserted and
        // the payload can be searched for in the output as it stands.
        for( int k = 0; k < size; k++ )
            payload[k] = (uint8_t)( k % 251 + 1 );
        int found = 0;
        // Declared outside the loop because input is variable-rate by default and a picture is
        // coded one call after it was handed over; a record local to the iteration would be gone
        // by then.
        qenc_sei_payload_t seis[3];
        // After the three inputs the loop goes on with null pictures for as long as the encoder
        // reports delayed ones.
        for( int i = 0; i < 3 || qenc_encoder_delayed_frames( h ) > 0; i++ )
        {
            qenc_picture_t in, out;
            qenc_picture_init( &in );
            qenc_picture_init( &out );
            qenc_nal_t *nal;
            int i_nal;
            int ret;
            if( i >= 3 )
                ret = qenc_encoder_encode( h, &nal, &i_nal, NULL, &out );
            else
            {
            clip_image( clip, i, &in.img );
            in.i_pts = i;
            /* The records stay the caller's until the picture is coded. */
            qenc_sei_payload_t &sei = seis[i];
            sei.payload_type = 5;
            sei.payload_size = size;
            // All three records share this vector's memory, and no sei_free is set, so the vector
            // remains the sole owner of the payload.
            sei.payload = payload.data();
            in.extra_sei.num_payloads = 1;
            in.extra_sei.payloads = &sei;
            ret = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
            }
            ASSERT_GE( ret, 0 ) << size;
            for( int k = 0; k < i_nal; k++ )
            {
                stream.insert( stream.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
                // Shorter units cannot hold the payload. With the 300-byte size another SEI
                // message may still pass this check, which is why the framing is compared as well.
                if( nal[k].i_type != NAL_SEI || nal[k].i_payload < size )
                    continue;
                /* Header, type, the FF-run size, then the payload. */
                std::vector<uint8_t> framing( 1, 5 );
                // The size is written as one 0xFF for each full 255 and then the remainder: 300 is
                // one 0xFF and 45, and 1000000 is 3921 of them and 145.
                framing.insert( framing.end(), size / 255, 0xff );
                framing.push_back( (uint8_t)( size % 255 ) );
                // Points behind the start code and the unit header, at the payload type with which
                // the expected framing begins.
                const uint8_t *p = nal[k].p_payload + ( nal[k].b_long_startcode ? 4 : 3 ) + 1;
                if( !std::equal( framing.begin(), framing.end(), p ) )
                    continue;
                EXPECT_TRUE( std::equal( payload.begin(), payload.end(), p + framing.size() ) ) << size;
                found++;
            }
        }
        qenc_encoder_close( h );
        // One match per picture: a payload that was dropped, cut short or written twice changes
        // the count.
        EXPECT_EQ( found, 3 ) << size;
        std::string file = dir + "/stream.264";
        ASSERT_TRUE( write_file( file, stream.data(), stream.size() ) );
        stream_check_result_t check = decode_and_compare( file, recon, clip.width, clip.height );
        EXPECT_TRUE( check.ok ) << size << ": " << check.message;
    }
}

/* The identification message carries the whole options text, zones included,
 * however long: in the stream it comes out whole; the headers call either
 * hands it out whole or refuses, never writes past its buffer. */
TEST( PipelineStreams, LongOptionsTextInTheIdentification )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 2 );
    // The longer text alone exceeds the million bytes the payload buffer starts with, so it cannot
    // pass unless the encoder makes room.
    const int lengths[] = { 2000, 1200000 };
    for( int length : lengths )
    {
        /* One valid zone (frames 0 to 1) padded with leading zeros. */
        std::string zones = "0," + std::string( length - 3, '0' ) + "1";
        // The zone text has exactly the requested length: two characters for the start frame and
        // comma, length - 3 zeros and the final 1. Both ways of obtaining the identification are
        // tried with it, the headers call and a normal encode.
        for( int b_headers = 0; b_headers < 2; b_headers++ )
        {
            qenc_param_t param;
            test_param_default( &param, clip.width, clip.height );
            param.rc.psz_zones = const_cast<char *>( zones.c_str() );
            log_capture_t log;
            capture_log( &param, &log );
            std::vector<uint8_t> stream;
            bool ok = true;
            if( b_headers )
            {
                qenc_t *h = qenc_encoder_open( &param );
                ASSERT_NE( h, nullptr );
                qenc_nal_t *nal;
                int i_nal;
                int ret = qenc_encoder_headers( h, &nal, &i_nal );
                // A refusal is kept in a flag so that the encoder is still closed before the
                // assertion further down can leave the test.
                ok = ret > 0;
                for( int k = 0; ok && k < i_nal; k++ )
                    stream.insert( stream.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
                qenc_encoder_close( h );
            }
            else
            {
                encode_result_t r = encode_clip( &param, clip );
                ASSERT_TRUE( r.ok ) << length << ": " << r.error;
                stream = r.stream;
            }
            // For both lengths a refusal counts as a failure, so the headers call has to deliver
            // the text whole here.
            ASSERT_TRUE( ok ) << "headers with " << length << " bytes of zones";
            std::string text = " zones=" + zones;
            // A plain byte search is enough: the text is made of printable characters, a zero
            // digit being 0x30, so no escape bytes split it.
            EXPECT_NE( std::search( stream.begin(), stream.end(), text.begin(), text.end() ), stream.end() )
                << length << " headers " << b_headers;
        }
    }
}

} // namespace

namespace {

/* Weighted prediction of P pictures: with weightp 2 and at least two list-0
 * references, a copy of reference 0 weighted with offset -1 joins list 0 at
 * index 1; weightp 1 or a single reference adds none. */
TEST( PipelineStreams, WeightedDuplicateOfReferenceZero )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    // The second case lacks the weighting mode and the third the second reference, so each
    // condition for the duplicate is missing once on its own.
    struct { int weightp, ref; bool dupes; } cases[] = { { 2, 3, true }, { 1, 3, false }, { 2, 1, false } };
    for( auto &c : cases )
    {
        // Both settings are part of the name, because two cases share each value and would
        // otherwise use the same directory.
        std::string dir = scratch_dir( "pipeline_weightp_" + std::to_string( c.weightp ) + "_" + std::to_string( c.ref ) );
        std::string recon = dir + "/recon.yuv";
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.analyse.i_weightp = c.weightp;
        param.i_frameref = c.ref;
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        log_capture_t log;
        capture_log( &param, &log );
        encode_result_t r = encode_clip( &param, clip );
        ASSERT_TRUE( r.ok ) << r.error;
        std::string stream = dir + "/stream.264";
        ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
        stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
        EXPECT_TRUE( check.ok ) << check.message;
        std::string trace;
        ASSERT_TRUE( trace_headers( stream, &trace ) );
        // These lookups start at the beginning of the trace and so read the first slice that has
        // an entry for index 1.
        long flag = trace_field( trace, "luma_weight_l0_flag[1]" );
        long weight = trace_field( trace, "luma_weight_l0[1]" );
        long offset = trace_field( trace, "luma_offset_l0[1]" );
        // With a weight denominator of 1 a weight of 1 leaves samples unchanged, so the offset
        // makes the copy one level darker than reference 0. In the other cases the field may be
        // absent or zero; only a set flag is an error.
        if( c.dupes )
        {
            EXPECT_EQ( flag, 1 );
            EXPECT_EQ( weight, 1 );
            EXPECT_EQ( offset, -1 );
        }
        else
            EXPECT_NE( flag, 1 ) << "weightp " << c.weightp << " ref " << c.ref;
    }
}

} // namespace

namespace {

/* Input pictures in I420, YV12 and NV12, stored top-down or bottom-up: coded
 * all intra, the reconstruction equals the picture as shown. */
TEST( PipelineStreams, InputColourSpacesAndFlip )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    const int w = clip.width, hh = clip.height, cw = w / 2, ch = hh / 2;
    const int frames = 3;
    struct { const char *name; int csp; } cases[] =
    {
        { "i420", QENC_CSP_I420 }, { "yv12", QENC_CSP_YV12 }, { "nv12", QENC_CSP_NV12 },
        { "i420_flipped", QENC_CSP_I420 | QENC_CSP_VFLIP }, { "nv12_flipped", QENC_CSP_NV12 | QENC_CSP_VFLIP },
    };
    for( auto &c : cases )
    {
        std::string dir = scratch_dir( std::string( "pipeline_csp_" ) + c.name );
        std::string recon = dir + "/recon.yuv";
        qenc_param_t param;
        test_param_default( &param, w, hh );
        param.i_keyint = 1;
        param.rc.i_qp = 0;      /* lossless: the reconstruction is the input */
        // The encoder is opened with the bare colour space. The flip bit describes how a picture
        // is stored and travels with each input picture instead.
        param.i_csp = c.csp & QENC_CSP_MASK;
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        log_capture_t log;
        capture_log( &param, &log );
        qenc_t *h = qenc_encoder_open( &param );
        ASSERT_NE( h, nullptr ) << c.name;
        bool flip = c.csp & QENC_CSP_VFLIP;
        int outputs = 0;
        // The extra round drains the delayed last picture; its input is built from the last frame
        // again but is not passed on.
        for( int i = 0; i <= frames; i++ )
        {
            /* The picture as stored: planes in the colour space's order,
             * rows bottom-up when flipped. */
            const uint8_t *src = clip.frames[std::min( i, frames - 1 )].data();
            const uint8_t *su = src + w * hh, *sv = su + cw * ch;
            // These buffers end with the iteration, while the picture may be coded one call later.
            // The test thus depends on encode having taken its own copy of the samples before it
            // returns.
            std::vector<uint8_t> y( w * hh ), u( cw * ch ), v( cw * ch ), uv( w * ch );
            // In a flipped picture row 0 is stored last, as row 143 of a 144-row plane.
            for( int r = 0; r < hh; r++ )
                memcpy( &y[( flip ? hh - 1 - r : r ) * w], src + r * w, w );
            for( int r = 0; r < ch; r++ )
            {
                int d = flip ? ch - 1 - r : r;
                memcpy( &u[d * cw], su + r * cw, cw );
                memcpy( &v[d * cw], sv + r * cw, cw );
                // NV12 keeps one chroma plane with U in the even bytes and V in the odd ones, so
                // its rows are as wide as the luma rows.
                for( int x = 0; x < cw; x++ )
                {
                    uv[d * w + 2 * x] = su[r * cw + x];
                    uv[d * w + 2 * x + 1] = sv[r * cw + x];
                }
            }
            qenc_picture_t in, out;
            qenc_picture_init( &in );
            qenc_picture_init( &out );
            in.img.i_csp = c.csp;
            in.i_pts = i;
            int base = c.csp & QENC_CSP_MASK;
            in.img.plane[0] = y.data();
            in.img.i_stride[0] = w;
            if( base == QENC_CSP_NV12 )
            {
                in.img.i_plane = 2;
                in.img.plane[1] = uv.data();
                in.img.i_stride[1] = w;
            }
            else
            {
                in.img.i_plane = 3;
                // YV12 stores V before U. The two planes have the same size, so swapped pointers
                // would not fail but only exchange the colours, which the comparison with the
                // source catches.
                in.img.plane[1] = base == QENC_CSP_YV12 ? v.data() : u.data();
                in.img.plane[2] = base == QENC_CSP_YV12 ? u.data() : v.data();
                in.img.i_stride[1] = in.img.i_stride[2] = cw;
            }
            qenc_nal_t *nal;
            int i_nal;
            int size = qenc_encoder_encode( h, &nal, &i_nal, i < frames ? &in : nullptr, &out );
            ASSERT_GE( size, 0 ) << c.name;
            outputs += size > 0;
        }
        qenc_encoder_close( h );
        EXPECT_EQ( outputs, frames );
        std::vector<uint8_t> dump;
        ASSERT_TRUE( read_file( recon, dump ) );
        size_t frame_size = (size_t)w * hh * 3 / 2;
        ASSERT_EQ( dump.size(), frame_size * frames ) << c.name;
        // The dump is compared with the upright I420 source in every case, so it must come out in
        // that layout whatever the input's plane order or row direction was.
        for( int i = 0; i < frames; i++ )
            EXPECT_TRUE( !memcmp( dump.data() + i * frame_size, clip.frames[i].data(), frame_size ) )
                << c.name << " picture " << i;
    }
}

/* A picture whose stride is narrower than its width is refused. */
TEST( PipelineStreams, NarrowStrideRefused )
{
    qenc_param_t param;
    test_param_default( &param, 176, 144 );
    log_capture_t log;
    capture_log( &param, &log );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    // The buffer has room for a full 176x144 picture, and the chroma strides are right. The luma
    // stride of 160 is the one thing to object to.
    std::vector<uint8_t> buf( 176 * 144 * 3 / 2 );
    qenc_picture_t in, out;
    qenc_picture_init( &in );
    qenc_picture_init( &out );
    in.img.i_csp = QENC_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = buf.data();
    in.img.plane[1] = buf.data() + 176 * 144;
    in.img.plane[2] = in.img.plane[1] + 88 * 72;
    in.img.i_stride[0] = 160;
    in.img.i_stride[1] = in.img.i_stride[2] = 88;
    qenc_nal_t *nal;
    int i_nal;
    // The refusal concerns this call alone: the encoder stays valid and is closed normally below.
    EXPECT_EQ( qenc_encoder_encode( h, &nal, &i_nal, &in, &out ), -1 );
    EXPECT_TRUE( log.has( "Input picture width (176) is greater than stride (160)\n" ) );
    qenc_encoder_close( h );
}

} // namespace

namespace {

/* References marked lost are not used again; with none left the next picture
 * is an IDR picture with POC 0 and frame_num 0, and the stream stays
 * decodable.  A pts before the last IDR picture marks nothing. */
TEST( PipelineStreams, InvalidatedReferencesForceIdr )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_invalidate" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    // Longer than the twelve pictures, so an IDR picture after the first can only come from the
    // invalidation.
    param.i_keyint = 100;
    // Without the delay of variable-rate input, pictures 0 to 4 are already coded and in use as
    // references when the call before picture 5 is made.
    param.b_vfr_input = 0;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    std::vector<uint8_t> stream;
    std::vector<int> types;
    for( int i = 0; i < 12; i++ )
    {
        if( i == 5 )
        {
            // The given timestamp and everything after it count as lost, so starting at 0 leaves
            // no reference at all.
            EXPECT_EQ( qenc_encoder_invalidate_reference( h, 0 ), 0 );   /* every picture so far */
        }
        if( i == 9 )
        {
            // Picture 3 lies before the IDR picture at 5, which already cut all ties to it.
            // Pictures 5 to 8 stay usable, and picture 9 must remain a P picture.
            EXPECT_EQ( qenc_encoder_invalidate_reference( h, 3 ), 0 );   /* before the new IDR: nothing */
        }
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        clip_image( clip, i, &in.img );
        in.i_pts = i;
        qenc_nal_t *nal;
        int i_nal;
        int size = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
        ASSERT_GT( size, 0 );
        types.push_back( out.i_type );
        for( int k = 0; k < i_nal; k++ )
            stream.insert( stream.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
    }
    qenc_encoder_close( h );
    std::vector<int> want( 12, QENC_TYPE_P );
    want[0] = want[5] = QENC_TYPE_IDR;
    EXPECT_EQ( types, want );

    std::string file = dir + "/stream.264";
    ASSERT_TRUE( write_file( file, stream.data(), stream.size() ) );
    stream_check_result_t check = decode_and_compare( file, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    std::string trace;
    ASSERT_TRUE( trace_headers( file, &trace ) );
    /* Without B-frames the order count follows frame_num (POC type 2). */
    std::vector<long> frame_nums;
    size_t pos = 0, next = 0;
    // With one slice per picture the trace has one frame_num for each picture, hence the count of
    // twelve.
    for( long v; ( v = trace_field( trace, "frame_num", pos, &next ) ) >= 0; pos = next )
        frame_nums.push_back( v );
    ASSERT_EQ( frame_nums.size(), 12u );
    // Each picture serves as a reference and advances the number by one. The restart at 0 falls on
    // picture 5 and there is none at 9, so the second call changed nothing.
    EXPECT_EQ( frame_nums, ( std::vector<long>{ 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 6 } ) );
}

TEST( PipelineStreams, InvalidationRefusedWithBFrames )
{
    qenc_param_t param;
    test_param_default( &param, 176, 144 );
    param.i_bframes = 2;
    log_capture_t log;
    capture_log( &param, &log );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    // The refusal depends on the settings alone, so it comes even though no picture has been
    // encoded yet.
    EXPECT_EQ( qenc_encoder_invalidate_reference( h, 0 ), -1 );
    EXPECT_TRUE( log.has( "qenc_encoder_invalidate_reference is not supported with B-frames enabled\n" ) );
    qenc_encoder_close( h );
}

} // namespace

namespace {

/* Some references lost: the pictures after the loss predict from the older
 * intact reference through list reordering, and decode exactly. */
TEST( PipelineStreams, PartlyInvalidatedReferencesReorderList )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_invalidate_part" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_keyint = 100;
    param.b_vfr_input = 0;
    // Three references are needed for a partial loss: before picture 5 the list holds 4, 3 and 2,
    // and invalidating from timestamp 3 on leaves picture 2.
    param.i_frameref = 3;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    std::vector<uint8_t> stream;
    for( int i = 0; i < 10; i++ )
    {
        if( i == 5 )
        {
            EXPECT_EQ( qenc_encoder_invalidate_reference( h, 3 ), 0 );
        }
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        clip_image( clip, i, &in.img );
        in.i_pts = i;
        qenc_nal_t *nal;
        int i_nal;
        int size = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
        ASSERT_GT( size, 0 );
        // As one intact reference is left, the loss must not force an IDR picture, unlike the case
        // where all of them are gone.
        EXPECT_EQ( out.i_type, i ? QENC_TYPE_P : QENC_TYPE_IDR ) << i;
        for( int k = 0; k < i_nal; k++ )
            stream.insert( stream.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
    }
    qenc_encoder_close( h );
    std::string file = dir + "/stream.264";
    ASSERT_TRUE( write_file( file, stream.data(), stream.size() ) );
    stream_check_result_t check = decode_and_compare( file, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    /* Picture 5 predicts from picture 2, the newest intact reference: the
     * exact decode above shows the decoder found it there. */
    std::string trace;
    ASSERT_TRUE( trace_headers( file, &trace ) );
    int reordered = 0;
    size_t pos = 0, next = 0;
    // Only slices that predict carry this flag, and it is 1 where the list departs from its
    // default order. By default the lost pictures, being newer, would come ahead of picture 2.
    for( long v; ( v = trace_field( trace, "ref_pic_list_modification_flag_l0", pos, &next ) ) >= 0; pos = next )
        reordered += v == 1;
    EXPECT_GT( reordered, 0 );
}

} // namespace

namespace {

int g_param_freed;
// The record passed to the encoder is created with new, so it has to be released with delete and
// not with free.
void free_param( void *p )
{
    g_param_freed++;
    delete (qenc_param_t *)p;
}

/* A picture carrying its own parameters changes the slicing from that picture
 * on; the record is released once. */
TEST( PipelineStreams, PictureParametersApplyFromThatPicture )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_picture_param" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    // At a constant rate each call returns its own picture, so entry i of the slice counts belongs
    // to input i.
    param.b_vfr_input = 0;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    qenc_t *h = qenc_encoder_open( &param );
    ASSERT_NE( h, nullptr );
    g_param_freed = 0;
    std::vector<uint8_t> stream;
    std::vector<int> slices;
    for( int i = 0; i < 8; i++ )
    {
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        clip_image( clip, i, &in.img );
        in.i_pts = i;
        if( i == 3 )
        {
            qenc_param_t *p = new qenc_param_t;
            // The record starts as a copy of the settings in effect, so the picture changes
            // nothing beyond the fields assigned below.
            qenc_encoder_parameters( h, p );
            p->i_slice_max_mbs = 33;
            // Switching the loop filter off during the stream must reach both the slice headers
            // and the encoder's own reconstruction; if only one followed, the decoded pictures
            // would differ from the dump.
            p->b_deblock = 0;
            p->param_free = free_param;
            // From here the encoder owns the record and releases it through param_free. The other
            // pictures carry no record of their own.
            in.param = p;
        }
        qenc_nal_t *nal;
        int i_nal;
        int size = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
        ASSERT_GT( size, 0 );
        int n = 0;
        for( int k = 0; k < i_nal; k++ )
        {
            n += nal[k].i_type == NAL_SLICE || nal[k].i_type == NAL_SLICE_IDR;
            stream.insert( stream.end(), nal[k].p_payload, nal[k].p_payload + nal[k].i_payload );
        }
        slices.push_back( n );
    }
    qenc_encoder_close( h );
    // Read after closing, so a second release at that point would show as 2.
    EXPECT_EQ( g_param_freed, 1 );
    // The limit of 33 divides the 99 macroblocks into three slices. It stays in force after
    // picture 3, although the later pictures bring no parameters.
    EXPECT_EQ( slices, ( std::vector<int>{ 1, 1, 1, 3, 3, 3, 3, 3 } ) );
    std::string file = dir + "/stream.264";
    ASSERT_TRUE( write_file( file, stream.data(), stream.size() ) );
    stream_check_result_t check = decode_and_compare( file, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
}

} // namespace

namespace {

/* Intra refresh: after the first IDR picture every picture is a P picture;
 * each refresh period starts a keyframe that repeats the parameter sets and
 * carries a recovery point. */
TEST( PipelineStreams, IntraRefreshKeyframes )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 14 );
    std::string dir = scratch_dir( "pipeline_intra_refresh" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.b_intra_refresh = 1;
    // Refresh periods begin at pictures 0, 5 and 10. The last two are P pictures that are still
    // reported as keyframes.
    param.i_keyint = 5;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( r.pictures.size(), 14u );
    for( size_t i = 0; i < 14; i++ )
    {
        const out_picture_t &p = r.pictures[i];
        bool key = i % 5 == 0;
        EXPECT_EQ( p.i_type, i ? QENC_TYPE_P : QENC_TYPE_IDR ) << i;
        EXPECT_EQ( p.b_keyframe, key ? 1 : 0 ) << i;
        int sps = 0, recovery = 0;
        for( auto &n : p.nals )
        {
            sps += n.type == NAL_SPS;
            if( n.type == NAL_SEI )
            {
                size_t sc = n.b_long_startcode ? 4 : 3;
                // Payload type 6 is the recovery point message; the byte is found behind the start
                // code and the unit header.
                recovery += n.bytes[sc + 1] == 6;
            }
        }
        EXPECT_EQ( sps, key ? 1 : 0 ) << i;
        // The first keyframe has no such message, since decoding can start directly at an IDR
        // picture. The later ones need it to tell a decoder when the picture is complete.
        EXPECT_EQ( recovery, key && i ? 1 : 0 ) << i;
    }
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    std::string trace;
    // The picture is 11 macroblocks wide, so the smaller of 10 and the key interval 5 is 5, and
    // with no B-frames the count is 5 + 0 - 1.
    ASSERT_TRUE( trace_headers( stream, &trace ) );
    /* recovery_frame_cnt = min(mb width - 1, keyint) + B-frames - 1 = 4. */
    EXPECT_EQ( trace_field( trace, "recovery_frame_cnt" ), 4 );
}

} // namespace
