/* The stream cases that run a table of settings through "decodes to the
 * reconstruction", as rows of one table: each row is encoded, decoded
 * strictly by FFmpeg and compared byte for byte with the reconstruction
 * (tests/streams/stream_table.*); a row's hook then checks what is
 * particular to it: the B pictures and their headers, the options string,
 * the decoder's macroblock QPs and types, the speed-control log, lossless
 * pictures.  Suites whose checks compare encodes (determinism, rates, a
 * tool on and off) keep their own tests.  Rows that start worker threads get "_mt" at the end of their
 * name, which puts them in the ThreadSanitizer pass. */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "tests/cli/cli_util.h"
#include "tests/streams/stream_table.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// Short names for the masks that the settings test at the end expects in the two partition fields.
const uint32_t I4 = QENC_ANALYSE_I4x4, I8 = QENC_ANALYSE_I8x8;

// Takes the whole coded stream as text, because the encoder's options string stands in it as plain
// characters. Building the string from iterators keeps the zero bytes, which would end a C string
// early. Only library rows fill run.enc, so the result is empty for command lines.
std::string options_of( const stream_run_t &run )
{
    return std::string( run.enc.stream.begin(), run.enc.stream.end() );
}

// Looks for each fragment on its own, so the order of the settings in the options string does not
// matter. Most callers put spaces around a fragment: the blank after "ref=1 " keeps it from
// matching "ref=16".
void expect_options( const stream_run_t &run, const std::vector<std::string> &want )
{
    std::string options = options_of( run );
    for( const std::string &w : want )
        EXPECT_NE( options.find( w ), std::string::npos ) << "options string lacks \"" << w << "\"";
}

/* The encoder's own consistency checks stayed quiet. */
void expect_no_internal_error( const stream_run_t &run )
{
    // The check covers the lines kept in run.log, so a hook that calls this is of use for library
    // rows only; a command-line row has an empty log and would pass without being looked at.
    for( const auto &line : run.log.lines )
        EXPECT_EQ( line.second.find( "internal error" ), std::string::npos ) << line.second;
}

/* Lossless rows give back their source exactly; the others keep a PSNR
 * above a floor. */
void expect_fidelity( const stream_run_t &run, double psnr_floor )
{
    // Compares picture i of the dump with source picture i, so the dump has to be in display order
    // even when B pictures were coded in another one.
    const y4m_clip_t &clip = *run.clip;
    std::vector<uint8_t> dump;
    ASSERT_TRUE( read_file( run.recon, dump ) );
    size_t luma = (size_t)clip.width * clip.height, frame_size = luma * 3 / 2;
    // The size is settled before any pointer is formed: a QCIF picture is 25344 luma bytes and
    // 38016 in all, and the loop steps through the dump by that amount.
    ASSERT_EQ( dump.size(), frame_size * clip.frames.size() );
    for( size_t i = 0; i < clip.frames.size(); i++ )
    {
        const uint8_t *a = dump.data() + i * frame_size, *b = clip.frames[i].data();
        // The constant QP set by the row decides, not the stream: QP 0 asks for all three planes
        // to be equal, whatever floor the caller gave.
        if( run.param.rc.i_qp == 0 )
        {
            EXPECT_EQ( memcmp( a, b, frame_size ), 0 ) << "lossless picture " << i << " differs from its source";
            continue;
        }
        // A floor of 0 switches the PSNR check off, so callers that only care for lossless rows
        // pass 0 and the other rows leave the loop here.
        if( psnr_floor <= 0 )
            continue;
        double ssd = 0;
        // Only luma enters the sum; an error confined to chroma does not move this PSNR, but the
        // lossless comparison above would see it.
        for( size_t k = 0; k < luma; k++ )
            ssd += ( a[k] - b[k] ) * ( a[k] - b[k] );
        // Equal pictures have no finite PSNR, so 100 stands in for them and the division by zero
        // is avoided. For scale: a mean squared error of 65.025 gives 65025 / 65.025 = 1000, which
        // is 30 dB.
        double psnr = ssd == 0 ? 100 : 10 * log10( 255.0 * 255.0 * luma / ssd );
        EXPECT_GT( psnr, psnr_floor ) << "picture " << i;
    }
}

/* B rows: B pictures are at least half the stream, the headers carry the
 * weighting and direct mode asked for, the options string the B settings. */
void b_hook( const stream_run_t &run )
{
    // Expects library rows that fix b-adapt=0, because that value is written into the fragment
    // searched for below.
    expect_no_internal_error( run );
    const qenc_param_t &p = run.param;
    int b_pictures = 0;
    for( const out_picture_t &pic : run.enc.pictures )
        b_pictures += pic.i_type == QENC_TYPE_B || pic.i_type == QENC_TYPE_BREF;
    // Integer division: 13 pictures ask for at least 6 B pictures. Reference B pictures of a
    // pyramid count as well, so the bound is the same with and without one.
    EXPECT_GE( b_pictures, (int)run.enc.pictures.size() / 2 );

    std::string trace;
    ASSERT_TRUE( trace_headers( run.stream, &trace ) ) << trace.substr( 0, 2000 );
    std::vector<long> bipred = trace_values( trace, "weighted_bipred_idc" );
    ASSERT_FALSE( bipred.empty() );
    // weighted_bipred_idc 2 is implicit weighting, derived from picture distances, and 0 is plain
    // averaging; the explicit mode 1 must not turn up in either case.
    for( long v : bipred )
        EXPECT_EQ( v, p.analyse.b_weightb ? 2 : 0 );
    /* Without a pyramid every B picture's list-1 reference predicts from
     * the B picture's list-0 reference, so temporal direct is never
     * replaced by spatial. */
    std::vector<long> spatial = trace_values( trace, "direct_spatial_mv_pred_flag" );
    // The flag is sent once in each B slice header, so one-slice pictures give exactly one value
    // each and sliced threads give more; fewer would mean that B pictures were coded without B
    // slices.
    EXPECT_GE( (int)spatial.size(), b_pictures );
    int direct = p.analyse.i_direct;
    // The flag is predictable only for spatial, and for temporal without a pyramid. With auto the
    // encoder chooses for itself, and direct=none or temporal with a pyramid is not held to a
    // value either; those rows rely on the decode and on the options string.
    if( direct == QENC_DIRECT_PRED_SPATIAL || ( direct == QENC_DIRECT_PRED_TEMPORAL && !p.i_b_pyramid ) )
    {
        for( long v : spatial )
            EXPECT_EQ( v, direct == QENC_DIRECT_PRED_SPATIAL );
    }
    // The fragments print run.param as the row set it, without any folding, so a B setting that
    // the encoder changed on its own would fail here. Each buffer has to hold its whole fragment,
    // as snprintf would cut a longer one and the search would then prove less.
    char want[2][96];
    snprintf( want[0], sizeof(want[0]), " bframes=%d b_pyramid=%d b_adapt=0 ", p.i_bframes, p.i_b_pyramid );
    snprintf( want[1], sizeof(want[1]), " direct=%d weightb=%d ", direct, p.analyse.b_weightb );
    expect_options( run, { want[0], want[1] } );
}

/* Decision rows: the options string shows each setting really used, with
 * validation's folds (exhaustive searches become umh in interlaced coding,
 * tesa becomes esa at subme 1 and below, the psy-RD weight is 0 below
 * subme 6). */
void decision_hook( const stream_run_t &run )
{
    expect_no_internal_error( run );
    // Indexed by i_me, so the order of the names has to follow the QENC_ME constants from the
    // diamond search up to tesa.
    static const char *const me_names[] = { "dia", "hex", "umh", "esa", "tesa" };
    const qenc_param_t &p = run.param;
    int me = p.analyse.i_me;
    // The order of the two folds matters. An interlaced row with tesa becomes umh here, and the
    // subme test below then no longer applies; the other way round it would pass through esa
    // first, and the result would hang on both steps agreeing.
    if( p.b_interlaced && me >= QENC_ME_ESA )
        me = QENC_ME_UMH;
    if( me == QENC_ME_TESA && p.analyse.i_subme <= 1 )
        me = QENC_ME_ESA;
    char buf[96];
    std::vector<std::string> want;
    // From here on each fragment is printed in the form the options string uses and collected, so
    // one call can report all settings that differ instead of stopping at the first.
    snprintf( buf, sizeof(buf), "cabac=%d ref=%d ", p.b_cabac, p.i_frameref );
    want.push_back( buf );
    // The # form prints a mask as 0x and its digits, but a zero mask as a bare 0, so a row without
    // partitions looks for "analyse=0:0". Search name and refinement level stand in the same
    // fragment, which ties them to their neighbours.
    snprintf( buf, sizeof(buf), " analyse=%#x:%#x me=%s subme=%d ", p.analyse.intra, p.analyse.inter,
              me_names[me], p.analyse.i_subme );
    want.push_back( buf );
    if( p.analyse.b_psy )
    {
        // The fragment ends at the colon because a second psy figure follows it, which is not
        // checked here. A row with psy-rd=1 looks for "psy_rd=1.00:" from subme 6 on and for
        // "psy_rd=0.00:" below that.
        snprintf( buf, sizeof(buf), " psy_rd=%.2f:", p.analyse.i_subme >= 6 ? p.analyse.f_psy_rd : 0.0f );
        want.push_back( buf );
    }
    else
        want.push_back( " psy=0 " );
    // The leading blank matters in these short fragments: it ties the match to the start of a
    // setting's name, so that the tail of a longer name cannot satisfy it.
    snprintf( buf, sizeof(buf), " mixed_ref=%d ", p.analyse.b_mixed_refs );
    want.push_back( buf );
    snprintf( buf, sizeof(buf), " chroma_me=%d trellis=%d ", p.analyse.b_chroma_me, p.analyse.i_trellis );
    want.push_back( buf );
    snprintf( buf, sizeof(buf), " fast_pskip=%d ", p.analyse.b_fast_pskip );
    want.push_back( buf );
    // Thread counts are expected as the row gives them, so a row used with this hook should name a
    // number and not "auto".
    snprintf( buf, sizeof(buf), " threads=%d sliced_threads=%d ", p.i_threads, p.b_sliced_threads );
    want.push_back( buf );
    // The interlaced value is text, "tff" or "0", and not the flag itself. The rows of this hook
    // ask for interlaced=1 and never for bottom field first, so "tff" is the one interlaced form
    // expected.
    snprintf( buf, sizeof(buf), " decimate=%d interlaced=%s ", p.analyse.b_dct_decimate, p.b_interlaced ? "tff" : "0" );
    want.push_back( buf );
    expect_options( run, want );
}

