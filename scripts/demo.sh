#!/usr/bin/env bash
# Sets up, builds and runs the runtime on the built-in demo.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh" "$build_dir"
demo_dir="$build_dir/demo"
mkdir -p "$demo_dir"
echo "PING	1" | "$build_dir/runtime/tovak-meeting-runtime" "$demo_dir/moss.gguf" "$demo_dir/chat.gguf"
