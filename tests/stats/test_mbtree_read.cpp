/* The tree file of an earlier pass read back per input frame: records are
 * in coded order while frames come in input order, and a group with
 * several B-refs (a pyramid with more than one) still gives every frame
 * its own record; a short file or a record of another frame type stops
 * the read with a message. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_stats.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Display 0 I; 1..7 B with B-refs at 2, 4 and 6; 8 P.  Coded order: 0 8 4
 * 2 1 3 6 5 7, references 0 8 4 2 6 in that order in the tree file. */
struct frame_desc_t { int in, out; char type; };
const frame_desc_t group[] = {
    { 0, 0, 'I' }, { 8, 1, 'P' }, { 4, 2, 'B' }, { 2, 3, 'B' }, { 1, 4, 'b' },
    { 3, 5, 'b' }, { 6, 6, 'B' }, { 5, 7, 'b' }, { 7, 8, 'b' },
};

struct tree_read_env_t
{
    qenc_t *h = nullptr;
    std::string dir, stats;
    int mbs = 0;

    explicit tree_read_env_t( const std::string &name )
    {
        dir = scratch_dir( name );
        stats = dir + "/s.log";
        qenc_param_t param;
        test_param_default( &param, 64, 48 );
        param.rc.i_rc_method = QENC_RC_CRF;
        param.rc.f_crf = 23;
        param.rc.i_aq_mode = 1;
        param.rc.b_mbtree = 1;
        param.i_log_level = QENC_LOG_NONE;
        param.rc.psz_stat_in = const_cast<char *>( stats.c_str() );
        h = qenc_encoder_open( &param );
        if( h )
            mbs = h->mb.i_mb_count;
    }
    ~tree_read_env_t()
    {
        if( h )
            qenc_encoder_close( h );
    }

    /* The text file, and a tree file whose record k holds k + 1 + i / 256
     * at macroblock i; `records` of them, the type byte of record `bad`
     * wrong. */
    void write_files( int records, int bad = -1 )
    {
        std::string t;
        for( const frame_desc_t &f : group )
            t += "in:" + std::to_string( f.in ) + " out:" + std::to_string( f.out ) + " type:" + f.type
               + " dur:2 cpbdur:2 q:26.00 tex:100 mv:10 misc:20 imb:1 pmb:5 smb:6 d:- ref:12 ;\n";
        ASSERT_TRUE( write_file( stats, t.data(), t.size() ) );
        std::vector<uint8_t> tree;
        int k = 0;
        for( const frame_desc_t &f : group )
        {
            if( f.type == 'b' )
                continue;
            if( k == records )
                break;
            int slice_type = f.type == 'P' ? 0 : f.type == 'B' ? 1 : 2;
            tree.push_back( (uint8_t)( k == bad ? ( slice_type + 1 ) % 3 : slice_type ) );
            for( int i = 0; i < mbs; i++ )
            {
                int16_t v = (int16_t)( ( k + 1 ) * 256 + i );
                tree.push_back( (uint8_t)( (uint16_t)v >> 8 ) );
                tree.push_back( (uint8_t)( v & 255 ) );
            }
            k++;
        }
        ASSERT_TRUE( write_file( stats + ".mbtree", tree.data(), tree.size() ) );
    }
};

/* The record of each reference in input order. */
int record_of( int in )
{
    int k = 0;
    for( const frame_desc_t &f : group )
    {
        if( f.type == 'b' )
            continue;
        if( f.in == in )
            return k;
        k++;
    }
    return -1;
}

TEST( MbtreeRead, EveryReferenceGetsItsOwnRecordWithSeveralBRefs )
{
    tree_read_env_t e( "mbtree_read_refs" );
    ASSERT_TRUE( e.h );
    e.write_files( 5 );
    ASSERT_EQ( qenc_ratecontrol_stats_read( e.h, e.h->rc ), 0 );
    ASSERT_EQ( e.h->rc->num_entries, 9 );
    qenc_frame_t *frame = qenc_frame_new( e.h, 0 );
    ASSERT_TRUE( frame );
    int refs = 0;
    for( int in = 0; in <= 8; in++ )
    {
        frame->i_frame = in;
        for( int i = 0; i < e.mbs; i++ )
            frame->f_qp_offset[i] = -99.f;
        ASSERT_EQ( qenc_mbtree_read( e.h, frame, nullptr ), 0 ) << in;
        int k = record_of( in );
        if( k < 0 )
        {
            /* not a reference: adaptive quantisation, nothing read */
            EXPECT_NE( frame->f_qp_offset[0], -99.f ) << in;
            continue;
        }
        for( int i = 0; i < e.mbs; i++ )
            ASSERT_EQ( frame->f_qp_offset[i], k + 1 + i / 256.f ) << "frame " << in << " mb " << i;
        refs++;
    }
    EXPECT_EQ( refs, 5 );
    qenc_frame_delete( frame );
}

TEST( MbtreeRead, ShortFileOrWrongTypeStopsTheRead )
{
    struct { int records, bad, fail_at; } cases[] = {
        { 4, -1, 6 },    /* B6 has the fifth record, missing */
        { 5, 3, 2 },     /* record 3 (B2) has another type */
    };
    int ran = 0;
    for( auto &c : cases )
    {
        tree_read_env_t e( "mbtree_read_bad" + std::to_string( ran ) );
        ASSERT_TRUE( e.h );
        e.write_files( c.records, c.bad );
        ASSERT_EQ( qenc_ratecontrol_stats_read( e.h, e.h->rc ), 0 );
        qenc_frame_t *frame = qenc_frame_new( e.h, 0 );
        ASSERT_TRUE( frame );
        for( int in = 0; in <= 8; in++ )
        {
            frame->i_frame = in;
            EXPECT_EQ( qenc_mbtree_read( e.h, frame, nullptr ), in == c.fail_at ? -1 : 0 ) << in;
        }
        qenc_frame_delete( frame );
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

} // namespace
