/* Metrics over planes: plane SSD, SSIM and the frame/field activity. */
#include "common/pixel.h"

#include "common/common.h"

#include <stdlib.h>

// Compares each row with the one below it over 16 columns, so i_height rows give i_height - 1 row
// differences, and a height of 0 or 1 returns 0.
int qenc_pixel_vsad( const pixel *src, int i_stride, int i_height )
{
    int i_score = 0;
    for( int y = 1; y < i_height; y++, src += i_stride )
        for( int x = 0; x < 16; x++ )
            i_score += abs( src[x] - src[x+i_stride] );
    return i_score;
}

// i_width counts U/V pairs, so each row reads 2*i_width samples, U at even and V at odd positions.
// Both outputs are overwritten, not added to.
void qenc_pixel_ssd_nv12_core( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                               int i_width, int i_height, uint64_t *ssd_u, uint64_t *ssd_v )
{
    uint64_t u = 0, v = 0;
    for( int y = 0; y < i_height; y++, pix1 += i_stride1, pix2 += i_stride2 )
        for( int x = 0; x < i_width; x++ )
        {
            int du = pix1[2*x]   - pix2[2*x];
            int dv = pix1[2*x+1] - pix2[2*x+1];
            u += (uint64_t)(du * du);
            v += (uint64_t)(dv * dv);
        }
    *ssd_u = u;
    *ssd_v = v;
}

// Writes one record per block for two side-by-side 4x4 blocks: sum of pix1, sum of pix2, the
// squares of both together, and the cross products. Plain sums can be added, so four records later
// form one 8x8 window.
void qenc_pixel_ssim_4x4x2_core( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int sums[2][4] )
{
    for( int z = 0; z < 2; z++ )
    {
        uint32_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
            {
                int a = pix1[x + y*i_stride1];
                int b = pix2[x + y*i_stride2];
                s1  += a;
                s2  += b;
                ss  += a*a + b*b;
                s12 += a*b;
            }
        sums[z][0] = (int)s1;
        sums[z][1] = (int)s2;
        sums[z][2] = (int)ss;
        sums[z][3] = (int)s12;
        pix1 += 4;
        pix2 += 4;
    }
}

namespace {

/* SSIM of one 8x8 window from its sums.  The constants are
 * (0.01 * 255)^2 * 64 and (0.03 * 255)^2 * 64 * 63; every intermediate fits in
 * 32 bits for 8-bit samples. */
float ssim_end1( int s1, int s2, int ss, int s12 )
{
    const int ssim_c1 = 416;
    const int ssim_c2 = 235963;
    // This is 64 times the sum of squares minus the squared sums, which avoids dividing for means.
    // Two identical windows make num equal den and give 1; the constants keep den above zero for
    // all-black input.
    int vars  = ss * 64 - s1 * s1 - s2 * s2;
    int covar = s12 * 64 - s1 * s2;
    float num = (float)( 2 * s1 * s2 + ssim_c1 ) * (float)( 2 * covar + ssim_c2 );
    float den = (float)( s1 * s1 + s2 * s2 + ssim_c1 ) * (float)( vars + ssim_c2 );
    return num / den;
}

} // namespace

// Window i joins columns i and i+1 of both rows, so i_count windows read i_count + 1 records per
// row, and five records serve at most four windows.
float qenc_pixel_ssim_end4( int sum0[5][4], int sum1[5][4], int i_count )
{
    float f_ssim = 0.0f;
    for( int i = 0; i < i_count; i++ )
        f_ssim += ssim_end1( sum0[i][0] + sum0[i+1][0] + sum1[i][0] + sum1[i+1][0],
                             sum0[i][1] + sum0[i+1][1] + sum1[i][1] + sum1[i+1][1],
                             sum0[i][2] + sum0[i+1][2] + sum1[i][2] + sum1[i+1][2],
                             sum0[i][3] + sum0[i+1][3] + sum1[i][3] + sum1[i+1][3] );
    return f_ssim;
}

// Covers the area without overlap. For 20x28, rows 0-15 use 16-row blocks, rows 16-23 use 8x8
// blocks, columns 16-19 of rows 0-23 are summed one by one, and so are rows 24-27 over the full
// width.
uint64_t qenc_pixel_ssd_wxh( const qenc_pixel_functions_t *pixf, const pixel *pix1, int i_stride1,
                             const pixel *pix2, int i_stride2, int i_width, int i_height )
{
    uint64_t i_ssd = 0;
    int y;
    /* the 16x16 vector versions need aligned rows */
    int b_align = !( ((intptr_t)pix1 | (intptr_t)pix2 | i_stride1 | i_stride2) & 15 );
    for( y = 0; y < i_height - 15; y += 16 )
    {
        int x = 0;
        if( b_align )
            for( ; x < i_width - 15; x += 16 )
                i_ssd += pixf->ssd[QENC_PIXEL_16x16]( pix1 + y*i_stride1 + x, i_stride1, pix2 + y*i_stride2 + x, i_stride2 );
        for( ; x < i_width - 7; x += 8 )
            i_ssd += pixf->ssd[QENC_PIXEL_8x16]( pix1 + y*i_stride1 + x, i_stride1, pix2 + y*i_stride2 + x, i_stride2 );
    }
    if( y < i_height - 7 )
        for( int x = 0; x < i_width - 7; x += 8 )
            i_ssd += pixf->ssd[QENC_PIXEL_8x8]( pix1 + y*i_stride1 + x, i_stride1, pix2 + y*i_stride2 + x, i_stride2 );
    if( i_width & 7 )
        for( y = 0; y < (i_height & ~7); y++ )
            for( int x = i_width & ~7; x < i_width; x++ )
            {
                int d = pix1[y*i_stride1+x] - pix2[y*i_stride2+x];
                i_ssd += (uint64_t)(d * d);
            }
    if( i_height & 7 )
        for( y = i_height & ~7; y < i_height; y++ )
            for( int x = 0; x < i_width; x++ )
            {
                int d = pix1[y*i_stride1+x] - pix2[y*i_stride2+x];
                i_ssd += (uint64_t)(d * d);
            }
    return i_ssd;
}

