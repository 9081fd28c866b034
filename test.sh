#!/usr/bin/env bash
# Sets up (first time only), builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through CTest, once built by gcc and once by clang; then
# runs the threaded tests again in a ThreadSanitizer build.  Arguments are
# passed to the first ctest run.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash tools/check-layering.sh
jobs="$(nproc)"

BUILD="${PELLIX_TEST_BUILD:-build-test}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_SANITIZE=ON -DPELLIX_WERROR=ON >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$BUILD" && ctest --output-on-failure -j"$jobs" -LE bench "$@")

# The same sanitizers built by clang, whose UndefinedBehaviorSanitizer also
# checks pointer arithmetic on null pointers and float-to-integer
# conversions.
CLANG_BUILD="${PELLIX_CLANG_BUILD:-build-clang}"
cmake -S . -B "$CLANG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$CLANG_BUILD"
(cd "$CLANG_BUILD" && ctest --output-on-failure -j"$jobs" -LE bench)

TSAN_BUILD="${PELLIX_TSAN_BUILD:-build-tsan}"
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_TSAN=ON -DPELLIX_WERROR=ON \
    -DPELLIX_TEST_TIMEOUT=1500 >/dev/null
if [ -s "$TSAN_BUILD/threaded-tests.txt" ]; then
    cmake --build "$TSAN_BUILD" --target threaded_tests
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
    (cd "$TSAN_BUILD" && ctest --output-on-failure -j"$jobs" -L threads -LE no-tsan)
fi
