/* CABAC slices from the real encoder against CAVLC on the same decisions.
 * The table of configurations decoded strictly by FFmpeg is the "Cabac"
 * rows of tests/streams. */
#include <gtest/gtest.h>

#include <stdio.h>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

TEST( CabacEncodeSize, SmallerThanCavlcOnTheSameDecisions )
{
    /* Contexts that decode but model badly would still cost bits: on the
     * same clip and settings CABAC must come out clearly smaller. */
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 6 );
    size_t size[2] = {};
    for( int b_cabac = 0; b_cabac < 2; b_cabac++ )
    {
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.b_cabac = b_cabac;
        param.i_fps_num = clip.fps_num;
        param.i_fps_den = clip.fps_den;
        param.i_keyint = 3;
        param.rc.i_qp = 26;
        encode_result_t r = encode_clip( &param, clip );
        ASSERT_TRUE( r.ok ) << r.error;
        size[b_cabac] = r.stream.size();
    }
    printf( "foreman QP 26: CAVLC %zu bytes, CABAC %zu bytes\n", size[0], size[1] );
    EXPECT_LT( size[1] * 100, size[0] * 97 );
}
