#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_encoder.h"
#include "backend.h"
#include "capi_context.h"
#include "config.h"
#include "logging.h"
#include "prompt.h"
#include "qwen3_decoder.h"
#include "recording_check.h"
#include "tokenizer.h"
#include "transcribe.h"

namespace {

constexpr size_t k_promote_max_elems = 65536;
constexpr int k_fallback_max_new_tokens = 5120;
constexpr int32_t k_engine_rate = 16000;

// Never throws: a message that cannot be stored leaves the shorter fallback,
// which fits the string's own small buffer.
void set_error(moss_transcribe_capi_context* ctx, const char* message) noexcept {
    try {
        ctx->last_error = message;
    } catch (...) {
        ctx->last_error.clear();
    }
}

int choose_limit(const moss_transcribe_capi_context* ctx, int max_new_tokens) {
    if (max_new_tokens > 0) {
        return max_new_tokens;
    }
    const int configured = ctx->loader->config.default_max_new_tokens;
    return configured > 0 ? configured : k_fallback_max_new_tokens;
}

// The host's copy of a transcript, or null with the reason in the last error:
// the pipeline's refusal of the recording when it gave one.
char* hand_over(moss_transcribe_capi_context* ctx, const std::string& text, const std::string& refusal) {
    if (text.empty()) {
        set_error(ctx, refusal.empty() ? "transcription failed" : refusal.c_str());
        return nullptr;
    }
    ctx->last_error.clear();
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        set_error(ctx, "out of memory");
        return nullptr;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Runs one transcription entry's work; no exception leaves it. A stop asked
// for during the call (or before it) fails the call, whatever the work gave, and
// is used up by it.
template <class Work>
char* guarded(moss_transcribe_capi_context* ctx, Work&& work) noexcept {
    char* result = nullptr;
    if (!mt::stop_requested()) {
        try {
            result = work();
        } catch (const std::exception& e) {
            set_error(ctx, e.what());
        } catch (...) {
            set_error(ctx, "unknown error");
        }
    }
    if (mt::stop_requested()) {
        std::free(result);
        result = nullptr;
        set_error(ctx, "transcription stopped");
        mt::clear_stop_request();
    }
    return result;
}

// Why the last load on this thread gave no context; a host has no context to
// ask then.
thread_local std::string t_load_error;

// The reason every transcription with this model would fail, or "" when it
// can transcribe: each step of the pipeline runs its own checks on the model
// (settings, tensors and their shapes, vocabulary, prompt), without computing
// a graph or allocating a cache. The steps' lines are held back; the reason is
// the last error they gave, since each stops at the first thing broken.
std::string never_transcribes(const mt::ModelLoader& loader) {
    const mt::Config& c = loader.config;
    mt::LogHold hold;
    if (!mt::AudioEncoder(loader).accepts(c.text_hidden)) {
        return hold.last_error();
    }
    mt::Tokenizer tokenizer;
    if (!tokenizer.load(loader)) {
        return hold.last_error();
    }
    // The time markers' settings are the prompt's own: no component checks them.
    if (const std::string why = mt::prompt_settings_refusal(c); !why.empty()) {
        return "transcribe_pcm16k: " + why;
    }
    const std::vector<int32_t> ids = mt::build_input_ids(tokenizer, c, c.default_prompt, 1);
    if (ids.empty()) {
        return "moss_transcribe_capi_load: the prompt gives no token ids";
    }
    mt::Qwen3Decoder decoder{};
    if (!decoder.load_weights(loader, 1)) {
        return hold.last_error();
    }
    const int64_t rows = decoder.token_embd->ne[1];
    for (const int32_t id : ids) {
        if (id < 0 || id >= rows) {
            return "moss_transcribe_capi_load: prompt token id " + std::to_string(id) +
                   " is outside the embedding table's " + std::to_string(rows) + " rows";
        }
    }
    return {};
}

}  // namespace

extern "C" {

int32_t moss_transcribe_capi_abi_version(void) { return 1; }

moss_transcribe_capi_context* moss_transcribe_capi_load(const char* model_path) {
    t_load_error.clear();
    if (model_path == nullptr) {
        return nullptr;
    }
    try {
        auto loader = std::make_unique<mt::ModelLoader>();
        {
            const mt::LogHold reason(true);
            if (!loader->load(std::string(model_path))) {
                t_load_error = reason.last_error().empty() ? "model could not be loaded" : reason.last_error();
                return nullptr;
            }
        }
        loader->promote_small_f16_to_f32(k_promote_max_elems);
        // Refused now rather than answered "transcription failed" every time.
        const std::string never = never_transcribes(*loader);
        if (!never.empty()) {
            // The step's own line, as a transcription would have logged it.
            mt::log(mt::MT_LOG_LEVEL_ERROR, "%s", never.c_str());
            mt::log(mt::MT_LOG_LEVEL_ERROR, "moss_transcribe_capi_load: %s can never transcribe, refused", model_path);
            t_load_error = "model cannot transcribe: " + never;
            return nullptr;
        }
        auto* ctx = new (std::nothrow) moss_transcribe_capi_context();
        if (ctx == nullptr) {
            t_load_error = "out of memory";
            return nullptr;
        }
        ctx->loader = std::move(loader);
        return ctx;
    } catch (const std::bad_alloc&) {
        t_load_error = "out of memory";
    } catch (...) {
        t_load_error = "unknown error";
    }
    return nullptr;
}

void moss_transcribe_capi_free(moss_transcribe_capi_context* ctx) { delete ctx; }

char* moss_transcribe_capi_transcribe_path(moss_transcribe_capi_context* ctx, const char* wav_path,
                                           int max_new_tokens) {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!ctx->loader) {
        set_error(ctx, "context has no loaded model");
        return nullptr;
    }
    if (wav_path == nullptr) {
        set_error(ctx, "wav_path is NULL");
        return nullptr;
    }
    return guarded(ctx, [&] {
        const int limit = choose_limit(ctx, max_new_tokens);
        std::string refusal;
        const std::string text = mt::transcribe_wav(*ctx->loader, std::string(wav_path), limit, &refusal);
        return hand_over(ctx, text, refusal);
    });
}

char* moss_transcribe_capi_transcribe_pcm(moss_transcribe_capi_context* ctx, const float* samples, int n_samples,
                                          int sample_rate, int max_new_tokens) {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!ctx->loader) {
        set_error(ctx, "context has no loaded model");
        return nullptr;
    }
    if (samples == nullptr || n_samples < 0) {
        set_error(ctx, "invalid samples buffer");
        return nullptr;
    }
    if (sample_rate <= 0) {
        set_error(ctx, "invalid sample rate");
        return nullptr;
    }
    return guarded(ctx, [&] {
        const int limit = choose_limit(ctx, max_new_tokens);
        // Judged by its size before the copy and the resampling take memory:
        // a small buffer at a low rate can stand for hours at 16 kHz.
        const mt::AudioPlan plan =
            mt::plan_audio_16k_mono(1, static_cast<uint32_t>(sample_rate), static_cast<uint64_t>(n_samples));
        std::string refusal = mt::planned_recording_refusal(ctx->loader->config, plan, limit);
        if (!refusal.empty()) {
            mt::log(mt::MT_LOG_LEVEL_ERROR, "transcribe_pcm: %s", refusal.c_str());
            return hand_over(ctx, "", refusal);
        }
        std::vector<float> pcm(samples, samples + n_samples);
        if (sample_rate != k_engine_rate) {
            pcm = mt::resample_linear(pcm, sample_rate, k_engine_rate);
        }
        const std::string text = mt::transcribe_pcm16k(*ctx->loader, pcm, limit, &refusal);
        return hand_over(ctx, text, refusal);
    });
}

void moss_transcribe_capi_request_stop(void) { mt::request_stop(); }

void moss_transcribe_capi_free_string(char* s) { std::free(s); }

const char* moss_transcribe_capi_last_error(const moss_transcribe_capi_context* ctx) {
    return ctx == nullptr ? t_load_error.c_str() : ctx->last_error.c_str();
}

}  // extern "C"
