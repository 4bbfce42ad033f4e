// Our Qwen3 text decoder against llama.cpp on the same weights: the full preset's
// decoder, exported for llama.cpp by export_qwen3_gguf, run by both engines in
// one process with the same thread count and interleaved, so the machine's noise
// hits both alike.
//   bench_decoder [--type f16|q8_0] [--model moss.gguf] [--prefill N,N,...] [--steps N] [--reps N]
// Without --model the full preset is written once to
// ~/.cache/tovak-deps/models/moss-full-<type>.gguf (and its export next to it).
// Threads: MTD_THREADS (8 when unset) for both engines. For each prompt length
// (400, 2000, 8000 and 16000 rows unless given) llama.cpp gets a context as large
// as ours and a batch (and micro-batch) as large as the prompt, so that it too
// takes the prompt in one call; its defaults otherwise (KV cache type, flash
// attention setting).
//
// Figures per prompt length: the prefill (ours: embedding lookup, the decoder in
// the pipeline's slices, logits of the last row; llama.cpp: one llama_decode of
// the ids) and the greedy steps after it (ours: one graph per step from the id
// to the logits, argmax; llama.cpp: argmax and one llama_decode) in tokens/s,
// both engines and the ratio; the peak memory of each engine alone (a child run
// of this program); how many greedy ids agree. Last, the memory-bandwidth bound
// of one step, from a read sweep over the decoder's weights.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "bench_util.h"
#include "embedding.h"
#include "ggml-backend.h"
#include "greedy.h"
#include "llama.h"
#include "memory_plan.h"
#include "model_loader.h"
#include "qwen3_decoder.h"

namespace {

// The same small-F16 promotion the C API applies when it loads a model.
constexpr size_t k_promote_max_elems = 65536;

struct Options {
    std::string type = "f16";
    std::string model;  // empty: the cached full preset
    std::vector<int> prefill = {400, 2000, 8000, 16000};
    int steps = 64;
    int reps = 3;
    std::string memory_of;  // child run: "ours" or "llama", prints its peak memory only
};

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool run_tool(const std::string& cmd) {
    std::fprintf(stderr, "bench_decoder: %s\n", cmd.c_str());
    return std::system(cmd.c_str()) == 0;
}

// The cached full preset of `type`, written on first use.
std::string cached_model(const std::string& type) {
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home != nullptr ? home : "/tmp") + "/.cache/tovak-deps/models";
    const std::string path = dir + "/moss-full-" + type + ".gguf";
    if (file_exists(path)) {
        return path;
    }
    const std::string tmp = path + ".part";
    if (!run_tool("mkdir -p '" + dir + "'") ||
        !run_tool(std::string(WRITE_MOSS_MODEL) + " --preset full --type " + type + " --out '" + tmp + "' > /dev/null") ||
        std::rename(tmp.c_str(), path.c_str()) != 0) {
        return "";
    }
    return path;
}

std::string exported_model(const std::string& moss) {
    const std::string out = moss.substr(0, moss.size() - (moss.size() > 5 ? 5 : 0)) + ".qwen3.gguf";
    struct stat a {};
    struct stat b {};
    if (::stat(out.c_str(), &b) == 0 && ::stat(moss.c_str(), &a) == 0 && b.st_mtime >= a.st_mtime && b.st_size > 0) {
        return out;
    }
    const std::string tmp = out + ".part";
    if (!run_tool(std::string(EXPORT_QWEN3_GGUF) + " '" + moss + "' '" + tmp + "' > /dev/null") ||
        std::rename(tmp.c_str(), out.c_str()) != 0) {
        return "";
    }
    return out;
}

// Greedy choice as our generation makes it: the first of equal maxima.
int32_t argmax(const float* logits, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) {
            best = i;
        }
    }
    return static_cast<int32_t>(best);
}

// Prompt ids: a fixed pseudo-random draw over the vocabulary.
std::vector<int32_t> prompt_ids(int n, int64_t n_vocab) {
    std::vector<int32_t> ids(static_cast<size_t>(n));
    uint64_t s = 12345;
    for (int32_t& id : ids) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        id = static_cast<int32_t>((s >> 33) % static_cast<uint64_t>(n_vocab));
    }
    return ids;
}

class Ours {
public:
    bool open(const std::string& path) {
        if (!loader_.load(path)) {
            return false;
        }
        loader_.promote_small_f16_to_f32(k_promote_max_elems);
        return true;
    }

    // A decoder whose cache holds max_seq positions, as the pipeline sizes it.
    bool reserve(int max_seq) {
        if (!dec_.load(loader_, max_seq)) {
            return false;
        }
        H_ = dec_.hparams.hidden;
        return true;
    }

