/*
 * Loads YUV4MPEG2 clips, encodes them through the library and keeps what each call returned, so
 * that tests can examine pictures, units and log lines afterwards. A test usually takes a clip
 * from cached_clip, sets its parameters with test_param_default and capture_log, and hands both to
 * encode_clip, which feeds the pictures, drains the delayed ones and gathers everything through
 * collect. Two further functions turn length-prefixed streams into Annex B and list the units of
 * an Annex B stream.
 */
#include "tests/pipeline/pipeline_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pellix_test {

// Reads at most max_frames pictures, or all of them when it is 0. False means a missing file, a
// bad header, a format other than 4:2:0, a broken picture or no picture at all; clip may then be
// partly filled.
bool read_y4m( const std::string &path, y4m_clip_t *clip, int max_frames )
{
    FILE *f = fopen( path.c_str(), "rb" );
    if( !f )
        return false;
    char line[512];
    if( !fgets( line, sizeof(line), f ) || strncmp( line, "YUV4MPEG2 ", 10 ) )
    {
        fclose( f );
        return false;
    }
    char *save = nullptr;
    for( char *tok = strtok_r( line + 10, " \n", &save ); tok; tok = strtok_r( nullptr, " \n", &save ) )
    {
        if( tok[0] == 'W' )
            clip->width = atoi( tok + 1 );
        else if( tok[0] == 'H' )
            clip->height = atoi( tok + 1 );
        else if( tok[0] == 'F' )
            sscanf( tok + 1, "%u:%u", &clip->fps_num, &clip->fps_den );
        else if( tok[0] == 'C' && strncmp( tok + 1, "420", 3 ) )
        {
            fclose( f );
            return false;
        }
    }
    // One luma plane and two chroma planes of a quarter each: 352x288 gives 101376 * 3 / 2 =
    // 152064 bytes.
    size_t size = (size_t)clip->width * clip->height * 3 / 2;
    if( !size )
    {
        fclose( f );
        return false;
    }
    while( !max_frames || (int)clip->frames.size() < max_frames )
    {
        // The end of the file between two pictures is the normal way out; inside a picture it is
        // an error.
        if( !fgets( line, sizeof(line), f ) )
            break;
        // Only the prefix is compared because a FRAME line may carry parameters of its own.
        if( strncmp( line, "FRAME", 5 ) )
        {
            fclose( f );
            return false;
        }
        std::vector<uint8_t> pic( size );
        if( fread( pic.data(), 1, size, f ) != size )
        {
            fclose( f );
            return false;
        }
        clip->frames.push_back( std::move( pic ) );
    }
    fclose( f );
    return !clip->frames.empty();
}

// Reads each pair of name and count once per process. The reference stays valid for later callers,
// since inserting into a std::map does not move its elements.
const y4m_clip_t &cached_clip( const std::string &name, int frames )
{
    static std::map<std::string, y4m_clip_t> cache;
    std::string key = name + "#" + std::to_string( frames );
    auto it = cache.find( key );
    if( it == cache.end() )
    {
        y4m_clip_t clip;
        EXPECT_TRUE( read_y4m( media_path( name ), &clip, frames ) ) << name;
        it = cache.emplace( key, std::move( clip ) ).first;
    }
    return it->second;
}