/* Intra rows: the options string carries the refinement level used;
 * lossless rows give back their source. */
void intra_hook( const stream_run_t &run )
{
    // Shared by progressive, P and MBAFF rows alike; what differs between them is left to the
    // strict decode that ran before the hook.
    expect_no_internal_error( run );
    char want[64];
    snprintf( want, sizeof(want), "subme=%d", run.param.analyse.i_subme );
    expect_options( run, { want } );
    // The floor of 0 leaves only the rows with qp=0 to be compared with their source, as the
    // others are here for correct coding and not for quality.
    expect_fidelity( run, 0 );
}

/* AQ rows: the decoder's macroblock QPs vary inside a picture exactly when
 * AQ is on. */
void aq_hook( const stream_run_t &run )
{
    expect_no_internal_error( run );
    const qenc_param_t &p = run.param;
    const int aq = p.rc.i_aq_mode;
    std::vector<std::vector<int>> qps;
    std::string log;
    // The QPs come from the decoder, so they are what the stream carries and not what the encoder
    // claims. The CIF clip gives 22 x 18 = 396 of them for each picture.
    ASSERT_TRUE( decoded_mb_qps( run.stream, run.clip->width / 16, run.clip->height / 16, &qps, &log ) ) << log.substr( 0, 2000 );
    ASSERT_EQ( qps.size(), run.clip->frames.size() );
    /* The first picture is intra: every macroblock carries its own QP. */
    std::vector<int> first = qps[0];
    // Sorting first is needed because std::unique drops only neighbours that are equal; the
    // distance to the end it returns is then the number of different QPs.
    std::sort( first.begin(), first.end() );
    int distinct = (int)( std::unique( first.begin(), first.end() ) - first.begin() );
    if( aq )
    {
        // Six different values rule out a picture in which AQ moved just a few macroblocks by a
        // step or two, which a test for more than one value would let through.
        EXPECT_GE( distinct, 6 ) << "QPs of the intra picture hardly vary";
        EXPECT_LT( first.front() + 6, first.back() );
    }
    else
        EXPECT_EQ( distinct, 1 );

    /* Below the RD QP search, a step of one from the previous macroblock's
     * QP is not taken: in coding order (raster order of one progressive
     * slice) neighbouring QPs are equal or two or more apart. */
    if( aq && p.analyse.i_subme < 10 && !p.b_interlaced && !p.b_sliced_threads )
    {
        int ones = 0, steps = 0;
        for( const auto &pic : qps )
            for( size_t i = 1; i < pic.size(); i++ )
            {
                // The last macroblock of one row is compared with the first of the next, as in
                // coding order. QPs 27, 27, 30, 28 give differences 0, 3, 2, so steps grows by 2
                // and ones stays at 0.
                int d = abs( pic[i] - pic[i-1] );
                ones += d == 1;
                steps += d >= 2;
            }
        EXPECT_EQ( ones, 0 ) << "QP steps of one were coded";
        // Without this a stream with a single QP would pass, having no steps of one either.
        EXPECT_GT( steps, 0 );
    }
}

/* "speedcontrol: avg preset=A  buffer min=B max=C", each figure with three
 * decimals (only the minimum may be negative), and the average preset. */
bool read_fixed3( const char *&p, bool negative_allowed )
{
    // Moves the caller's p along as it reads: on success p stands behind the third decimal, on
    // failure somewhere inside the figure, so the caller has to give up on the line.
    if( negative_allowed && *p == '-' )
        p++;
    const char *digits = p;
    while( *p >= '0' && *p <= '9' )
        p++;
    // At least one digit must come before the point, so ".250" fails; the same test steps over the
    // point when it is there.
    if( p == digits || *p++ != '.' )
        return false;
    // A line that ends early stops here, since its terminating zero is not a digit and nothing
    // behind it is read.
    for( int i = 0; i < 3; i++, p++ )
        if( *p < '0' || *p > '9' )
            return false;
    // A fourth decimal makes the figure wrong rather than being left for the next part: "7.250 "
    // is taken, "7.25 " fails in the loop above and "7.2500" fails here.
    return *p < '0' || *p > '9';
}

// Walks the line as three pairs of fixed text and figure, then insists on its end. *avg is written
// as soon as the first figure is read, so it may be set even when the line is refused later;
// callers use it only after a true result.
bool parse_speed_summary( const std::string &line, double *avg )
{
    // The two blanks before "buffer" belong to the form, so a line with one blank is refused. An
    // index into this table also tells which figure is being read.
    static const char *const parts[] = { "speedcontrol: avg preset=", "  buffer min=", " max=" };
    const char *p = line.c_str();
    for( int i = 0; i < 3; i++ )
    {
        size_t n = strlen( parts[i] );
        // Comparing a counted prefix stops at the end of a shorter line, so a cut line is refused
        // without reading past it.
        if( strncmp( p, parts[i], n ) )
            return false;
        p += n;
        // The start is remembered because read_fixed3 moves p; atof can then read the number from
        // here and stops by itself at the blank behind it.
        const char *start = p;
        // Index 1 is the buffer minimum, the one figure that may carry a minus sign.
        if( !read_fixed3( p, i == 1 ) )
            return false;
        if( i == 0 )
            *avg = atof( start );
    }
    // One newline is accepted since a log line may carry it; any other text behind the last figure
    // refuses the line.
    return !strcmp( p, "" ) || !strcmp( p, "\n" );
}

/* Speed-control rows: a preset applied per picture, and an average preset
 * in range that follows the speed asked for. */
void speed_hook( const stream_run_t &run )
{
    expect_no_internal_error( run );
    // Counting one line for each source picture shows that the control ran throughout, where the
    // summary alone could come from a few pictures.
    EXPECT_EQ( run.log.count( "Applying speedcontrol preset " ), (int)run.clip->frames.size() );
    // A missing summary leaves a string that does not have the expected form, so the parse below
    // fails and prints what was found.
    std::string summary = run.log.find( "speedcontrol: avg preset=" );
    double avg = -1;
    ASSERT_TRUE( parse_speed_summary( summary, &avg ) ) << summary;
    EXPECT_GE( avg, 0 );
    EXPECT_LE( avg, 12 );
    // A speed of 0.05 leaves plenty of time, so the average must lie in the upper half of the
    // range 0 to 12; this is what shows that the figure follows the speed and is not just in
    // range.
    if( run.param.f_speed < 0.1f )
    {
        EXPECT_GT( avg, 6 );
    }
    // At speed 80 there is hardly any time for a picture, so the average must stay near the
    // fastest presets. Rows between the two limits, such as speed 1 and 3, are held to the range
    // alone.
    if( run.param.f_speed > 50 )
    {
        EXPECT_LT( avg, 2 );
    }
}

/* MBAFF rows: an MBAFF stream with the field flag coded per pair; the share
 * of intra macroblocks the decoder sees coded as fields (pairs 1: mixed,
 * 2: all fields, 0: any share);
 * the pictures close to their source (lossless rows exactly). */
void mbaff_check( const stream_run_t &run, int pairs )
{
    // The shared body of the three MBAFF hooks, which differ only in the share of field
    // macroblocks they ask for.
    std::string trace;
    ASSERT_TRUE( trace_headers( run.stream, &trace ) ) << trace;
    // Both flags are needed: frame_mbs_only_flag 0 alone would also allow pictures coded as
    // separate fields, and only the second flag says that the choice is made for each macroblock
    // pair.
    EXPECT_EQ( trace_field( trace, "frame_mbs_only_flag" ), 0 );
    EXPECT_EQ( trace_field( trace, "mb_adaptive_frame_field_flag" ), 1 );

    const y4m_clip_t &clip = *run.clip;
    std::vector<std::string> types;
    std::string dlog;
    // Rounds up because a clip whose size is not a multiple of 16 still has its last macroblocks
    // coded; for 176x144 this gives exactly 11 x 9.
    ASSERT_TRUE( decoded_mb_types( run.stream, ( clip.width + 15 ) / 16, ( clip.height + 15 ) / 16, &types, &dlog ) ) << dlog;
    ASSERT_EQ( types.size(), clip.frames.size() );
    int intra = 0, intra_field = 0;
    for( const std::string &t : types )
        for( size_t i = 0; i < t.size(); i += 3 )
            if( t[i] == 'i' || t[i] == 'I' || t[i] == 'P' )
            {
                intra++;
                intra_field += t[i + 2] == '=';
            }
    // Stops before the division when no intra macroblock was seen, which would make the share
    // meaningless.
    ASSERT_GT( intra, 0 );
    double share = 100.0 * intra_field / intra;
    // Mixed rows ask for more than 5 and less than 95 percent, so both kinds of pair have to turn
    // up in earnest: 99 field macroblocks among 198 intra ones give 50. The encoder's own count is
    // added to the message to tell a wrong decision from a wrong signal.
    if( pairs == 1 )
    {
        EXPECT_GT( share, 5.0 ) << "no field pairs; the encoder says " << run.log.find( "qenc [info]: field mbs" );
        EXPECT_LT( share, 95.0 ) << "no frame pairs; the encoder says " << run.log.find( "qenc [info]: field mbs" );
    }
    else if( pairs == 2 )
    {
        // Subme 0 codes each pair as fields, so a single intra frame macroblock is already a
        // failure and the exact comparison is meant: equal counts give exactly 100.0.
        EXPECT_EQ( share, 100.0 );
    }
    // The floor drops from 28 to 18 dB above QP 30, as coarse quantisation costs quality without
    // being an error. The synthetic clip at QP 51 is held to 18, and the row at QP 0 to equality.
    expect_fidelity( run, run.param.rc.i_qp <= 30 ? 28.0 : 18.0 );
    /* With frame threads, field macroblocks' vectors are checked against the
     * reference rows done, in frame lines: never a false alarm. */
    expect_no_internal_error( run );
}

