/* Libav input: any file the FFmpeg libraries can demultiplex, decoded on the
 * reading thread.  Pictures point into the decoder's frame; they are valid
 * until the next read. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include "frontend/input.h"

// Opens a media file through libavformat, picks its first video stream and hands out decoded
// pictures by number. Opening already decodes picture 0, because its pixel format and interlacing
// flags go into the stream info; the first read can then return that picture without decoding it
// again. Later reads run the decoder forward until the wanted picture is the latest one, so
// numbers must not go backwards. All state sits in one handle, and a failed open goes through the
// ordinary close to free what it had acquired.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "lavf", QENC_LOG_ERROR, __VA_ARGS__ ); return -1; } } while( 0 )

namespace {

struct lavf_hnd_t
{
    AVFormatContext *lavf;
    AVCodecContext *lavc;
    int stream_id;
    int next_frame;         /* pictures decoded so far */
    int vfr_input;          /* always 0: the loop numbers the pictures */
    int first_pending;      /* picture 0, decoded at open, not yet handed out */
    int b_eof;              /* the demuxer is exhausted, the decoder drained */
    AVFrame *frame;         /* the latest decoded picture */
    AVPacket *pkt;
};

/* Decodes pictures until picture n is the latest one; 0 or -1 (end of input
 * or a failure). */
int decode_to( lavf_hnd_t *h, int n )
{
    // next_frame is one more than the number of the picture now in h->frame. With next_frame at 1,
    // a request for picture 3 decodes 1, 2 and 3 into the same frame and leaves next_frame at 4.
    while( n >= h->next_frame )
    {
        int got = 0;
        while( !got )
        {
            // The decoder is asked before it is fed: one packet may yield several pictures, and
            // only EAGAIN means that it needs more input.
            int ret = avcodec_receive_frame( h->lavc, h->frame );
            if( !ret )
            {
                got = 1;
                break;
            }
            if( ret == AVERROR_EOF )
                return -1;
            if( ret != AVERROR( EAGAIN ) )
            {
                cli_log( "lavf", QENC_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame );
                // Before the end of the input a failed picture is skipped without raising
                // next_frame, so the next good one takes its number. While draining, an error ends
                // the read.
                if( h->b_eof )
                    return -1;
                continue;
            }
            if( h->b_eof )
                return -1; /* the decoder wants input that will never come */
            ret = av_read_frame( h->lavf, h->pkt );
            if( ret < 0 )
            {
                /* End of file: drain the decoder. */
                h->b_eof = 1;
                // A NULL packet starts draining: the pictures the decoder still holds back come
                // out of the following receive calls until AVERROR_EOF.
                if( avcodec_send_packet( h->lavc, NULL ) < 0 )
                    return -1;
                continue;
            }
            if( h->pkt->stream_index == h->stream_id )
            {
                if( avcodec_send_packet( h->lavc, h->pkt ) < 0 )
                    cli_log( "lavf", QENC_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame );
            }
            // av_read_frame hands over a reference each time, so packets of other streams must be
            // released too.
            av_packet_unref( h->pkt );
        }
        h->next_frame++;
    }
    return 0;
}

void fill_picture( lavf_hnd_t *h, cli_pic_t *p_pic, cli_video_info_t *info )
{
    for( int i = 0; i < 4; i++ )
    {
        p_pic->img.plane[i] = h->frame->data[i];
        p_pic->img.stride[i] = h->frame->linesize[i];
    }
    p_pic->img.width = h->frame->width;
    p_pic->img.height = h->frame->height;
    // The FFmpeg format number is kept in the low bits beside the CLI_CSP_OTHER flag, which needs
    // a value from 0 to CLI_CSP_MASK. read_frame_internal checks that range before a picture is
    // first filled in.
    p_pic->img.csp = h->frame->format | CLI_CSP_OTHER;
    p_pic->img.planes = 4;
    if( info )
    {
        info->interlaced = h->frame->interlaced_frame;
        info->tff = h->frame->top_field_first;
    }
}

