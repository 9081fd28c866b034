/* Motion-vector prediction against H.264 clause 8.4.1, written here in the
 * standard's own terms: neighbour partitions A, B, C (D when C is not
 * available), the substitution of A when B and C are both unavailable, the
 * directional 16x8/8x16 rules, the single-match rule and the median. */
#include <gtest/gtest.h>

#include <memory>

#include "common/common.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct ctx_t
{
    qenc_t *h;
    ctx_t() { h = (qenc_t *)calloc( 1, sizeof(qenc_t) ); }
    ~ctx_t() { free( h ); }
};

/* Block index (decoding order) of the 4x4 block at (bx, by) of a macroblock. */
int block_at( int bx, int by )
{
    return ( by >> 1 ) * 8 + ( bx >> 1 ) * 4 + ( by & 1 ) * 2 + ( bx & 1 );
}

struct nb_t
{
    bool avail;
    int ref;
    int mv[2];
};

/* The neighbour at 4x4 position (bx, by) relative to the macroblock (bx, by
 * in -1..4), for the partition starting at block cur: inside the macroblock
 * it exists only when decoded before cur; outside, the cache says (-2 for
 * none). */
nb_t neighbour( qenc_mb_t *mb, int l, int bx, int by, int cur )
{
    nb_t n{};
    if( bx >= 0 && bx < 4 && by >= 0 && by < 4 )
    {
        if( block_at( bx, by ) >= cur )
            return n;
    }
    else if( bx >= 4 && by >= 0 )
        return n;                /* the macroblock to the right: not decoded */
    int p = 12 + bx + 8*by;
    if( mb->cache.ref[l][p] == -2 )
        return n;
    n.avail = true;
    n.ref = mb->cache.ref[l][p];
    n.mv[0] = mb->cache.mv[l][p][0];
    n.mv[1] = mb->cache.mv[l][p][1];
    if( n.ref < 0 )
        n.mv[0] = n.mv[1] = 0;
    return n;
}

int median( int a, int b, int c )
{
    return std::max( std::min( a, b ), std::min( std::max( a, b ), c ) );
}

/* Clause 8.4.1.3 for a partition of width w (4x4 blocks) starting at block
 * idx, shape 0 other, 1 16x8, 2 8x16. */