/* Mixed field and frame pairs where the fields differ. */
void mbaff_mixed_hook( const stream_run_t &run ) { mbaff_check( run, 1 ); }
/* Every pair a field pair (subme 0). */
void mbaff_field_hook( const stream_run_t &run ) { mbaff_check( run, 2 ); }
/* The adaptive choice on a real clip: any share. */
void mbaff_hook( const stream_run_t &run ) { mbaff_check( run, 0 ); }

// Together the rows pair the direct modes with refinement levels 0 to 10, both entropy coders,
// progressive and MBAFF coding, and frame and sliced threads. b_min is half the picture count, 6
// for 13 pictures and 11 for 22, the same bound b_hook applies to the encoder's picture types, but
// counted in the stream. A new row must keep b-adapt=0, and its settings have to survive
// unchanged, since b_hook looks for them as asked.
const stream_row_t b_rows[] =
{
    { "spatial_sub0", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=2 b-adapt=0 b-pyramid=none direct=spatial weightb=1 ref=1 cabac=0 interlaced=0 threads=1 sliced-threads=0 subme=0 trellis=0 me=dia mixed-refs=0 chroma-me=0 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "temporal_sub1", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=none direct=temporal weightb=1 ref=2 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=1 trellis=0 me=hex mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "auto_sub2", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=none direct=auto weightb=0 ref=3 cabac=0 interlaced=0 threads=1 sliced-threads=0 subme=2 trellis=1 me=hex mixed-refs=1 chroma-me=0 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "spatial_sub3_noweight", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=none direct=spatial weightb=0 ref=3 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=3 trellis=0 me=umh mixed-refs=0 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "temporal_sub4", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=2 b-adapt=0 b-pyramid=none direct=temporal weightb=1 ref=1 cabac=0 interlaced=0 threads=2 sliced-threads=1 subme=4 trellis=2 me=hex mixed-refs=0 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "auto_sub5_threads", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=none direct=auto weightb=1 ref=3 cabac=1 interlaced=0 threads=3 sliced-threads=0 subme=5 trellis=0 me=umh mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "spatial_sub6_psy", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=normal direct=spatial weightb=1 ref=3 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=6 trellis=1 me=hex mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=1 psy-rd=1", 6, b_hook },
    { "temporal_sub7_mbaff", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=none direct=temporal weightb=1 ref=3 cabac=1 interlaced=1 threads=1 sliced-threads=0 subme=7 trellis=0 me=umh mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=1 psy-rd=1", 6, b_hook },
    { "auto_sub8_strict", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=strict direct=auto weightb=1 ref=4 cabac=1 interlaced=0 threads=2 sliced-threads=0 subme=8 trellis=2 me=umh mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=1 psy-rd=1", 6, b_hook },
    { "spatial_sub9_mbaff", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=2 b-adapt=0 b-pyramid=none direct=spatial weightb=1 ref=2 cabac=0 interlaced=1 threads=2 sliced-threads=1 subme=9 trellis=1 me=hex mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=1 psy-rd=1", 6, b_hook },
    { "temporal_sub10", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=normal direct=temporal weightb=1 ref=3 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=10 trellis=2 me=umh mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=1 psy-rd=1 crf=26 aq-mode=1", 6, b_hook },
    { "auto_sub10_sliced", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=none direct=auto weightb=0 ref=2 cabac=0 interlaced=0 threads=3 sliced-threads=1 subme=10 trellis=2 me=hex mixed-refs=0 chroma-me=0 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0 crf=26 aq-mode=1", 6, b_hook },
    { "spatial_ref16", "bus_qcif_15fps_75f.y4m", 22,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=normal direct=spatial weightb=1 ref=16 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=7 trellis=1 me=umh mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=1 psy-rd=1", 11, b_hook },
    { "none_sub7", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=2 b-adapt=0 b-pyramid=none direct=none weightb=1 ref=2 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=7 trellis=0 me=hex mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4,b8x8 8x8dct=1 psy=0 psy-rd=0", 6, b_hook },
    { "temporal_mbaff_cavlc_pyramid", "bus_qcif_15fps_75f.y4m", 13,
      "keyint=60 qp=26 bframes=3 b-adapt=0 b-pyramid=normal direct=temporal weightb=1 ref=3 cabac=0 interlaced=1 threads=2 sliced-threads=0 subme=8 trellis=0 me=umh mixed-refs=1 chroma-me=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 psy=1 psy-rd=1", 6, b_hook },
};

// Each row names all the settings decision_hook prints, so its expectations do not lean on the
// test defaults. The rows with ref=16 run for 18 pictures instead of 5, because sixteen references
// exist only after sixteen coded pictures, and keyint=30 keeps a second key picture from emptying
// the list. The interlaced rows all leave weightp at 0, and the subme=10 rows come with trellis=2
// and AQ.
const stream_row_t decision_rows[] =
{
    { "dia_fullpel", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=24 me=dia subme=0 intra=none partitions=none 8x8dct=0 trellis=0 ref=1 chroma-me=1 mixed-refs=0 fast-pskip=1 dct-decimate=1 psy=0 psy-rd=0 weightp=0 cabac=0 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "hex_sub1_sliced", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=26 me=hex subme=1 intra=i4x4 partitions=i4x4 8x8dct=0 trellis=0 ref=3 chroma-me=0 mixed-refs=1 fast-pskip=1 dct-decimate=0 psy=0 psy-rd=0 weightp=2 cabac=1 interlaced=0 threads=2 sliced-threads=1", 0, decision_hook },
    { "umh_sub2_mbaff", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=28 me=umh subme=2 intra=i4x4,i8x8 partitions=i4x4,i8x8 8x8dct=1 trellis=1 ref=3 chroma-me=1 mixed-refs=1 fast-pskip=0 dct-decimate=1 psy=0 psy-rd=0 weightp=0 cabac=0 interlaced=1 threads=1 sliced-threads=0", 0, decision_hook },
    { "esa_sub3_ref16", "bus_qcif_15fps_75f.y4m", 18,
      "keyint=30 qp=30 me=esa subme=3 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 ref=16 chroma-me=1 mixed-refs=0 fast-pskip=1 dct-decimate=1 psy=0 psy-rd=0 weightp=1 cabac=1 interlaced=0 threads=2 sliced-threads=0", 0, decision_hook },
    { "tesa_sub4_p4x4", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=32 me=tesa subme=4 intra=i4x4 partitions=i4x4,p8x8,p4x4 8x8dct=0 trellis=1 ref=3 chroma-me=0 mixed-refs=1 fast-pskip=1 dct-decimate=0 psy=0 psy-rd=0 weightp=2 cabac=0 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "dia_sub5_all", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=24 me=dia subme=5 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=2 ref=1 chroma-me=1 mixed-refs=0 fast-pskip=0 dct-decimate=1 psy=0 psy-rd=0 weightp=0 cabac=1 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "hex_sub6_psy_mbaff", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=26 me=hex subme=6 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=0 ref=3 chroma-me=1 mixed-refs=1 fast-pskip=1 dct-decimate=0 psy=1 psy-rd=1 weightp=0 cabac=1 interlaced=1 threads=2 sliced-threads=0", 0, decision_hook },
    { "umh_sub7_sliced", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=28 me=umh subme=7 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=1 ref=1 chroma-me=0 mixed-refs=0 fast-pskip=1 dct-decimate=1 psy=1 psy-rd=1 weightp=0 cabac=0 interlaced=0 threads=2 sliced-threads=1", 0, decision_hook },
    { "esa_sub8_trellis2", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=30 me=esa subme=8 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=2 ref=3 chroma-me=1 mixed-refs=1 fast-pskip=1 dct-decimate=0 psy=0 psy-rd=0 weightp=2 cabac=1 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "tesa_sub9_psy", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=32 me=tesa subme=9 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 ref=3 chroma-me=0 mixed-refs=1 fast-pskip=0 dct-decimate=1 psy=1 psy-rd=1 weightp=1 cabac=1 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "umh_sub10_threads", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=24 me=umh subme=10 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=2 ref=3 chroma-me=1 mixed-refs=1 fast-pskip=1 dct-decimate=1 psy=1 psy-rd=1 weightp=2 cabac=0 interlaced=0 threads=2 sliced-threads=0 crf=26 aq-mode=1", 0, decision_hook },
    { "hex_sub10_mbaff", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=24 me=hex subme=10 intra=none partitions=none 8x8dct=1 trellis=2 ref=1 chroma-me=0 mixed-refs=0 fast-pskip=0 dct-decimate=0 psy=0 psy-rd=0 weightp=0 cabac=1 interlaced=1 threads=2 sliced-threads=1 crf=26 aq-mode=1", 0, decision_hook },
    { "dia_sub8_p4x4_mbaff", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=30 me=dia subme=8 intra=i4x4 partitions=i4x4,p8x8,p4x4 8x8dct=1 trellis=1 ref=3 chroma-me=1 mixed-refs=0 fast-pskip=1 dct-decimate=0 psy=0 psy-rd=0 weightp=0 cabac=1 interlaced=1 threads=1 sliced-threads=0", 0, decision_hook },
    { "esa_sub6_i8x8", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=26 me=esa subme=6 intra=i8x8 partitions=i8x8 8x8dct=1 trellis=2 ref=1 chroma-me=1 mixed-refs=0 fast-pskip=1 dct-decimate=1 psy=0 psy-rd=0 weightp=0 cabac=0 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "tesa_sub2_all", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=28 me=tesa subme=2 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=0 ref=3 chroma-me=1 mixed-refs=1 fast-pskip=0 dct-decimate=1 psy=0 psy-rd=0 weightp=2 cabac=1 interlaced=0 threads=2 sliced-threads=1", 0, decision_hook },
    { "hex_sub9_ref16", "bus_qcif_15fps_75f.y4m", 18,
      "keyint=30 qp=32 me=hex subme=9 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=2 ref=16 chroma-me=0 mixed-refs=1 fast-pskip=1 dct-decimate=1 psy=1 psy-rd=1 weightp=1 cabac=1 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "umh_sub3_cavlc_all", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=30 me=umh subme=3 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=1 ref=3 chroma-me=0 mixed-refs=1 fast-pskip=1 dct-decimate=0 psy=0 psy-rd=0 weightp=1 cabac=0 interlaced=0 threads=1 sliced-threads=0", 0, decision_hook },
    { "dia_sub7_nofast", "bus_qcif_15fps_75f.y4m", 5,
      "keyint=30 qp=28 me=dia subme=7 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8,p4x4 8x8dct=1 trellis=0 ref=3 chroma-me=1 mixed-refs=1 fast-pskip=0 dct-decimate=1 psy=1 psy-rd=1 weightp=2 cabac=0 interlaced=0 threads=2 sliced-threads=1", 0, decision_hook },
};

// mbtree=0 is essential here: the macroblock tree moves QPs as well, so aq0_cavlc could not expect
// a single QP and the other rows would not show that AQ is the cause. The two entropy coders,
// MBAFF and both kinds of threads are covered because each codes or predicts the QP differences on
// a path of its own.
const stream_row_t aq_rows[] =
{
    { "aq0_cavlc", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=0 mbtree=0 cabac=0 interlaced=0 threads=1 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq1_cavlc", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=1 mbtree=0 cabac=0 interlaced=0 threads=1 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq1_cabac", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=1 mbtree=0 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq2_cabac", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=2 mbtree=0 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq2_cavlc_mbaff", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=2 mbtree=0 cabac=0 interlaced=1 threads=1 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq1_cabac_mbaff", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=1 mbtree=0 cabac=1 interlaced=1 threads=1 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq1_cabac_threads", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=1 mbtree=0 cabac=1 interlaced=0 threads=3 sliced-threads=0 subme=7 trellis=1", 0, aq_hook },
    { "aq2_cavlc_sliced_threads", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=2 mbtree=0 cabac=0 interlaced=0 threads=3 sliced-threads=1 subme=7 trellis=1", 0, aq_hook },
    { "aq1_cabac_subme10", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=1 mbtree=0 cabac=1 interlaced=0 threads=1 sliced-threads=0 subme=10 trellis=2", 0, aq_hook },
    { "aq2_cavlc_subme10", "foreman_cif_60f.y4m", 4,
      "log=1 crf=27 aq-mode=2 mbtree=0 cabac=0 interlaced=0 threads=1 sliced-threads=0 subme=10 trellis=2", 0, aq_hook },
};

// The speeds are chosen around the limits in speed_hook: 0.05 is below 0.1 and 80 is above 50, so
// those rows are also checked for direction, while 3 and 1 are checked for range only. A changed
// speed can silently move a row out of its stricter check.
const stream_row_t speed_rows[] =
{
    { "slow_presets", "foreman_cif_60f.y4m", 16,
      "log=3 crf=26 cabac=1 speed=0.05 speed-bufsize=4 threads=1", 0, speed_hook },
    { "fast_presets", "foreman_cif_60f.y4m", 16,
      "log=3 crf=26 cabac=0 speed=80 speed-bufsize=4 threads=1", 0, speed_hook },
    { "middle", "foreman_cif_60f.y4m", 16,
      "log=3 crf=26 cabac=1 speed=3 speed-bufsize=4 threads=1", 0, speed_hook },
    { "frame_threads", "foreman_cif_60f.y4m", 16,
      "log=3 crf=26 cabac=1 speed=1 speed-bufsize=4 threads=3", 0, speed_hook },
};

// With keyint=1 each picture is intra, which keeps the rows on intra decisions alone. The p_ rows
// have keyint=4 over 4 pictures, one key picture and three P pictures, so that intra blocks meet
// inter neighbours; the mbaff_ rows change between the two kinds with keyint=2. The lossless_ rows
// are the ones intra_hook compares with their source.
const stream_row_t intra_rows[] =
{
    { "sad_cavlc", "bus_qcif_15fps_75f.y4m", 4,
      "subme=1 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=0 qp=26 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "satd_cabac", "bus_qcif_15fps_75f.y4m", 4,
      "subme=5 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=1 qp=26 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "satd_4x4_only", "bus_qcif_15fps_75f.y4m", 4,
      "subme=7 intra=i4x4 partitions=i4x4,p8x8 8x8dct=0 trellis=0 cabac=0 qp=30 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "rd_8x8_only_cabac", "bus_qcif_15fps_75f.y4m", 4,
      "subme=8 intra=i8x8 partitions=i8x8,p8x8 8x8dct=1 trellis=0 cabac=1 qp=22 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "rd_refine_cavlc", "bus_qcif_15fps_75f.y4m", 4,
      "subme=9 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=0 qp=34 keyint=1 slices=3 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "rd_refine_trellis", "bus_qcif_15fps_75f.y4m", 4,
      "subme=9 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=2 cabac=1 qp=28 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "lossless_cabac", "bus_qcif_15fps_75f.y4m", 4,
      "subme=7 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=1 qp=0 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "lossless_rd_cavlc", "bus_qcif_15fps_75f.y4m", 4,
      "subme=9 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=0 qp=0 keyint=1 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "p_constrained", "bus_qcif_15fps_75f.y4m", 4,
      "subme=7 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=1 qp=26 keyint=4 slices=2 constrained-intra=1 interlaced=0", 0, intra_hook },
    { "p_rd_cavlc", "bus_qcif_15fps_75f.y4m", 4,
      "subme=8 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=1 cabac=0 qp=30 keyint=4 slices=0 constrained-intra=0 interlaced=0", 0, intra_hook },
    { "mbaff_cabac", "bus_qcif_15fps_75f.y4m", 4,
      "subme=7 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=1 qp=26 keyint=2 slices=0 constrained-intra=0 interlaced=1", 0, intra_hook },
    { "mbaff_rd_cavlc", "bus_qcif_15fps_75f.y4m", 4,
      "subme=9 intra=i4x4,i8x8 partitions=i4x4,i8x8,p8x8 8x8dct=1 trellis=0 cabac=0 qp=32 keyint=2 slices=0 constrained-intra=1 interlaced=1", 0, intra_hook },
};

// The hook has to fit the clip and the level. Synthetic and woven clips have fields that differ,
// so they must show mixed pairs; subme=0 rows must be all field pairs; the plain clips with
// subme=2 are progressive and may show any share. Five woven pictures use up ten of the source.
// QPs above 30 fall under the lower PSNR floor.
const stream_row_t mbaff_rows[] =
{
    { "synth_cabac_qp26_tff", "synthetic", 8,
      "tff=1 cabac=1 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_cavlc_qp26_tff", "synthetic", 8,
      "tff=1 cabac=0 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_cabac_qp34_bff_sl3", "synthetic", 8,
      "bff=1 cabac=1 keyint=4 qp=34 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=3 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_cavlc_qp17_bff", "synthetic", 6,
      "bff=1 cabac=0 keyint=4 qp=17 subme=2 bframes=0 8x8dct=0 deblock=-3:2 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_cabac_qp0_lossless", "synthetic", 4,
      "tff=1 cabac=1 keyint=4 qp=0 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_cavlc_qp51", "synthetic", 6,
      "tff=1 cabac=0 keyint=4 qp=51 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_deblock_off", "synthetic", 6,
      "tff=1 cabac=1 keyint=4 qp=28 subme=2 bframes=0 8x8dct=1 deblock=0:0 nf=1 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_bframes", "synthetic", 8,
      "tff=1 cabac=1 keyint=4 qp=28 subme=2 bframes=2 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cabac_qp36_bff", "synthetic_static", 8,
      "bff=1 cabac=1 keyint=4 qp=36 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=2 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cavlc_qp36_bff", "synthetic_static", 8,
      "bff=1 cabac=0 keyint=4 qp=36 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=2 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cabac_max_mbs", "synthetic_static", 8,
      "tff=1 cabac=1 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=7 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cavlc_max_mbs", "synthetic_static", 8,
      "tff=1 cabac=0 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=7 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cabac_max_size", "synthetic_static", 8,
      "tff=1 cabac=1 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=300 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cavlc_max_size", "synthetic_static", 8,
      "tff=1 cabac=0 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=300 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_frame_threads", "synthetic", 8,
      "tff=1 cabac=0 keyint=4 qp=28 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=3 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "synth_sliced_threads", "synthetic", 8,
      "tff=1 cabac=1 keyint=4 qp=22 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=3 sliced-threads=1 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "static_cabac_ref3_ci", "synthetic_static", 8,
      "tff=1 cabac=1 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 ref=3 constrained-intra=1 psnr=1", 0, mbaff_mixed_hook },
    { "static_cavlc_ref3_ci", "synthetic_static", 8,
      "bff=1 cabac=0 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=2 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 ref=3 constrained-intra=1 psnr=1", 0, mbaff_mixed_hook },
    { "foreman_field_cabac_qp26", "foreman_cif_60f.y4m", 5,
      "tff=1 cabac=1 keyint=4 qp=26 subme=0 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_field_hook },
    { "foreman_field_cavlc_qp40", "foreman_cif_60f.y4m", 5,
      "bff=1 cabac=0 keyint=4 qp=40 subme=0 bframes=0 8x8dct=1 deblock=0:0 slices=4 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_field_hook },
    { "bus_field_cabac_qp18", "bus_qcif_15fps_75f.y4m", 8,
      "bff=1 cabac=1 keyint=4 qp=18 subme=0 bframes=0 8x8dct=1 deblock=1:1 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_field_hook },
    { "bus_field_cavlc_qp30_sl", "bus_qcif_15fps_75f.y4m", 8,
      "tff=1 cabac=0 keyint=4 qp=30 subme=0 bframes=0 8x8dct=0 deblock=0:0 slices=0 slice-max-mbs=9 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_field_hook },
    { "foreman_adaptive_cabac", "foreman_cif_60f.y4m", 5,
      "tff=1 cabac=1 keyint=4 qp=22 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=2 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_hook },
    { "foreman_woven_cabac_qp26", "woven:foreman_cif_60f.y4m", 5,
      "tff=1 cabac=1 keyint=4 qp=26 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=3 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "bus_woven_cavlc_qp30", "woven:bus_qcif_15fps_75f.y4m", 8,
      "bff=1 cabac=0 keyint=4 qp=30 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "bus_woven_cabac_qp40_thr", "woven:bus_qcif_15fps_75f.y4m", 8,
      "tff=1 cabac=1 keyint=4 qp=40 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=3 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_mixed_hook },
    { "bus_adaptive_cavlc_qp1", "bus_qcif_15fps_75f.y4m", 6,
      "bff=1 cabac=0 keyint=4 qp=1 subme=2 bframes=0 8x8dct=1 deblock=0:0 slices=0 slice-max-mbs=0 slice-max-size=0 threads=1 sliced-threads=0 constrained-intra=0 psnr=1", 0, mbaff_hook },
};

/* CAVLC rows: the profile asked for is the one coded (by the independent
 * parser); lossless rows give back their source. */
void cavlc_hook( const stream_run_t &run )
{
    // The profile asked for is read from the row's text, as it is not a value the hook could look
    // up in run.param. Rows without a profile, and those with profile=high, are not held to a
    // profile_idc.
    std::string settings = run.row->settings, trace;
    ASSERT_TRUE( trace_headers( run.stream, &trace ) ) << trace.substr( 0, 2000 );
    long profile = trace_field( trace, "profile_idc" );
    if( settings.find( "profile=baseline" ) != std::string::npos )
    {
        // 66 is Baseline and 77 is Main in the standard's numbering. The value comes from the
        // sequence header in the stream, so it is what a decoder would go by.
        EXPECT_EQ( profile, 66 );
    }
    else if( settings.find( "profile=main" ) != std::string::npos )
    {
        EXPECT_EQ( profile, 77 );
    }
    // The floor of 0 means that only ultrafast_qp0 is compared with its source; the other rows
    // rest on the decode and the profile.
    expect_fidelity( run, 0 );
}

/* Slicing rows: no slice beyond its byte limit. */
void slicing_hook( const stream_run_t &run )
{
    // 0 means no limit, and the rows that slice by count or not at all are then checked for the
    // number of slices only.
    const int limit = run.param.i_slice_max_size;
    int slices = 0;
    for( const out_picture_t &p : run.enc.pictures )
        for( const out_nal_t &n : p.nals )
            if( n.type == NAL_SLICE || n.type == NAL_SLICE_IDR )
            {
                slices++;
                if( limit )
                {
                    // The limit is held against the bytes the encoder handed out for the unit, one
                    // slice at a time, so a single slice that is too long fails even when the
                    // average is far below it.
                    EXPECT_LE( (int)n.bytes.size(), limit );
                }
            }
    // One slice for each picture is the least that any row can give; the rows that ask for three
    // or four slices are not held to that number.
    EXPECT_GE( slices, (int)run.enc.pictures.size() );
}

/* CAVLC over the level and run codes: QPs 0 to 51, the presets' and the
 * profiles' tools, slices, one to three references. */
const stream_row_t cavlc_rows[] =
{
    { "baseline_qp1", "bus_qcif_15fps_75f.y4m", 6,
      "cabac=0 keyint=3 qp=1 8x8dct=0 slices=0 profile=baseline", 0, cavlc_hook },
    { "baseline_qp17", "foreman_cif_60f.y4m", 4,
      "cabac=0 keyint=3 qp=17 8x8dct=0 slices=2 profile=baseline", 0, cavlc_hook },
    { "baseline_qp26", "bbb_meadow_cif_60f.y4m", 4,
      "cabac=0 keyint=3 qp=26 8x8dct=0 slices=0 profile=baseline", 0, cavlc_hook },
    { "baseline_qp51", "bus_qcif_15fps_75f.y4m", 6,
      "cabac=0 keyint=3 qp=51 8x8dct=0 slices=0 profile=baseline", 0, cavlc_hook },
    { "ultrafast_qp0", "bus_qcif_15fps_75f.y4m", 4,
      "preset=ultrafast cabac=0 keyint=3 qp=0 8x8dct=0 slices=0", 0, cavlc_hook },
    { "ultrafast_qp12", "foreman_cif_60f.y4m", 4,
      "preset=ultrafast cabac=0 keyint=3 qp=12 8x8dct=0 slices=3", 0, cavlc_hook },
    { "ultrafast_qp40", "bbb_meadow_cif_60f.y4m", 4,
      "preset=ultrafast cabac=0 keyint=3 qp=40 8x8dct=0 slices=0", 0, cavlc_hook },
    { "ultrafast_qp51", "bus_qcif_15fps_75f.y4m", 6,
      "preset=ultrafast cabac=0 keyint=3 qp=51 8x8dct=0 slices=0 profile=baseline", 0, cavlc_hook },
    { "main_qp8", "bus_qcif_15fps_75f.y4m", 6,
      "cabac=0 keyint=3 qp=8 8x8dct=0 slices=0 profile=main", 0, cavlc_hook },
    { "high_8x8_qp4", "bus_qcif_15fps_75f.y4m", 6,
      "cabac=0 keyint=3 qp=4 8x8dct=1 slices=0 profile=high", 0, cavlc_hook },
    { "high_8x8_qp30", "foreman_cif_60f.y4m", 4,
      "cabac=0 keyint=3 qp=30 8x8dct=1 slices=0 profile=high", 0, cavlc_hook },
    { "main_2_refs_qp24", "bus_qcif_15fps_75f.y4m", 10,
      "cabac=0 keyint=3 qp=24 8x8dct=0 slices=0 ref=2 keyint=10 profile=main", 0, cavlc_hook },
    { "baseline_3_refs_qp30", "foreman_cif_60f.y4m", 6,
      "cabac=0 keyint=3 qp=30 8x8dct=0 slices=2 ref=3 keyint=10 profile=baseline", 0, cavlc_hook },
};

/* Slicing by macroblock count, slice count and byte size, Annex B and
 * length-prefixed output, deblocking on and off, over whole clips. */
const stream_row_t slicing_rows[] =
{
    { "foreman_one_slice", "foreman_cif_60f.y4m", 60,
      "slice-max-mbs=0 slices=0 slice-max-size=0 annexb=1", 0, slicing_hook },
    { "foreman_max_mbs_100", "foreman_cif_60f.y4m", 25,
      "slice-max-mbs=100 slices=0 slice-max-size=0 annexb=1", 0, slicing_hook },
    { "foreman_four_slices", "foreman_cif_60f.y4m", 25,
      "slice-max-mbs=0 slices=4 slice-max-size=0 annexb=0", 0, slicing_hook },
    { "foreman_max_size_1500", "foreman_cif_60f.y4m", 12,
      "slice-max-mbs=0 slices=0 slice-max-size=1500 annexb=1 nf=1", 0, slicing_hook },
    { "bus_one_slice", "bus_qcif_15fps_75f.y4m", 75,
      "slice-max-mbs=0 slices=0 slice-max-size=0 annexb=1", 0, slicing_hook },
    { "bus_max_mbs_7", "bus_qcif_15fps_75f.y4m", 30,
      "slice-max-mbs=7 slices=0 slice-max-size=0 annexb=0", 0, slicing_hook },
    { "bus_three_slices", "bus_qcif_15fps_75f.y4m", 30,
      "slice-max-mbs=0 slices=3 slice-max-size=0 annexb=1 nf=1", 0, slicing_hook },
    { "bus_max_size_800", "bus_qcif_15fps_75f.y4m", 30,
      "slice-max-mbs=0 slices=0 slice-max-size=800 annexb=0", 0, slicing_hook },
};


/* CABAC rows: the picture parameter set says CABAC, rows with slicing split
 * the pictures; lossless rows give back their source. */
void cabac_hook( const stream_run_t &run )
{
    std::string trace;
    ASSERT_TRUE( trace_headers( run.stream, &trace ) ) << trace.substr( 0, 2000 );
    // Guards against a row that quietly fell back to CAVLC, which would still decode to its
    // reconstruction and so pass all the earlier checks.
    EXPECT_EQ( trace_field( trace, "entropy_coding_mode_flag" ), 1 );
    // Each slice header carries first_mb_in_slice once, so the number of values is the number of
    // slices in the stream.
    int slices = (int)trace_values( trace, "first_mb_in_slice" ).size();
    // Only an explicit slice count or byte limit asks for the split; sliced threads are left out.
    // The test is for more slices than pictures, so a row with 4 pictures and slices=4 needs at
    // least 5 slices, not 16.
    if( run.param.i_slices || run.param.i_slice_max_size )
    {
        EXPECT_GT( slices, (int)run.clip->frames.size() ) << "the pictures were not split into slices";
    }
    expect_fidelity( run, 0 );
}

/* CABAC over the QP range, both matrices, each cabac_init_idc, slices,
 * deblocking offsets, constrained intra, the ultrafast preset, threads. */
const stream_row_t cabac_rows[] =
{
    { "foreman_qp26", "foreman_cif_60f.y4m", 6,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=26 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "foreman_qp0_lossless", "foreman_cif_60f.y4m", 3,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=0 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "bus_qp0_lossless_no8x8", "bus_qcif_15fps_75f.y4m", 4,
      "cabac=1 cabac-idc=1 threads=1 sliced-threads=0 keyint=3 qp=0 cqm=flat 8x8dct=0 deblock=0:0 slices=2 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "bus_qp1", "bus_qcif_15fps_75f.y4m", 5,
      "cabac=1 cabac-idc=2 threads=1 sliced-threads=0 keyint=3 qp=1 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "bus_qp17_idc1", "bus_qcif_15fps_75f.y4m", 5,
      "cabac=1 cabac-idc=1 threads=1 sliced-threads=0 keyint=3 qp=17 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "bus_qp18_jvt", "bus_qcif_15fps_75f.y4m", 5,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=18 cqm=jvt 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "bus_qp40_no8x8", "bus_qcif_15fps_75f.y4m", 5,
      "cabac=1 cabac-idc=2 threads=1 sliced-threads=0 keyint=3 qp=40 cqm=flat 8x8dct=0 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "bus_qp51", "bus_qcif_15fps_75f.y4m", 5,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=51 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "meadow_qp30_jvt_no8x8", "bbb_meadow_cif_60f.y4m", 4,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=30 cqm=jvt 8x8dct=0 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "meadow_deblock_offsets", "bbb_meadow_cif_60f.y4m", 4,
      "cabac=1 cabac-idc=1 threads=1 sliced-threads=0 keyint=3 qp=32 cqm=flat 8x8dct=1 deblock=-3:2 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "cut_slices_constrained", "bbb_cut_cif_60f.y4m", 4,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=27 cqm=flat 8x8dct=1 deblock=0:0 slices=4 slice-max-size=0 constrained-intra=1", 0, cabac_hook },
    { "bus_slice_max_size", "bus_qcif_15fps_75f.y4m", 4,
      "cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=22 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=700 constrained-intra=0", 0, cabac_hook },
    { "bus_ultrafast", "bus_qcif_15fps_75f.y4m", 4,
      "preset=ultrafast cabac=1 cabac-idc=0 threads=1 sliced-threads=0 keyint=3 qp=26 cqm=flat 8x8dct=0 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "foreman_frame_threads", "foreman_cif_60f.y4m", 6,
      "cabac=1 cabac-idc=0 threads=3 sliced-threads=0 keyint=3 qp=24 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
    { "foreman_sliced_threads", "foreman_cif_60f.y4m", 4,
      "cabac=1 cabac-idc=1 threads=3 sliced-threads=1 keyint=3 qp=24 cqm=flat 8x8dct=1 deblock=0:0 slices=0 slice-max-size=0 constrained-intra=0", 0, cabac_hook },
};


/* Macroblock rows: pictures close to their source (far below any H.264
 * encoder at these QPs means coding went wrong), lossless ones exact. */
void mb_hook( const stream_run_t &run )
{
    // The floors are 2 dB above those of mbaff_check, as these rows are progressive and use clips
    // from the media folder. They are meant to catch broken coding, such as a wrong residual that
    // encoder and decoder agree on, which the comparison with the dump cannot see.
    expect_fidelity( run, run.param.rc.i_qp <= 30 ? 30.0 : 20.0 );
    // scaled_dc is nonzero just for the rows with a matrix file, so it also serves as the mark for
    // them.
    if( run.row->scaled_dc )
    {
        /* the matrix file was read: the stream carries scaling lists */
        std::string trace;
        ASSERT_TRUE( trace_headers( run.stream, &trace ) ) << trace.substr( 0, 2000 );
        // The lists may be sent with the sequence or with the picture parameters; either place is
        // accepted, since both reach the decoder.
        long sps = trace_field( trace, "seq_scaling_matrix_present_flag" );
        long pps = trace_field( trace, "pic_scaling_matrix_present_flag" );
        EXPECT_TRUE( sps == 1 || pps == 1 ) << "no scaling lists in the stream";
    }
}

/* A JM-format matrix file with lists unlike flat and JVT; intra4_dc, when
 * given, is the first value of the intra 4x4 luma list (the others 16). */
std::string write_matrix_file( const std::string &dir, int intra4_dc )
{
    // Writes four 4x4 lists and two 8x8 lists, each with a different slope and offset, so that a
    // list used in the place of another, or read in the wrong order, changes the pictures.
    std::string text = "# test matrices\n";
    const char *names4[4] = { "INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTER4X4_LUMA", "INTER4X4_CHROMAU" };
    for( int l = 0; l < 4; l++ )
    {
        text += names4[l];
        text += " =\n";
        for( int i = 0; i < 16; i++ )
        {
            // Rises by 3 along a row, by 2 down the columns and by 4 from list to list: the first
            // list starts 8, 11, 14, 17, 10 and ends with 23, the fourth runs from 20 to 35. The
            // different steps make a transposed matrix differ from the right one.
            int v = 8 + 3 * ( i % 4 ) + 2 * ( i / 4 ) + 4 * l;
            // Only the intra luma list is replaced, giving 89 and then fifteen times 16. With
            // intra4_dc 0 the list begins with 8. The row's scaled_dc has to repeat this first
            // value, 8 or 89, because the decode check is told it separately.
            if( intra4_dc && l == 0 )
                v = i ? 16 : intra4_dc;
            text += std::to_string( v ) + ( i < 15 ? "," : "\n" );
        }
    }
    const char *names8[2] = { "INTRA8X8_LUMA", "INTER8X8_LUMA" };
    for( int l = 0; l < 2; l++ )
    {
        text += names8[l];
        text += " =\n";
        // The same idea over 64 entries: 10 to 31 for the intra list and 15 to 36 for the inter
        // list, with steps of 1 along a row and 2 down.
        for( int i = 0; i < 64; i++ )
            text += std::to_string( 10 + ( i % 8 ) + 2 * ( i / 8 ) + 5 * l ) + ( i < 63 ? "," : "\n" );
    }
    std::string path = dir + "/matrices.cfg";
    EXPECT_TRUE( write_file( path, text.data(), text.size() ) );
    return path;
}

// Returns a setting for run_library_row to append to the row's own. The settings are split at
// blanks, so the scratch path must not contain one. The rows that use this leave out cqm=, so the
// file is the only matrix choice they make.
std::string matrix_file( const std::string &dir )
{
    return "cqmfile=" + write_matrix_file( dir, 0 );
}

/* A large intra 4x4 DC weight; every picture at the row's QP. */
std::string matrix_file_dc89( const std::string &dir )
{
    // ipratio=1 takes away the usual lower QP of intra pictures, so the row's qp=21 holds for its
    // key pictures too, and the large weight is met at the same quantiser everywhere.
    return "cqmfile=" + write_matrix_file( dir, 89 ) + " ipratio=1";
}

/* Macroblock coding end to end: the QP range, flat, JVT and custom
 * matrices, deblocking offsets and off, slices with constrained intra, the
 * profiles, the ultrafast preset. */
const stream_row_t mb_rows[] =
{
    { "foreman_qp26", "foreman_cif_60f.y4m", 8,
      "keyint=3 qp=26 cqm=flat 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "foreman_qp0_lossless", "foreman_cif_60f.y4m", 4,
      "keyint=3 qp=0 cqm=flat 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_qp0_lossless_no8x8", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=0 cqm=flat 8x8dct=0 deblock=0:0 slices=2 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_qp1", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=1 cqm=flat 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_qp1_main", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=1 cqm=flat 8x8dct=0 deblock=0:0 slices=0 constrained-intra=0 psnr=1 profile=main", 0, mb_hook },
    { "bus_qp17", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=17 cqm=flat 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_qp18_jvt", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=18 cqm=jvt 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_qp40", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=40 cqm=flat 8x8dct=0 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_qp51", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=51 cqm=flat 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "meadow_qp22_custom_cqm", "bbb_meadow_cif_60f.y4m", 5,
      "keyint=3 qp=22 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook, matrix_file, 8 },
    { "bus_qp21_dc89_cqm", "bus_qcif_15fps_75f.y4m", 4,
      "keyint=3 qp=21 8x8dct=1 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook, matrix_file_dc89, 89 },
    { "meadow_qp30_jvt_no8x8", "bbb_meadow_cif_60f.y4m", 5,
      "keyint=3 qp=30 cqm=jvt 8x8dct=0 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "meadow_deblock_offsets", "bbb_meadow_cif_60f.y4m", 5,
      "keyint=3 qp=32 cqm=flat 8x8dct=1 deblock=-3:2 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_deblock_strong", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=36 cqm=flat 8x8dct=1 deblock=6:6 slices=3 constrained-intra=0 psnr=1", 0, mb_hook },
    { "bus_deblock_off", "bus_qcif_15fps_75f.y4m", 6,
      "keyint=3 qp=28 cqm=flat 8x8dct=1 deblock=0:0 nf=1 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
    { "cut_slices_constrained", "bbb_cut_cif_60f.y4m", 6,
      "keyint=3 qp=27 cqm=flat 8x8dct=1 deblock=0:0 slices=4 constrained-intra=1 psnr=1", 0, mb_hook },
    { "cut_baseline", "bbb_cut_cif_60f.y4m", 6,
      "keyint=3 qp=24 cqm=flat 8x8dct=0 deblock=1:-1 slices=0 constrained-intra=0 psnr=1 profile=baseline", 0, mb_hook },
    { "bus_ultrafast", "bus_qcif_15fps_75f.y4m", 6,
      "preset=ultrafast cabac=0 keyint=3 qp=26 cqm=flat 8x8dct=0 deblock=0:0 slices=0 constrained-intra=0 psnr=1", 0, mb_hook },
};


/* B streams from the command line, with the fixed B pattern so the count of
 * B pictures does not depend on the placement analysis. */
const stream_row_t cli_b_rows[] =
{
    { "cabac_b3_normal",   "foreman_cif_60f.y4m", 17, "--b-adapt 0 --scenecut 0 --bframes 3 --b-pyramid normal --ref 3", 12 },
    { "cavlc_b3_none",     "foreman_cif_60f.y4m", 17, "--b-adapt 0 --scenecut 0 --no-cabac --bframes 3 --b-pyramid none --ref 2", 12 },
    { "cavlc_b2_strict",   "foreman_cif_60f.y4m", 16, "--b-adapt 0 --scenecut 0 --no-cabac --bframes 2 --b-pyramid strict --ref 1", 10 },
    { "cabac_b1_ref1",     "foreman_cif_60f.y4m", 12, "--b-adapt 0 --scenecut 0 --bframes 1 --ref 1", 5 },
    { "cabac_b16_ref16",   "foreman_cif_60f.y4m", 20, "--b-adapt 0 --scenecut 0 --bframes 16 --ref 16 --b-pyramid normal", 16 },
    { "cabac_b3_threads4", "foreman_cif_60f.y4m", 17, "--b-adapt 0 --scenecut 0 --bframes 3 --threads 4", 12 },
    { "cavlc_b3_sliced",   "foreman_cif_60f.y4m", 17, "--b-adapt 0 --scenecut 0 --no-cabac --bframes 3 --threads 3 --sliced-threads", 12 },
    { "cabac_b3_mbaff",    "foreman_cif_60f.y4m", 13, "--b-adapt 0 --scenecut 0 --bframes 3 --interlaced", 9 },
    { "cavlc_b3_mbaff",    "foreman_cif_60f.y4m", 13, "--b-adapt 0 --scenecut 0 --no-cabac --bframes 3 --interlaced --b-pyramid none", 9 },
    { "cabac_open_gop",    "foreman_cif_60f.y4m", 20, "--b-adapt 0 --scenecut 0 --bframes 3 --open-gop --keyint 8", 12 },
    /* Automatic direct mode in reference B pictures with two references
     * and more: temporal direct is unavailable where the co-located
     * picture's reference is missing from list 0, and the spatial
     * prediction after it must still be compensated for its own skip. */
    { "cabac_auto_pyramid_ref2", "foreman_cif_60f.y4m", 20,
      "--preset medium --b-adapt 0 --scenecut 0 --bframes 3 --b-pyramid normal --ref 2 --direct auto --psy-rd 0:0 --qp 27 --threads 1", 12 },
    { "slow_tune_psnr",    "foreman_cif_60f.y4m", 20, "--preset slow --tune psnr --b-adapt 0 --scenecut 0 --qp 27 --threads 1", 12 },
};

/* The macroblock-tree, with and without the B pyramid, with several
 * threads, under VBV, without a lookahead. */
const stream_row_t mbtree_rows[] =
{
    { "p_only",         "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 0" },
    { "b3_flat",        "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 3 --b-pyramid none" },
    { "b3_normal_adapt2", "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 3 --b-pyramid normal --b-adapt 2" },
    { "b3_strict_ref5", "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 3 --b-pyramid strict --ref 5" },
    { "threads4",       "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 4 --bframes 3 --b-pyramid normal --rc-lookahead 20" },
    { "vbv",            "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 2 --bitrate 300 --vbv-maxrate 300 --vbv-bufsize 300" },
    { "no_lookahead",   "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 0 --rc-lookahead 0 --keyint infinite" },
    { "keyint12_qcomp", "bus_qcif_15fps_75f.y4m", 40, "--mbtree --crf 24 --threads 1 --bframes 3 --keyint 12 --qcomp 0.8" },
};

/* A textured still picture repeated: once the first P picture has met the
 * reconstruction, nothing is left to code (with the early skip probe). */
void still_hook( const stream_run_t &run );

// The rows differ in refinement level, entropy coder and number of references, while both keep
// fast-pskip on. keyint=30 is far above the 6 pictures, so no second key picture interrupts the
// run of skips, and still_hook is declared above because these initialisers need it before its
// body.
const stream_row_t still_rows[] =
{
    { "subme1_fast", "still:foreman_cif_60f.y4m", 6, "subme=1 fast-pskip=1 cabac=0 ref=1 keyint=30 qp=26", 0, still_hook },
    { "subme4_fast", "still:foreman_cif_60f.y4m", 6, "subme=4 fast-pskip=1 cabac=1 ref=3 keyint=30 qp=26", 0, still_hook },
};

void still_hook( const stream_run_t &run )
{
    // Relies on library rows without B pictures: coding order is then display order, and picture f
    // of the decoder's types is picture f of the coded list.
    expect_no_internal_error( run );
    const y4m_clip_t &clip = *run.clip;
    // A plain division is enough as the CIF clip is a multiple of 16 both ways: 22 x 18 = 396
    // macroblocks.
    const int frames = (int)clip.frames.size(), mbw = clip.width / 16, mbh = clip.height / 16;
    std::vector<std::string> types;
    std::string log;
    ASSERT_TRUE( decoded_mb_types( run.stream, mbw, mbh, &types, &log ) ) << log.substr( 0, 2000 );
    // Both lists must have one entry for each picture before they are indexed below, hence the
    // fatal assertions.
    ASSERT_EQ( (int)types.size(), frames );
    std::vector<cli_test::coded_pic_t> pics;
    ASSERT_TRUE( cli_test::coded_pictures( run.stream, &pics ) );
    ASSERT_EQ( (int)pics.size(), frames );
    // Types 2 and 7 both mean I, and the remainder by 5 folds them into one.
    EXPECT_EQ( pics[0].slice_type % 5, 2 ) << "the first picture is not intra";
    int counted = 0;
    // Starts at 2: picture 0 is intra, and picture 1 may still code the difference between the
    // source and the reconstruction of picture 0. From then on the prediction already matches what
    // the encoder would code.
    for( int f = 2; f < frames; f++ )
    {
        // A picture of another type would make the letters below mean something else, so it ends
        // the test at once.
        ASSERT_EQ( pics[f].slice_type % 5, 0 ) << "picture " << f << " is not a P picture";
        // The first of the three characters of each macroblock is its type, and S is a skip. The
        // message turns the index back into column and row, so macroblock 45 of a 22 wide picture
        // reads as 1,2.
        for( int m = 0; m < mbw * mbh; m++, counted++ )
            EXPECT_EQ( types[f][3 * m], 'S' ) << "picture " << f << " macroblock " << m % mbw << "," << m / mbw;
    }
    // Shows that the loop really covered the clip: six CIF pictures make 4 x 396 = 1584 skipped
    // macroblocks.
    EXPECT_EQ( counted, ( frames - 2 ) * mbw * mbh );
}

// One fixture for all tables, so that every row goes through the same runner and a new table needs
// no more than an instantiation.
class StreamRow : public ::testing::TestWithParam<stream_row_t> {};

// The whole test is the runner's; a row without a hook is still checked for the decode, the
// comparison, the picture count and its b_min.
TEST_P( StreamRow, DecodesToTheReconstruction )
{
    run_stream_row( GetParam() );
}

// gtest allows only letters, digits and underscores here and wants each name once within a group,
// so row names have to keep to that. This runs when the tests are registered, before any clip is
// read, and applies a library row's settings just to learn its thread count.
std::string row_name( const ::testing::TestParamInfo<stream_row_t> &i )
{
    return std::string( i.param.name ) + ( stream_row_threaded( i.param ) ? "_mt" : "" );
}

// The first argument becomes part of the suite name, "BFrames/StreamRow", from which the runner
// builds the scratch directory. It has to be different for each table, since row names recur:
// bus_qp1 stands in both the CABAC and the macroblock rows, and the two would otherwise share
// files.
INSTANTIATE_TEST_SUITE_P( BFrames, StreamRow, ::testing::ValuesIn( b_rows ), row_name );
// These rows have no hook, so b_min carries the check. With --b-adapt 0 and three B pictures, 17
// pictures are one key picture and four groups of three B and one P, which gives 12; 16 pictures
// with two B pictures are one and five groups of three, which gives 10.
INSTANTIATE_TEST_SUITE_P( BCommandLine, StreamRow, ::testing::ValuesIn( cli_b_rows ), row_name );
// Decision rows leave b_min at 0, as the test defaults have no B pictures and no row asks for
// them.
INSTANTIATE_TEST_SUITE_P( Decision, StreamRow, ::testing::ValuesIn( decision_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( StillClip, StreamRow, ::testing::ValuesIn( still_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( Intra, StreamRow, ::testing::ValuesIn( intra_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( AdaptiveQuant, StreamRow, ::testing::ValuesIn( aq_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( SpeedControl, StreamRow, ::testing::ValuesIn( speed_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( Mbaff, StreamRow, ::testing::ValuesIn( mbaff_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( Cavlc, StreamRow, ::testing::ValuesIn( cavlc_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( Macroblock, StreamRow, ::testing::ValuesIn( mb_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( Cabac, StreamRow, ::testing::ValuesIn( cabac_rows ), row_name );
INSTANTIATE_TEST_SUITE_P( Slicing, StreamRow, ::testing::ValuesIn( slicing_rows ), row_name );
// Neither a hook nor a b_min here: what is checked is that the stream decodes to the encoder's own
// reconstruction when the QP changes from one macroblock to the next.
INSTANTIATE_TEST_SUITE_P( Mbtree, StreamRow, ::testing::ValuesIn( mbtree_rows ), row_name );

/* Settings a row cannot mean are refused by name, not dropped. */
TEST( StreamTable, RefusesBadSettings )
{
    // Where a good setting comes first, the answer still names the bad word alone. The last case
    // is refused because p8x8 is an inter partition, which the intra list does not take; the
    // reasons must match to the letter.
    struct { const char *settings, *refused; } cases[] = {
        { "qp=20 no-such-setting=1", "no-such-setting=1: unknown setting" },
        { "subme=seven", "subme=seven: bad value" },
        { "me=diamond", "me=diamond: bad value" },
        { "qp=20 cabac", "cabac: not key=value" },
        { "intra=i4x4,p8x8", "intra=i4x4,p8x8: unknown intra partition" },
    };
    for( auto &c : cases )
    {
        qenc_param_t p;
        test_param_default( &p, 176, 144 );
        EXPECT_EQ( apply_stream_settings( &p, c.settings ), c.refused ) << c.settings;
        // Needed after a refusal as well, since the words before the refused one have been applied
        // and may have stored strings.
        qenc_param_cleanup( &p );
    }
    qenc_param_t p;
    test_param_default( &p, 176, 144 );
    // The other half of the test: a list in which each word is good must give the empty string,
    // and the values must arrive in the right fields.
    ASSERT_EQ( apply_stream_settings( &p, "intra=i8x8 partitions=i4x4,p8x8 threads=3 tff=1" ), "" );
    // The two partition settings must not touch each other: "partitions" also names i4x4, but it
    // goes to the inter mask and the intra mask stays at i8x8 alone.
    EXPECT_EQ( p.analyse.intra, I8 );
    EXPECT_EQ( p.analyse.inter, I4 | QENC_ANALYSE_PSUB16x16 );
    EXPECT_EQ( p.i_threads, 3 );
    // tff=1 has to switch interlaced coding on along with the field order, as the MBAFF rows give
    // only tff or bff.
    EXPECT_TRUE( p.b_interlaced && p.b_tff );
    qenc_param_cleanup( &p );
}

/* The runner fails a row it cannot run or whose stream falls short, with
 * the reason: settings it does not know, a refused command line, a clip
 * shorter than the row, a stream short of the B slices asked for, a failing
 * hook. */
const stream_row_t unknown_setting_row = { "bad_setting", "bus_qcif_15fps_75f.y4m", 2, "qp=30 no-such-setting=1" };
// These rows stand outside the tables so that they are never run as ordinary tests. They are at
// namespace scope because EXPECT_FATAL_FAILURE moves its statement into a static function, which
// cannot use local variables of the test.
const stream_row_t refused_command_row = { "bad_option", "bus_qcif_15fps_75f.y4m", 2, "--no-such-option 1" };
// Asks for 500 pictures, more than the clip has, so the runner's count check stops the row before
// anything is encoded.
const stream_row_t short_clip_row = { "short_clip", "bus_qcif_15fps_75f.y4m", 500, "qp=30" };
// Sound settings with a bound that cannot be met: without B pictures the count is 0, one short of
// b_min.
const stream_row_t no_b_row = { "no_b", "bus_qcif_15fps_75f.y4m", 3, "qp=30 bframes=0", 1 };
void failing_hook( const stream_run_t & ) { ADD_FAILURE() << "hook ran"; }
// All steps before the hook succeed here, so the failure can only come from the hook having been
// called.
const stream_row_t hook_row = { "hook", "bus_qcif_15fps_75f.y4m", 2, "qp=30", 0, failing_hook };

TEST( StreamTable, RunnerFailsBadRows )
{
    // The macro wants exactly one failure, a fatal one, with the given text in it. This also tests
    // the done flag: if the runner went on after a failed step, the missing stream would add a
    // second failure.
    EXPECT_FATAL_FAILURE( run_stream_row( unknown_setting_row ), "no-such-setting=1: unknown setting" );
    EXPECT_FATAL_FAILURE( run_stream_row( refused_command_row ), "no-such-option" );
    // The text searched for is the expression inside the runner's assertion as gtest prints it, so
    // renaming that field or variable means changing it here.
    EXPECT_FATAL_FAILURE( run_stream_row( short_clip_row ), "row.frames" );
    // Not fatal, because the runner counts B slices with an EXPECT and goes on to the hook; a
    // fatal failure in its place would fail this test.
    EXPECT_NONFATAL_FAILURE( run_stream_row( no_b_row ), "B slices" );
    EXPECT_NONFATAL_FAILURE( run_stream_row( hook_row ), "hook ran" );
}

/* The speed-control summary is read only in its exact form. */
TEST( StreamTable, SpeedSummaryForm )
{
    // The first two lines are right, with and without a newline. The others each break one rule:
    // two decimals, four decimals, a negative average, a single blank before "buffer", a negative
    // maximum, text after the end, and an empty line.
    struct { const char *line; bool ok; double avg; } cases[] = {
        { "speedcontrol: avg preset=7.250  buffer min=-0.125 max=1.000\n", true, 7.25 },
        { "speedcontrol: avg preset=10.000  buffer min=0.500 max=2.000", true, 10.0 },
        { "speedcontrol: avg preset=7.25  buffer min=-0.125 max=1.000", false, 0 },
        { "speedcontrol: avg preset=7.2500  buffer min=-0.125 max=1.000", false, 0 },
        { "speedcontrol: avg preset=-7.250  buffer min=0.125 max=1.000", false, 0 },
        { "speedcontrol: avg preset=7.250 buffer min=0.125 max=1.000", false, 0 },
        { "speedcontrol: avg preset=7.250  buffer min=0.125 max=-1.000", false, 0 },
        { "speedcontrol: avg preset=7.250  buffer min=0.125 max=1.000 x", false, 0 },
        { "", false, 0 },
    };
    for( auto &c : cases )
    {
        double avg = -1;
        EXPECT_EQ( parse_speed_summary( c.line, &avg ), c.ok ) << c.line;
        // The average counts only for an accepted line. The case with the negative maximum, for
        // one, has already stored 7.25 by the time it is refused.
        if( c.ok )
        {
            EXPECT_DOUBLE_EQ( avg, c.avg ) << c.line;
        }
    }
}

/* Rows with worker threads are the ones named for the ThreadSanitizer
 * pass: explicit frame or sliced threads, automatic threads, and command
 * lines asking for more than one. */
TEST( StreamTable, ThreadedRowsAreNamed )
{
    // These rows are never run, so the clip "c" need not exist. The row with qp=20 alone depends
    // on the test default of one thread, and the last two put --threads at the end and at the
    // start of a command line, to show that its place does not matter.
    struct { stream_row_t row; bool threaded; } cases[] = {
        { { "a", "c", 1, "threads=1 sliced-threads=0" }, false },
        { { "b", "c", 1, "qp=20" }, false },
        { { "c", "c", 1, "threads=3" }, true },
        { { "d", "c", 1, "threads=auto" }, true },
        { { "e", "c", 1, "--bframes 3 --threads 1" }, false },
        { { "f", "c", 1, "--threads 4 --bframes 3" }, true },
    };
    for( auto &c : cases )
        EXPECT_EQ( stream_row_threaded( c.row ), c.threaded ) << c.row.settings;
}

} // namespace
