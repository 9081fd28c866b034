#!/usr/bin/env bash
# The layering check passes on a tree that keeps the rules and fails, naming
# the file and line, on one include of each forbidden kind.
set -euo pipefail
check="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

make_tree() {
    rm -rf "$tmp/tree"
    mkdir -p "$tmp/tree"/{common,encoder,frontend,filters,libzonte}
    printf '#include "qenc.h"\n' > "$tmp/tree/common/a.h"
    printf '#include "common/a.h"\n' > "$tmp/tree/encoder/b.cpp"
    printf '#include "qenc.h"\n#include "common/base.h"\n#include "filters/filters.h"\n' > "$tmp/tree/frontend/c.cpp"
    printf '#include "common/base.h"\n#include "frontend/c.h"\n' > "$tmp/tree/filters/d.cpp"
    printf '#include "libzonte/zonte.h"\n' > "$tmp/tree/libzonte/e.cpp"
}

make_tree
out="$(bash "$check" "$tmp/tree" 2>&1)" || { echo "clean tree refused: $out"; exit 1; }
case "$out" in *"no forbidden include"*) ;; *) echo "unexpected output: $out"; exit 1 ;; esac

# file | line to append | text the report must show
cases=(
    'common/a.h|#include "encoder/set.h"|common/a.h:2:'
    'frontend/c.cpp|#include "common/frame.h"|frontend/c.cpp:4:'
    'frontend/c.cpp|#include "encoder/encoder.h"|frontend/c.cpp:4:'
    'filters/d.cpp|#  include "common/threadpool.h"|filters/d.cpp:3:'
    'encoder/b.cpp|#include "frontend/log.h"|encoder/b.cpp:2:'
    'libzonte/e.cpp|#include "common/base.h"|libzonte/e.cpp:2:'
    'frontend/c.cpp|#include "common/base_extra.h"|frontend/c.cpp:4:'
)
ran=0
for c in "${cases[@]}"; do
    IFS='|' read -r file line expect <<< "$c"
    make_tree
    printf '%s\n' "$line" >> "$tmp/tree/$file"
    if out="$(bash "$check" "$tmp/tree" 2>&1)"; then
        echo "forbidden include passed: $file: $line"; exit 1
    fi
    case "$out" in *"forbidden include: $expect"*) ;; *) echo "report lacks $expect: $out"; exit 1 ;; esac
    ran=$((ran + 1))
done
[ "$ran" -eq "${#cases[@]}" ] || { echo "ran $ran of ${#cases[@]} cases"; exit 1; }

# The real tree keeps the rules.
bash "$check"
