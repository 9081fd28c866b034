#!/usr/bin/env bash
# Decodes a coded stream with the FFmpeg build's H.264 decoder in strict mode
# and compares the pictures byte for byte with the encoder's reconstruction.
#   tools/stream-check.sh STREAM RECON.yuv WIDTH HEIGHT
# With --trace, also prints every header field through trace_headers.
set -euo pipefail
trace=0
if [ "${1:-}" = "--trace" ]; then trace=1; shift; fi
if [ "$#" -ne 4 ]; then
    echo "usage: $0 [--trace] STREAM RECON.yuv WIDTH HEIGHT" >&2
    exit 2
fi
stream=$1 recon=$2 w=$3 h=$4
ffmpeg="${PELLIX_DEPS:-$HOME/.cache/pellix-deps}/ffmpeg/bin/ffmpeg"
tmp=$(mktemp --suffix=.yuv)
trap 'rm -f "$tmp"' EXIT
"$ffmpeg" -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode -xerror \
    -i "$stream" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$tmp"
if [ "$trace" -eq 1 ]; then
    "$ffmpeg" -nostdin -hide_banner -v info -i "$stream" -c:v copy -bsf:v trace_headers -f null - 2>&1
fi
frame=$(( w * h + 2 * (w / 2) * (h / 2) ))
if cmp -s "$tmp" "$recon"; then
    echo "identical: $(( $(stat -c %s "$tmp") / frame )) pictures"
    exit 0
fi
first=$(cmp "$tmp" "$recon" 2>&1 | head -n 1 || true)
echo "MISMATCH: $first (picture size $frame bytes)" >&2
exit 1
