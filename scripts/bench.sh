#!/usr/bin/env bash
# Measures Pellix per preset: compression (BD-rate against the openh264
# anchors), speed against the openh264 peer run side by side, peak memory with
# the breakdown the settings require, and the vector routines' speed-ups; and
# at medium: speed control on the real clock, two-pass rate accuracy (with and
# without a VBV buffer) and the BD-rate of the macroblock-tree and of weighted
# prediction.
# It builds its own Release configuration; it is a benchmark, never a test.
# Needs scripts/setup.sh --bench once (the openh264 library, perf, time).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SHARED=${PELLIX_SHARED:-$ROOT/../shared}
DEPS=${PELLIX_DEPS:-$HOME/.cache/pellix-deps}
FFMPEG=$DEPS/ffmpeg/bin/ffmpeg
ALL_PRESETS=ultrafast,superfast,veryfast,faster,fast,medium,slow,slower,veryslow,placebo

out=$ROOT/build-bench
cache=$DEPS/bench-clips
presets=$ALL_PRESETS
threads=1,8
sections=compression,speed,memory,primitives,speedcontrol,twopass,tools
ALL_SECTIONS=compression,speed,memory,primitives,speedcontrol,twopass,tools,profile
sizes=720p,1080p
frames=200
qps=22,27,32,37
crfs=18,23,28,33
speed_qp=27
mem_crf=23
repeat=2
jobs=4
rd_threads=1
peer_cx=2
iterations=2000
prim_runs=3
long_frames=500
fractions=0.3,0.5,0.7
bitrates=500,1000,2000
build=1
verify=1
extra=()

usage() {
    cat <<EOF
usage: scripts/bench.sh [options]
Measures every preset of Pellix and prints one table (OUT/bench.txt) and a
CSV (OUT/bench.csv), with the raw figures beside them.

  --out DIR            build and output directory [build-bench]
  --cache DIR          where the looped speed clips are made once
                       [\$PELLIX_DEPS/bench-clips]
  --presets LIST       comma-separated presets, or FIRST..LAST [all ten]
  --sections LIST      of compression,speed,memory,primitives,speedcontrol,
                       twopass,tools and profile (a perf profile per preset at
                       1080p, only when asked) [all but profile]
  --threads LIST       thread counts of the speed runs [1,8]
  --sizes LIST         speed clips: 720p,1080p [both]
  --frames N           pictures of each speed clip, at least 200 [200]
  --qp LIST            QP rate points [22,27,32,37]
  --crf LIST           CRF rate points [18,23,28,33]
  --speed-qp N         QP of both encoders in the speed runs [27]
  --memory-crf N       CRF of the memory runs [23]
  --repeat N           speed runs per setting, the two encoders back to back
                       and in turns first [2]
  --jobs N             compression encodes run at once [4]
  --peer-complexity N  openh264 complexity 0..2 (the anchors use 2) [2]
  --iterations N       pellix_bench iterations [2000]
  --primitive-runs N   pellix_bench runs; each time is the best of them [3]
  --long-frames N      pictures of the 720p clip looped through a pipe for the
                       speedcontrol and twopass sections, at least 500 [500]
  --speed-fractions L  speedcontrol: the --speed values asked, as fractions of
                       the rate of its fastest row on the same clip [0.3,0.5,0.7]
  --bitrates LIST      twopass: the --bitrate values (kbit/s), each coded in
                       two passes without VBV and with --vbv-maxrate at the
                       bitrate and --vbv-bufsize at twice it [500,1000,2000]
  --quick              ultrafast,veryfast,medium; 8 threads; 300 iterations;
                       speed fractions 0.4,0.7; bitrate 1000
  --no-build           use the binaries already in OUT
  --no-verify-speed    skip the untimed re-encode that checks each speed
                       stream against its reconstruction
  --x OPTIONS          extra encoder options for every Pellix encode of the
                       run, split at spaces (e.g. --x "--bframes 3 --ref 5");
                       may be given more than once
  --opt OPTION         one extra encoder argument, kept whole (for values
                       with spaces); may be given more than once
  -h, --help           this text

Every coded stream is decoded by the FFmpeg build's strict decoder; a stream
that does not decode to the encoder's reconstruction fails the run.
PELLIX_SHARED names the shared folder (clips, anchors, peer) [../shared beside
the checkout]; PELLIX_DEPS the FFmpeg build [~/.cache/pellix-deps].
EOF
}

die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
log() { printf 'bench: %s\n' "$*" >&2; }

is_uint() { [[ "$1" =~ ^[0-9]+$ ]]; }

while [ "$#" -gt 0 ]; do
    case "$1" in
        --out) out=${2:?--out needs a directory}; shift ;;
        --cache) cache=${2:?--cache needs a directory}; shift ;;
        --presets) presets=${2:?--presets needs a list}; shift ;;
        --sections) sections=${2:?--sections needs a list}; shift ;;
        --threads) threads=${2:?--threads needs a list}; shift ;;
        --sizes) sizes=${2:?--sizes needs a list}; shift ;;
        --frames) frames=${2:?--frames needs a number}; shift ;;
        --qp) qps=${2:?--qp needs a list}; shift ;;
        --crf) crfs=${2:?--crf needs a list}; shift ;;
        --speed-qp) speed_qp=${2:?--speed-qp needs a number}; shift ;;
        --memory-crf) mem_crf=${2:?--memory-crf needs a number}; shift ;;
        --repeat) repeat=${2:?--repeat needs a number}; shift ;;
        --jobs) jobs=${2:?--jobs needs a number}; shift ;;
        --peer-complexity) peer_cx=${2:?--peer-complexity needs a number}; shift ;;
        --iterations) iterations=${2:?--iterations needs a number}; shift ;;
        --primitive-runs) prim_runs=${2:?--primitive-runs needs a number}; shift ;;
        --long-frames) long_frames=${2:?--long-frames needs a number}; shift ;;
        --speed-fractions) fractions=${2:?--speed-fractions needs a list}; shift ;;
        --bitrates) bitrates=${2:?--bitrates needs a list}; shift ;;
        --quick) presets=ultrafast,veryfast,medium; threads=8; iterations=300; fractions=0.4,0.7; bitrates=1000 ;;
        --no-build) build=0 ;;
        --no-verify-speed) verify=0 ;;
        --x) [ "$#" -ge 2 ] || die "--x needs encoder options"
             read -r -a words <<<"$2"
             [ "${#words[@]}" -gt 0 ] || die "--x needs encoder options"
             extra+=("${words[@]}"); shift ;;
        --opt) [ "$#" -ge 2 ] && [ -n "$2" ] || die "--opt needs an encoder option"
               extra+=("$2"); shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; die "unknown option: $1" ;;
    esac
    shift
