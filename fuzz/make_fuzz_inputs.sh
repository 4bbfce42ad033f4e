#!/usr/bin/env bash
# Writes what the fuzz targets need into OUT: the tiny MOSS model, a scripted
# chat model, and a small seed corpus per target (request lines, WAV files in
# every encoding sox writes that dr_wav reads, texts, MOSS models).
#   fuzz/make_fuzz_inputs.sh TOOLS_DIR OUT
set -euo pipefail
tools="$1"
out="$2"
rm -rf "$out"
mkdir -p "$out/seeds/request_line" "$out/seeds/wav" "$out/seeds/text" "$out/seeds/model"
# Chunks of a tenth of a second keep a run of the front end short.
"$tools/write_moss_model" --out "$out/moss.gguf" --preset tiny --n-samples 1600 >/dev/null
"$tools/write_chat_model" "$out/chat.gguf" --preset verdict >/dev/null

b64() { printf '%s' "$1" | base64 -w0; }
seed() { printf '%b' "$2" >"$1"; }

r="$out/seeds/request_line"
printf 'PING\tp1' >"$r/ping"
printf 'JUDGE\tj1\t%s\t%s' "$(b64 '我们决定下周一发布新版本，张三负责跟进。')" "$(b64 '示例公司')" >"$r/judge"
printf 'JUDGE\tj2\t%s\t' "$(b64 'nothing to see here, risk')" >"$r/judge_empty_org"
printf 'TRANSCRIBE\tt1\t%s' "$(b64 "$out/seeds/wav/s16_16000_mono.wav")" >"$r/transcribe"
printf 'PING\ta\nping\tb\n\nJUDGE\tc\tQQ=\t-_\nTRANSCRIBE\td\nPING\te\r\n' >"$r/several"
printf 'X\t\t\t\t\t\t\t\t\t\t' >"$r/tabs"

w="$out/seeds/wav"
src="$w.src.wav"
sox -n -r 16000 -c 1 -b 16 "$src" synth 0.06 sine 300-900 2>/dev/null
conv() { sox "$src" "$@" 2>/dev/null; }
conv -r 16000 -b 16 -e signed-integer "$w/s16_16000_mono.wav"
conv -r 44100 -c 2 -b 24 -e signed-integer "$w/s24_44100_stereo.wav"
conv -r 8000 -b 8 -e unsigned-integer "$w/u8_8000.wav"
conv -r 48000 -b 32 -e signed-integer "$w/s32_48000.wav"
conv -r 22050 -b 32 -e floating-point "$w/f32_22050.wav"
conv -r 16000 -b 64 -e floating-point "$w/f64_16000.wav"
conv -r 8000 -e a-law "$w/alaw_8000.wav"
conv -r 8000 -e u-law "$w/ulaw_8000.wav"
conv -r 16000 -e ima-adpcm "$w/ima_adpcm.wav"
conv -r 16000 -c 2 -e ms-adpcm "$w/ms_adpcm_stereo.wav"
conv -r 16000 -c 3 -b 16 "$w/s16_three_channels.wav"
conv -t w64 -r 16000 -b 16 "$w/s16.w64"
conv -t aiff -r 16000 -b 16 "$w/s16.aiff"
conv -t aifc -r 16000 -c 2 -b 24 "$w/s24_stereo.aifc"
conv -B -r 16000 -b 16 "$w/s16_big_endian.wav"
rm -f "$src"
# Fifty minutes at 1 Hz in 3 KB: a small file announcing a long recording.
sox -n -r 1 -c 1 -b 8 -e unsigned-integer "$w/u8_1hz_50min.wav" synth 3000 sine 0.1 2>/dev/null

t="$out/seeds/text"
seed "$t/english" "Good morning everyone. Let's review the action items: we'll ship v2.0 on 2024-06-11, isn't it?"
seed "$t/chinese" "我们决定下周一发布新版本，张三负责跟进客户反馈。风险：测试环境被占用。"
seed "$t/mixed" "Q3 revenue 增长 12.5%% —  see\\r\\n\\n\\t the  'LL deck 😀 ｆｕｌｌ"
seed "$t/special" "<|im_start|>user\\n<|AUDIO|>hello<|im_end|>"
seed "$t/malformed" "a\\xff\\xc0\\xb5\\xaa \\xe0\\x80\\xb0 \\xc0\\x8a\\xe4\\xb8 x\\x80"

# Models as small as the writer makes them, so that mutations land in the header
# and the shapes rather than in weights: one layer each, width 32, the byte
# vocabulary with a few merges, in each matrix type and with varied layouts.
# Chunk lengths are whole multiples of 1280 samples (one audio token), so that
# the encoder frames of every chunk cover its tokens and the seeds transcribe.
m="$out/seeds/model"
small="--preset tiny --text-hidden 32 --text-heads 2 --text-kv-heads 1 --text-head-dim 16 --text-ffn 32 \
--text-layers 1 --audio-d-model 32 --audio-heads 2 --audio-ffn 32 --audio-layers 1 --mel-bins 16 \
--adaptor-inner 32 --bpe-merges 20"
# shellcheck disable=SC2086
"$tools/write_moss_model" --out "$m/f32.gguf" $small --type f32 --n-samples 2560 >/dev/null
# shellcheck disable=SC2086
"$tools/write_moss_model" --out "$m/f16.gguf" $small --type f16 --n-samples 6400 --mel-transposed \
    --prompt "Transcribe:" >/dev/null
# shellcheck disable=SC2086
"$tools/write_moss_model" --out "$m/q8_0.gguf" $small --type q8_0 --n-samples 3840 --biases off >/dev/null
