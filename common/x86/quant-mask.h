/* The scalar half of the decimation, last-coefficient and level/run
 * members: given a mask with bit i set where level i is non-zero, included
 * inside an anonymous namespace by the vector files of every level.  Files
 * built with LZCNT count leading zeros with it. */

/* Index of the highest set bit, -1 for none.  Files built with LZCNT count
 * with it, which also gives -1 for 0 without a branch. */
inline int q_top( uint32_t m )
{
#if defined(__LZCNT__)
    return 31 - (int)_lzcnt_u32( m );
#else
    return m ? 31 - __builtin_clz( m ) : -1;
#endif
}

/* Walks the non-zero levels from the top: each adds the table entry of the
 * zeros below it down to the next level (or to the start). */
template<class M>
int q_decimate_walk( M mask, const uint8_t *table )
{
    int score = 0;
    const int bits = 8 * (int)sizeof(M);
    while( mask )
    {
        int top = bits - 1 - ( bits == 64 ? __builtin_clzll( (unsigned long long)mask ) : __builtin_clz( (unsigned)mask ) );
        mask &= ~( (M)1 << top );
        int next = mask ? bits - 1 - ( bits == 64 ? __builtin_clzll( (unsigned long long)mask ) : __builtin_clz( (unsigned)mask ) ) : -1;
        score += table[top - next - 1];
    }
    return score;
}

/* The same walk from the bottom, one bit per step and no bit scans, for
 * processors whose bit-scan instructions are slow: each level adds the table
 * entry of the zeros counted since the previous level (or the start). */
inline int q_decimate_walk_noscan( uint32_t mask, const uint8_t *table )
{
    int score = 0, run = 0;
    for( ; mask; mask >>= 1 )
    {
        if( mask & 1 )
        {
            score += table[run];
            run = 0;
        }
        else
            run++;
    }
    return score;
}

inline int q_level_run( const dctcoef *dct, uint32_t mask, qenc_run_level_t *runlevel )
{
    int i_last = runlevel->last = q_top( mask );
    int i_total = 0;
    while( mask )
    {
        int top = q_top( mask );
        mask &= ~( 1u << top );
        runlevel->level[i_total] = dct[top];
        runlevel->run[i_total++] = (uint8_t)( top - q_top( mask ) - 1 );
    }
    (void)i_last;
    return i_total;
}
