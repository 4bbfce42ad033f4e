#!/usr/bin/env bash
# Sets up, builds and runs every test; then builds the whole suite a second
# time with clang, AddressSanitizer and UBSan, together with the fuzz targets
# (build-asan/), and runs it there: any sanitizer report fails the run.
# Environment: BUILD_DIR (build), ASAN_BUILD_DIR (build-asan), TOVAK_SKIP_ASAN=1
# skips the second pass.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
asan_dir="${ASAN_BUILD_DIR:-$here/build-asan}"
jobs="$(nproc 2>/dev/null || echo 2)"

"$here/scripts/setup.sh" "$build_dir"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 900)

[ "${TOVAK_SKIP_ASAN:-0}" = "1" ] && exit 0

# --- the same suite under AddressSanitizer and UBSan, plus the fuzz targets ---
CC=clang CXX=clang++ TOVAK_CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
-DTOVAK_SANITIZE=ON -DTOVAK_FUZZ=ON ${TOVAK_CMAKE_ARGS:-}" "$here/scripts/setup.sh" "$asan_dir"

# Reports also go to files, so that one in a child process whose exit status a
# test does not look at still fails the run.
reports="$asan_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
status=0
(cd "$asan_dir" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=$?
# Only reports count: tests that probe oversized allocations on purpose leave
# the allocator's "failed to allocate" warnings in these files too.
found="$(grep -l -E 'SUMMARY: |runtime error:' "$reports"/* 2>/dev/null || true)"
if [ -n "$found" ]; then
    echo "== sanitizer reports:" >&2
    for f in $found; do
        echo "-- $f" >&2
        cat "$f" >&2
    done
    status=1
fi
exit "$status"
