#include "transcribe.h"

#include <cstdint>
#include <limits>

#include "audio.h"
#include "audio_encoder.h"
#include "embedding.h"
#include "greedy.h"
#include "logging.h"
#include "memory_plan.h"
#include "prompt.h"
#include "qwen3_decoder.h"
#include "recording_check.h"
#include "tokenizer.h"

namespace mt {

namespace {

constexpr double k_samples_per_second = 16000.0;

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string transcribe_pcm16k(ModelLoader& loader, const std::vector<float>& samples, int max_new) {
    return detail::transcribe_pcm16k_traced(loader, samples, max_new, nullptr);
}

std::string transcribe_pcm16k(ModelLoader& loader, const std::vector<float>& samples, int max_new,
                              std::string* refusal) {
    return detail::transcribe_pcm16k_traced(loader, samples, max_new, nullptr, refusal);
}

std::string detail::transcribe_pcm16k_traced(ModelLoader& loader, const std::vector<float>& samples, int max_new,
                                             TranscribeTrace* trace, std::string* refusal) {
    const Config& config = loader.config;
    const int32_t hidden = config.text_hidden;

    // Both roads in (a WAV file, a host's buffer) pass here with 16 kHz samples.
    const std::string refused = recording_refusal(config, samples, max_new);
    if (!refused.empty()) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: %s", refused.c_str());
        if (refusal != nullptr) {
            *refusal = refused;
        }
        return {};
    }

    // Settings that would turn the graphs' numbers into NaN or infinity are
    // refused before any work, with the key and value for the host.
    if (const std::string why = settings_refusal(config); !why.empty()) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: %s", why.c_str());
        if (refusal != nullptr) {
            *refusal = why;
        }
        return {};
    }

    int32_t n_audio = 0;
    std::vector<float> audio_rows;
    {
        AudioEncoder encoder(loader);
        audio_rows = encoder.encode(samples, n_audio, hidden);
    }
    if (audio_rows.empty() || n_audio < 1) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: audio encoding failed");
        return {};
    }

    Tokenizer tokenizer;
    if (!tokenizer.load(loader)) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: tokenizer load failed");
        return {};
    }
    const std::vector<int32_t> ids = build_input_ids(tokenizer, config, config.default_prompt, n_audio);
    if (ids.empty()) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: build_input_ids empty");
        return {};
    }
    std::vector<float> embeds = fuse_embeds(loader, ids, audio_rows, n_audio, hidden, config.audio_token_id);
    if (embeds.empty()) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: fuse_embeds failed");
        return {};
    }
    if (trace != nullptr) {
        trace->audio_rows = audio_rows;
        trace->n_audio = n_audio;
        trace->prompt_ids = ids;
    }
    std::vector<float>().swap(audio_rows);  // the prompt rows now hold the audio

    // The cache capacity is a 32-bit count: a limit that would carry it past
    // that range is refused rather than wrapped into a small or negative one.
    const int64_t seq = static_cast<int64_t>(ids.size());
    const int64_t capacity = decoder_cache_positions(seq, max_new);
    if (seq > std::numeric_limits<int32_t>::max() || capacity > std::numeric_limits<int32_t>::max()) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: limit %d with a prompt of %lld ids exceeds the cache range", max_new,
            static_cast<long long>(seq));
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: decoder load failed");
        return {};
    }
    Qwen3Decoder decoder{};
    if (!decoder.load(loader, static_cast<int32_t>(capacity))) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: decoder load failed");
        return {};
    }
    std::string failure;
    const std::vector<int32_t> generated =
        greedy_generate(decoder, loader, embeds, static_cast<int32_t>(seq), max_new, config.eos_token_id, &failure);
    if (trace != nullptr) {
        trace->generated = generated;
    }
    if (generated.empty()) {
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: no tokens generated");
    } else if (!failure.empty()) {
        // Ids cut off by a failure are no transcript: the host must not take
        // the first part of one for the whole.
        log(MT_LOG_LEVEL_ERROR, "transcribe_pcm16k: generation failed: %s", failure.c_str());
    }
    if (generated.empty() || !failure.empty()) {
        if (refusal != nullptr && !failure.empty()) {
            *refusal = "generation failed: " + failure;
        }
        return {};
    }
    std::string text = tokenizer.decode(generated);
    // Reaching the limit is a success, but the recording may go on past the
    // transcript's end; the operator has to be able to see that it was cut.
    // Byte-level tokens may split a character, and half of one would make the
    // whole text invalid UTF-8 to a strict host.
    if (generated.size() >= static_cast<size_t>(max_new) && generated.back() != config.eos_token_id) {
        log(MT_LOG_LEVEL_WARN,
            "transcribe_pcm16k: transcript cut at the limit of %d new tokens before the end token; the recording "
            "is %.1f s long",
            max_new, static_cast<double>(samples.size()) / k_samples_per_second);
        text = drop_incomplete_last_character(text);
    }
    return strip(text);
}

std::string strip(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string drop_incomplete_last_character(const std::string& text) {
    constexpr size_t k_longest = 4;  // bytes of the longest UTF-8 character
    const size_t end = text.size();
    const size_t first = end > k_longest ? end - k_longest : 0;
    for (size_t at = end; at > first; --at) {
        const auto c = static_cast<unsigned char>(text[at - 1]);
        if ((c & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead lies further back
        }
        const size_t announced = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return end - (at - 1) < announced ? text.substr(0, at - 1) : text;
    }
    return text;
}

std::string transcribe_wav(ModelLoader& loader, const std::string& path, int max_new) {
    return transcribe_wav(loader, path, max_new, nullptr);
}

std::string transcribe_wav(ModelLoader& loader, const std::string& path, int max_new, std::string* refusal) {
    // The file's size is judged from its header, before its samples take any memory.
    const AudioAdmission admit = [&](const AudioPlan& plan) {
        return planned_recording_refusal(loader.config, plan, max_new);
    };
    Audio audio;
    std::string refused;
    if (!load_audio_16k_mono(path, audio, admit, &refused)) {
        if (!refused.empty()) {
            log(MT_LOG_LEVEL_ERROR, "transcribe_wav: %s", refused.c_str());
            if (refusal != nullptr) {
                *refusal = refused;
            }
            return {};
        }
        log(MT_LOG_LEVEL_ERROR, "transcribe_wav: failed to load %s", path.c_str());
        return {};
    }
    return transcribe_pcm16k(loader, audio.samples, max_new, refusal);
}

}  // namespace mt
