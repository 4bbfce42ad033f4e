/*
 * Fills the loader's Config from the model file's metadata, one getter call per key with its
 * fallback, and holds the range checks that turn a setting into a refusal line. Each check returns
 * "" when its values are usable, else a line built by refusal() naming the key, the value and the
 * range expected. settings_refusal runs the decoder, adaptor and prompt checks in that order and
 * gives the first line found. read_config must run before any check: Config is zero-filled until
 * then, and a zero epsilon or rope theta is refused.
 */
#include "config.h"

#include <cmath>
#include <cstdio>

#include "model_loader.h"

namespace mt {

// Every key falls back silently to its default when absent or of another type.
void ModelLoader::read_config() {
    Config& c = config;
    c.text_vocab_size = get_i32("mtd.text.vocab_size", 151936);
    c.text_hidden = get_i32("mtd.text.hidden", 1024);
    c.text_ffn = get_i32("mtd.text.ffn", 3072);
    c.text_n_layers = get_i32("mtd.text.n_layers", 28);
    c.text_n_heads = get_i32("mtd.text.n_heads", 16);
    c.text_n_kv_heads = get_i32("mtd.text.n_kv_heads", 8);
    c.text_head_dim = get_i32("mtd.text.head_dim", 128);
    c.text_rms_eps = get_f32("mtd.text.rms_eps", 1e-6f);
    c.text_rope_theta = get_f32("mtd.text.rope_theta", 1000000.0f);
    c.text_max_pos = get_i32("mtd.text.max_pos", 40960);
    c.text_tied = get_bool("mtd.text.tied", true);

    c.audio_mel_bins = get_i32("mtd.audio.mel_bins", 80);
    c.audio_d_model = get_i32("mtd.audio.d_model", 1024);
    c.audio_n_layers = get_i32("mtd.audio.n_layers", 24);
    c.audio_n_heads = get_i32("mtd.audio.n_heads", 16);
    c.audio_ffn = get_i32("mtd.audio.ffn", 4096);
    c.audio_max_src_pos = get_i32("mtd.audio.max_src_pos", 1500);
    c.audio_act = get_str("mtd.audio.act", "gelu");
    c.audio_scale_embed = get_bool("mtd.audio.scale_embed", false);

    c.audio_token_id = get_i32("mtd.audio_token_id", 151671);
    c.audio_merge_size = get_i32("mtd.audio_merge_size", 4);
    c.adaptor_input_dim = get_i32("mtd.adaptor_input_dim", 4096);
    c.adaptor_norm_eps = get_f32("mtd.adaptor_norm_eps", 1e-6f);

    // The feature defaults agree with one another: 480000 samples with a hop of 160 give 3000
    // frames, the nb_max_frames default, which is 30 s at 16000 Hz.
    c.feat_sr = get_i32("mtd.feat.sr", 16000);
    c.feat_n_fft = get_i32("mtd.feat.n_fft", 400);
    c.feat_hop = get_i32("mtd.feat.hop", 160);
    c.feat_feature_size = get_i32("mtd.feat.feature_size", 80);
    c.feat_n_samples = get_i32("mtd.feat.n_samples", 480000);
    c.feat_nb_max_frames = get_i32("mtd.feat.nb_max_frames", 3000);
    c.feat_dither = get_f32("mtd.feat.dither", 0.0f);

    // With the defaults, 12.5 tokens per second times a marker every 5 s gives 62.5 audio tokens
    // between markers, inside prompt_settings_refusal's [1, 2^31) range.
    c.audio_tokens_per_second = get_f32("mtd.audio_tokens_per_second", 12.5f);
    c.time_marker_every_seconds = get_i32("mtd.time_marker_every_seconds", 5);
    c.enable_time_marker = get_bool("mtd.enable_time_marker", true);
    c.eos_token_id = get_i32("mtd.eos_token_id", 151645);
    c.pad_token_id = get_i32("mtd.pad_token_id", 151643);
    c.default_max_new_tokens = get_i32("mtd.default_max_new_tokens", 5120);
    c.default_prompt = get_str("mtd.default_prompt", "");
    c.digit_token_ids = get_i32_array("mtd.digit_token_ids");

    c.architecture = get_str("general.architecture", "");
}

namespace {

// %g keeps at most six significant digits, so every finite float, and also "nan" or "inf", fits
// the 32-byte buffer: 1e-6 prints as "1e-06".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// For example, refusal("mtd.text.rms_eps", 0, "a finite number above 0") gives "mtd.text.rms_eps =
// 0, expected a finite number above 0".
std::string refusal(const char* key, double value, const std::string& expected) {
    return std::string(key) + " = " + number(value) + ", expected " + expected;
}

}  // namespace

// NaN fails isfinite, and zero or a negative value fails the second test, so all three are
// refused.
std::string epsilon_refusal(const char* key, float value) {
    return std::isfinite(value) && value > 0.0f ? std::string()
                                                : refusal(key, static_cast<double>(value), "a finite number above 0");
}

std::string decoder_settings_refusal(const Config& c) {
    // The test is written negated so that a NaN theta, for which every comparison is false, is
    // refused as well.
    if (!(std::isfinite(c.text_rope_theta) && c.text_rope_theta >= 1.0f)) {
        return refusal("mtd.text.rope_theta", static_cast<double>(c.text_rope_theta), "a finite number of at least 1");
    }
    return epsilon_refusal("mtd.text.rms_eps", c.text_rms_eps);
}

std::string adaptor_settings_refusal(const Config& c) { return epsilon_refusal("mtd.adaptor_norm_eps", c.adaptor_norm_eps); }

std::string prompt_settings_refusal(const Config& c) {
    if (!c.enable_time_marker) {
        return {};
    }
    const float tps = c.audio_tokens_per_second;
    if (!(std::isfinite(tps) && tps > 0.0f)) {
        return refusal("mtd.audio_tokens_per_second", static_cast<double>(tps), "a finite number above 0");
    }
    if (c.time_marker_every_seconds < 1) {
        return refusal("mtd.time_marker_every_seconds", c.time_marker_every_seconds, "at least 1");
    }
    // The product is taken in double, where no finite float times any int overflows. For example,
    // 0.1 tokens per second with a marker every 5 s gives 0.5, which is refused as below 1.
    const double per = static_cast<double>(c.time_marker_every_seconds) * static_cast<double>(tps);
    if (!(per >= 1.0 && per < 2147483648.0)) {
        return refusal("mtd.audio_tokens_per_second", static_cast<double>(tps),
                       "between 1 and 2^31 audio tokens per marker with mtd.time_marker_every_seconds = " +
                           std::to_string(c.time_marker_every_seconds) + " (got " + number(per) + ")");
    }
    return {};
}

std::string settings_refusal(const Config& c) {
    // The order fixes which refusal is reported when several settings are out of range.
    for (std::string (*check)(const Config&) :
         {&decoder_settings_refusal, &adaptor_settings_refusal, &prompt_settings_refusal}) {
        std::string why = check(c);
        if (!why.empty()) {
            return why;
        }
    }
    return {};
}

}  // namespace mt