void reference_predict( qenc_mb_t *mb, int l, int idx, int w, int shape, int ref, int out[2] )
{
    int bx = idx & 1 ? 1 : 0;
    static const int bxs[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
    static const int bys[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };
    bx = bxs[idx];
    int by = bys[idx];
    nb_t a = neighbour( mb, l, bx - 1, by, idx );
    nb_t b = neighbour( mb, l, bx, by - 1, idx );
    nb_t c = neighbour( mb, l, bx + w, by - 1, idx );
    if( !c.avail )
        c = neighbour( mb, l, bx - 1, by - 1, idx );
    /* Unavailable partitions count as refIdx -1 with a zero vector. */
    nb_t *all[3] = { &a, &b, &c };
    for( nb_t *n : all )
        if( !n->avail )
            n->ref = -1, n->mv[0] = n->mv[1] = 0;
    if( !b.avail && !c.avail && a.avail )
        b = a, c = a;
    if( shape == 1 )
    {
        if( idx == 0 && b.ref == ref ) { out[0] = b.mv[0]; out[1] = b.mv[1]; return; }
        if( idx != 0 && a.ref == ref ) { out[0] = a.mv[0]; out[1] = a.mv[1]; return; }
    }
    if( shape == 2 )
    {
        if( idx == 0 && a.ref == ref ) { out[0] = a.mv[0]; out[1] = a.mv[1]; return; }
        if( idx != 0 && c.ref == ref ) { out[0] = c.mv[0]; out[1] = c.mv[1]; return; }
    }
    int matches = ( a.ref == ref ) + ( b.ref == ref ) + ( c.ref == ref );
    if( matches == 1 )
    {
        const nb_t &m = a.ref == ref ? a : b.ref == ref ? b : c;
        out[0] = m.mv[0];
        out[1] = m.mv[1];
        return;
    }
    for( int k = 0; k < 2; k++ )
        out[k] = median( a.mv[k], b.mv[k], c.mv[k] );
}

/* A random neighbourhood as the cache load leaves it: absent neighbours -2
 * with zero vectors (the top-right one keeps whatever vector it had). */
void random_cache( qenc_mb_t *mb, rng_t &rng, int l )
{
    static const int edges[] = { 3, 4, 5, 6, 7, 8, 11, 19, 27, 35 };
    /* positions the load never fills stay "no neighbour" */
    memset( mb->cache.ref[l], -2, sizeof(mb->cache.ref[l]) );
    bool left = rng.next() % 4, top = rng.next() % 4, tl = rng.next() % 4, tr = rng.next() % 3;
    for( int p : edges )
    {
        bool avail = p == 3 ? tl : p == 8 ? tr : p < 8 ? top : left;
        int r = avail ? (int)( rng.next() % 4 ) - 1 : -2;
        /* pairs of positions share an 8x8 block's reference */
        mb->cache.ref[l][p] = (int8_t)r;
        int range = rng.next() % 2 ? 3 : 200;
        mb->cache.mv[l][p][0] = (int16_t)( (int)( rng.next() % ( 2*range + 1 ) ) - range );
        mb->cache.mv[l][p][1] = (int16_t)( (int)( rng.next() % ( 2*range + 1 ) ) - range );
        if( r == -1 || ( r == -2 && p != 8 ) )
            mb->cache.mv[l][p][0] = mb->cache.mv[l][p][1] = 0;
    }
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
        {
            int p = 12 + x + 8*y;
            mb->cache.ref[l][p] = (int8_t)( rng.next() % 3 );
            mb->cache.mv[l][p][0] = (int16_t)( (int)( rng.next() % 61 ) - 30 );
            mb->cache.mv[l][p][1] = (int16_t)( (int)( rng.next() % 61 ) - 30 );
        }
}

/* The partitions of each macroblock shape: first block, width, shape. */
struct part_t { int partition; int idx; int w; int shape; };
const part_t parts[] =
{
    { PART_16x16, 0, 4, 0 },
    { PART_16x8, 0, 4, 1 }, { PART_16x8, 8, 4, 1 },
    { PART_8x16, 0, 2, 2 }, { PART_8x16, 4, 2, 2 },
    { PART_8x8, 0, 2, 0 }, { PART_8x8, 4, 2, 0 }, { PART_8x8, 8, 2, 0 }, { PART_8x8, 12, 2, 0 },
    /* sub-partitions of 8x8 blocks: 8x4, 4x8 and 4x4 shapes */
    { PART_8x8, 2, 2, 0 }, { PART_8x8, 6, 2, 0 }, { PART_8x8, 10, 2, 0 }, { PART_8x8, 14, 2, 0 },
    { PART_8x8, 1, 1, 0 }, { PART_8x8, 5, 1, 0 }, { PART_8x8, 9, 1, 0 }, { PART_8x8, 13, 1, 0 },
    { PART_8x8, 3, 1, 0 }, { PART_8x8, 7, 1, 0 }, { PART_8x8, 11, 1, 0 }, { PART_8x8, 15, 1, 0 },
};

TEST( MvPrediction, PartitionPredictorFollowsClause8413 )
{
    ctx_t c;
    qenc_mb_t *mb = &c.h->mb;
    rng_t rng( test_seed() );
    for( int iter = 0; iter < 20000; iter++ )
    {
        random_cache( mb, rng, 0 );
        const part_t &p = parts[iter % ( sizeof(parts) / sizeof(parts[0]) )];
        mb->i_partition = p.partition;
        int ref = mb->cache.ref[0][qenc_block_cache_index[p.idx]];
        int want[2];
        reference_predict( mb, 0, p.idx, p.w, p.shape, ref, want );
        int16_t got[2];
        qenc_predict_mv_partition( c.h, 0, p.idx, p.w, got );
        ASSERT_EQ( got[0], want[0] ) << "iteration " << iter << " block " << p.idx << " width " << p.w;
        ASSERT_EQ( got[1], want[1] ) << "iteration " << iter << " block " << p.idx << " width " << p.w;
    }
}

TEST( MvPrediction, WholeMacroblockAndSkipFollowClause841 )
{
    ctx_t c;
    qenc_mb_t *mb = &c.h->mb;
    rng_t rng( test_seed() + 1 );
    for( int iter = 0; iter < 20000; iter++ )
    {
        random_cache( mb, rng, 0 );
        mb->i_partition = PART_16x16;
        int ref = (int)( rng.next() % 3 );
        int want[2];
        reference_predict( mb, 0, 0, 4, 0, ref, want );
        int16_t got[2];
        qenc_predict_mv_16x16( c.h, 0, ref, got );
        ASSERT_EQ( got[0], want[0] ) << iter;
        ASSERT_EQ( got[1], want[1] ) << iter;

        /* P_Skip (8.4.1.1): zero when A or B is unavailable or either is
         * reference 0 with a zero vector, else the 16x16 prediction for 0. */
        nb_t a = neighbour( mb, 0, -1, 0, 0 ), b = neighbour( mb, 0, 0, -1, 0 );
        int skip[2] = { 0, 0 };
        bool zero = !a.avail || !b.avail || ( a.ref == 0 && !a.mv[0] && !a.mv[1] ) ||
                    ( b.ref == 0 && !b.mv[0] && !b.mv[1] );
        if( !zero )
            reference_predict( mb, 0, 0, 4, 0, 0, skip );
        qenc_predict_mv_pskip( c.h, got );
        ASSERT_EQ( got[0], skip[0] ) << iter;
        ASSERT_EQ( got[1], skip[1] ) << iter;
    }
}

/* Named cases of the edge behaviour. */
TEST( MvPrediction, PictureCornerSliceTopAndDirectionalCases )
{
    ctx_t c;
    qenc_mb_t *mb = &c.h->mb;
    int16_t got[2];
    memset( mb->cache.ref, -2, sizeof(mb->cache.ref) );
    memset( mb->cache.mv, 0, sizeof(mb->cache.mv) );
    mb->i_partition = PART_16x16;
    /* Top-left corner: nothing around, zero vector, zero skip. */
    qenc_predict_mv_16x16( c.h, 0, 0, got );
    EXPECT_EQ( got[0], 0 );
    EXPECT_EQ( got[1], 0 );
    qenc_predict_mv_pskip( c.h, got );
    EXPECT_EQ( got[0], 0 );

    /* Top row of a slice: only A, whose vector is taken whatever its reference. */
    for( int k = 0; k < 4; k++ )
    {
        mb->cache.ref[0][11 + 8*k] = 1;
        mb->cache.mv[0][11 + 8*k][0] = 7;
        mb->cache.mv[0][11 + 8*k][1] = -5;
    }
    for( int ref = 0; ref < 3; ref++ )
    {
        qenc_predict_mv_16x16( c.h, 0, ref, got );
        EXPECT_EQ( got[0], 7 ) << ref;
        EXPECT_EQ( got[1], -5 ) << ref;
    }
    qenc_predict_mv_pskip( c.h, got );
    EXPECT_EQ( got[0], 0 ) << "B unavailable: skip vector zero";

    /* Lower 16x8 partition with A on its reference: A without a median. */
    for( int i = 4; i <= 8; i++ )
    {
        mb->cache.ref[0][i] = 0;
        mb->cache.mv[0][i][0] = 100;
        mb->cache.mv[0][i][1] = 100;
    }
    mb->cache.ref[0][3] = 0;
    mb->i_partition = PART_16x8;
    qenc_cache_fill1( &mb->cache.ref[0][12], 4, 2, 0 );
    qenc_cache_fill4( &mb->cache.mv[0][12], 4, 2, qenc_pack16to32( 100, 100 ) );
    qenc_cache_fill1( &mb->cache.ref[0][28], 4, 2, 1 );
    qenc_predict_mv_partition( c.h, 0, 8, 4, got );
    EXPECT_EQ( got[0], 7 );
    qenc_cache_fill1( &mb->cache.ref[0][28], 4, 2, 0 );
    qenc_predict_mv_partition( c.h, 0, 8, 4, got );
    EXPECT_EQ( got[0], 100 ) << "other reference than A: the neighbour rule picks B";
}

} // namespace