done

# --- option checks ----------------------------------------------------------
for v in frames speed_qp mem_crf repeat jobs peer_cx iterations long_frames; do
    is_uint "${!v}" || die "--${v//_/-} must be a whole number, not '${!v}'"
done
is_uint "$prim_runs" && [ "$prim_runs" -ge 1 ] || die "--primitive-runs must be a whole number, at least 1, not '$prim_runs'"
[ "$frames" -ge 200 ] || die "--frames must be at least 200 (a shorter clip is coded mostly in the encoder's drain)"
[ "$long_frames" -ge 500 ] || die "--long-frames must be at least 500"
[ "$repeat" -ge 1 ] && [ "$jobs" -ge 1 ] && [ "$iterations" -ge 1 ] || die "--repeat, --jobs and --iterations must be at least 1"
[ "$peer_cx" -le 2 ] || die "--peer-complexity must be 0, 1 or 2"
[ "$speed_qp" -le 51 ] || die "--speed-qp must be 0..51"

split() { tr ',' ' ' <<<"$1"; }

# FIRST..LAST expands to the presets between, in speed order.
expand_presets() {
    local list=() p
    for p in $(split "$1"); do
        if [[ "$p" == *..* ]]; then
            local first=${p%%..*} last=${p##*..} on=0 q
            for q in $(split "$ALL_PRESETS"); do
                [ "$q" = "$first" ] && on=1
                [ "$on" -eq 1 ] && list+=("$q")
                [ "$q" = "$last" ] && [ "$on" -eq 1 ] && on=2 && break
            done
            [ "$on" -eq 2 ] || die "bad preset range '$p' (presets: $ALL_PRESETS)"
        else
            [[ ",$ALL_PRESETS," == *",$p,"* ]] || die "unknown preset '$p' (presets: $ALL_PRESETS)"
            list+=("$p")
        fi
    done
    [ "${#list[@]}" -gt 0 ] || die "--presets chose no preset"
    echo "${list[*]}"
}
PRESETS=$(expand_presets "$presets")
for s in $(split "$sections"); do
    [[ ",$ALL_SECTIONS," == *",$s,"* ]] || die "unknown section '$s'"
done
for f in $(split "$fractions"); do
    [[ "$f" =~ ^(0?\.[0-9]*[1-9][0-9]*|1(\.0*)?)$ ]] || die "bad speed fraction '$f' (above 0, at most 1)"
done
[ "$(split "$fractions" | wc -w)" -ge 1 ] || die "--speed-fractions chose no value"
for b in $(split "$bitrates"); do
    is_uint "$b" && [ "$b" -ge 50 ] || die "bad bitrate '$b' (whole kbit/s, at least 50)"
done
[ "$(split "$bitrates" | wc -w)" -ge 1 ] || die "--bitrates chose no value"
for s in $(split "$sizes"); do
    [[ "$s" == 720p || "$s" == 1080p ]] || die "unknown size '$s' (720p or 1080p)"
done
for t in $(split "$threads"); do
    is_uint "$t" && [ "$t" -ge 1 ] || die "bad thread count '$t'"
done
for q in $(split "$qps") $(split "$crfs"); do
    [[ "$q" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad rate point '$q'"
done
[ "$(split "$qps" | wc -w)" -ge 4 ] && [ "$(split "$crfs" | wc -w)" -ge 4 ] \
    || die "BD-rate needs at least four QP and four CRF points"
want() { [[ ",$sections," == *",$1,"* ]]; }
# The settings each section measures at are the benchmark's own: extra
# options may add to them but not replace them, nor redirect the outputs.
for x in "${extra[@]}"; do
    case "${x%%=*}" in
        --preset|--tune|--qp|--crf|--bitrate|--threads|--frames|-o|--output|--dump-yuv|--quiet|--help|-h|--pass|--stats|--speed)
            die "extra encoder option ${x%%=*} is set by the benchmark itself" ;;
    esac
done

# --- tools ------------------------------------------------------------------
[ -x "$FFMPEG" ] || die "no FFmpeg build at $FFMPEG: run scripts/setup.sh"
[ -d "$SHARED/bench" ] && [ -d "$SHARED/media" ] || die "no shared bench kit at $SHARED"
command -v python3 >/dev/null || die "python3 is missing: run scripts/setup.sh --bench"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: run scripts/setup.sh --bench"
if want profile; then
    command -v perf >/dev/null || die "perf is missing: run scripts/setup.sh --bench"
fi
if want speed || want memory; then
    [ -f /usr/include/wels/codec_api.h ] || die "the openh264 library is missing: run scripts/setup.sh --bench"
fi

mkdir -p "$out" "$cache"
out=$(cd "$out" && pwd)
work=$out/bench-work
rm -rf "$work"
mkdir -p "$work"
rm -f "$out"/rd-points.csv "$out"/bdrate.csv "$out"/speed-runs.csv "$out"/memory.csv \
      "$out"/primitives.csv "$out"/primitive-slots.csv "$out"/profile.csv "$out"/bench.csv "$out"/bench.txt \
      "$out"/speedcontrol.csv "$out"/twopass.csv "$out"/tools-points.csv "$out"/tools-bdrate.csv
FAILS=$out/failures.txt
: >"$FAILS"
failure() { printf '%s\n' "$*" >>"$FAILS"; printf 'bench: FAILED: %s\n' "$*" >&2; }

if [ "$build" -eq 1 ]; then
    log "building the Release configuration in $out"
    # The build's tests (pellix_bench among them) need the shared folder
    # too: the one this run uses, wherever the checkout is.
    cmake -S "$ROOT" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIX_SANITIZE=OFF -DPELLIX_TSAN=OFF \
        -DPELLIX_SHARED="$(cd "$SHARED" && pwd)" \
        >"$work/cmake.log" 2>&1 || { tail -n 20 "$work/cmake.log" >&2; die "cmake failed"; }
    cmake --build "$out" -j4 --target pellix pellix_bench >"$work/build.log" 2>&1 \
        || { tail -n 30 "$work/build.log" >&2; die "build failed"; }
fi
PELLIX=$out/pellix
[ -x "$PELLIX" ] || die "no pellix in $out (drop --no-build)"
if [ "${#extra[@]}" -gt 0 ]; then
    # One picture with the extra options first, so a refused option stops the
    # run here instead of failing every encode.
    "$PELLIX" --preset medium --tune psnr "${extra[@]}" --qp 27 --frames 1 -o "$work/extra-check.264" \
        "$SHARED/media/foreman_cif_60f.y4m" >"$work/extra-check.log" 2>&1 \
        || die "pellix refuses the extra options '${extra[*]}': $(grep -m 1 -i 'error' "$work/extra-check.log" || tail -n 1 "$work/extra-check.log")"
fi
g++ -O2 -std=c++17 "$SHARED/bench/yuvcmp.cpp" -o "$out/yuvcmp" || die "cannot build yuvcmp"
YUVCMP=$out/yuvcmp
PEER=$out/peer-openh264
if want speed || want memory; then
    g++ -O2 -std=c++17 "$SHARED/bench/peer_openh264.cpp" -lopenh264 -o "$PEER" || die "cannot build the openh264 peer"
fi

# y4m header fields of a file: W H FPSNUM FPSDEN
y4m_geometry() {
    head -c 200 "$1" | head -n 1 | tr ' ' '\n' | awk '
        /^W/ { w = substr($0, 2) } /^H/ { h = substr($0, 2) }
        /^F/ { split(substr($0, 2), f, ":") }
        END { if (!w || !h || !f[1] || !f[2]) exit 1; print w, h, f[1], f[2] }'
}

# Pictures in a y4m file, from its size (every frame has the same length).
y4m_frames() {
    local w=$2 h=$3 hdr size
    hdr=$(head -n 1 "$1" | wc -c)
    size=$(stat -c %s "$1")
    local fsz=$(( 6 + w * h * 3 / 2 ))
    (( (size - hdr) % fsz == 0 )) || return 1
    echo $(( (size - hdr) / fsz ))
}

# Decodes STREAM strictly and prints its picture count; fails on any decoder error.
decode_count() {
    local stream=$1 w=$2 h=$3 bytes
    bytes=$("$FFMPEG" -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode -xerror \
        -i "$stream" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - | wc -c) || return 1
    local fsz=$(( w * h * 3 / 2 ))
    (( bytes > 0 && bytes % fsz == 0 )) || return 1
    echo $(( bytes / fsz ))
}

options_of() { strings -n 8 "$1" | grep -o 'options: .*' | head -n 1 | sed 's/^options: //'; }

{
    echo "Pellix benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet 2>/dev/null || echo ' (modified)'), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg) at start"
    echo "presets: $PRESETS"
    if [ "${#extra[@]}" -gt 0 ]; then
        echo "extra encoder options: ${extra[*]}"
    else
        echo "extra encoder options: none"
    fi
} >"$out/bench-meta.txt"

# --- compression ------------------------------------------------------------
# Encodes SRC at one rate point into DIR (the options after the first four
# are added to the encode), checks that the stream decodes to exactly the
# reconstruction, and writes DIR/fig: "frames,bytes,kbps,psnr_y". Returns
# non-zero with the reason in DIR/error.
encode_point() {
    local src=$1 dir=$2 mode=$3 val=$4
    shift 4
    mkdir -p "$dir"
    rm -f "$dir/fig" "$dir/error"
    local w h fn fd nsrc
    read -r w h fn fd < <(y4m_geometry "$src")
    nsrc=$(y4m_frames "$src" "$w" "$h")
    if ! "$PELLIX" --tune psnr "${extra[@]}" "$@" --"$mode" "$val" --threads "$rd_threads" \
            --dump-yuv "$dir/rec.yuv" -o "$dir/s.264" "$src" >"$dir/log" 2>&1; then
        echo "pellix failed: $(tail -n 1 "$dir/log")" >"$dir/error"; return 1
    fi
    local check
    if ! check=$("$ROOT/tools/stream-check.sh" "$dir/s.264" "$dir/rec.yuv" "$w" "$h" 2>&1); then
        echo "stream does not decode to the reconstruction: $check" >"$dir/error"; return 1
    fi
    [ "$check" = "identical: $nsrc pictures" ] || { echo "$check, source has $nsrc" >"$dir/error"; return 1; }
    local cmp
    cmp=$("$YUVCMP" "$w" "$h" "$src" "$dir/rec.yuv") || { echo "yuvcmp failed" >"$dir/error"; return 1; }
    local n psnr
    n=$(sed -n 's/.*frames=\([0-9]*\).*/\1/p' <<<"$cmp")
    psnr=$(sed -n 's/.*psnr_y=\([0-9.]*\).*/\1/p' <<<"$cmp")
    [ "$n" = "$nsrc" ] && [ -n "$psnr" ] || { echo "yuvcmp read $n of $nsrc pictures" >"$dir/error"; return 1; }
    local bytes kbps
    bytes=$(stat -c %s "$dir/s.264")
    kbps=$(awk -v b="$bytes" -v n="$n" -v fn="$fn" -v fd="$fd" 'BEGIN { printf "%.2f", b * 8 * fn / fd / n / 1000 }')
    echo "$n,$bytes,$kbps,$psnr" >"$dir/fig"
    rm -f "$dir/rec.yuv"
}

rd_point() {
    local clip=$1 preset=$2 mode=$3 val=$4
    local dir=$work/rd/$clip/$preset/$mode$val
    if ! encode_point "$SHARED/media/$clip.y4m" "$dir" "$mode" "$val" --preset "$preset"; then
        failure "$clip $preset $mode $val: $(cat "$dir/error")"; return 0
    fi
    echo "$clip,$preset,$mode,$val,$rd_threads,$(cat "$dir/fig")" >"$dir/row"
}

run_compression() {
    local clips="foreman_cif_60f bbb_meadow_cut_720p_40f" clip preset mode val
    log "compression: $(wc -w <<<"$PRESETS") presets x 2 clips x 8 rate points, $jobs at once"
    for clip in $clips; do
        [ -f "$SHARED/media/$clip.y4m" ] || die "missing clip $SHARED/media/$clip.y4m"
        [ -f "$SHARED/bench/anchors/openh264_$clip.csv" ] || die "missing anchor openh264_$clip.csv"
        for preset in $PRESETS; do
            for mode in qp crf; do
                local list=$qps
                [ "$mode" = crf ] && list=$crfs
                for val in $(split "$list"); do
                    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
                    rd_point "$clip" "$preset" "$mode" "$val" &
                done
            done
        done
    done
    wait
    echo "clip,preset,mode,value,threads,frames,bytes,kbps,psnr_y" >"$out/rd-points.csv"
    echo "clip,preset,mode,bdrate" >"$out/bdrate.csv"
    local rows=0
    for clip in $clips; do
        for preset in $PRESETS; do
            for mode in qp crf; do
                local list=$qps pts=$work/rd/$clip/$preset/$mode.csv
                [ "$mode" = crf ] && list=$crfs
                : >"$pts"
                local have=0
                for val in $(split "$list"); do
                    local row=$work/rd/$clip/$preset/$mode$val/row
                    [ -f "$row" ] || { failure "$clip $preset $mode $val: no figure"; continue; }
                    cat "$row" >>"$out/rd-points.csv"
                    cut -d, -f8,9 "$row" >>"$pts"
                    have=$((have + 1)); rows=$((rows + 1))
                done
                local bd=n/a
                if [ "$have" -ge 4 ]; then
                    bd=$(python3 "$SHARED/bench/bdrate.py" "$SHARED/bench/anchors/openh264_$clip.csv" "$pts" 2>"$pts.err") \
                        || { bd=n/a; log "$clip $preset $mode: BD-rate: $(cat "$pts.err")"; }
                fi
                echo "$clip,$preset,$mode,$bd" >>"$out/bdrate.csv"
            done
        done
    done
    [ "$rows" -gt 0 ] || failure "compression: no rate point was measured"
}

# --- speed clips ------------------------------------------------------------
# The 720p clip, or the same scaled to 1080p, looped to $frames pictures.
speed_clip() {
    local size=$1 src=$SHARED/media/bbb_meadow_cut_720p_40f.y4m
    local dst=$cache/bbb_meadow_cut_${size}_${frames}f.y4m w h
    case "$size" in 720p) w=1280 h=720 ;; 1080p) w=1920 h=1080 ;; esac
    if [ -f "$dst" ] && [ "$(y4m_frames "$dst" "$w" "$h" 2>/dev/null)" = "$frames" ]; then
        echo "$dst"; return 0
    fi
    log "making $dst"
    local vf=()
    [ "$size" = 1080p ] && vf=(-vf "scale=1920:1080:flags=lanczos+accurate_rnd+full_chroma_int")
    "$FFMPEG" -nostdin -v error -stream_loop -1 -i "$src" "${vf[@]}" -frames:v "$frames" \
        -pix_fmt yuv420p -strict -1 -f yuv4mpegpipe -y "$dst.tmp" || die "cannot make $dst"
    [ "$(y4m_frames "$dst.tmp" "$w" "$h")" = "$frames" ] || die "$dst.tmp does not hold $frames pictures of ${w}x$h"
    mv "$dst.tmp" "$dst"
    echo "$dst"
}

