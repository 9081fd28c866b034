#!/usr/bin/env bash
# Installs what Pellix needs to build and test, and builds FFmpeg 5.1 (decoders,
# demuxers, libswscale and the ffmpeg/ffprobe tools) from Debian's source package
# into a cache outside the checkout.  Every step that is already done is skipped.
#   scripts/setup.sh           what the build and the tests need
#   scripts/setup.sh --bench   also what scripts/bench.sh needs: the openh264
#                              library the peer driver links, perf and time
set -euo pipefail

bench=0
for arg in "$@"; do
    case "$arg" in
        --bench) bench=1 ;;
        *) printf 'usage: %s [--bench]\n' "$0" >&2; exit 2 ;;
    esac
done

DEPS="${PELLIX_DEPS:-$HOME/.cache/pellix-deps}"
PREFIX="$DEPS/ffmpeg"
STAMP="$PREFIX/.built-5.1"

log() { printf 'setup: %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Debian packages ------------------------------------------------------
PKGS=(build-essential cmake ninja-build pkg-config nasm libgtest-dev libgmock-dev
      xz-utils dpkg-dev mkvtoolnix mediainfo flvmeta tstools python3 clang)
# Only for the benchmark, never for the tests.
[ "$bench" -eq 0 ] || PKGS+=(libopenh264-dev linux-perf time)
missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    apt_updated=1
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- FFmpeg 5.1 from the source package -----------------------------------
if [ -f "$STAMP" ] && [ -x "$PREFIX/bin/ffmpeg" ]; then
    exit 0
fi

mkdir -p "$DEPS/src"
cd "$DEPS/src"

if ! ls ffmpeg_*.orig.tar.xz >/dev/null 2>&1; then
    # A deb-src entry derived from the Debian sources file, only its type changed.
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && \
       ! grep -qs '^deb-src' /etc/apt/sources.list; then
        src=""
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            if grep -q '^Types: *deb *$' "$f" && grep -q 'bookworm' "$f"; then src="$f"; break; fi
        done
        if [ -n "$src" ]; then
            log "adding a deb-src entry derived from $src"
            sed 's/^Types: *deb *$/Types: deb-src/' "$src" | as_root tee /etc/apt/sources.list.d/pellix-deb-src.sources >/dev/null
        elif [ -f /etc/apt/sources.list ]; then
            log "adding deb-src lines derived from /etc/apt/sources.list"
            grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | as_root tee /etc/apt/sources.list.d/pellix-deb-src.list >/dev/null
        else
            log "no Debian apt sources found"; exit 1
        fi
        apt_updated=0
    fi
    [ "$apt_updated" -eq 1 ] || as_root apt-get update -qq
    log "fetching the ffmpeg source package"
    apt-get source --download-only ffmpeg >/dev/null
fi

orig=$(ls ffmpeg_*.orig.tar.xz | head -n 1)
rm -rf build && mkdir build
tar -xJf "$orig" -C build --strip-components=1
cd build
log "configuring FFmpeg"
./configure --prefix="$PREFIX" --disable-ffplay --disable-doc --disable-encoders \
    --enable-encoder=rawvideo,wrapped_avframe,ffv1,aac,ac3,mp2 --disable-network --disable-devices \
    --disable-hwaccels --disable-autodetect --disable-postproc --enable-shared --disable-static \
    --extra-ldflags="-Wl,--disable-new-dtags,-rpath,$PREFIX/lib" >"$DEPS/ffmpeg-configure.log" 2>&1 || {
        tail -n 30 "$DEPS/ffmpeg-configure.log" >&2; exit 1; }
log "building FFmpeg"
make -j"$(nproc)" >"$DEPS/ffmpeg-build.log" 2>&1 || { tail -n 30 "$DEPS/ffmpeg-build.log" >&2; exit 1; }
make install >>"$DEPS/ffmpeg-build.log" 2>&1
cd .. && rm -rf build
touch "$STAMP"
log "FFmpeg installed in $PREFIX"
