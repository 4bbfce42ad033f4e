// End-to-end transcription time, stage by stage, and the runtime's start-up.
//
//   bench_transcribe MODEL.gguf WAV [--limit N] [--threads 1,8] [--reps N]
//                    [--runtime EXE --chat CHAT.gguf]
//
// WAV may be of any length and any rate or channel count; a recording the
// pipeline would refuse (too long for this machine's memory, samples that are
// not numbers) is refused with that reason, and a stage that fails is named,
// below the engine's own error line. For each thread count the tool runs
// itself in a child process with MTD_THREADS set (the engine reads it once per
// process) and prints, for the median of --reps runs: WAV read, the chunked
// audio encoding (front end, encoder and adaptor over every chunk), prompt and
// fusion, decoder load, prefill (in slices, as the pipeline runs it), the
// greedy steps with their time per token, decode, their total and the
// real-time factor; then the whole transcribe_wav call once more as the
// pipeline itself runs it, and the share of the total spent outside the audio
// encoding, prefill and greedy steps.
// With --runtime and --chat it also times the runtime from start to "READY"
// (--threads none: only that).
//
// The model's end token is ignored while stepping, so every run makes exactly
// --limit tokens (random weights rarely choose it anyway).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_encoder.h"
#include "backend.h"
#include "bench_util.h"
#include "embedding.h"
#include "greedy.h"
#include "memory_plan.h"
#include "model_loader.h"
#include "prompt.h"
#include "qwen3_decoder.h"
#include "recording_check.h"
#include "tokenizer.h"
#include "transcribe.h"

namespace {

constexpr size_t k_promote_max_elems = 65536;  // the C API's promotion bound

struct Args {
    std::string model, wav, runtime, chat;
    int limit = 100;
    int reps = 1;
    std::vector<int> threads = {1, 8};
    bool child = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: bench_transcribe MODEL.gguf WAV [--limit N] [--threads 1,8|none] [--reps N]\n"
                 "                        [--runtime EXE --chat CHAT.gguf]\n");
    return 2;
}

// Stage name -> times of every run, in the order the stages were first seen.
struct Stages {
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> ms;
    void add(const std::string& name, double v) {
        if (ms.find(name) == ms.end()) {
            order.push_back(name);
        }
        ms[name].push_back(v);
    }
    double median(const std::string& name) { return bench::median(ms[name]); }
};

// Says which stage failed; the engine's own error line above it says why.
bool stage_failed(const char* stage) {
    std::fprintf(stderr, "bench_transcribe: %s failed (the engine's error line above gives the reason)\n", stage);
    return false;
}

// The recording, read once: its 16 kHz samples, or false after the reason.
bool read_recording(const mt::ModelLoader& loader, const Args& a, mt::Audio* audio) {
    if (!mt::load_audio_16k_mono(a.wav, *audio)) {
        return stage_failed("reading the recording");
    }
    if (audio->samples.empty()) {
        std::fprintf(stderr, "bench_transcribe: %s holds no samples\n", a.wav.c_str());
        return false;
    }
    // The pipeline's own refusal: samples that are not numbers, or a recording
    // too long for this machine's memory.
    const std::string refused = mt::recording_refusal(loader.config, audio->samples, a.limit);
    if (!refused.empty()) {
        std::fprintf(stderr, "bench_transcribe: refused: %s\n", refused.c_str());
        return false;
    }
    return true;
}