# --- speed ------------------------------------------------------------------
# One timed run of the peer: sets peer_s, peer_kb and peer_out; fails on a
# wrong picture count.
speed_peer() {
    local clip=$1 dir=$2 t=$3
    /usr/bin/time -f '%e %M' -o "$dir/peer.time" "$PEER" "$clip" "$dir/peer.264" -q "$speed_qp" \
        -t "$t" -c "$peer_cx" >"$dir/peer.out" 2>"$dir/peer.err" \
        || { speed_error="the peer failed: $(tail -n 1 "$dir/peer.err")"; return 1; }
    peer_out=$(cat "$dir/peer.out")
    [[ "$peer_out" == "frames=$frames "* ]] \
        || { speed_error="the peer printed '$peer_out' for $frames pictures"; return 1; }
    read -r peer_s peer_kb < <(tail -n 1 "$dir/peer.time")
}

# One timed run of pellix: sets ps and pkb.
speed_pellix() {
    local clip=$1 dir=$2 t=$3 preset=$4
    /usr/bin/time -f '%e %M' -o "$dir/pellix.time" "$PELLIX" --preset "$preset" --tune psnr "${extra[@]}" \
        --qp "$speed_qp" --threads "$t" -o "$dir/s.264" "$clip" >"$dir/log" 2>&1 \
        || { speed_error="pellix failed: $(tail -n 1 "$dir/log")"; return 1; }
    read -r ps pkb < <(tail -n 1 "$dir/pellix.time")
}

