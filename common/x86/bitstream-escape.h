/* The driver shared by the vector escape routines.  Each instruction-set file
 * includes this inside its own anonymous namespace, after defining
 * ESCAPE_BLOCK (bytes per block), ESCAPE_HALF (bytes per half block) and the
 * two block helpers:
 *   int  has_zero_pair( const uint8_t *src ): any k in 0..ESCAPE_BLOCK-1 with
 *        src[k-2] and src[k-1] both zero;
 *   void copy_block( uint8_t *dst, const uint8_t *src ).
 *
 * Escaping can only be needed at a byte that follows two zero bytes, so a
 * block in which no two adjacent bytes (counting the two before it) are zero
 * is copied whole.  Elsewhere the bytes are escaped one by one, as the
 * portable routine does, up to the next half-block boundary of the source.
 * The output is identical to the portable routine's for every input, and no
 * byte beyond the source end or the returned destination end is touched. */

inline uint8_t *escape_bytes( uint8_t *dst, uint8_t *src, uint8_t *stop )
{
    while( src < stop )
    {
        if( src[0] <= 0x03 && !dst[-2] && !dst[-1] )
            *dst++ = 0x03;
        *dst++ = *src++;
    }
    return dst;
}

inline uint8_t *escape_blocks( uint8_t *dst, uint8_t *src, uint8_t *end )
{
    if( end - src < 2 )
    {
        if( src < end )
            *dst++ = *src;
        return dst;
    }
    dst[0] = src[0];
    dst[1] = src[1];
    dst += 2;
    src += 2;
    while( src < end )
    {
        if( end - src >= ESCAPE_BLOCK && !has_zero_pair( src ) )
        {
            copy_block( dst, src );
            dst += ESCAPE_BLOCK;
            src += ESCAPE_BLOCK;
            continue;
        }
        uintptr_t next = ((uintptr_t)src + ESCAPE_HALF) & ~(uintptr_t)(ESCAPE_HALF - 1);
        uint8_t *stop = (uint8_t *)next < end ? (uint8_t *)next : end;
        dst = escape_bytes( dst, src, stop );
        src = stop;
    }
    return dst;
}
