/*
 * Compares a NAL escaping routine with its reference on payloads of up to 1024 bytes and publishes
 * that check, with a timing case, as a registry of one entry. A trial runs both routines on one
 * source into two marked buffers, then compares the length, the content and the bytes beyond the
 * end. A mismatch is recorded in the context, whose failed state ends the trial loop.
 */
#include "tests/checkasm/check_bitstream.h"

namespace pellix_check {

namespace {

/* Payloads rich in zero bytes and in the values 1..3 that need escaping. */
void check_nal_escape( qenc_nal_escape_fn ref, qenc_nal_escape_fn tst, context_t &c )
{
    const int MAX = 1024;
    guarded_buf_t src( MAX + QENC_NAL_ESCAPE_SLACK ), dr( 2 * MAX + QENC_NAL_ESCAPE_SLACK ), dt( 2 * MAX + QENC_NAL_ESCAPE_SLACK );
    for( int t = 0; t < 300 && !c.failed(); t++ )
    {
        // Trials 0 to 7 take their own number as length, so the empty payload and very short ones
        // are tested before random lengths follow.
        int n = t < 8 ? t : c.range( 0, MAX );
        int density = c.range( 0, 3 );
        for( int i = 0; i < n; i++ )
        {
            int r = c.range( 0, 7 );
            uint8_t v = (uint8_t)c.rng.next();
            // With density 3, r is below 6 in six of eight draws and r & 3 then gives a value of 0
            // to 3; density 0 makes the whole payload zero.
            if( density == 0 || t % 7 == 0 ) v = 0;
            else if( r < density * 2 ) v = (uint8_t)( r & 3 );
            src.data()[i] = v;
        }
        /* the bytes after the payload are read but must not matter */
        for( int i = n; i < n + QENC_NAL_ESCAPE_SLACK; i++ )
            src.data()[i] = (uint8_t)( c.rng.next() & 1 );
        dr.mark();
        dt.mark();
        uint8_t *er = ref( dr.data(), src.data(), src.data() + n );
        uint8_t *et = tst( dt.data(), src.data(), src.data() + n );
        long lr = er - dr.data(), lt = et - dt.data();
        if( lr != lt )
        {
            c.fail( "%d bytes: expected %ld escaped bytes, got %ld", n, lr, lt );
            continue;
        }
        if( memcmp( dr.data(), dt.data(), lr ) )
        {
            c.fail( "%d bytes: escaped bytes differ", n );
            continue;
        }
        // A routine may overwrite up to QENC_NAL_ESCAPE_SLACK bytes after its output, but from
        // there on the marker must survive.
        for( int i = (int)lt + QENC_NAL_ESCAPE_SLACK; i < dt.size(); i++ )
            if( dt.data()[i] != guarded_buf_t::MARKER )
            {
                c.fail( "%d bytes: wrote %d bytes past the end", n, i - (int)lt );
                break;
            }
        if( !dt.margins_intact() )
            c.fail( "%d bytes: wrote outside the destination", n );
    }
}

} // namespace

std::vector<entry_t<qenc_bitstream_functions_t>> bitstream_registry()
{
    return { make_entry<qenc_bitstream_functions_t>( "bitstream.nal_escape",
                 []( const qenc_bitstream_functions_t &t ) { return t.nal_escape; }, check_nal_escape,
                 []( qenc_nal_escape_fn f, bench_t &b ) {
                     /* a slice payload of 4 KiB with a few zero runs */
                     static std::vector<uint8_t> src( 4096 + QENC_NAL_ESCAPE_SLACK ), dst( 8192 + QENC_NAL_ESCAPE_SLACK );
                     pellix_test::rng_t rng( 1 );
                     for( auto &v : src ) v = (uint8_t)( rng.next() % 7 ? rng.next() : 0 );
                     b.run( [&] { f( dst.data(), src.data(), src.data() + 4096 ); } );
                 } ) };
}

} // namespace pellix_check
