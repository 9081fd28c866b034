/* SCC captions: the input is the caption file, read through the --captions
 * list and turned into the pictures' SEI payloads for a short encode at one
 * of the caption rates (the first byte picks the rate and the start). */
#include <unistd.h>

#include "frontend/captions.h"
#include "frontend/log.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static const uint32_t rates[][2] = { { 24000, 1001 }, { 24, 1 }, { 25, 1 }, { 30000, 1001 }, { 30, 1 },
                                         { 50, 1 }, { 60000, 1001 }, { 60, 1 } };
    cli_log_level = QENC_LOG_NONE;
    uint8_t sel = size ? data[0] : 0;
    std::string path = fuzz_scratch_file( size ? data + 1 : data, size ? size - 1 : 0, ".scc" );
    cli_opt_t opt {};
    opt.timecode.hours = sel & 0x40 ? 1 : 0;
    opt.captions_echostar = sel >> 7;
    std::string list = "scc:filename=" + path;
    const uint32_t *r = rates[sel & 7];
    if( !caption_parse_list( &opt, list.c_str(), r[0], r[1], 0 ) && opt.num_captions )
    {
        /* Up to 300 pictures, but no further than two past the last word
         * sent: from there every picture carries padding alone. */
        const cli_caption_file_t *f = (const cli_caption_file_t *)opt.caption;
        for( int i = 0, after = 0; i < 300 && !( f->b_exhausted && after++ > 2 ); i++ )
        {
            qenc_sei_t sei {};
            caption_build_sei( &opt, &sei, i & 1 );
            for( int k = 0; k < sei.num_payloads; k++ )
                sei.sei_free( sei.payloads[k].payload );
            if( sei.payloads )
                sei.sei_free( sei.payloads );
            if( !cli_caption_rates[opt.caption_rate].every_second_frame || ( i & 1 ) )
                caption_timecode_advance( &opt, &opt.timecode );
        }
    }
    caption_close( &opt );
    unlink( path.c_str() );
    return 0;
}