# The timed stream, coded again with the reconstruction dumped (untimed):
# the two streams must be the same bytes, and the strict decode of the
# stream must be the reconstruction.
speed_verify() {
    local clip=$1 dir=$2 t=$3 preset=$4 w=$5 h=$6 check
    "$PELLIX" --preset "$preset" --tune psnr "${extra[@]}" --qp "$speed_qp" --threads "$t" --dump-yuv "$dir/rec.yuv" \
        -o "$dir/check.264" "$clip" >"$dir/check.log" 2>&1 \
        || { speed_error="pellix failed with --dump-yuv: $(tail -n 1 "$dir/check.log")"; return 1; }
    cmp -s "$dir/check.264" "$dir/s.264" \
        || { speed_error="the stream changes when the reconstruction is dumped"; return 1; }
    check=$("$ROOT/tools/stream-check.sh" "$dir/check.264" "$dir/rec.yuv" "$w" "$h" 2>&1) \
        || { speed_error="the stream does not decode to the reconstruction: $check"; rm -f "$dir/rec.yuv"; return 1; }
    rm -f "$dir/rec.yuv" "$dir/check.264"
    [ "$check" = "identical: $frames pictures" ] || { speed_error="$check, the clip has $frames"; return 1; }
}

run_speed() {
    echo "size,preset,threads,rep,frames,qp,pellix_s,pellix_fps,pellix_kbps,pellix_peak_kb,peer_s,peer_fps,peer_kbps,peer_peak_kb" \
        >"$out/speed-runs.csv"
    local size t preset rep
    for size in $(split "$sizes"); do
        local clip w h fn fd
        clip=$(speed_clip "$size")
        read -r w h fn fd < <(y4m_geometry "$clip")
        for t in $(split "$threads"); do
            for preset in $PRESETS; do
                local dir=$work/speed/$size/$t/$preset
                mkdir -p "$dir"
                for rep in $(seq 1 "$repeat"); do
                    log "speed: $size, $t threads, $preset, run $rep"
                    # The two encoders run back to back, in turns first, so a
                    # change of the machine's load falls on both alike.
                    speed_error=""
                    if [ $(( rep % 2 )) -eq 1 ]; then
                        speed_peer "$clip" "$dir" "$t" && speed_pellix "$clip" "$dir" "$t" "$preset" || true
                    else
                        speed_pellix "$clip" "$dir" "$t" "$preset" && speed_peer "$clip" "$dir" "$t" || true
                    fi
                    [ -z "$speed_error" ] || { failure "speed $size $t $preset: $speed_error"; continue; }
                    if [ "$rep" -eq 1 ] && [ "$verify" -eq 1 ]; then
                        speed_verify "$clip" "$dir" "$t" "$preset" "$w" "$h" \
                            || { failure "speed $size $t $preset: $speed_error"; continue; }
                    fi
                    local bytes
                    bytes=$(stat -c %s "$dir/s.264")
                    awk -v size="$size" -v p="$preset" -v t="$t" -v r="$rep" -v n="$frames" -v q="$speed_qp" \
                        -v ps="$ps" -v pkb="$pkb" -v b="$bytes" -v fn="$fn" -v fd="$fd" -v po="$peer_out" \
                        -v es="$peer_s" -v ekb="$peer_kb" 'BEGIN {
                            split(po, f, /[ =]/); ekbps = f[6]
                            if (ps <= 0) ps = 0.01; if (es <= 0) es = 0.01
                            printf "%s,%s,%s,%s,%s,%s,%.2f,%.2f,%.1f,%s,%.2f,%.2f,%s,%s\n", size, p, t, r, n, q,
                                ps, n / ps, b * 8 * fn / fd / n / 1000, pkb, es, n / es, ekbps, ekb }' >>"$out/speed-runs.csv"
                    rm -f "$dir/s.264" "$dir/peer.264"
                done
            done
        done
    done
}

