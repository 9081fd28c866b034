/* A stand-in for the Avisynth scripting library: the entry points the
 * Avisynth input resolves, serving synthetic clips.  A "script" (or any
 * file opened through a source filter) is a text of key=value lines:
 *   type=YV12|I420|YV16|YV24|YV411|Y8|YUY2|BGR24|BGR32  width=  height=
 *   frames=  fps=num/den  fieldbased=0|1  tff=0|1  mtmode=n
 *   import_error=text  notclip=1  frame_error_at=n  weave_error=1
 * Sample x (in bytes) of row y of plane p of frame n is
 * (n * 7 + p * 50 + x + 3 * y) & 255; after weaving, frame n row y is row
 * y / 2 of field 2n + (y & 1) when top field first.
 * FAKE_AVS_FUNCTIONS: the source filters that exist (comma separated);
 * FAKE_AVS_FAIL: those of them that fail; FAKE_AVS_LOG: a file each invoked
 * name is appended to; FAKE_AVS_ENV_ERROR: an error the environment reports. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "frontend/avisynth_layer.h"

// Serves clips whose samples are computed from a formula, so a reader of them can check every
// byte. avs_invoke turns a script or source filter call into a reference-counted clip by way of
// open_script, and avs_get_frame builds a frame of it on request. Values, clips and frames are
// released through separate entry points, and two global counters record the clips and frames
// still alive so that a test can detect leaks. Error text is kept in the environment or the clip,
// so it must be read before its holder is freed. Environment variables are read at each call, so
// behaviour can change while the library stays loaded.
struct AVS_Clip
{
    // Holders of the clip, whether values or taken clips; unref frees it when the last one lets
    // go.
    int refs;
    AVS_VideoInfo vi;
    // -1 when no failure is asked for, since 0 is a real frame number.
    int frame_error_at;
    int weave_error;
    int woven;          /* frames are woven from fields */
    int field_height;
    // Empty until avs_get_frame fails, which is how avs_clip_get_error tells the two states apart.
    char error[64];
};

// mtmode belongs to the script opened last, as open_script resets it. error is the storage behind
// returned error values, so those are valid until the next error or the deletion of the
// environment.
struct AVS_ScriptEnvironment
{
    int mtmode;
    char error[256];
};

