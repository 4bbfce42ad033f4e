#!/usr/bin/env bash
# Runs one fuzz target briefly on its seed corpus, as a test: libFuzzer exits
# non-zero on any crash, sanitizer report, leak, timeout or memory excess.
#   fuzz/run_fuzz_target.sh TARGET SEEDS WORK RUNS SECONDS [libFuzzer flags...]
set -euo pipefail
target="$1" seeds="$2" work="$3" runs="$4" seconds="$5"
shift 5
rm -rf "$work"
mkdir -p "$work/corpus"
cd "$work"
exec "$target" -runs="$runs" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 "$@" "$work/corpus" "$seeds"
