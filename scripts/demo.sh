#!/usr/bin/env bash
# Sets up, builds and runs the runtime on generated demo models: a short session
# of PING, TRANSCRIBE and JUDGE requests, printing each request and decoded answer.
# The demo's MOSS model is scripted: whatever the audio, its transcript is the
# script written into it, so the text shows the whole engine road working, not
# a recognition of the recording.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh" "$build_dir"
demo_dir="$build_dir/demo"
mkdir -p "$demo_dir"

moss="$demo_dir/moss.gguf"
chat="$demo_dir/chat.gguf"
"$build_dir/tools/write_moss_model" --out "$moss" --preset scripted >/dev/null

# A real recording: espeak-ng speech, made an ordinary 44.1 kHz stereo WAV by sox.
speech="$demo_dir/meeting.wav"
espeak-ng -s 160 -w "$demo_dir/meeting_raw.wav" \
    "We will ship the new release on Friday. Anna sends the budget to finance tomorrow."
sox -D "$demo_dir/meeting_raw.wav" -r 44100 -c 2 -b 16 "$speech"
"$build_dir/tools/write_chat_model" "$chat" --preset verdict >/dev/null

b64() { printf '%s' "$1" | base64 -w0; }
long_transcript="$(printf '这是一段很长的会议记录。%.0s' $(seq 1 800))我们决定周五上线。"
requests=(
    "PING	demo-1"
    "TRANSCRIBE	demo-t1	$(b64 "$speech")"
    "TRANSCRIBE	demo-t2	$(b64 "$demo_dir/no-such-recording.wav")"
    "JUDGE	demo-2	$(b64 '我们决定下周一发布新版本，张三负责跟进客户反馈。')	$(b64 '示例公司：企业软件团队')"
    "JUDGE	demo-3	$(b64 "$long_transcript")	$(b64 '示例公司')"
    "ping	demo-4"
)
echo "== tovak-meeting-runtime demo (models in $demo_dir)"
echo "   note: the demo's MOSS model is scripted, so a transcript is its script, not a recognition of the audio"
{
    for r in "${requests[@]}"; do printf '%s\n' "$r"; done
} | "$build_dir/runtime/tovak-meeting-runtime" "$moss" "$chat" 2>"$demo_dir/runtime.log" | {
    i=0
    while IFS= read -r line; do
        if [ "$line" = "READY" ]; then echo "<- READY"; continue; fi
        req="${requests[$i]}"; i=$((i + 1))
        IFS=$'\t' read -r cmd id a1 a2 <<<"$req"
        shown="$cmd $id"
        if [ "$cmd" = "TRANSCRIBE" ]; then
            shown="$shown wav=\"$(printf '%s' "$a1" | base64 -d)\""
        elif [ -n "${a1:-}" ]; then
            text="$(printf '%s' "$a1" | base64 -d)"
            if [ "${#text}" -le 80 ]; then shown="$shown transcript=\"$text\""; else shown="$shown transcript=<${#text} characters>"; fi
            shown="$shown org=\"$(printf '%s' "$a2" | base64 -d)\""
        fi
        echo "-> $shown"
        IFS=$'\t' read -r status rid payload <<<"$line"
        echo "<- $status $rid $(printf '%s' "$payload" | base64 -d)"
    done
}
echo "== runtime diagnostics:"
grep '^\[runtime\]' "$demo_dir/runtime.log" || echo "(none)"
