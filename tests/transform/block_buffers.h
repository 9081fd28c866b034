/* The macroblock source and reconstruction buffers the routines work in, with
 * marked margins so that writes outside a block show. */
#ifndef PELLIX_TESTS_TRANSFORM_BLOCK_BUFFERS_H
#define PELLIX_TESTS_TRANSFORM_BLOCK_BUFFERS_H

#include <string.h>

#include "common/dct.h"
#include "tests/support/test_support.h"

namespace transform_test {

constexpr int FENC_ROWS = 16;
constexpr int FDEC_ROWS = 16;

struct block_buffers_t
{
    /* fdec carries one marked row above and below; its columns 16..31 are the
     * buffer's own right half and are marked too. */
    alignas(16) pixel fenc[QENC_FENC_STRIDE * FENC_ROWS];
    alignas(16) pixel fdec_all[QENC_FDEC_STRIDE * (FDEC_ROWS + 2)];
    pixel *fdec = fdec_all + QENC_FDEC_STRIDE;

    static constexpr pixel MARK = 0xA5;

    block_buffers_t() = default;
    block_buffers_t( const block_buffers_t &o ) { *this = o; }
    block_buffers_t &operator=( const block_buffers_t &o )
    {
        memcpy( fenc, o.fenc, sizeof(fenc) );
        memcpy( fdec_all, o.fdec_all, sizeof(fdec_all) );
        fdec = fdec_all + QENC_FDEC_STRIDE;
        return *this;
    }

    void mark() { memset( fdec_all, MARK, sizeof(fdec_all) ); }

    /* Random source and prediction over the n x n area at the top left. */
    void fill_random( pellix_test::rng_t &rng, int n, int lo = 0, int hi = 255 )
    {
        mark();
        memset( fenc, 0, sizeof(fenc) );
        for( int y = 0; y < n; y++ )
            for( int x = 0; x < n; x++ )
            {
                fenc[y * QENC_FENC_STRIDE + x] = (pixel)rng.range( lo, hi );
                fdec[y * QENC_FDEC_STRIDE + x] = (pixel)rng.range( lo, hi );
            }
    }

    /* True when nothing outside the n x n area of fdec changed. */
    bool margins_intact( int n ) const
    {
        for( int y = -1; y <= FDEC_ROWS; y++ )
            for( int x = 0; x < QENC_FDEC_STRIDE; x++ )
                if( (y < 0 || y >= n || x >= n) && fdec[y * QENC_FDEC_STRIDE + x] != MARK )
                    return false;
        return true;
    }

    int residual( int x, int y ) const
    {
        return fenc[y * QENC_FENC_STRIDE + x] - fdec[y * QENC_FDEC_STRIDE + x];
    }
};

/* Offsets of block b of a region in quadrant order, for blocks of size n. */
inline void quadrant_offset( int b, int n, int *x, int *y )
{
    *x = (b & 1) * n;
    *y = ((b >> 1) & 1) * n;
}

} // namespace transform_test

#endif