int read_frame_internal( cli_pic_t *p_pic, lavf_hnd_t *h, int i_frame, cli_video_info_t *info )
{
    // Only the call made while opening passes info, so this branch serves real reads. The flag is
    // dropped even when a later picture is wanted, since decoding on overwrites picture 0.
    if( h->first_pending && !info )
    {
        /* Picture 0 was decoded at open and is still the latest. */
        h->first_pending = 0;
        if( !i_frame )
        {
            fill_picture( h, p_pic, NULL );
            return 0;
        }
    }
    if( decode_to( h, i_frame ) )
        return -1;
    if( h->frame->format < 0 || h->frame->format > CLI_CSP_MASK )
    {
        cli_log( "lavf", QENC_LOG_ERROR, "unsupported pixel format %d on frame %d\n", h->frame->format, i_frame );
        return -1;
    }
    fill_picture( h, p_pic, info );
    return 0;
}

int lavf_in_picture_alloc( cli_pic_t *pic, int csp, int width, int height )
{
    /* The planes are the decoder's: nothing is allocated. */
    memset( pic, 0, sizeof(*pic) );
    pic->img.csp = csp;
    pic->img.width = width;
    pic->img.height = height;
    pic->img.planes = 4;
    return 0;
}

int lavf_in_read_frame( cli_pic_t *pic, hnd_t handle, int i_frame )
{
    return read_frame_internal( pic, (lavf_hnd_t *)handle, i_frame, NULL );
}

int lavf_in_release_frame( cli_pic_t *pic, hnd_t handle )
{
    (void)pic;
    (void)handle;
    return 0;
}

void lavf_in_picture_clean( cli_pic_t *pic )
{
    memset( pic, 0, sizeof(*pic) );
}

int lavf_in_close_file( hnd_t handle )
{
    lavf_hnd_t *h = (lavf_hnd_t *)handle;
    if( !h )
        return 0;
    // Each of these calls accepts a pointer that is still NULL, so a handle whose opening stopped
    // halfway can be closed here as well.
    avcodec_free_context( &h->lavc );
    avformat_close_input( &h->lavf );
    av_frame_free( &h->frame );
    av_packet_free( &h->pkt );
    free( h );
    return 0;
}