# --- memory -----------------------------------------------------------------
# One 1080p encode per preset at CRF (the full lookahead window), on the
# largest thread count; the peak against what the settings require.
run_memory() {
    local clip w h fn fd t=0 x
    clip=$(speed_clip 1080p)
    read -r w h fn fd < <(y4m_geometry "$clip")
    for x in $(split "$threads"); do [ "$x" -gt "$t" ] && t=$x; done
    local dir=$work/memory
    mkdir -p "$dir"
    local base_kb peer_kb
    base_kb=$(/usr/bin/time -f '%M' -o /dev/stdout "$PELLIX" --version 2>/dev/null | tail -n 1)
    is_uint "$base_kb" || { failure "memory: cannot measure the baseline"; return 0; }
    peer_kb=""
    if /usr/bin/time -f '%e %M' -o "$dir/peer.time" "$PEER" "$clip" "$dir/peer.264" -q "$speed_qp" -t "$t" \
            -c "$peer_cx" >"$dir/peer.out" 2>&1; then
        peer_kb=$(tail -n 1 "$dir/peer.time" | cut -d' ' -f2)
    fi
    # The clip-length check runs on medium, or on the first preset chosen.
    local half_preset
    half_preset=$(tr ' ' '\n' <<<"$PRESETS" | grep -x medium || true)
    [ -n "$half_preset" ] || half_preset=${PRESETS%% *}
    echo "size,preset,threads,mode,frames,peak_bytes,baseline_bytes,required_total,thread_frames,recon_frames,recon_frame_bytes,input_frame_bytes,window_frames,recon_bytes,thread_input_bytes,window_bytes,per_thread_bytes,half_peak_bytes,peer_peak_bytes" \
        >"$out/memory.csv"
    local preset
    for preset in $PRESETS; do
        log "memory: 1080p, $t threads, $preset"
        local args=(--preset "$preset" --tune psnr "${extra[@]}" --crf "$mem_crf" --threads "$t")
        if ! /usr/bin/time -f '%e %M' -o "$dir/$preset.time" "$PELLIX" "${args[@]}" -o "$dir/s.264" "$clip" \
                >"$dir/$preset.log" 2>&1; then
            failure "memory $preset: pellix failed: $(tail -n 1 "$dir/$preset.log")"; continue
        fi
        local n
        n=$(decode_count "$dir/s.264" "$w" "$h") || n="a decoder error"
        [ "$n" = "$frames" ] || { failure "memory $preset: the stream decodes to $n pictures, not $frames"; continue; }
        local peak_kb opts caps
        peak_kb=$(tail -n 1 "$dir/$preset.time" | cut -d' ' -f2)
        opts=$(options_of "$dir/s.264")
        caps=$(sed -n 's/.*using cpu capabilities: //p' "$dir/$preset.log" | head -n 1)
        [ -n "$opts" ] || { failure "memory $preset: the stream carries no options string"; continue; }
        local bd
        bd=$(python3 "$ROOT/scripts/bench_report.py" breakdown "$w" "$h" "$opts" "$caps") \
            || { failure "memory $preset: no breakdown"; continue; }
        local half=""
        if [ "$preset" = "$half_preset" ]; then
            if /usr/bin/time -f '%e %M' -o "$dir/half.time" "$PELLIX" "${args[@]}" --frames $(( frames / 2 )) \
                    -o "$dir/half.264" "$clip" >"$dir/half.log" 2>&1; then
                half=$(( $(tail -n 1 "$dir/half.time" | cut -d' ' -f2) * 1024 ))
            else
                failure "memory $preset: the half-length run failed: $(tail -n 1 "$dir/half.log")"
            fi
        fi
        get() { sed -n "s/^$1=//p" <<<"$bd"; }
        local req
        req=$(( $(get required_bytes) + base_kb * 1024 ))
        echo "1080p,$preset,$t,crf $mem_crf,$frames,$(( peak_kb * 1024 )),$(( base_kb * 1024 )),$req,$(get thread_frames),$(get recon_frames),$(get recon_frame_bytes),$(get input_frame_bytes),$(get window_frames),$(get recon_bytes),$(get thread_input_bytes),$(get window_bytes),$(get per_thread_bytes),$half,${peer_kb:+$(( peer_kb * 1024 ))}" \
            >>"$out/memory.csv"
        rm -f "$dir/s.264" "$dir/half.264"
    done
}