    bool prefill(const std::vector<int32_t>& ids, int32_t* next) {
        const int n = static_cast<int>(ids.size());
        const int32_t slice = mt::prefill_slice_rows(dec_.hparams.n_heads, n);
        if (!mt::embed_rows_f32(dec_.token_embd, ids.data(), n, H_, &rows_) ||
            !mt::prefill_in_slices(dec_, rows_, n, slice, &hidden_)) {
            return false;
        }
        const std::vector<float> logits =
            dec_.logits_from_hidden(std::vector<float>(hidden_.end() - H_, hidden_.end()));
        if (logits.empty()) {
            return false;
        }
        *next = mt::detail::greedy_argmax(logits);
        return *next >= 0;
    }

    bool step(int32_t id, int32_t* next) {
        if (dec_.step(id, &logits_) != mt::Qwen3Decoder::StepResult::ok) {
            return false;
        }
        *next = mt::detail::greedy_argmax(logits_);
        return *next >= 0;
    }

    void truncate(int32_t n_keep) { dec_.n_past = n_keep; }

    // Bytes one step reads: every decoder weight, the embedding table included
    // (it is the output head).
    size_t step_bytes() const {
        size_t n = ggml_nbytes(dec_.token_embd) + ggml_nbytes(dec_.output_norm);
        for (const mt::Qwen3Layer& l : dec_.layers) {
            for (const ggml_tensor* t : {l.attn_norm, l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.attn_q_norm,
                                         l.attn_k_norm, l.ffn_norm, l.ffn_gate, l.ffn_up, l.ffn_down}) {
                n += ggml_nbytes(t);
            }
        }
        return n;
    }

    // The decoder's matrices lie in one stretch of the weights buffer (the
    // writer stores them together); its host address and length, or null.
    const void* weights_span(size_t* len) const {
        if (loader_.weights_buffer == nullptr || !ggml_backend_buffer_is_host(loader_.weights_buffer)) {
            return nullptr;
        }
        const char* lo = static_cast<const char*>(dec_.token_embd->data);
        const char* hi = lo + ggml_nbytes(dec_.token_embd);
        for (const mt::Qwen3Layer& l : dec_.layers) {
            for (const ggml_tensor* t : {l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.ffn_gate, l.ffn_up, l.ffn_down}) {
                const char* p = static_cast<const char*>(t->data);
                lo = std::min(lo, p);
                hi = std::max(hi, p + ggml_nbytes(t));
            }
        }
        *len = static_cast<size_t>(hi - lo);
        return lo;
    }

    const mt::Qwen3Hparams& hparams() const { return dec_.hparams; }
    int64_t n_vocab() const { return dec_.token_embd->ne[1]; }
    const char* weight_type() const { return ggml_type_name(dec_.layers[0].attn_q->type); }

private:
    mt::ModelLoader loader_;
    mt::Qwen3Decoder dec_;
    int H_ = 0;
    std::vector<float> rows_;
    std::vector<float> hidden_;
    std::vector<float> logits_;
};

// llama.cpp's log: kept quiet but for errors and the line that says how it set
// up attention.
void llama_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR || std::strstr(text, "Flash Attention") != nullptr) {
        std::fprintf(stderr, "llama.cpp: %s", text);
    }
}

class Llama {
public:
    ~Llama() {
        release_context();
        if (model_ != nullptr) {
            llama_model_free(model_);
        }
    }

    bool open(const std::string& path) {
        llama_model_params mp = llama_model_default_params();
        model_ = llama_model_load_from_file(path.c_str(), mp);
        if (model_ == nullptr) {
            return false;
        }
        n_vocab_ = llama_vocab_n_tokens(llama_model_get_vocab(model_));
        return true;
    }

    // A context of n_ctx positions that takes a prompt of `batch` ids in one
    // llama_decode (its default batch would refuse a longer one).
    bool reserve(int n_ctx, int batch, int threads) {
        release_context();
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(n_ctx);
        cp.n_batch = static_cast<uint32_t>(batch);
        cp.n_ubatch = static_cast<uint32_t>(batch);
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        ctx_ = llama_init_from_model(model_, cp);
        return ctx_ != nullptr;
    }

    bool prefill(std::vector<int32_t> ids, int32_t* next) {  // a copy: llama_batch wants mutable ids
        llama_memory_clear(llama_get_memory(ctx_), true);
        return decode(ids.data(), static_cast<int32_t>(ids.size()), next);
    }

    bool step(int32_t id, int32_t* next) { return decode(&id, 1, next); }

    void truncate(int32_t n_keep) { llama_memory_seq_rm(llama_get_memory(ctx_), 0, n_keep, -1); }

