/* The few declarations of the Avisynth scripting library's C interface that
 * the Avisynth input uses.  The library is loaded at run time and every
 * entry point is resolved by name; the values, video information and frame
 * records below are the layouts the input and the library agree on. */
#ifndef PELLIX_FRONTEND_AVISYNTH_LAYER_H
#define PELLIX_FRONTEND_AVISYNTH_LAYER_H

#include <stdint.h>

extern "C" {

/* The interface version asked for when creating the environment. */
#define AVS_INTERFACE_VERSION 2

/* Pixel types (bit layout of the 2.6 interface). */
#define AVS_CS_BGR         ( 1u << 28 )
#define AVS_CS_YUV         ( 1u << 29 )
#define AVS_CS_INTERLEAVED ( 1u << 30 )
#define AVS_CS_PLANAR      ( 1u << 31 )
#define AVS_CS_BGR24       ( ( 1u << 0 ) | AVS_CS_BGR | AVS_CS_INTERLEAVED )
#define AVS_CS_BGR32       ( ( 1u << 1 ) | AVS_CS_BGR | AVS_CS_INTERLEAVED )
#define AVS_CS_YUY2        ( ( 1u << 2 ) | AVS_CS_YUV | AVS_CS_INTERLEAVED )
#define AVS_CS_VPLANEFIRST ( 1u << 3 )
#define AVS_CS_UPLANEFIRST ( 1u << 4 )
#define AVS_CS_PLANAR_MASK 0xF0070707u
#define AVS_CS_YV24        0xA0000303u
#define AVS_CS_YV16        0xA0000300u
#define AVS_CS_YV12        0xA0000000u /* also I420: the plane order bits are masked off */
#define AVS_CS_YV411       0xA0000301u
#define AVS_CS_Y8          0xE0000000u

/* Image types. */
#define AVS_IT_BFF        ( 1 << 0 )
#define AVS_IT_TFF        ( 1 << 1 )
#define AVS_IT_FIELDBASED ( 1 << 2 )

/* Plane ids. */
#define AVS_PLANAR_Y 1
#define AVS_PLANAR_U 2
#define AVS_PLANAR_V 4

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;

typedef struct
{
    int width;
    int height;
    unsigned fps_numerator;
    unsigned fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second;
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
} AVS_VideoInfo;

typedef struct
{
    unsigned char *data;
    int data_size;
    volatile long sequence_number;
    volatile long refcount;
} AVS_VideoFrameBuffer;

typedef struct
{
    volatile long refcount;
    AVS_VideoFrameBuffer *vfb;
    int offset;                 /* of the packed or Y plane */
    int pitch;
    int row_size;
    int height;
    int offsetU;
    int offsetV;
    int pitchUV;
    int row_sizeUV;
    int heightUV;
} AVS_VideoFrame;

/* A tagged value: 'c' clip, 'e' error, 'i' integer, 'b' boolean, 's'
 * string, 'a' array, 'v' void. */
typedef struct AVS_Value
{
    short type;
    short array_size;
    union
    {
        void *clip;
        char boolean;
        int integer;
        float floating_pt;
        const char *string;
        const struct AVS_Value *array;
    } d;
} AVS_Value;

static inline AVS_Value avs_new_value_string( const char *s ) { AVS_Value v; v.type = 's'; v.array_size = 0; v.d.string = s; return v; }
static inline AVS_Value avs_new_value_bool( int b ) { AVS_Value v; v.type = 'b'; v.array_size = 0; v.d.boolean = (char)!!b; return v; }
static inline int avs_is_clip( AVS_Value v ) { return v.type == 'c'; }
static inline int avs_is_error( AVS_Value v ) { return v.type == 'e'; }
static inline int avs_is_int( AVS_Value v ) { return v.type == 'i'; }
static inline const char *avs_as_error( AVS_Value v ) { return avs_is_error( v ) ? v.d.string : 0; }

/* The read pointer and pitch of a plane (Y for packed frames). */
static inline const uint8_t *avs_get_read_ptr_p( const AVS_VideoFrame *f, int plane )
{
    int offset = plane == AVS_PLANAR_U ? f->offsetU : plane == AVS_PLANAR_V ? f->offsetV : f->offset;
    return f->vfb->data + offset;
}
static inline int avs_get_pitch_p( const AVS_VideoFrame *f, int plane )
{
    return plane == AVS_PLANAR_U || plane == AVS_PLANAR_V ? f->pitchUV : f->pitch;
}

/* The entry points, by the names the library exports. */
typedef const char *( *avs_clip_get_error_func )( AVS_Clip * );
typedef AVS_ScriptEnvironment *( *avs_create_script_environment_func )( int version );
typedef void ( *avs_delete_script_environment_func )( AVS_ScriptEnvironment * );
typedef const char *( *avs_get_error_func )( AVS_ScriptEnvironment * );
typedef AVS_VideoFrame *( *avs_get_frame_func )( AVS_Clip *, int n );
typedef const AVS_VideoInfo *( *avs_get_video_info_func )( AVS_Clip * );
typedef int ( *avs_function_exists_func )( AVS_ScriptEnvironment *, const char *name );
typedef AVS_Value ( *avs_invoke_func )( AVS_ScriptEnvironment *, const char *name, AVS_Value args, const char **arg_names );
typedef void ( *avs_release_clip_func )( AVS_Clip * );
typedef void ( *avs_release_value_func )( AVS_Value );
typedef void ( *avs_release_video_frame_func )( AVS_VideoFrame * );
typedef AVS_Clip *( *avs_take_clip_func )( AVS_Value, AVS_ScriptEnvironment * );

}

#endif
