/* The zones string: the input's first byte picks the rate control
 * (constant QP, CRF or average bitrate) and B-frames, the rest is the
 * --zones text, parsed into the zone table as the rate-control set-up
 * parses it, and every frame of a long stream looks up its zone.  No
 * encoder is opened (the zones_open target codes pictures with them). */
#include <stdlib.h>
#include <string.h>

#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "tests/fuzz/fuzz_util.h"

static void quiet_log( void *, int, const char *, va_list ) {}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static qenc_param_t base;
    static int base_done;
    if( !base_done )
    {
        /* The cpu detection of the defaults is slow: done once. */
        qenc_param_default_preset( &base, "ultrafast", NULL );
        base.pf_log = quiet_log;
        base.i_log_level = QENC_LOG_NONE;
        base_done = 1;
    }
    fuzz_reader_t r = { data, size };
    uint32_t mode = r.get( 1 );
    std::string zones( (const char *)r.p, r.left );
    if( zones.find( '\0' ) != std::string::npos )
        return 0;
    qenc_t *h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
    h->param = base;
    h->param.i_bframes = ( mode >> 4 ) & 3;
    static const char *rc_mode[][2] = { { "qp", "26" }, { "crf", "23" }, { "bitrate", "300" } };
    qenc_param_parse( &h->param, rc_mode[( mode & 3 ) % 3][0], rc_mode[( mode & 3 ) % 3][1] );
    if( qenc_param_parse( &h->param, "zones", zones.c_str() ) == 0 )
    {
        qenc_ratecontrol_t *rc = (qenc_ratecontrol_t *)qenc_malloc( sizeof(qenc_ratecontrol_t) );
        memset( rc, 0, sizeof(qenc_ratecontrol_t) );
        h->rc = rc;
        if( qenc_ratecontrol_zones_init( h, rc ) == 0 )
            for( int i = 0; i < 1000; i += 7 )
            {
                qenc_zone_t *z = qenc_ratecontrol_get_zone( h, i );
                if( !z || !z->param )
                {
                    fprintf( stderr, "fuzz: frame %d has no zone\n", i );
                    abort();
                }
            }
        qenc_ratecontrol_delete( h );
    }
    qenc_param_cleanup( &h->param );
    free( h );
    return 0;
}
