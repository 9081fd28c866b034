#!/usr/bin/env bash
# Sets up and builds on first use, then runs the encoder:
#   ./pellix.sh [options] -o outfile infile
# With no arguments it encodes a short test clip and says where the output went.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
bash scripts/setup.sh
BUILD="${PELLIX_BUILD:-build}"
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" >/dev/null
cd "$OLDPWD" 2>/dev/null || true
if [ "$#" -eq 0 ]; then
    # The demo: two seconds of FFmpeg's testsrc2 pattern, default settings.
    DEPS="${PELLIX_DEPS:-$HOME/.cache/pellix-deps}"
    out="${TMPDIR:-/tmp}/pellix-demo"
    mkdir -p "$out"
    "$DEPS/ffmpeg/bin/ffmpeg" -v error -y -filter_complex testsrc2=size=352x288:rate=25:duration=2 \
        -pix_fmt yuv420p -f yuv4mpegpipe "$out/testsrc2.y4m"
    echo "pellix -o $out/testsrc2.264 $out/testsrc2.y4m"
    "$here/$BUILD/pellix" -o "$out/testsrc2.264" "$out/testsrc2.y4m"
    echo "encoded $out/testsrc2.y4m into $out/testsrc2.264"
    exit 0
fi
exec "$here/$BUILD/pellix" "$@"