int open_file( char *psz_filename, lavf_hnd_t *h, cli_video_info_t *info, cli_input_opt_t *opt )
{
    AVDictionary *options = NULL;
    const AVInputFormat *format = NULL;
    if( opt->resolution )
    {
        int w = 0, h_ = 0;
        // Checked before anything is put in options, so this return has no dictionary to free. The
        // two numbers serve the check alone; the demuxer gets the string.
        FAIL_IF_ERROR( sscanf( opt->resolution, "%dx%d", &w, &h_ ) != 2 || w <= 0 || h_ <= 0,
                       "invalid resolution `%s'\n", opt->resolution );
        av_dict_set( &options, "video_size", opt->resolution, 0 );
        const char *csp = opt->colorspace ? opt->colorspace : "yuv420p";
        if( av_get_pix_fmt( csp ) == AV_PIX_FMT_NONE )
        {
            // The macro returns from the function, so the dictionary has to be freed before it.
            av_dict_free( &options );
            FAIL_IF_ERROR( 1, "unsupported colorspace: %s\n", csp );
        }
        av_dict_set( &options, "pixel_format", csp, 0 );
    }
    if( opt->format )
    {
        format = av_find_input_format( opt->format );
        if( !format )
        {
            av_dict_free( &options );
            FAIL_IF_ERROR( 1, "unknown file format: %s\n", opt->format );
        }
    }
    const char *path = strcmp( psz_filename, "-" ) ? psz_filename : "pipe:";
    // Entries the demuxer did not use are left in options and are ours to free, whether or not
    // opening worked. On failure h->lavf is left NULL.
    int ret = avformat_open_input( &h->lavf, path, format, &options );
    av_dict_free( &options );
    FAIL_IF_ERROR( ret < 0, "could not open input file\n" );
    FAIL_IF_ERROR( avformat_find_stream_info( h->lavf, NULL ) < 0, "could not find input stream info\n" );

    int i = 0;
    while( i < (int)h->lavf->nb_streams && h->lavf->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO )
        i++;
    FAIL_IF_ERROR( i == (int)h->lavf->nb_streams, "could not find video stream\n" );
    h->stream_id = i;
    AVStream *st = h->lavf->streams[i];
    /* Only the video stream is decoded; the demuxer may drop the others. */
    for( unsigned s = 0; s < h->lavf->nb_streams; s++ )
        if( (int)s != i )
            h->lavf->streams[s]->discard = AVDISCARD_ALL;
    info->fps_num = st->r_frame_rate.num;
    info->fps_den = st->r_frame_rate.den;
    info->timebase_num = st->time_base.num;
    info->timebase_den = st->time_base.den;
    /* Libav input never gets the read-ahead thread. */
    info->thread_safe = 0;

    const AVCodec *codec = avcodec_find_decoder( st->codecpar->codec_id );
    h->lavc = codec ? avcodec_alloc_context3( codec ) : NULL;
    FAIL_IF_ERROR( !h->lavc || avcodec_parameters_to_context( h->lavc, st->codecpar ) < 0 ||
                   avcodec_open2( h->lavc, codec, NULL ) < 0, "could not find decoder for video stream\n" );

    h->frame = av_frame_alloc();
    h->pkt = av_packet_alloc();
    FAIL_IF_ERROR( !h->frame || !h->pkt, "malloc failed\n" );
    cli_pic_t first;
    memset( &first, 0, sizeof(first) );
    if( read_frame_internal( &first, h, 0, info ) )
        return -1;
    h->first_pending = 1;

    info->width = h->lavc->width;
    info->height = h->lavc->height;
    info->csp = first.img.csp;
    // 0 stands for an unknown count. One too large for an int is dropped, not clamped: 300 stays
    // 300, 3000000000 gives 0.
    info->num_frames = st->nb_frames > 0 && st->nb_frames < INT32_MAX ? (int)st->nb_frames : 0;
    /* The decoder's aspect ratio; containers that carry their own (such as
     * YUV4MPEG2) leave it on the stream. */
    AVRational sar = h->lavc->sample_aspect_ratio;
    // FFmpeg marks an unknown aspect ratio with a zero numerator. If the stream has none either,
    // the values already in info stay untouched.
    if( sar.num <= 0 || sar.den <= 0 )
        sar = st->sample_aspect_ratio;
    if( sar.num > 0 && sar.den > 0 )
    {
        info->sar_width = sar.num;
        info->sar_height = sar.den;
    }
    info->vfr = h->vfr_input;

    const char *ext = strrchr( psz_filename, '.' );
    if( ext && !strcasecmp( ext + 1, "avs" ) &&
        ( h->lavc->pix_fmt == AV_PIX_FMT_BGR24 || h->lavc->pix_fmt == AV_PIX_FMT_BGRA ) )
        info->csp |= CLI_CSP_VFLIP;
    return 0;
}

int lavf_in_open_file( char *psz_filename, hnd_t *p_handle, cli_video_info_t *info, cli_input_opt_t *opt )
{
    // Must be zeroed: after a failed open, closing looks at pointers that open_file may never have
    // set.
    lavf_hnd_t *h = (lavf_hnd_t *)calloc( 1, sizeof(lavf_hnd_t) );
    if( !h )
        return -1;
    if( open_file( psz_filename, h, info, opt ) )
    {
        lavf_in_close_file( h );
        return -1;
    }
    *p_handle = h;
    return 0;
}

} // namespace

const cli_input_t lavf_input = { lavf_in_open_file, lavf_in_picture_alloc, lavf_in_read_frame, lavf_in_release_frame,
                                 lavf_in_picture_clean, lavf_in_close_file };