    int64_t n_vocab() const { return n_vocab_; }

private:
    void release_context() {
        if (ctx_ != nullptr) {
            llama_free(ctx_);
            ctx_ = nullptr;
        }
    }

    bool decode(int32_t* ids, int32_t n, int32_t* next) {
        if (llama_decode(ctx_, llama_batch_get_one(ids, n)) != 0) {
            return false;
        }
        const float* logits = llama_get_logits_ith(ctx_, -1);
        if (logits == nullptr) {
            return false;
        }
        *next = argmax(logits, n_vocab_);
        return true;
    }

    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    int64_t n_vocab_ = 0;
};

// Greedy steps after the prompt: the cache goes back to the prompt's end first,
// so every run decodes the same positions.
template <class Engine>
bool greedy(Engine& e, int32_t n_prompt, int32_t first, int steps, std::vector<int32_t>* ids) {
    e.truncate(n_prompt);
    ids->assign(1, first);
    int32_t cur = first;
    for (int s = 0; s < steps; ++s) {
        if (!e.step(cur, &cur)) {
            return false;
        }
        ids->push_back(cur);
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_decoder [--type f16|q8_0] [--model moss.gguf] [--prefill N,N,...] [--steps N] "
                 "[--reps N]\n");
    return 2;
}

// "400,2000": the prompt lengths, each at least 1; empty when malformed.
std::vector<int> parse_lengths(const std::string& text) {
    std::vector<int> out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const int n = std::atoi(text.substr(at, comma - at).c_str());
        if (n < 1) {
            return {};
        }
        out.push_back(n);
        at = comma + 1;
    }
    return out;
}

// The cache both engines get for a prompt: what the pipeline gives its decoder.
int cache_positions(int prompt, int steps) { return static_cast<int>(mt::decoder_cache_positions(prompt, steps)); }

// Peak memory of one engine alone: this program again, running only that engine
// through the prompt and a few steps (memory stops growing after the first).
double child_peak_mib(const std::string& model, int prompt, const char* which) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return -1.0;
    }
    self[n] = '\0';
    const std::string cmd = std::string("'") + self + "' --model '" + model + "' --prefill " + std::to_string(prompt) +
                            " --steps 4 --memory-of " + which + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1.0;
    }
    double mib = -1.0;
    if (std::fscanf(p, "peak_rss_mib %lf", &mib) != 1) {
        mib = -1.0;
    }
    ::pclose(p);
    return mib;
}

// Runs the prompt and the steps once on an engine made ready for them, prints
// its peak memory.
template <class Engine>
int memory_run(Engine& e, bool ready, int prompt, int steps) {
    int32_t first = 0;
    std::vector<int32_t> out;
    if (!ready || !e.prefill(prompt_ids(prompt, e.n_vocab()), &first) || !greedy(e, prompt, first, steps, &out)) {
        return 1;
    }
    std::printf("peak_rss_mib %.1f\n", bench::peak_rss_mib());
    return 0;
}