// One transcription, stage by stage, with the components the pipeline uses:
// the chunked audio encoding (front end, encoder and adaptor over every
// chunk), the prompt, the decoder's prefill in slices and the greedy steps.
bool staged_run(mt::ModelLoader& loader, const std::string& wav, int limit, Stages& st, int* n_audio_out,
                int* seq_out) {
    const mt::Config& cfg = loader.config;
    const int H = cfg.text_hidden;
    auto t0 = bench::Clock::now();
    mt::Audio audio;
    if (!mt::load_audio_16k_mono(wav, audio)) {
        return stage_failed("reading the recording");
    }
    st.add("WAV read", bench::ms_since(t0));

    t0 = bench::Clock::now();
    int n_audio = 0;
    std::vector<float> rows = mt::AudioEncoder(loader).encode(audio.samples, n_audio, H);
    st.add("audio encoding", bench::ms_since(t0));
    if (rows.empty() || n_audio < 1) {
        return stage_failed("the audio encoding");
    }

    t0 = bench::Clock::now();
    mt::Tokenizer tok;
    if (!tok.load(loader)) {
        return stage_failed("loading the tokenizer");
    }
    const std::vector<int32_t> ids = mt::build_input_ids(tok, cfg, cfg.default_prompt, n_audio);
    const std::vector<float> embeds = mt::fuse_embeds(loader, ids, rows, n_audio, H, cfg.audio_token_id);
    st.add("prompt and fusion", bench::ms_since(t0));
    if (ids.empty() || embeds.empty()) {
        return stage_failed("building the prompt");
    }
    std::vector<float>().swap(rows);
    const int64_t seq = static_cast<int64_t>(ids.size());
    const int64_t capacity = mt::decoder_cache_positions(seq, limit);
    if (capacity > std::numeric_limits<int32_t>::max()) {
        std::fprintf(stderr, "bench_transcribe: a prompt of %lld ids and %d new tokens exceed the cache's range\n",
                     static_cast<long long>(seq), limit);
        return false;
    }

    t0 = bench::Clock::now();
    mt::Qwen3Decoder decoder;
    if (!decoder.load(loader, static_cast<int32_t>(capacity))) {
        return stage_failed("loading the decoder");
    }
    st.add("decoder load", bench::ms_since(t0));

    t0 = bench::Clock::now();
    std::vector<float> hidden;
    const int32_t slice = mt::prefill_slice_rows(decoder.hparams.n_heads, seq);
    if (!mt::prefill_in_slices(decoder, embeds, static_cast<int32_t>(seq), slice, &hidden)) {
        return stage_failed("the prefill");
    }
    std::vector<float> last(hidden.end() - H, hidden.end());
    std::vector<float>().swap(hidden);
    std::vector<float> logits = decoder.logits_from_hidden(last);
    st.add("prefill", bench::ms_since(t0));
    if (logits.empty()) {
        return stage_failed("the prefill's logits");
    }

    t0 = bench::Clock::now();
    std::vector<int32_t> generated;
    for (;;) {
        const int32_t best = mt::detail::greedy_argmax(logits);
        generated.push_back(best);
        if (static_cast<int>(generated.size()) >= limit) {
            break;
        }
        const std::vector<float> step = decoder.decode_one(mt::embed_token(loader, best, H));
        logits = decoder.logits_from_hidden(step);
        if (logits.empty()) {
            return stage_failed("a greedy step");
        }
    }
    const double steps_ms = bench::ms_since(t0);
    st.add("greedy steps", steps_ms);
    st.add("  per token", steps_ms / std::max(1, limit - 1));

    t0 = bench::Clock::now();
    const std::string text = mt::strip(tok.decode(generated));
    st.add("decode", bench::ms_since(t0));
    *n_audio_out = n_audio;
    *seq_out = static_cast<int>(seq);
    return true;
}

