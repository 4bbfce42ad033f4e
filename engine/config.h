// Engine settings read from the model file's metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mt {

// Zero-filled until ModelLoader::read_config applies the defaults.
struct Config {
    std::string architecture;

    int32_t text_vocab_size = 0;
    int32_t text_hidden = 0;
    int32_t text_ffn = 0;
    int32_t text_n_layers = 0;
    int32_t text_n_heads = 0;
    int32_t text_n_kv_heads = 0;
    int32_t text_head_dim = 0;
    float text_rms_eps = 0.0f;
    float text_rope_theta = 0.0f;
    int32_t text_max_pos = 0;
    bool text_tied = false;

    int32_t audio_mel_bins = 0;
    int32_t audio_d_model = 0;
    int32_t audio_n_layers = 0;
    int32_t audio_n_heads = 0;
    int32_t audio_ffn = 0;
    int32_t audio_max_src_pos = 0;
    std::string audio_act;
    bool audio_scale_embed = false;

    int32_t audio_token_id = 0;
    int32_t audio_merge_size = 0;
    int32_t adaptor_input_dim = 0;
    float adaptor_norm_eps = 0.0f;

    int32_t feat_sr = 0;
    int32_t feat_n_fft = 0;
    int32_t feat_hop = 0;
    int32_t feat_feature_size = 0;
    int32_t feat_n_samples = 0;
    int32_t feat_nb_max_frames = 0;
    float feat_dither = 0.0f;

    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = false;
    int32_t eos_token_id = 0;
    int32_t pad_token_id = 0;
    int32_t default_max_new_tokens = 0;
    std::string default_prompt;
    std::vector<int32_t> digit_token_ids;
};

// The settings each step takes from the file and uses as a number in its
// arithmetic, checked against the range in which that arithmetic stays finite.
// Each returns "" when usable, else "KEY = VALUE, expected ..." for the first
// setting out of range. No graph is built: a check at load time may call them.
//   decoder: mtd.text.rope_theta (at least 1: below, the rotary angles of the
//            last dimensions grow past any float), mtd.text.rms_eps (finite and
//            above 0: 0 makes an all-zero row 0/0, infinity makes every row 0)
//   adaptor: mtd.adaptor_norm_eps (as rms_eps)
//   prompt:  with time markers on, mtd.audio_tokens_per_second (finite, above
//            0) and mtd.time_marker_every_seconds (at least 1), whose product,
//            the audio tokens between two markers, lies in [1, 2^31)
// mtd.feat.dither is read but used by no step, so it is not checked.
std::string decoder_settings_refusal(const Config& c);
std::string adaptor_settings_refusal(const Config& c);
std::string prompt_settings_refusal(const Config& c);
// The first refusal of the three.
std::string settings_refusal(const Config& c);
// The epsilon rule on its own, for a step that holds the value.
std::string epsilon_refusal(const char* key, float value);

}  // namespace mt