# --- primitives -------------------------------------------------------------
run_primitives() {
    local bench=$out/tests/pellix_bench
    [ -x "$bench" ] || { failure "primitives: no $bench (drop --no-build)"; return 0; }
    # Several runs, each time the best of them: a run disturbed by the
    # machine's other work must not make a member look slower.
    local run files=""
    rm -f "$out"/pellix_bench*.txt
    for run in $(seq 1 "$prim_runs"); do
        log "primitives: pellix_bench --iterations=$iterations, run $run of $prim_runs"
        if ! "$bench" --iterations="$iterations" >"$out/pellix_bench-$run.txt" 2>"$work/pellix_bench.err"; then
            failure "primitives: pellix_bench failed: $(tail -n 3 "$work/pellix_bench.err" | tr '\n' ' ')"; return 0
        fi
        files+=${files:+,}$out/pellix_bench-$run.txt
    done
    python3 "$ROOT/scripts/bench_report.py" primitives "$files" "$out/primitives.csv" "$out/primitive-slots.csv" \
        || failure "primitives: cannot summarise the pellix_bench output"
}

# --- profile ----------------------------------------------------------------
# Where the time goes at 1080p: perf's software clock (these machines have no
# hardware counters), one report per preset and thread count.
run_profile() {
    local clip w h fn fd t preset
    clip=$(speed_clip 1080p)
    echo "preset,threads,percent,symbol" >"$out/profile.csv"
    for t in $(split "$threads"); do
        for preset in $PRESETS; do
            local dir=$work/profile/$t/$preset
            mkdir -p "$dir"
            log "profile: 1080p, $t threads, $preset"
            if ! perf record -q -e cpu-clock -F 499 -o "$dir/perf.data" -- "$PELLIX" --preset "$preset" --tune psnr "${extra[@]}" \
                    --qp "$speed_qp" --threads "$t" -o "$dir/s.264" "$clip" >"$dir/log" 2>&1; then
                failure "profile $t $preset: perf record failed: $(tail -n 1 "$dir/log")"; continue
            fi
            local rep=$out/profile-$preset-${t}t.txt
            if ! perf report -i "$dir/perf.data" --stdio --no-children --sort symbol --percent-limit 0.5 \
                    >"$rep" 2>"$dir/report.err"; then
                failure "profile $t $preset: perf report failed: $(tail -n 1 "$dir/report.err")"; continue
            fi
            local before
            before=$(wc -l <"$out/profile.csv")
            awk -v p="$preset" -v t="$t" '$1 ~ /^[0-9.]+%$/ && $2 ~ /^\[/ {
                    pct = $1; sub(/%/, "", pct); $1 = ""; $2 = ""; sub(/^ +/, ""); sub(/( +-)* *$/, "")
                    gsub(/"/, "", $0); printf "%s,%s,%s,\"%s\"\n", p, t, pct, $0 }' "$rep" >>"$out/profile.csv"
            [ "$(wc -l <"$out/profile.csv")" -gt "$before" ] || failure "profile $t $preset: no samples in $rep"
            rm -rf "$dir"
        done
    done
}

# --- long clip ----------------------------------------------------------------
# The 720p clip looped to $long_frames pictures, written to standard output
# (a pipe: the clip is never stored, and making it costs little beside the
# encoder: 500 pictures take FFmpeg about a second); FFmpeg's messages go to
# the file named (a refused encode closes the pipe early).
LONG_SRC=$SHARED/media/bbb_meadow_cut_720p_40f.y4m
long_feed() {
    "$FFMPEG" -nostdin -v error -stream_loop -1 -i "$LONG_SRC" -frames:v "$long_frames" \
        -pix_fmt yuv420p -strict -1 -f yuv4mpegpipe - 2>"$1"
}

