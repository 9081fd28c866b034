#!/bin/bash
# A long encode through a pipe: checks that memory stays flat and that the
# timestamps and the stream's counters are right to the end.  Not a CI test
# (it takes minutes); run it by hand after changes to the pipeline, the
# outputs or the frame lists.
#
#   scripts/longrun.sh [-n pictures] [-s WxH] [-m muxer] [-b build-dir] [-o out-dir] [-- pellix options]
#
# A test pattern made by the FFmpeg build (testsrc2, 25 fps) is piped into
# pellix as YUV4MPEG2.  While it runs, the encoder's resident memory is
# sampled every second; afterwards the script checks:
#   - memory: past the start (the first 5 % of the samples, at least 3 s) and a tenth of
#     the run, no sample is more than 10 % (plus 4 MB) above the highest
#     sample of that tenth;
#   - the summary counts every picture;
#   - the strict decode (-xerror, every error an explosion) gives every
#     picture: frame_num and order counts that wrap wrongly stop it;
#   - the container's timestamps (ffprobe): one packet per picture, decoding
#     times strictly increasing, presentation times exactly the pictures'
#     times, the last one included.
# The exit status is 0 when every check passed.  Figures go to standard
# output and <out-dir>/longrun.txt, the samples to <out-dir>/rss.csv.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
n=100000
size=96x64
muxer=mkv
build="$here/build"
out="$here/build/longrun"
while getopts "n:s:m:b:o:" o; do
    case $o in
        n) n=$OPTARG ;;
        s) size=$OPTARG ;;
        m) muxer=$OPTARG ;;
        b) build=$OPTARG ;;
        o) out=$OPTARG ;;
        *) echo "usage: $0 [-n pictures] [-s WxH] [-m muxer] [-b build-dir] [-o out-dir] [-- pellix options]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
extra=${*:-"--keyint infinite --bframes 3 --threads 2"}
pellix="$build/pellix"
deps=${PELLIX_DEPS:-$HOME/.cache/pellix-deps}
ffmpeg="$deps/ffmpeg/bin/ffmpeg"
ffprobe="$deps/ffmpeg/bin/ffprobe"
for t in "$pellix" "$ffmpeg" "$ffprobe"; do
    [ -x "$t" ] || { echo "longrun.sh: $t is missing (build first)" >&2; exit 2; }
done
case $muxer in
    mkv|flv|mp4) ext=$muxer ;;
    raw) ext=264 ;;
    *) echo "longrun.sh: muxer $muxer is not checked here (raw, mkv, flv, mp4)" >&2; exit 2 ;;
esac
mkdir -p "$out" || exit 2
stream="$out/long.$ext"
rm -f "$stream" "$out/rss.csv" "$out/pellix.log"
report() { echo "$*"; echo "$*" >> "$out/longrun.txt"; }
: > "$out/longrun.txt"
report "longrun: $n pictures of ${size}, muxer $muxer, options: $extra"

start=$(date +%s)
"$ffmpeg" -nostdin -v error -filter_complex "testsrc2=size=$size:rate=25" -frames:v "$n" -pix_fmt yuv420p -f yuv4mpegpipe - |
    "$pellix" $extra --muxer "$muxer" -o "$stream" --demuxer y4m - 2> "$out/pellix.log" &
pid=$!
echo "seconds,rss_kb" > "$out/rss.csv"
while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    [ -n "$rss" ] && echo "$(( $(date +%s) - start )),$rss" >> "$out/rss.csv"
    sleep 1
done
wait "$pid"
status=$?
secs=$(( $(date +%s) - start ))
fail=0
check() { # name, condition result (0 ok), detail
    if [ "$2" -eq 0 ]; then report "ok    $1: $3"; else report "FAIL  $1: $3"; fail=1; fi
}
check "exit status" $(( status != 0 )) "$status after $secs s ($(( n / (secs > 0 ? secs : 1) )) pictures/s)"

# Memory: after the start (the first 5 % of the samples, at least three:
# loading, the lookahead filling), the next tenth against the rest.
read -r early late samples <<< "$(awk -F, 'NR > 1 { v[++k] = $2 } END {
    a = int(k / 20); if (a < 3) a = 3; t = a + int(k / 10); if (t <= a) t = a + 1; e = 0; l = 0
    for (i = a + 1; i <= k; i++) { if (i <= t) { if (v[i] > e) e = v[i] } else if (v[i] > l) l = v[i] }
    print e, l, k }' "$out/rss.csv")"
limit=$(( early + early / 10 + 4096 ))
check "memory" $(( samples < 20 || late > limit )) "peak RSS ${early} kB in the first tenth, ${late} kB after (limit ${limit} kB, $samples samples)"

got=$(sed -n 's/^encoded \([0-9]*\) frames.*/\1/p' "$out/pellix.log" | tail -1)
check "summary" $(( ${got:-0} != n )) "encoded ${got:-none} of $n pictures"

decoded=$("$ffmpeg" -nostdin -v error -xerror -err_detect explode -i "$stream" -f framecrc - 2> "$out/decode.log" | grep -c '^0,')
check "strict decode" $(( decoded != n || $(wc -c < "$out/decode.log") != 0 )) "$decoded pictures decoded, $(wc -l < "$out/decode.log") error lines"

# Timestamps in seconds: decoding times strictly increasing; sorted
# presentation times equal to i / 25 to within the container's resolution.
if [ "$muxer" != raw ]; then
    "$ffprobe" -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 "$stream" > "$out/packets.csv" 2> "$out/probe.log"
    packets=$(wc -l < "$out/packets.csv")
    check "packets" $(( packets != n || $(wc -c < "$out/probe.log") != 0 )) "$packets packets"
    # Matroska stores no decoding times: the demuxer leaves the first ones
    # unknown (N/A) and derives the rest.
    bad_dts=$(awk -F, '$2 == "N/A" { next } seen && $2 + 0 <= prev { b++ } { prev = $2 + 0; seen = 1 } END { print b + 0 }' "$out/packets.csv")
    check "decoding times" $(( bad_dts != 0 )) "$bad_dts not after the previous one"
    read -r worst last <<< "$(cut -d, -f1 "$out/packets.csv" | sort -g | awk '{ d = $1 - (NR - 1) / 25; if (d < 0) d = -d; if (d > w) w = d; l = $1 }
        END { printf "%.6f %s\n", w, l }')"
    check "presentation times" $(awk -v w="$worst" 'BEGIN { exit (w > 0.0011) }'; echo $?) "largest error $worst s, last picture at $last s (expected $(awk -v n="$n" 'BEGIN { printf "%.3f", (n - 1) / 25 }'))"
fi
[ $fail -eq 0 ] && report "longrun: every check passed" || report "longrun: FAILED"
exit $fail