namespace {

int outstanding_frames = 0;
int outstanding_clips = 0;

// Opens and closes the file at each call, so the log is complete on disk at once and a test can
// read it while the library is loaded. Names are appended in call order, those of failing calls
// included.
void log_name( const char *name )
{
    const char *path = getenv( "FAKE_AVS_LOG" );
    if( !path )
        return;
    FILE *f = fopen( path, "a" );
    if( f )
    {
        fprintf( f, "%s\n", name );
        fclose( f );
    }
}

// Commas are put around both the list and the name so that whole names match: in
// ",DSS2,DirectShowSource," the name DSS2 is found but DSS is not. Spaces are not trimmed, and an
// unset variable matches nothing.
bool in_list( const char *env, const char *name )
{
    const char *list = getenv( env );
    if( !list )
        return false;
    std::string l = std::string( "," ) + list + ",";
    return l.find( std::string( "," ) + name + "," ) != std::string::npos;
}

// Copies the text into the environment, cut to 255 characters, because the caller's string may be
// short-lived. The value borrows that buffer and owns nothing to release.
AVS_Value error_value( AVS_ScriptEnvironment *env, const char *text )
{
    snprintf( env->error, sizeof(env->error), "%s", text );
    AVS_Value v;
    v.type = 'e';
    v.array_size = 0;
    v.d.string = env->error;
    return v;
}

// Hands over a reference the caller already holds and does not count a new one, so a clip that
// stays in use elsewhere needs its refs raised first.
AVS_Value clip_value( AVS_Clip *c )
{
    AVS_Value v;
    v.type = 'c';
    v.array_size = 0;
    v.d.clip = c;
    return v;
}

AVS_Clip *new_clip()
{
    AVS_Clip *c = (AVS_Clip *)calloc( 1, sizeof(AVS_Clip) );
    c->refs = 1;
    c->frame_error_at = -1;
    outstanding_clips++;
    return c;
}

// Accepts null. A clip leaves the count when it is freed, not at each release.
void unref( AVS_Clip *c )
{
    if( c && !--c->refs )
    {
        free( c );
        outstanding_clips--;
    }
}

// YV12 and I420 differ just in the flag for chroma order, which avs_get_frame uses to place the
// planes in memory. A name not listed, such as RGB64, gets the last value, which the tests expect
// to be refused as unsupported.
unsigned pixel_type_of( const char *t )
{
    if( !strcmp( t, "YV12" ) ) return AVS_CS_YV12 | AVS_CS_VPLANEFIRST;
    if( !strcmp( t, "I420" ) ) return AVS_CS_YV12 | AVS_CS_UPLANEFIRST;
    if( !strcmp( t, "YV16" ) ) return AVS_CS_YV16 | AVS_CS_VPLANEFIRST;
    if( !strcmp( t, "YV24" ) ) return AVS_CS_YV24 | AVS_CS_VPLANEFIRST;
    if( !strcmp( t, "YV411" ) ) return AVS_CS_YV411 | AVS_CS_VPLANEFIRST;
    if( !strcmp( t, "Y8" ) ) return AVS_CS_Y8;
    if( !strcmp( t, "YUY2" ) ) return AVS_CS_YUY2;
    if( !strcmp( t, "BGR24" ) ) return AVS_CS_BGR24;
    if( !strcmp( t, "BGR32" ) ) return AVS_CS_BGR32;
    return 0x12345;
}

// Starts from a complete default clip (64x48 YV12, 10 frames at 25/1), so a script needs to name
// only what differs. The returned value owns the clip's one reference.
AVS_Value open_script( AVS_ScriptEnvironment *env, const char *path )
{
    FILE *f = fopen( path, "r" );
    if( !f )
        return error_value( env, "Import: couldn't open the file" );
    AVS_Clip *c = new_clip();
    c->vi.width = 64;
    c->vi.height = 48;
    c->vi.fps_numerator = 25;
    c->vi.fps_denominator = 1;
    c->vi.num_frames = 10;
    c->vi.pixel_type = (int)pixel_type_of( "YV12" );
    env->mtmode = 0;
    char line[256];
    int notclip = 0;
    std::string import_error;
    while( fgets( line, sizeof(line), f ) )
    {
        char key[64], val[192];
        // A line without '=' or with nothing after it is skipped. The value runs to the end of the
        // line, spaces and further '=' signs included, so an error message can be given whole.
        if( sscanf( line, "%63[^=]=%191[^\n]", key, val ) != 2 )
            continue;
        // A repeated key overrides the earlier one, except that the field flags accumulate in
        // image_type. Without a tff line neither TFF nor BFF is set.
        if( !strcmp( key, "type" ) ) c->vi.pixel_type = (int)pixel_type_of( val );
        else if( !strcmp( key, "width" ) ) c->vi.width = atoi( val );
        else if( !strcmp( key, "height" ) ) c->vi.height = atoi( val );
        else if( !strcmp( key, "frames" ) ) c->vi.num_frames = atoi( val );
        else if( !strcmp( key, "fps" ) ) sscanf( val, "%u/%u", &c->vi.fps_numerator, &c->vi.fps_denominator );
        else if( !strcmp( key, "fieldbased" ) && atoi( val ) ) c->vi.image_type |= AVS_IT_FIELDBASED;
        else if( !strcmp( key, "tff" ) ) c->vi.image_type |= atoi( val ) ? AVS_IT_TFF : AVS_IT_BFF;
        else if( !strcmp( key, "mtmode" ) ) env->mtmode = atoi( val );
        else if( !strcmp( key, "import_error" ) ) import_error = val;
        else if( !strcmp( key, "notclip" ) ) notclip = atoi( val );
        else if( !strcmp( key, "frame_error_at" ) ) c->frame_error_at = atoi( val );
        else if( !strcmp( key, "weave_error" ) ) c->weave_error = atoi( val );
    }
    fclose( f );
    c->field_height = c->vi.height;
    if( !import_error.empty() || notclip )
    {
        // The clip is dropped before either refusal is returned, so a failed import leaves the
        // counters as they were. When both keys are given, notclip wins.
        unref( c );
        if( notclip )
        {
            AVS_Value v;
            v.type = 'i';
            v.array_size = 0;
            v.d.integer = 7;
            return v;
        }
        return error_value( env, import_error.c_str() );
    }
    return clip_value( c );
}

/* Bytes per row and rows of plane p. */
void plane_size( const AVS_Clip *c, int p, int *row, int *rows )
{
    unsigned pt = (unsigned)c->vi.pixel_type;
    int w = c->vi.width, h = c->vi.height;
    *row = w;
    *rows = h;
    // The whole constant is compared because the type constants share bits. The packed types
    // ignore p, so avs_get_frame lays out three equal planes for them, with the picture in the
    // first.
    if( ( pt & AVS_CS_BGR32 ) == AVS_CS_BGR32 ) { *row = 4 * w; return; }
    if( ( pt & AVS_CS_BGR24 ) == AVS_CS_BGR24 ) { *row = 3 * w; return; }
    if( ( pt & AVS_CS_YUY2 ) == AVS_CS_YUY2 ) { *row = 2 * w; return; }
    if( !p )
        return;
    // Types not listed, YV24 among them, keep chroma at luma size. Y8 gets empty chroma planes, so
    // the fill loop writes nothing for them.
    switch( pt & AVS_CS_PLANAR_MASK )
    {
        case AVS_CS_YV12:  *row = w / 2; *rows = h / 2; break;
        case AVS_CS_YV16:  *row = w / 2; break;
        case AVS_CS_YV411: *row = w / 4; break;
        case AVS_CS_Y8:    *row = 0; *rows = 0; break;
        default: break;
    }
}

} // namespace