bool log_capture_t::has( const std::string &text ) const
{
    return count( text ) > 0;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
int log_capture_t::count( const std::string &text ) const
{
    int n = 0;
    for( auto &l : lines )
        n += l.second.find( text ) != std::string::npos;
    return n;
}

// Gives the first line that begins with prefix, or an empty string when there is none.
std::string log_capture_t::find( const std::string &prefix ) const
{
    for( auto &l : lines )
        if( !l.second.compare( 0, prefix.size(), prefix ) )
            return l.second;
    return "";
}

static void log_to_capture( void *priv, int level, const char *fmt, va_list arg )
{
    char buf[4096];
    // Longer messages are cut to 4095 characters, still with a terminator.
    vsnprintf( buf, sizeof(buf), fmt, arg );
    ( (log_capture_t *)priv )->lines.emplace_back( level, buf );
}

// Stores only the pointer, so log must outlive every encoder opened with these parameters.
void capture_log( qenc_param_t *param, log_capture_t *log )
{
    param->pf_log = log_to_capture;
    param->p_log_private = log;
}

void test_param_default( qenc_param_t *param, int width, int height )
{
    // Has to come first, as it sets the whole struct and would undo the lines below.
    qenc_param_default( param );
    param->i_width = width;
    param->i_height = height;
    param->i_csp = QENC_CSP_I420;
    param->b_cabac = 0;
    param->i_threads = 1;
    param->i_keyint = 10;
    param->i_bframes = 0;
    // Constant QP, a single thread and no B-frames keep the output simple to predict; tests change
    // what they need after this call.
    param->rc.i_rc_method = QENC_RC_CQP;
    param->rc.i_qp = 26;
    param->i_fps_num = 25;
    param->i_fps_den = 1;
    param->i_log_level = QENC_LOG_INFO;
}

// Records the result of one encode call. A size of 0 means that no picture came out yet; it is
// kept in results but adds no picture.
static void collect( encode_result_t *r, int size, qenc_nal_t *nal, int i_nal, const qenc_picture_t &out )
{
    r->results.push_back( size );
    if( size <= 0 )
        return;
    out_picture_t p;
    p.i_type = out.i_type;
    p.b_keyframe = out.b_keyframe;
    p.i_pts = out.i_pts;
    p.i_dts = out.i_dts;
    p.size = size;
    int sum = 0;
    for( int i = 0; i < i_nal; i++ )
    {
        out_nal_t n;
        n.type = nal[i].i_type;
        n.ref_idc = nal[i].i_ref_idc;
        n.b_long_startcode = nal[i].b_long_startcode;
        // Copies the bytes, so the result does not depend on the encoder's buffers after the next
        // call or the close.
        n.bytes.assign( nal[i].p_payload, nal[i].p_payload + nal[i].i_payload );
        sum += nal[i].i_payload;
        r->stream.insert( r->stream.end(), n.bytes.begin(), n.bytes.end() );
        p.nals.push_back( std::move( n ) );
    }
    // The units must add up to the returned size. A mismatch is only noted here; encoding goes on
    // and encode_clip reports it through r.ok.
    if( sum != size )
        r->error = "encode returned " + std::to_string( size ) + " but its units hold " + std::to_string( sum );
    r->pictures.push_back( std::move( p ) );
}

// Points the image at the clip's own memory without copying, so the clip must outlive its use. The
// planes lie one after the other: for 352x288, U starts at byte 101376 and V at 101376 + 25344 =
// 126720.
void clip_image( const y4m_clip_t &clip, int i, qenc_image_t *img )
{
    const int w = clip.width, hh = clip.height;
    uint8_t *base = const_cast<uint8_t *>( clip.frames[i].data() );
    img->i_csp = QENC_CSP_I420;
    img->i_plane = 3;
    img->plane[0] = base;
    img->plane[1] = base + w * hh;
    img->plane[2] = base + w * hh + ( w / 2 ) * ( hh / 2 );
    img->i_stride[0] = w;
    img->i_stride[1] = img->i_stride[2] = w / 2;
}

// Encodes the whole clip and closes the encoder on every path after a successful open.
// before_close runs only when feeding and draining succeeded, while the handle is still open and
// no picture has to be fetched any more.
encode_result_t encode_clip( qenc_param_t *param, const y4m_clip_t &clip,
                             const std::function<void( qenc_t * )> &before_close )
{
    encode_result_t r;
    qenc_t *h = qenc_encoder_open( param );
    if( !h )
    {
        r.error = "open failed";
        return r;
    }
    r.max_delayed = qenc_encoder_maximum_delayed_frames( h );
    for( size_t i = 0; i < clip.frames.size(); i++ )
    {
        qenc_picture_t in, out;
        qenc_picture_init( &in );
        qenc_picture_init( &out );
        clip_image( clip, i, &in.img );
        // The picture number is the timestamp, so tests can match output pictures to input by
        // i_pts.
        in.i_pts = (int64_t)i;
        qenc_nal_t *nal = nullptr;
        int i_nal = 0;
        int size = qenc_encoder_encode( h, &nal, &i_nal, &in, &out );
        if( size < 0 )
        {
            r.error = "encode failed at picture " + std::to_string( i );
            qenc_encoder_close( h );
            return r;
        }
        collect( &r, size, nal, i_nal, out );
    }
    int guard = 0;
    // A null input picture asks for delayed output. The guard ends the loop after 1000 calls if
    // the encoder never reports itself empty.
    while( qenc_encoder_delayed_frames( h ) && guard++ < 1000 )
    {
        qenc_picture_t out;
        qenc_picture_init( &out );
        qenc_nal_t *nal = nullptr;
        int i_nal = 0;
        int size = qenc_encoder_encode( h, &nal, &i_nal, nullptr, &out );
        if( size < 0 )
        {
            r.error = "drain failed";
            qenc_encoder_close( h );
            return r;
        }
        collect( &r, size, nal, i_nal, out );
    }
    if( before_close )
        before_close( h );
    qenc_encoder_close( h );
    r.ok = r.error.empty();
    return r;
}

// Replaces each 4-byte big-endian length by a start code: 00 00 00 02 67 42 becomes 00 00 00 01 67
// 42. Empty input is valid and gives empty output.
std::vector<uint8_t> length_prefixed_to_annexb( const std::vector<uint8_t> &in, bool *ok )
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    *ok = true;
    while( pos + 4 <= in.size() )
    {
        size_t len = ( (size_t)in[pos] << 24 ) | ( (size_t)in[pos+1] << 16 ) | ( (size_t)in[pos+2] << 8 ) | in[pos+3];
        pos += 4;
        // A zero length or one that runs past the end clears ok; the units converted so far are
        // still returned.
        if( !len || pos + len > in.size() )
        {
            *ok = false;
            return out;
        }
        static const uint8_t sc[4] = { 0, 0, 0, 1 };
        out.insert( out.end(), sc, sc + 4 );
        out.insert( out.end(), in.begin() + pos, in.begin() + pos + len );
        pos += len;
    }
    // One to three bytes left over are too few for a length, so the input was cut off.
    if( pos != in.size() )
        *ok = false;
    return out;
}

// Lists type, start code length and header offset of each unit. In 00 00 00 01 67 the match is at
// i = 1 with a zero before it, so the start code is long, the offset is 4 and the type is 0x67 &
// 0x1f = 7.
std::vector<annexb_nal_t> parse_annexb( const std::vector<uint8_t> &in )
{
    std::vector<annexb_nal_t> nals;
    size_t i = 0;
    while( i + 3 <= in.size() )
    {
        if( in[i] == 0 && in[i+1] == 0 && in[i+2] == 1 )
        {
            bool b_long = i > 0 && in[i-1] == 0;
            // A start code at the very end has no header byte to read and is not listed.
            if( i + 3 < in.size() )
                nals.push_back( { in[i+3] & 0x1f, b_long, i + 3 } );
            i += 3;
        }
        else
            i++;
    }
    return nals;
}

} // namespace pellix_test
