#!/usr/bin/env bash
# Checks which folder may include what (see the README's developer section):
#   common/    includes nothing of encoder/, frontend/, filters/ or libzonte/
#   encoder/   includes nothing of frontend/, filters/ or libzonte/
#   frontend/, filters/  include of the core only qenc.h and common/base.h
#   libzonte/  includes nothing of the rest of the program
# Prints every forbidden include as file:line and exits 1 when there is any.
# The argument is the tree to check (default: this checkout).
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

bad=0
checked=0
# check <folder> <extended regex of forbidden include paths> [<allowed path>]
check() {
    local folder="$1" forbidden="$2" allowed="${3:-}" f
    [ -d "$folder" ] || { echo "check-layering: no folder $folder in $root" >&2; exit 2; }
    while IFS= read -r f; do
        checked=$((checked + 1))
        while IFS= read -r hit; do
            echo "forbidden include: $f:$hit"
            bad=1
        done < <(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($forbidden)" "$f" \
                 | { if [ -n "$allowed" ]; then grep -vF "\"$allowed\"" || true; else cat; fi; })
    done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
}

check common   'encoder/|frontend/|filters/|libzonte/'
check encoder  'frontend/|filters/|libzonte/'
check frontend 'encoder/|common/' common/base.h
check filters  'encoder/|common/' common/base.h
check libzonte 'encoder/|common/|frontend/|filters/|qenc\.h'

if [ "$checked" -eq 0 ]; then
    echo "check-layering: no source files found under $root" >&2
    exit 2
fi
if [ "$bad" -ne 0 ]; then
    echo "check-layering: forbidden includes found" >&2
    exit 1
fi
echo "check-layering: $checked files, no forbidden include"