struct Row {
    int prompt = 0;
    double pre_ours = 0, pre_llama = 0, gen_ours = 0, gen_llama = 0;
    double mib_ours = -1, mib_llama = -1;
    size_t same = 0, compared = 0;
    int32_t first_ours = -1, first_llama = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string v = argv[++i];
        if (a == "--type") {
            o.type = v;
        } else if (a == "--model") {
            o.model = v;
        } else if (a == "--prefill") {
            o.prefill = parse_lengths(v);
        } else if (a == "--steps") {
            o.steps = std::atoi(v.c_str());
        } else if (a == "--reps") {
            o.reps = std::atoi(v.c_str());
        } else if (a == "--memory-of") {
            o.memory_of = v;
        } else {
            return usage();
        }
    }
    if ((o.type != "f16" && o.type != "q8_0") || o.prefill.empty() || o.steps < 1 || o.reps < 1) {
        return usage();
    }
    ::setenv("MTD_THREADS", "8", 0);  // before the backend reads it
    const int threads = mt::host_thread_count();

    const std::string moss = o.model.empty() ? cached_model(o.type) : o.model;
    const std::string exported = moss.empty() ? "" : exported_model(moss);
    if (moss.empty() || exported.empty()) {
        std::fprintf(stderr, "bench_decoder: cannot prepare the model files\n");
        return 1;
    }
    llama_log_set(llama_log, nullptr);
    llama_backend_init();
    if (!o.memory_of.empty()) {
        const int prompt = o.prefill.front();
        const int positions = cache_positions(prompt, o.steps);
        if (o.memory_of == "ours") {
            Ours ours;
            const bool ready = ours.open(moss) && ours.reserve(positions);
            return memory_run(ours, ready, prompt, o.steps);
        }
        if (o.memory_of == "llama") {
            Llama llama;
            const bool ready = llama.open(exported) && llama.reserve(positions, prompt, threads);
            return memory_run(llama, ready, prompt, o.steps);
        }
        return usage();
    }

    Ours ours;
    Llama llama;
    if (!ours.open(moss) || !llama.open(exported) || !ours.reserve(1)) {
        std::fprintf(stderr, "bench_decoder: an engine failed to load the model\n");
        return 1;
    }
    if (ours.n_vocab() != llama.n_vocab()) {
        std::fprintf(stderr, "bench_decoder: vocabularies differ (%" PRId64 " vs %" PRId64 ")\n", ours.n_vocab(),
                     llama.n_vocab());
        return 1;
    }
    const mt::Qwen3Hparams& hp = ours.hparams();
    std::printf("decoder: %d layers, hidden %d, heads %d/%d of %d, vocab %" PRId64 ", weights %s; %d threads\n",
                hp.n_layers, hp.hidden, hp.n_heads, hp.n_kv_heads, hp.head_dim, ours.n_vocab(), ours.weight_type(),
                threads);
    std::printf("model: %s\nexport: %s\n", moss.c_str(), exported.c_str());

    std::vector<Row> rows;
    for (const int prompt : o.prefill) {
        Row r;
        r.prompt = prompt;
        // Each engine alone first, in a child, while this process holds only the weights.
        r.mib_ours = child_peak_mib(moss, prompt, "ours");
        r.mib_llama = child_peak_mib(moss, prompt, "llama");
        const int positions = cache_positions(prompt, o.steps);
        if (!ours.reserve(positions) || !llama.reserve(positions, prompt, threads)) {
            std::fprintf(stderr, "bench_decoder: no cache of %d positions\n", positions);
            return 1;
        }
        const std::vector<int32_t> ids = prompt_ids(prompt, ours.n_vocab());
        bool ok = true;
        const bench::Pair pre = bench::interleaved_ms(
            o.reps, [&] { ok = ours.prefill(ids, &r.first_ours) && ok; },
            [&] { ok = llama.prefill(ids, &r.first_llama) && ok; });
        std::vector<int32_t> ours_ids;
        std::vector<int32_t> llama_ids;
        const bench::Pair gen = bench::interleaved_ms(
            o.reps, [&] { ok = greedy(ours, prompt, r.first_ours, o.steps, &ours_ids) && ok; },
            [&] { ok = greedy(llama, prompt, r.first_llama, o.steps, &llama_ids) && ok; });
        if (!ok) {
            std::fprintf(stderr, "bench_decoder: a run of %d prompt rows failed\n", prompt);
            return 1;
        }
        while (r.same < ours_ids.size() && r.same < llama_ids.size() && ours_ids[r.same] == llama_ids[r.same]) {
            ++r.same;
        }
        r.compared = ours_ids.size();
        r.pre_ours = prompt / (pre.a_ms / 1000.0);
        r.pre_llama = prompt / (pre.b_ms / 1000.0);
        r.gen_ours = o.steps / (gen.a_ms / 1000.0);
        r.gen_llama = o.steps / (gen.b_ms / 1000.0);
        rows.push_back(r);
        std::fprintf(stderr, "bench_decoder: %d prompt rows done\n", prompt);
    }

    size_t span = 0;
    const void* weights = ours.weights_span(&span);
    const double bw = weights != nullptr ? bench::read_bandwidth_gbs(weights, span, threads) : 0.0;
    const double step_gb = static_cast<double>(ours.step_bytes()) / 1e9;

    std::printf("medians of %d interleaved runs; tok/s, ours / llama.cpp = ratio; %d greedy steps after each prompt\n",
                o.reps, o.steps);
    std::printf("%8s  %24s  %24s  %17s  %s\n", "prompt", "prefill tok/s", "steps tok/s", "peak MiB alone",
                "same ids");
    for (const Row& r : rows) {
        std::printf("%8d  %7.1f / %7.1f = %4.2fx  %7.2f / %7.2f = %4.2fx  %7.0f / %7.0f  %zu of %zu (first %d vs %d)\n",
                    r.prompt, r.pre_ours, r.pre_llama, r.pre_ours / r.pre_llama, r.gen_ours, r.gen_llama,
                    r.gen_ours / r.gen_llama, r.mib_ours, r.mib_llama, r.same, r.compared, r.first_ours, r.first_llama);
    }
    std::printf("one step reads %.3f GB of weights; read bandwidth %.1f GB/s (%d threads): bound %.2f tok/s\n", step_gb,
                bw, threads, bw > 0.0 ? bw / step_gb : 0.0);
    return 0;
}
