#!/usr/bin/env bash
# Long recordings through the runtime's TRANSCRIBE: makes a WAV file of the
# given length from espeak-ng speech (several voices and passages, joined by
# sox, 16 kHz mono 16-bit), prints the engine's memory estimate for it (with the
# runtime's limit of 2048 new tokens, as the runtime checks it), sends one
# TRANSCRIBE request for it to the runtime and prints the answer's status, the
# head of its text, the wall time and the peak resident memory.
#
#   scripts/long_recording.sh MINUTES MOSS.gguf [BUILD_DIR]
#
# The WAV files are cached in BUILD_DIR/long_recordings (default build/).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes="${1:?minutes}"
moss="${2:?MOSS model}"
build="${3:-$here/build}"
dir="$build/long_recordings"
mkdir -p "$dir"

passages=(
  "Good morning everyone. Let us review the action items from last week. Anna will send the revised budget to the customer by Friday. The release of version two is delayed by one sprint because the test lab is booked."
  "We decided to drop the legacy export format. Thomas, please check the contract terms with the legal team before Tuesday. The numbers for the third quarter are up twelve percent, mostly from the new enterprise contracts in the north region."
  "The support queue grew again this month. Two customers asked for an on premises installation, and the competitor lowered its price by ten percent. Maria owns the follow up and will report back next Monday."
  "Any other business? The office will be closed on the first of May. Please book your travel for the summit early, the hotels fill up fast. Then thank you all, see you next week."
)
voices=(en-gb en-us en-gb-scotland en-us)

# One block of about a minute: every passage once, each in its own voice.
block="$dir/block.wav"
if [ ! -s "$block" ]; then
  parts=()
  for i in "${!passages[@]}"; do
    part="$dir/part$i.wav"
    espeak-ng -v "${voices[$i]}" -s 160 -w "$part.tmp.wav" "${passages[$i]}"
    sox -D "$part.tmp.wav" -r 16000 -c 1 -b 16 "$part" pad 0 0.7
    rm -f "$part.tmp.wav"
    parts+=("$part")
  done
  sox "${parts[@]}" "$block.tmp.wav"
  mv "$block.tmp.wav" "$block"
fi

wav="$dir/speech_${minutes}min.wav"
if [ ! -s "$wav" ]; then
  block_s="$(soxi -D "$block")"
  repeats="$(awk -v m="$minutes" -v b="$block_s" 'BEGIN { r = int(m * 60 / b); if (r * b < m * 60) r++; print r }')"
  list=()
  for ((r = 0; r < repeats; r++)); do list+=("$block"); done
  sox "${list[@]}" "$wav.tmp.wav" trim 0 "$((minutes * 60))"
  mv "$wav.tmp.wav" "$wav"
fi
echo "recording: $wav ($(soxi -d "$wav"), $(stat -c %s "$wav") bytes)"

"$build/bench/bench_long_recording" "$moss" "$wav" --limit 2048 --estimate-only | grep '^estimate' || true

chat="$dir/chat-verdict.gguf"
[ -s "$chat" ] || "$build/tools/write_chat_model" "$chat" --preset verdict >/dev/null

request="$(printf 'TRANSCRIBE\tlong%s\t%s\n' "$minutes" "$(printf '%s' "$wav" | base64 -w0)")"
out="$dir/answer_${minutes}min.txt"
timing="$dir/time_${minutes}min.txt"
status=0
printf '%s\n' "$request" |
  /usr/bin/time -v -o "$timing" "$build/runtime/tovak-meeting-runtime" "$moss" "$chat" >"$out" \
    2>"$dir/stderr_${minutes}min.txt" || status=$?

answer="$(sed -n 2p "$out")"
echo "exit status: $status"
echo "answer status: $(printf '%s' "$answer" | cut -f1)"
echo "answer text (head): $(printf '%s' "$answer" | cut -f3 | base64 -d 2>/dev/null | head -c 300)"
grep -E 'Elapsed \(wall clock\)|Maximum resident set size|Exit status|Command terminated' "$timing" || true
grep -E '^\[(moss|runtime)\]' "$dir/stderr_${minutes}min.txt" | tail -5 || true