void qenc_pixel_ssd_nv12( const qenc_pixel_functions_t *pixf, const pixel *pix1, int i_stride1,
                          const pixel *pix2, int i_stride2, int i_width, int i_height,
                          uint64_t *ssd_u, uint64_t *ssd_v )
{
    int w8 = i_width & ~7;
    pixf->ssd_nv12_core( pix1, i_stride1, pix2, i_stride2, w8, i_height, ssd_u, ssd_v );
    if( i_width & 7 )
    {
        uint64_t u, v;
        // The offset is doubled because w8 counts pairs. The result goes to locals because the
        // core overwrites its outputs, and the totals of the first call must survive.
        qenc_pixel_ssd_nv12_core( pix1 + 2*w8, i_stride1, pix2 + 2*w8, i_stride2, i_width & 7, i_height, &u, &v );
        *ssd_u += u;
        *ssd_v += v;
    }
}

/* Each 4x4 block's sums are computed once and shared by the up to four
 * windows that contain it; two rows of records suffice. */
float qenc_pixel_ssim_wxh( const qenc_pixel_functions_t *pixf, const pixel *pix1, int i_stride1,
                           const pixel *pix2, int i_stride2, int i_width, int i_height, void *scratch )
{
    int z = 0;
    float f_ssim = 0.0f;
    int w4 = i_width >> 2, h4 = i_height >> 2;
    int (*sum0)[4] = (int (*)[4])scratch;
    // The three extra records hold the second block of the last pair when w4 is odd, and keep a
    // five-record read from the last x in range. scratch must hold two such rows.
    int (*sum1)[4] = sum0 + w4 + 3;
    for( int y = 1; y < h4; y++ )
    {
        // Runs twice for y = 1, filling rows 0 and 1, then once per y. Swapping first leaves the
        // newest row in sum0 and the previous one in sum1.
        for( ; z <= y; z++ )
        {
            int (*t)[4] = sum0; sum0 = sum1; sum1 = t;
            for( int x = 0; x < w4; x += 2 )
                pixf->ssim_4x4x2_core( &pix1[4*(x + z*i_stride1)], i_stride1, &pix2[4*(x + z*i_stride2)], i_stride2, &sum0[x] );
        }
        // The total is a plain sum over (w4-1)*(h4-1) windows, not a mean, and is 0 when either
        // dimension is below 8.
        for( int x = 0; x < w4 - 1; x += 4 )
            f_ssim += pixf->ssim_end4( sum0 + x, sum1 + x, QENC_MIN( 4, w4 - 1 - x ) );
    }
    return f_ssim;
}

// A neighbour value of 1 lowers the field score by 512, 0 raises it by 512, and a negative value
// leaves it alone. A tie returns 0, meaning frame.
int qenc_field_vsad_decide( const qenc_pixel_functions_t *pixf, const pixel *p, int i_stride, int i_height,
                            int i_left_field, int i_top_field )
{
    int i_frame = pixf->vsad( p, i_stride, i_height );
    int i_field = pixf->vsad( p, 2*i_stride, i_height >> 1 )
                + pixf->vsad( p + i_stride, 2*i_stride, i_height >> 1 );
    /* a field-coded neighbour favours field coding, a frame-coded one frame coding */
    if( i_left_field >= 0 )
        i_field += 512 - 1024 * i_left_field;
    if( i_top_field >= 0 )
        i_field += 512 - 1024 * i_top_field;
    return i_field < i_frame;
}

int qenc_field_vsad( qenc_t *h, int mb_x, int mb_y )
{
    const int stride = h->fenc->i_stride[0];
    const pixel *p = h->fenc->plane[0] + 16 * ( mb_x + (intptr_t)mb_y * stride );
    const int height = QENC_MIN( 32, h->param.i_height - 16 * mb_y );
    const int mb_xy = mb_x + mb_y * h->mb.i_mb_stride;
    /* Only neighbours of the same slice bias the decision: another slice
     * may be written at the same time by another thread. */
    const int first = h->sh.i_first_mb;
    const int l = mb_xy - 1, t = mb_xy - h->mb.i_mb_stride;
    // The range test precedes the table reads, so entries below this slice's first macroblock are
    // never looked at; -1 stands for no usable neighbour.
    int left = mb_x > 0 && l >= first && h->mb.slice_table[l] == first ? h->mb.field[l] : -1;
    int top = mb_y > 0 && t >= first && h->mb.slice_table[t] == first ? h->mb.field[t] : -1;
    return qenc_field_vsad_decide( &h->pixf, p, stride, height, left, top );
}