# The largest thread count asked for.
max_threads() {
    local t=0 x
    for x in $(split "$threads"); do [ "$x" -gt "$t" ] && t=$x; done
    echo "$t"
}

# --- speed control ------------------------------------------------------------
# One encode at medium with --speed S on the real clock (the reconstruction
# dumped during the run, which the asked and the fastest rate share), checked
# against its strict decode; appends its figures to speedcontrol.csv.
speedcontrol_run() {
    local dir=$1 fraction=$2 speed=$3 t=$4 w=$5 h=$6 fn=$7 fd=$8
    mkdir -p "$dir"
    log "speedcontrol: 720p, $t threads, --speed $speed ($fraction)"
    if ! long_feed "$dir/feed.err" | "$PELLIX" --preset medium "${extra[@]}" --threads "$t" --speed "$speed" --demuxer y4m \
            --frames "$long_frames" --dump-yuv "$dir/rec.yuv" -o "$dir/s.264" - >"$dir/log" 2>&1; then
        failure "speedcontrol --speed $speed: pellix failed: $(grep -v underflow "$dir/log" | tail -n 1)"
        rm -f "$dir/rec.yuv"; return 1
    fi
    local check
    check=$("$ROOT/tools/stream-check.sh" "$dir/s.264" "$dir/rec.yuv" "$w" "$h" 2>&1) || check="MISMATCH $check"
    rm -f "$dir/rec.yuv"
    [ "$check" = "identical: $long_frames pictures" ] \
        || { failure "speedcontrol --speed $speed: $check (the clip has $long_frames)"; return 1; }
    local fig
    fig=$(python3 "$ROOT/scripts/bench_report.py" speedlog "$dir/log" 2>&1) \
        || { failure "speedcontrol --speed $speed: $(tail -n 1 <<<"$fig")"; return 1; }
    get() { sed -n "s/^$1=//p" <<<"$fig"; }
    [ "$(get frames)" = "$long_frames" ] || { failure "speedcontrol --speed $speed: $(get frames) pictures coded"; return 1; }
    echo "720p,$t,$long_frames,$fn,$fd,$fraction,$speed,$(get fps),$(get steady_fps),$(get kbps),$(get avg_preset),$(get buffer_min),$(get buffer_max),$(stat -c %s "$dir/s.264")" \
        >>"$out/speedcontrol.csv"
    rm -f "$dir/s.264"
    sc_fps=$(get steady_fps)
}

run_speedcontrol() {
    local t w h fn fd
    t=$(max_threads)
    read -r w h fn fd < <(y4m_geometry "$LONG_SRC")
    echo "size,threads,frames,fps_num,fps_den,fraction,speed,fps,steady_fps,kbps,avg_preset,buffer_min,buffer_max,bytes" \
        >"$out/speedcontrol.csv"
    # The fastest row: a speed no preset reaches keeps the control on row 0.
    # The asked speeds are fractions of its steady rate.
    sc_fps=""
    speedcontrol_run "$work/speedcontrol/full" full 1000 "$t" "$w" "$h" "$fn" "$fd" || return 0
    local full=$sc_fps f
    for f in $(split "$fractions"); do
        local speed
        speed=$(awk -v f="$f" -v fps="$full" -v fn="$fn" -v fd="$fd" 'BEGIN { printf "%.3f", f * fps * fd / fn }')
        awk -v s="$speed" 'BEGIN { exit !(s > 0) }' || { failure "speedcontrol: no speed for fraction $f of $full fps"; continue; }
        speedcontrol_run "$work/speedcontrol/$f" "$f" "$speed" "$t" "$w" "$h" "$fn" "$fd" || true
    done
}