int child_main(const Args& a) {
    mt::ModelLoader loader;
    if (!loader.load(a.model)) {
        stage_failed("loading the model");
        return 1;
    }
    loader.promote_small_f16_to_f32(k_promote_max_elems);
    mt::Audio audio;
    if (!read_recording(loader, a, &audio)) {
        return 1;
    }
    const double audio_s = static_cast<double>(audio.samples.size()) / 16000.0;
    const int64_t chunk = std::max(1, loader.config.feat_n_samples);
    const int64_t chunks = (static_cast<int64_t>(audio.samples.size()) + chunk - 1) / chunk;
    std::vector<float>().swap(audio.samples);

    Stages st;
    int n_audio = 0, seq = 0;
    for (int r = 0; r < a.reps; ++r) {
        if (!staged_run(loader, a.wav, a.limit, st, &n_audio, &seq)) {
            return 1;
        }
    }
    std::vector<double> whole;
    for (int r = 0; r < a.reps; ++r) {
        const auto t0 = bench::Clock::now();
        std::string refusal;
        const std::string text = mt::transcribe_wav(loader, a.wav, a.limit, &refusal);
        whole.push_back(bench::ms_since(t0));
        // A model whose first choice is the end token gives no text: timed all the same.
        if (text.empty() && !refusal.empty()) {
            std::fprintf(stderr, "bench_transcribe: transcribe_wav refused: %s\n", refusal.c_str());
            return 1;
        }
    }

    std::printf("threads %d (%s backend), %.1f s of audio in %lld chunk(s), %d audio tokens, prompt %d ids, "
                "%d new tokens, median of %d\n",
                mt::host_thread_count(), mt::backend_name(), audio_s, static_cast<long long>(chunks), n_audio, seq,
                a.limit, a.reps);
    double total = 0.0;
    for (const std::string& name : st.order) {
        const double v = st.median(name);
        if (name[0] != ' ') {
            total += v;
        }
        std::printf("  %-20s %10.1f ms\n", name.c_str(), v);
    }
    const double core = st.median("audio encoding") + st.median("prefill") + st.median("greedy steps");
    std::printf("  %-20s %10.1f ms   real-time factor %.3f (%.1f s of audio)\n", "total", total,
                total / 1000.0 / audio_s, audio_s);
    std::printf("  %-20s %10.1f ms   (the pipeline's own run, which stops at the end token)\n", "transcribe_wav",
                bench::median(whole));
    std::printf("  outside audio encoding, prefill and steps: %.1f ms, %.2f %% of the total\n", total - core,
                100.0 * (total - core) / total);
    std::printf("  peak RSS %.0f MiB\n", bench::peak_rss_mib());
    return 0;
}

// The runtime from its start to the "READY" line, with this MOSS model.
double startup_ms(const Args& a) {
    int out[2];
    if (pipe(out) != 0) {
        return -1.0;
    }
    const auto t0 = bench::Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // An empty standard input: the runtime exits right after "READY".
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stderr);
        execl(a.runtime.c_str(), a.runtime.c_str(), a.model.c_str(), a.chat.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    char c;
    double ms = -1.0;
    while (read(out[0], &c, 1) == 1) {
        got += c;
        if (c == '\n') {
            ms = got == "READY\n" ? bench::ms_since(t0) : -1.0;
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ms;
}

std::vector<int> parse_threads(const std::string& s) {
    std::vector<int> v;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(',', start);
        const int n = std::atoi(s.substr(start, comma - start).c_str());
        if (n > 0) {
            v.push_back(n);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (s == "--limit") {
            a.limit = std::atoi(value().c_str());
        } else if (s == "--reps") {
            a.reps = std::max(1, std::atoi(value().c_str()));
        } else if (s == "--threads") {
            a.threads = parse_threads(value());
        } else if (s == "--runtime") {
            a.runtime = value();
        } else if (s == "--chat") {
            a.chat = value();
        } else if (s == "--child") {
            a.child = true;
        } else {
            pos.push_back(s);
        }
    }
    if (pos.size() != 2 || a.limit < 1 || (a.threads.empty() && a.runtime.empty())) {
        return usage();
    }
    a.model = pos[0];
    a.wav = pos[1];
    if (a.child) {
        return child_main(a);
    }
    for (const int n : a.threads) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MTD_THREADS", std::to_string(n).c_str(), 1);
            const std::string limit = std::to_string(a.limit), reps = std::to_string(a.reps);
            execl("/proc/self/exe", argv[0], a.model.c_str(), a.wav.c_str(), "--limit", limit.c_str(), "--reps",
                  reps.c_str(), "--child", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench_transcribe: the run with %d threads failed\n", n);
            return 1;
        }
    }
    if (!a.runtime.empty() && !a.chat.empty()) {
        std::vector<double> times;
        for (int r = 0; r < 3; ++r) {
            times.push_back(startup_ms(a));
        }
        std::printf("runtime start-up to READY: %.0f ms (median of 3)\n", bench::median(times));
    }
    return 0;
}