extern "C" {

// The tests look this symbol up by name, so it must stay exported with C linkage. Zero means that
// everything handed out has been given back.
__attribute__((visibility("default"))) int fake_avs_outstanding( void )
{
    return outstanding_frames + outstanding_clips;
}

__attribute__((visibility("default"))) AVS_ScriptEnvironment *avs_create_script_environment( int version )
{
    if( version != AVS_INTERFACE_VERSION )
        return NULL;
    return (AVS_ScriptEnvironment *)calloc( 1, sizeof(AVS_ScriptEnvironment) );
}

__attribute__((visibility("default"))) void avs_delete_script_environment( AVS_ScriptEnvironment *env )
{
    free( env );
}

// Null, when the variable is unset, means no error; the env argument plays no part.
__attribute__((visibility("default"))) const char *avs_get_error( AVS_ScriptEnvironment *env )
{
    (void)env;
    return getenv( "FAKE_AVS_ENV_ERROR" );
}

// Four names always exist; a source filter exists just when FAKE_AVS_FUNCTIONS lists it, which
// lets a test choose where a search ends.
__attribute__((visibility("default"))) int avs_function_exists( AVS_ScriptEnvironment *env, const char *name )
{
    (void)env;
    return !strcmp( name, "Import" ) || !strcmp( name, "GetMTMode" ) || !strcmp( name, "Distributor" ) ||
           !strcmp( name, "Weave" ) || in_list( "FAKE_AVS_FUNCTIONS", name );
}

__attribute__((visibility("default"))) AVS_Value avs_invoke( AVS_ScriptEnvironment *env, const char *name, AVS_Value args,
                                                            const char **arg_names )
{
    (void)arg_names;
    log_name( name );
    if( !strcmp( name, "Import" ) )
        return args.type == 's' ? open_script( env, args.d.string ) : error_value( env, "Import: bad argument" );
    if( !strcmp( name, "GetMTMode" ) )
    {
        AVS_Value v;
        v.type = 'i';
        v.array_size = 0;
        v.d.integer = env->mtmode;
        return v;
    }
    if( !strcmp( name, "Distributor" ) && args.type == 'c' )
    {
        AVS_Clip *c = (AVS_Clip *)args.d.clip;
        // The same clip is returned with one more reference, so the argument and the result can be
        // released independently.
        c->refs++;
        return clip_value( c );
    }
    if( !strcmp( name, "Weave" ) && args.type == 'c' )
    {
        AVS_Clip *src = (AVS_Clip *)args.d.clip;
        if( src->weave_error )
            return error_value( env, "Weave: failed" );
        AVS_Clip *c = new_clip();
        *c = *src;
        // The struct copy above also brought over the source's reference count, which must go back
        // to 1 for the new clip. new_clip has already counted it, and it keeps no link to the
        // source, which may be released.
        c->refs = 1;
        c->vi.height = src->vi.height * 2;
        // Two fields make one frame: 10 fields of 288 rows at 25/1 become 5 frames of 576 rows at
        // 25/2. An odd last field is dropped.
        c->vi.num_frames = src->vi.num_frames / 2;
        c->vi.fps_denominator *= 2;
        // Just the field-based flag goes; TFF or BFF must remain, as avs_get_frame takes the field
        // order from it.
        c->vi.image_type &= ~AVS_IT_FIELDBASED;
        c->woven = 1;
        return clip_value( c );
    }
    if( in_list( "FAKE_AVS_FUNCTIONS", name ) && args.type == 's' )
    {
        // A failing filter must be in FAKE_AVS_FUNCTIONS as well, or it counts as missing. One
        // that works reads its file as a script, whatever the extension.
        if( in_list( "FAKE_AVS_FAIL", name ) )
            return error_value( env, "source filter failed" );
        return open_script( env, args.d.string );
    }
    return error_value( env, "there is no function named that" );
}

#ifndef FAKE_AVS_NO_TAKE_CLIP
// Adds a reference, so the value and the taken clip each need their own release. Building with
// FAKE_AVS_NO_TAKE_CLIP leaves this symbol out, which gives a library with an entry point missing.
__attribute__((visibility("default"))) AVS_Clip *avs_take_clip( AVS_Value v, AVS_ScriptEnvironment *env )
{
    (void)env;
    if( v.type != 'c' )
        return NULL;
    AVS_Clip *c = (AVS_Clip *)v.d.clip;
    c->refs++;
    return c;
}
#endif

__attribute__((visibility("default"))) void avs_release_clip( AVS_Clip *c )
{
    unref( c );
}

// Of the value types, clips alone own something; strings and errors are borrowed.
__attribute__((visibility("default"))) void avs_release_value( AVS_Value v )
{
    if( v.type == 'c' )
        unref( (AVS_Clip *)v.d.clip );
}

// Points into the clip, so it is valid only while a reference is held.
__attribute__((visibility("default"))) const AVS_VideoInfo *avs_get_video_info( AVS_Clip *c )
{
    return &c->vi;
}

__attribute__((visibility("default"))) const char *avs_clip_get_error( AVS_Clip *c )
{
    return c->error[0] ? c->error : NULL;
}

__attribute__((visibility("default"))) AVS_VideoFrame *avs_get_frame( AVS_Clip *c, int n )
{
    // There is no check against num_frames: frame 5 of a 5-frame clip would be served, so refusing
    // it is up to the caller. Frame -1 fails here by default, as it equals the unset
    // frame_error_at.
    if( n == c->frame_error_at )
    {
        snprintf( c->error, sizeof(c->error), "fake read error" );
        return NULL;
    }
    int row[3], rows[3], pitch[3];
    size_t offset[3], total = 0;
    for( int p = 0; p < 3; p++ )
    {
        plane_size( c, p, &row[p], &rows[p] );
        // Leaves at least 16 bytes of padding and rounds to a multiple of 32: a 64-byte row gets a
        // pitch of 96, so a caller that takes the width for the stride reads wrong samples.
        pitch[p] = ( row[p] + 16 + 31 ) & ~31;  /* padded, as the library pads */
        offset[p] = total;
        total += (size_t)pitch[p] * rows[p];
    }
    AVS_VideoFrameBuffer *vfb = (AVS_VideoFrameBuffer *)calloc( 1, sizeof(AVS_VideoFrameBuffer) );
    vfb->data = (unsigned char *)calloc( 1, total + 64 );
    vfb->data_size = (int)total;
    AVS_VideoFrame *f = (AVS_VideoFrame *)calloc( 1, sizeof(AVS_VideoFrame) );
    f->refcount = 1;
    f->vfb = vfb;
    f->offset = (int)offset[0];
    f->pitch = pitch[0];
    f->row_size = row[0];
    f->height = rows[0];
    /* Chroma in memory in the pixel type's order: V first for YV types. */
    int v_first = ( (unsigned)c->vi.pixel_type & AVS_CS_VPLANEFIRST ) != 0;
    f->offsetU = (int)( v_first ? offset[2] : offset[1] );
    f->offsetV = (int)( v_first ? offset[1] : offset[2] );
    f->pitchUV = pitch[1];
    f->row_sizeUV = row[1];
    f->heightUV = rows[1];
    static const int ids[3] = { AVS_PLANAR_Y, AVS_PLANAR_U, AVS_PLANAR_V };
    for( int p = 0; p < 3; p++ )
    {
        // The accessors work from the offsets and pitches set above, so those must be filled in
        // first. p counts Y, U, V here whatever the order in memory.
        uint8_t *dst = (uint8_t *)avs_get_read_ptr_p( f, ids[p] );
        int stride = avs_get_pitch_p( f, ids[p] );
        for( int y = 0; y < rows[p]; y++ )
            for( int x = 0; x < row[p]; x++ )
            {
                int fn = n, fy = y;
                if( c->woven )
                {
                    int top = ( c->vi.image_type & AVS_IT_TFF ) ? 0 : 1;
                    // With top field first, frame 1 takes row 0 from field 2 and row 1 from field
                    // 3; otherwise the XOR swaps them. Both are row 0 of their field.
                    fn = 2 * n + ( ( y & 1 ) ^ top );
                    fy = y / 2;
                }
                dst[y * stride + x] = (uint8_t)( ( fn * 7 + p * 50 + x + 3 * fy ) & 255 );
            }
    }
    outstanding_frames++;
    return f;
}

// Frees at once without looking at refcount. A frame holds no reference to its clip, so the two
// can be released in either order.
__attribute__((visibility("default"))) void avs_release_video_frame( AVS_VideoFrame *f )
{
    if( !f )
        return;
    free( f->vfb->data );
    free( f->vfb );
    free( f );
    outstanding_frames--;
}

}