# --- two-pass -------------------------------------------------------------------
# Pass 1 and pass 2 at medium over the long clip at one bitrate, with or
# without a VBV buffer (maxrate = the bitrate, buffer = two seconds of it,
# NAL HRD and delimiters so that the buffer can be modelled from the stream
# alone); the pass-2 stream must decode to its reconstruction.  A VBV
# second pass this build refuses is reported as not available.
twopass_run() {
    local rate=$1 vbv=$2 t=$3 w=$4 h=$5 fn=$6 fd=$7
    local dir=$work/twopass/$rate-$vbv maxrate="" bufsize=""
    mkdir -p "$dir"
    local args=(--preset medium "${extra[@]}" --bitrate "$rate" --threads "$t" --demuxer y4m --frames "$long_frames"
                --stats "$dir/stats.log")
    if [ "$vbv" = vbv ]; then
        maxrate=$rate bufsize=$(( 2 * rate ))
        args+=(--vbv-maxrate "$maxrate" --vbv-bufsize "$bufsize" --nal-hrd vbr --aud)
    fi
    log "twopass: $rate kbit/s, ${vbv/none/no VBV}, pass 1"
    if ! long_feed "$dir/feed1.err" | "$PELLIX" "${args[@]}" --pass 1 -o "$dir/p1.264" - >"$dir/p1.log" 2>&1; then
        failure "twopass $rate $vbv: pass 1 failed: $(tail -n 1 "$dir/p1.log")"; return 0
    fi
    local p1_bytes status=ok
    p1_bytes=$(stat -c %s "$dir/p1.264")
    rm -f "$dir/p1.264"
    log "twopass: $rate kbit/s, ${vbv/none/no VBV}, pass 2"
    if ! long_feed "$dir/feed2.err" | "$PELLIX" "${args[@]}" --pass 2 --dump-yuv "$dir/rec.yuv" -o "$dir/s.264" - \
            >"$dir/p2.log" 2>&1; then
        rm -f "$dir/rec.yuv" "$dir/s.264" "$dir"/stats.log*
        if [ "$vbv" = vbv ] && grep -q "with a VBV buffer is not available" "$dir/p2.log"; then
            echo "$rate,$maxrate,$bufsize,$t,$long_frames,$fn,$fd,,$p1_bytes,not available,,,," >>"$out/twopass.csv"
            return 0
        fi
        failure "twopass $rate $vbv: pass 2 failed: $(tail -n 1 "$dir/p2.log")"; return 0
    fi
    local check
    check=$("$ROOT/tools/stream-check.sh" "$dir/s.264" "$dir/rec.yuv" "$w" "$h" 2>&1) || check="MISMATCH $check"
    rm -f "$dir/rec.yuv"
    [ "$check" = "identical: $long_frames pictures" ] \
        || { failure "twopass $rate $vbv: $check (the clip has $long_frames)"; return 0; }
    local cpb=",,,"
    if [ "$vbv" = vbv ]; then
        local fig
        "$FFMPEG" -nostdin -hide_banner -v info -xerror -i "$dir/s.264" -c:v copy -bsf:v trace_headers -f null - \
            >"$dir/trace.txt" 2>&1 || { failure "twopass $rate $vbv: trace_headers refused the stream"; return 0; }
        fig=$(python3 "$ROOT/scripts/bench_report.py" cpb "$dir/s.264" "$dir/trace.txt" 2>&1) \
            || { failure "twopass $rate $vbv: CPB model: $(tail -n 1 <<<"$fig")"; return 0; }
        get() { sed -n "s/^$1=//p" <<<"$fig"; }
        [ "$(get units)" = "$long_frames" ] || { failure "twopass $rate $vbv: the CPB model read $(get units) access units"; return 0; }
        cpb="$(get min_fill),$(get max_fill),$(get underflows),$(get cpb_size)"
        rm -f "$dir/trace.txt"
    fi
    echo "$rate,$maxrate,$bufsize,$t,$long_frames,$fn,$fd,$(stat -c %s "$dir/s.264"),$p1_bytes,$status,$cpb" >>"$out/twopass.csv"
    rm -f "$dir/s.264" "$dir"/stats.log*
}

run_twopass() {
    local t w h fn fd rate vbv
    t=$(max_threads)
    read -r w h fn fd < <(y4m_geometry "$LONG_SRC")
    echo "bitrate,vbv_maxrate,vbv_bufsize,threads,frames,fps_num,fps_den,bytes,pass1_bytes,status,cpb_min_fill,cpb_max_fill,cpb_underflows,cpb_size" \
        >"$out/twopass.csv"
    for rate in $(split "$bitrates"); do
        for vbv in none vbv; do
            twopass_run "$rate" "$vbv" "$t" "$w" "$h" "$fn" "$fd"
        done
    done
}

# --- tools ----------------------------------------------------------------------
# BD-rate at medium (CRF points, --tune psnr) of the macroblock-tree against
# none, and of weighted prediction 1 and 2 against none, on the two bench
# clips and on foreman fading to a third of its brightness over its 60
# pictures (luma scaled, chroma drawn towards grey, as a fade does).
# Settings (name:options) and comparisons (name:test:anchor).
TOOL_CONFIGS="mbtree-wp2:--mbtree:--weightp:2 nombtree-wp2:--no-mbtree:--weightp:2 mbtree-wp0:--mbtree:--weightp:0 mbtree-wp1:--mbtree:--weightp:1"
TOOL_PAIRS="mbtree:mbtree-wp2:nombtree-wp2 weightp1:mbtree-wp1:mbtree-wp0 weightp2:mbtree-wp2:mbtree-wp0"

run_tools() {
    local clips="foreman_cif_60f bbb_meadow_cut_720p_40f foreman_fade_60f" clip cfg val
    local fade=$work/tools/foreman_fade_60f.y4m
    mkdir -p "$work/tools"
    "$FFMPEG" -nostdin -v error -i "$SHARED/media/foreman_cif_60f.y4m" \
        -vf "geq=lum='lum(X,Y)*(1-0.012*N)':cb='(cb(X,Y)-128)*(1-0.012*N)+128':cr='(cr(X,Y)-128)*(1-0.012*N)+128'" \
        -pix_fmt yuv420p -strict -1 -f yuv4mpegpipe -y "$fade" || { failure "tools: cannot make the fade clip"; return 0; }
    log "tools: 3 clips x 4 settings x $(split "$crfs" | wc -w) CRF points at medium, $jobs at once"
    for clip in $clips; do
        local src=$SHARED/media/$clip.y4m
        [ "$clip" = foreman_fade_60f ] && src=$fade
        for cfg in $TOOL_CONFIGS; do
            local name=${cfg%%:*} opts
            IFS=: read -r -a opts <<<"${cfg#*:}"
            for val in $(split "$crfs"); do
                while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
                ( dir=$work/tools/$clip/$name/crf$val
                  encode_point "$src" "$dir" crf "$val" --preset medium "${opts[@]}" \
                      || failure "tools $clip $name crf $val: $(cat "$dir/error")" ) &
            done
        done
    done
    wait
    python3 "$ROOT/scripts/bench_report.py" tools "$work/tools" "$out" "$SHARED/bench/bdrate.py" \
        "$(tr ' ' ',' <<<"$clips")" "$TOOL_PAIRS" || failure "tools: cannot gather the figures"
    rm -f "$fade"
}

want compression && run_compression
want speed && run_speed
want memory && run_memory
want primitives && run_primitives
want profile && run_profile
want speedcontrol && run_speedcontrol
want twopass && run_twopass
want tools && run_tools

python3 "$ROOT/scripts/bench_report.py" table "$out" || failure "no table"
if [ -s "$FAILS" ]; then
    log "$(wc -l <"$FAILS") failures (listed in $FAILS)"
    exit 1
fi
log "table in $out/bench.txt, figures in $out/bench.csv"
