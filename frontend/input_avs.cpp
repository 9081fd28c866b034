/* Avisynth input: scripts, or any file through Avisynth's source filters.
 * The scripting library is loaded at run time (PELLIX_AVISYNTH_LIBRARY may
 * name it by path; otherwise libavisynth.so is looked up on the library
 * path).  Pictures are the library's frames, used in place. */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "frontend/avisynth_layer.h"
#include "frontend/input.h"

namespace {

// State of one open script or media file. The clip, the environment and the function pointers all
// depend on library staying loaded, which fixes the order in release_all.
struct avs_hnd_t
{
    AVS_Clip *clip;
    AVS_ScriptEnvironment *env;
    void *library;
    // Upper bound for the frame numbers avs_in_read_frame accepts.
    int num_frames;
    // Entry points looked up by load_library. Two are optional and may be NULL:
    // avs_delete_script_environment and avs_get_error.
    struct
    {
        avs_clip_get_error_func avs_clip_get_error;
        avs_create_script_environment_func avs_create_script_environment;
        avs_delete_script_environment_func avs_delete_script_environment;
        avs_get_error_func avs_get_error;
        avs_get_frame_func avs_get_frame;
        avs_get_video_info_func avs_get_video_info;
        avs_function_exists_func avs_function_exists;
        avs_invoke_func avs_invoke;
        avs_release_clip_func avs_release_clip;
        avs_release_value_func avs_release_value;
        avs_release_video_frame_func avs_release_video_frame;
        avs_take_clip_func avs_take_clip;
    } func;
};

// Returns -1 from the function that uses it and releases nothing, so values held at that point
// must be released first.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "avs", QENC_LOG_ERROR, __VA_ARGS__ ); return -1; } } while( 0 )

// A variable set to an empty string counts as unset.
const char *library_name( void )
{
    const char *env = getenv( "PELLIX_AVISYNTH_LIBRARY" );
    return env && *env ? env : "libavisynth.so";
}

// One name serves as the member, the symbol and, with _func added, the pointer type. The macro
// needs a local h and a fail label in the function around it.
#define LOAD( name, required ) \
    do { \
        h->func.name = (name##_func)dlsym( h->library, #name ); \
        if( required && !h->func.name ) \
            goto fail; \
    } while( 0 )

int load_library( avs_hnd_t *h )
{
    h->library = dlopen( library_name(), RTLD_NOW | RTLD_LOCAL );
    if( !h->library )
        return -1;
    LOAD( avs_clip_get_error, 1 );
    LOAD( avs_create_script_environment, 1 );
    LOAD( avs_delete_script_environment, 0 );
    LOAD( avs_get_error, 0 );
    LOAD( avs_get_frame, 1 );
    LOAD( avs_get_video_info, 1 );
    LOAD( avs_function_exists, 1 );
    LOAD( avs_invoke, 1 );
    LOAD( avs_release_clip, 1 );
    LOAD( avs_release_value, 1 );
    LOAD( avs_release_video_frame, 1 );
    LOAD( avs_take_clip, 1 );
    return 0;
// Clearing the handle matters: the failed open goes on to release_all, which would otherwise close
// the library a second time.
fail:
    dlclose( h->library );
    h->library = NULL;
    return -1;
}

/* A pixel format known only to Libav, by its name in the running libavutil. */
int other_csp( const char *name )
{
    return CLI_CSP_OTHER | ( (int)av_get_pix_fmt( name ) & CLI_CSP_MASK );
}

/* The front end's colour-space word of an Avisynth pixel type. */
int csp_of_pixel_type( unsigned pt )
{
    // These constants combine several bits, some of them shared between formats, so the whole
    // pattern is compared rather than tested for any bit. Avisynth stores RGB bottom row first,
    // hence the flip flag.
    if( ( pt & AVS_CS_BGR32 ) == AVS_CS_BGR32 )
        return CLI_CSP_BGRA | CLI_CSP_VFLIP;
    if( ( pt & AVS_CS_BGR24 ) == AVS_CS_BGR24 )
        return CLI_CSP_BGR | CLI_CSP_VFLIP;
    if( ( pt & AVS_CS_YUY2 ) == AVS_CS_YUY2 )
        return other_csp( "yuyv422" );
    switch( pt & AVS_CS_PLANAR_MASK )
    {
        case AVS_CS_YV24:  return CLI_CSP_I444;
        case AVS_CS_YV16:  return CLI_CSP_I422;
        case AVS_CS_YV12:  return CLI_CSP_I420;
        case AVS_CS_YV411: return other_csp( "yuv411p" );
        case AVS_CS_Y8:    return other_csp( "gray" );
        // Zero means unsupported; open_file turns it into an error.
        default:           return 0;
    }
}

// Copes with a handle filled only in part, as after a failed open. The clip goes before its
// environment, and the library last, because the release functions are code inside it.
void release_all( avs_hnd_t *h )
{
    if( h->clip )
        h->func.avs_release_clip( h->clip );
    h->clip = NULL;
    if( h->env && h->func.avs_delete_script_environment )
        h->func.avs_delete_script_environment( h->env );
    h->env = NULL;
    if( h->library )
        dlclose( h->library );
    h->library = NULL;
}

// Also cleans up after a failed open, and accepts a null handle.
int avs_in_close_file( hnd_t handle )
{
    avs_hnd_t *h = (avs_hnd_t *)handle;
    if( h )
    {
        release_all( h );
        free( h );
    }
    return 0;
}

/* The clip of a script or of a source filter, as an invoke result (to be
 * released by the caller); 0 or -1 after a logged error. */
int open_clip( avs_hnd_t *h, char *psz_filename, AVS_Value *out )
{
    // The text after the last dot selects the method. A name without a dot gives an empty
    // extension and goes to the general source filters.
    const char *dot = strrchr( psz_filename, '.' );
    const char *ext = dot ? dot + 1 : "";
    AVS_Value arg = avs_new_value_string( psz_filename );
    if( !strcasecmp( ext, "avs" ) )
    {
        AVS_Value res = h->func.avs_invoke( h->env, "Import", arg, NULL );
        if( avs_is_error( res ) )
        {
            cli_log( "avs", QENC_LOG_ERROR, "%s\n", avs_as_error( res ) );
            h->func.avs_release_value( res );
            return -1;
        }
        /* A script in a multithreaded mode needs the distributor at its end. */
        AVS_Value mode = h->func.avs_invoke( h->env, "GetMTMode", avs_new_value_bool( 0 ), NULL );
        // An error or any other non-integer result counts as mode 0, so a library without
        // GetMTMode still opens the script.
        int mt = avs_is_int( mode ) ? mode.d.integer : 0;
        h->func.avs_release_value( mode );
        // Outside modes 1 to 4, or when the script gave no clip, the result is passed on as it is;
        // open_file checks that it is a clip.
        if( mt >= 1 && mt <= 4 && avs_is_clip( res ) )
        {
            AVS_Value dist = h->func.avs_invoke( h->env, "Distributor", res, NULL );
            // The script's value is released whether or not Distributor succeeded, so from here
            // only dist is left to release.
            h->func.avs_release_value( res );
            res = dist;
            if( avs_is_error( res ) )
            {
                cli_log( "avs", QENC_LOG_ERROR, "%s\n", avs_as_error( res ) );
                h->func.avs_release_value( res );
                return -1;
            }
        }
        *out = res;
        return 0;
    }

    // At most four entries are used: one chosen by extension, then the three general filters. For
    // "a.avi" the order is AVISource, FFmpegSource2, DSS2, DirectShowSource.
    const char *filters[6];
    int n = 0;
    if( !strcasecmp( ext, "avi" ) )
        filters[n++] = "AVISource";
    if( !strcasecmp( ext, "d2v" ) )
        filters[n++] = "MPEG2Source";
    if( !strcasecmp( ext, "dga" ) )
        filters[n++] = "AVCSource";
    filters[n++] = "FFmpegSource2";
    filters[n++] = "DSS2";
    filters[n++] = "DirectShowSource";
    for( int i = 0; i < n; i++ )
    {
        cli_log( "avs", QENC_LOG_INFO, "trying %s... ", filters[i] );
        // Asking first tells a filter that isn't installed from one that is but can't open the
        // file.
        if( !h->func.avs_function_exists( h->env, filters[i] ) )
        {
            cli_printf( QENC_LOG_INFO, "not found\n" );
            continue;
        }
        // The 12 characters compared leave out the version digit. Indexing can take long, so the
        // note is flushed before the call starts.
        if( !strncasecmp( filters[i], "FFmpegSource", 12 ) )
        {
            cli_printf( QENC_LOG_INFO, "indexing... " );
            fflush( stderr );
        }
        AVS_Value res = h->func.avs_invoke( h->env, filters[i], arg, NULL );
        // A failure here isn't final: the error value is released and the next filter tried. Only
        // running out of filters fails the open.
        if( avs_is_error( res ) )
        {
            cli_printf( QENC_LOG_INFO, "failed\n" );
            h->func.avs_release_value( res );
            continue;
        }
        cli_printf( QENC_LOG_INFO, "succeeded\n" );
        *out = res;
        return 0;
    }
    FAIL_IF_ERROR( 1, "unable to find source filter to open `%s'\n", psz_filename );
}

// Loads the library, makes the environment, gets the clip and fills info from it. On failure h may
// hold some of these; avs_in_open_file then releases them through avs_in_close_file.
int open_file( char *psz_filename, avs_hnd_t *h, cli_video_info_t *info )
{
    FAIL_IF_ERROR( load_library( h ), "failed to load avisynth\n" );
    h->env = h->func.avs_create_script_environment( AVS_INTERFACE_VERSION );
    if( h->func.avs_get_error )
    {
        const char *error = h->func.avs_get_error( h->env );
        FAIL_IF_ERROR( error, "%s\n", error );
    }
    FAIL_IF_ERROR( !h->env, "failed to create the avisynth script environment\n" );

    AVS_Value res;
    if( open_clip( h, psz_filename, &res ) )
        return -1;
    if( !avs_is_clip( res ) )
    {
        h->func.avs_release_value( res );
        FAIL_IF_ERROR( 1, "`%s' didn't return a video clip\n", psz_filename );
    }
    // The clip taken is a reference of its own, separate from res. res is kept until the field
    // check is done because Weave needs it as its argument.
    h->clip = h->func.avs_take_clip( res, h->env );
    const AVS_VideoInfo *vi = h->clip ? h->func.avs_get_video_info( h->clip ) : NULL;
    // Avisynth reports a width of 0 for a clip without video, such as one with sound only.
    if( !vi || !vi->width )
    {
        h->func.avs_release_value( res );
        FAIL_IF_ERROR( 1, "`%s' has no video data\n", psz_filename );
    }
    // Each picture of such a clip is a single field. Weave joins them in pairs, so 200 fields of
    // 720x288 become 100 frames of 720x576; info is therefore filled from the woven clip further
    // down.
    if( vi->image_type & AVS_IT_FIELDBASED )
    {
        cli_log( "avs", QENC_LOG_WARNING, "detected fieldbased (separated) input, weaving to frames\n" );
        AVS_Value woven = h->func.avs_invoke( h->env, "Weave", res, NULL );
        if( avs_is_error( woven ) || !avs_is_clip( woven ) )
        {
            h->func.avs_release_value( woven );
            h->func.avs_release_value( res );
            FAIL_IF_ERROR( 1, "couldn't weave fields into frames\n" );
        }
        h->func.avs_release_value( res );
        res = woven;
        // vi points into the clip released here, so it has to be fetched again from the new one.
        h->func.avs_release_clip( h->clip );
        h->clip = h->func.avs_take_clip( res, h->env );
        vi = h->clip ? h->func.avs_get_video_info( h->clip ) : NULL;
        if( !vi || !vi->width )
        {
            h->func.avs_release_value( res );
            FAIL_IF_ERROR( 1, "`%s' has no video data\n", psz_filename );
        }
        // Set only for woven input; otherwise interlaced and tff keep the values the caller passed
        // in.
        info->interlaced = 1;
        info->tff = !!( vi->image_type & AVS_IT_TFF );
    }
    h->func.avs_release_value( res );

    // A width of 0 was refused above, so only a negative one is left to catch. A clip of 0 frames
    // passes, and its first read then returns -1.
    FAIL_IF_ERROR( vi->width < 0 || vi->height <= 0 || vi->num_frames < 0, "`%s' has an invalid size %dx%d or %d frames\n",
                   psz_filename, vi->width, vi->height, vi->num_frames );
    info->width = vi->width;
    info->height = vi->height;
    info->fps_num = vi->fps_numerator;
    info->fps_den = vi->fps_denominator;
    h->num_frames = info->num_frames = vi->num_frames;
    info->thread_safe = 1;
    info->csp = csp_of_pixel_type( (unsigned)vi->pixel_type );
    FAIL_IF_ERROR( !info->csp, "`%s' has an unsupported pixel type 0x%x\n", psz_filename, (unsigned)vi->pixel_type );
    // Timing comes from the frame rate alone; avs_in_read_frame sets no timestamps.
    info->vfr = 0;
    return 0;
}

// The handle is stored only on success. The file is opened here just to see that it exists and is
// regular: Avisynth opens it again by name, which would not work for data from a pipe.
int avs_in_open_file( char *psz_filename, hnd_t *p_handle, cli_video_info_t *info, cli_input_opt_t *opt )
{
    (void)opt;
    FILE *fh = fopen( psz_filename, "r" );
    if( !fh )
        return -1;
    int b_regular = cli_is_regular_file( fh );
    fclose( fh );
    FAIL_IF_ERROR( !b_regular, "AVS input is incompatible with non-regular file `%s'\n", psz_filename );

    avs_hnd_t *h = (avs_hnd_t *)calloc( 1, sizeof(avs_hnd_t) );
    if( !h )
        return -1;
    if( open_file( psz_filename, h, info ) )
    {
        avs_in_close_file( h );
        return -1;
    }
    *p_handle = h;
    return 0;
}

// Allocates no picture memory; it records the format and the plane count that avs_in_read_frame
// relies on. The plane pointers stay null until a frame is read.
int avs_in_picture_alloc( cli_pic_t *pic, int csp, int width, int height )
{
    memset( pic, 0, sizeof(*pic) );
    pic->img.csp = csp;
    pic->img.width = width;
    pic->img.height = height;
    // Formats without an entry are the ones made by other_csp. Of those, yuv411p has three planes,
    // while yuyv422 and gray have one. The flip flag is masked off so that it can't upset the
    // comparison.
    const cli_csp_t *c = cli_get_csp( csp );
    if( c )
        pic->img.planes = c->planes;
    else
        pic->img.planes = ( csp & ~CLI_CSP_VFLIP ) == other_csp( "yuv411p" ) ? 3 : 1;
    return 0;
}

// Points the picture at the planes of the library's frame without copying. A successful read must
// be paired with avs_in_release_frame, which gives the frame back.
int avs_in_read_frame( cli_pic_t *pic, hnd_t handle, int i_frame )
{
    static const int plane_ids[3] = { AVS_PLANAR_Y, AVS_PLANAR_U, AVS_PLANAR_V };
    avs_hnd_t *h = (avs_hnd_t *)handle;
    // Running past the last frame is the normal end of input, so it returns -1 without a message,
    // unlike the read error below.
    if( i_frame < 0 || i_frame >= h->num_frames )
        return -1;
    AVS_VideoFrame *frm = h->func.avs_get_frame( h->clip, i_frame );
    pic->opaque = frm;
    // Avisynth records a failed read on the clip, so a frame pointer alone doesn't prove success
    // and both are checked.
    const char *err = h->func.avs_clip_get_error( h->clip );
    if( err || !frm )
    {
        cli_log( "avs", QENC_LOG_ERROR, "%s occurred while reading frame %d\n", err ? err : "no frame", i_frame );
        if( frm )
            h->func.avs_release_video_frame( frm );
        // Cleared so that a later release doesn't give the same frame back twice.
        pic->opaque = NULL;
        return -1;
    }
    for( int i = 0; i < pic->img.planes && i < 3; i++ )
    {
        // Packed formats have a single plane, which is read under the Y identifier.
        int id = pic->img.planes > 1 ? plane_ids[i] : AVS_PLANAR_Y;
        // The pointer is valid only while the frame is held. The cast drops const to suit the
        // picture's field; the memory still belongs to Avisynth.
        pic->img.plane[i] = (uint8_t *)avs_get_read_ptr_p( frm, id );
        pic->img.stride[i] = avs_get_pitch_p( frm, id );
    }
    return 0;
}

// Clearing opaque makes a second call harmless. The plane pointers are left as they were and must
// not be used after this.
int avs_in_release_frame( cli_pic_t *pic, hnd_t handle )
{
    avs_hnd_t *h = (avs_hnd_t *)handle;
    if( pic->opaque )
        h->func.avs_release_video_frame( (AVS_VideoFrame *)pic->opaque );
    pic->opaque = NULL;
    return 0;
}

// Only wipes the record. A frame still held in opaque would be lost, so avs_in_release_frame comes
// first.
void avs_in_picture_clean( cli_pic_t *pic )
{
    memset( pic, 0, sizeof(*pic) );
}

} // namespace

// The entries are positional and must follow the member order of cli_input_t.
const cli_input_t avs_input = { avs_in_open_file, avs_in_picture_alloc, avs_in_read_frame, avs_in_release_frame,
                                avs_in_picture_clean, avs_in_close_file };
