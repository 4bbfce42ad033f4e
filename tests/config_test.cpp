/*
 * Checks how the model loader turns GGUF metadata into `mt::Config`, and which configurations
 * `settings_refusal` rejects. Every file comes from the fixture writer with all tensors dropped,
 * so only metadata is parsed. The `fields()` table pairs each key with a printer that renders its
 * config field in the writer's own value format, so a loaded config can be compared with what was
 * written, or with a default, as plain strings. The cases cover absent keys, exact read-back, the
 * value types each key accepts, silent fallback on wrong types, and floating-point settings
 * outside their working range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "model_loader.h"

namespace {

using fixture::Model;

// Each configuration key with the field it fills, printed the way the writer prints values.
struct Field {
    // GGUF key name as the writer and loader use it.
    const char* key;
    // Renders the matching config field as text in the writer's format.
    std::function<std::string(const mt::Config&)> get;
};

// Integer fields print in decimal, so a u32 read as int32 shows up as a negative number.
std::string num(int32_t v) { return std::to_string(v); }
// Floats print through "%.9g", enough significant digits to tell any two float values apart.
// Defaults such as `1e-6f` are therefore compared through this same function rather than written
// out as text.
std::string flt(float v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(v));
    return buf;
}
// Booleans print as the words "true" and "false".
std::string flag(bool v) { return v ? "true" : "false"; }
// Prints the count, then the values joined by commas: {15,16} becomes "2 15,16", and an empty list
// becomes "0".
std::string ids(const std::vector<int32_t>& v) {
    std::string out = std::to_string(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        out += (i == 0 ? " " : ",") + std::to_string(v[i]);
    }
    return out;
}

// The table is built once on first use. Its size must match the defaults table, and the read-back
// test expects 39 entries.
const std::vector<Field>& fields() {
    using C = mt::Config;
    static const std::vector<Field> f = {
        {"general.architecture", [](const C& c) { return c.architecture; }},
        {"mtd.text.vocab_size", [](const C& c) { return num(c.text_vocab_size); }},
        {"mtd.text.hidden", [](const C& c) { return num(c.text_hidden); }},
        {"mtd.text.ffn", [](const C& c) { return num(c.text_ffn); }},
        {"mtd.text.n_layers", [](const C& c) { return num(c.text_n_layers); }},
        {"mtd.text.n_heads", [](const C& c) { return num(c.text_n_heads); }},
        {"mtd.text.n_kv_heads", [](const C& c) { return num(c.text_n_kv_heads); }},
        {"mtd.text.head_dim", [](const C& c) { return num(c.text_head_dim); }},
        {"mtd.text.rms_eps", [](const C& c) { return flt(c.text_rms_eps); }},
        {"mtd.text.rope_theta", [](const C& c) { return flt(c.text_rope_theta); }},
        {"mtd.text.max_pos", [](const C& c) { return num(c.text_max_pos); }},
        {"mtd.text.tied", [](const C& c) { return flag(c.text_tied); }},
        {"mtd.audio.mel_bins", [](const C& c) { return num(c.audio_mel_bins); }},
        {"mtd.audio.d_model", [](const C& c) { return num(c.audio_d_model); }},
        {"mtd.audio.n_layers", [](const C& c) { return num(c.audio_n_layers); }},
        {"mtd.audio.n_heads", [](const C& c) { return num(c.audio_n_heads); }},
        {"mtd.audio.ffn", [](const C& c) { return num(c.audio_ffn); }},
        {"mtd.audio.max_src_pos", [](const C& c) { return num(c.audio_max_src_pos); }},
        {"mtd.audio.act", [](const C& c) { return c.audio_act; }},
        {"mtd.audio.scale_embed", [](const C& c) { return flag(c.audio_scale_embed); }},
        {"mtd.audio_token_id", [](const C& c) { return num(c.audio_token_id); }},
        {"mtd.audio_merge_size", [](const C& c) { return num(c.audio_merge_size); }},
        {"mtd.adaptor_input_dim", [](const C& c) { return num(c.adaptor_input_dim); }},
        {"mtd.adaptor_norm_eps", [](const C& c) { return flt(c.adaptor_norm_eps); }},
        {"mtd.feat.sr", [](const C& c) { return num(c.feat_sr); }},
        {"mtd.feat.n_fft", [](const C& c) { return num(c.feat_n_fft); }},
        {"mtd.feat.hop", [](const C& c) { return num(c.feat_hop); }},
        {"mtd.feat.feature_size", [](const C& c) { return num(c.feat_feature_size); }},
        {"mtd.feat.n_samples", [](const C& c) { return num(c.feat_n_samples); }},
        {"mtd.feat.nb_max_frames", [](const C& c) { return num(c.feat_nb_max_frames); }},
        {"mtd.feat.dither", [](const C& c) { return flt(c.feat_dither); }},
        {"mtd.audio_tokens_per_second", [](const C& c) { return flt(c.audio_tokens_per_second); }},
        {"mtd.time_marker_every_seconds", [](const C& c) { return num(c.time_marker_every_seconds); }},
        {"mtd.enable_time_marker", [](const C& c) { return flag(c.enable_time_marker); }},
        {"mtd.eos_token_id", [](const C& c) { return num(c.eos_token_id); }},
        {"mtd.pad_token_id", [](const C& c) { return num(c.pad_token_id); }},
        {"mtd.default_max_new_tokens", [](const C& c) { return num(c.default_max_new_tokens); }},
        {"mtd.default_prompt", [](const C& c) { return c.default_prompt; }},
        {"mtd.digit_token_ids", [](const C& c) { return ids(c.digit_token_ids); }},
    };
    return f;
}

// A linear search by key. An unknown key records a non-fatal failure and returns "", so the
// surrounding loop keeps checking the other keys.
std::string field_value(const mt::Config& c, const std::string& key) {
    for (const Field& f : fields()) {
        if (key == f.key) {
            return f.get(c);
        }
    }
    ADD_FAILURE() << "no field for " << key;
    return "";
}

// Loads the metadata of a file written with `args` (no tensors, so no backend work).
mt::Config config_of(const std::string& name, const std::string& args) {
    // Dropping every tensor leaves a file of metadata only, so loading it does no backend work.
    const Model m = fixture::write_model(name, "--drop-tensor '*' " + args);
    // `EXPECT` rather than `ASSERT` here, because gtest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    EXPECT_TRUE(loader.load(m.path));
    fixture::remove_model(m);
    // The config is returned by value, so it stays valid after the file and the loader are gone.
    return loader.config;
}

TEST(Config, FileWithoutKeysGivesEveryDefault) {
    // With every key dropped, each field should hold its built-in default.
    const mt::Config c = config_of("no_keys", "--drop-key '*'");
    const std::pair<const char*, std::string> defaults[] = {
        {"general.architecture", ""},
        {"mtd.text.vocab_size", "151936"},
        {"mtd.text.hidden", "1024"},
        {"mtd.text.ffn", "3072"},
        {"mtd.text.n_layers", "28"},
        {"mtd.text.n_heads", "16"},
        {"mtd.text.n_kv_heads", "8"},
        {"mtd.text.head_dim", "128"},
        {"mtd.text.rms_eps", flt(1e-6f)},
        {"mtd.text.rope_theta", "1000000"},
        {"mtd.text.max_pos", "40960"},
        {"mtd.text.tied", "true"},
        {"mtd.audio.mel_bins", "80"},
        {"mtd.audio.d_model", "1024"},
        {"mtd.audio.n_layers", "24"},
        {"mtd.audio.n_heads", "16"},
        {"mtd.audio.ffn", "4096"},
        {"mtd.audio.max_src_pos", "1500"},
        {"mtd.audio.act", "gelu"},
        {"mtd.audio.scale_embed", "false"},
        {"mtd.audio_token_id", "151671"},
        {"mtd.audio_merge_size", "4"},
        {"mtd.adaptor_input_dim", "4096"},
        {"mtd.adaptor_norm_eps", flt(1e-6f)},
        {"mtd.feat.sr", "16000"},
        {"mtd.feat.n_fft", "400"},
        {"mtd.feat.hop", "160"},
        {"mtd.feat.feature_size", "80"},
        {"mtd.feat.n_samples", "480000"},
        {"mtd.feat.nb_max_frames", "3000"},
        {"mtd.feat.dither", "0"},
        {"mtd.audio_tokens_per_second", "12.5"},
        {"mtd.time_marker_every_seconds", "5"},
        {"mtd.enable_time_marker", "true"},
        {"mtd.eos_token_id", "151645"},
        {"mtd.pad_token_id", "151643"},
        {"mtd.default_max_new_tokens", "5120"},
        {"mtd.default_prompt", ""},
        {"mtd.digit_token_ids", "0"},
    };
    // Guards against a field being added to the table without a default listed here.
    ASSERT_EQ(std::size(defaults), fields().size());
    for (const auto& [key, value] : defaults) {
        EXPECT_EQ(field_value(c, key), value) << key;
    }
}

// Every key the writer wrote comes back exactly; the writer's sizes differ from the defaults.
TEST(Config, ReadsBackExactlyWhatWasWritten) {
    // The writer's own sizes differ from the defaults, and the extra keys move the remaining keys
    // away from their defaults too. A key that fell back to its default would therefore fail the
    // comparison.
    const Model m = fixture::write_model(
        "read_back", "--drop-tensor '*' --prompt 'Transcribe the meeting.' --text-hidden 96 --audio-layers 3 "
                     "--extra-key mtd.text.rope_theta:f32:10000.5 --extra-key mtd.enable_time_marker:bool:false "
                     "--extra-key mtd.audio.scale_embed:bool:true --extra-key mtd.text.tied:bool:false "
                     "--extra-key mtd.feat.dither:f32:0.25 --extra-key mtd.audio.act:str:gelu_tanh");
    ASSERT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    size_t checked = 0;
    for (const Field& f : fields()) {
        const auto it = m.keys.find(f.key);
        ASSERT_NE(it, m.keys.end()) << "writer did not write " << f.key;
        EXPECT_EQ(f.get(loader.config), it->second.value) << f.key;
        ++checked;
    }
    // Every field was found among the writer's keys, 39 in all.
    EXPECT_EQ(checked, 39u);
    EXPECT_EQ(loader.config.default_prompt, "Transcribe the meeting.");
    EXPECT_EQ(loader.config.text_hidden, 96);
    // The writer's digit ids run from 48 to 57, one for each digit 0–9.
    EXPECT_EQ(loader.config.digit_token_ids, (std::vector<int32_t>{48, 49, 50, 51, 52, 53, 54, 55, 56, 57}));
    fixture::remove_model(m);
}

// Value types outside a key's accepted set fall back to the default, silently.
TEST(Config, ValueTypeRules) {
    struct Case {
        const char* args;
        const char* key;
        std::string expected;
    };
    // Integer fields accept i32 and u32 only. A u32 is reinterpreted as int32: 4294967295 reads as
    // -1 and 2147483648 as -2147483648, while i64, u16 and u64 fall back. Floats take f32 or f64.
    // Booleans take only bool, strings take only str, and the digit ids take an array of u32 and
    // nothing else.
    const Case cases[] = {
        {"--extra-key mtd.text.hidden:i64:2048", "mtd.text.hidden", "1024"},
        {"--extra-key mtd.text.hidden:i32:2048", "mtd.text.hidden", "2048"},
        {"--extra-key mtd.text.hidden:u16:2048", "mtd.text.hidden", "1024"},
        {"--extra-key mtd.text.rms_eps:f64:1e-5", "mtd.text.rms_eps", flt(1e-5f)},
        {"--extra-key mtd.text.rms_eps:f32:1e-5", "mtd.text.rms_eps", flt(1e-5f)},
        {"--extra-key mtd.text.rms_eps:i32:1", "mtd.text.rms_eps", flt(1e-6f)},
        {"--extra-key mtd.feat.hop:i32:-1", "mtd.feat.hop", "-1"},
        {"--extra-key mtd.feat.hop:u32:4294967295", "mtd.feat.hop", "-1"},
        {"--extra-key mtd.feat.hop:u32:2147483648", "mtd.feat.hop", "-2147483648"},
        {"--extra-key mtd.enable_time_marker:i32:0", "mtd.enable_time_marker", "true"},
        {"--extra-key mtd.enable_time_marker:u8:0", "mtd.enable_time_marker", "true"},
        {"", "mtd.audio.scale_embed", "false"},
        {"--extra-key mtd.audio.act:arr_str:relu", "mtd.audio.act", "gelu"},
        {"--extra-key mtd.digit_token_ids:arr_i64:1,2,3,4,5,6,7,8,9,10", "mtd.digit_token_ids", "0"},
        {"--extra-key mtd.digit_token_ids:arr_f32:1,2", "mtd.digit_token_ids", "0"},
        {"--extra-key mtd.digit_token_ids:arr_u32:15,16,17,18,19,20,21,22,23,24", "mtd.digit_token_ids",
         "10 15,16,17,18,19,20,21,22,23,24"},
        {"--extra-key mtd.digit_token_ids:i32:5", "mtd.digit_token_ids", "0"},
        {"--extra-key mtd.default_prompt:str:", "mtd.default_prompt", ""},
        {"--extra-key general.architecture:u32:1", "general.architecture", ""},
        {"--extra-key mtd.audio_tokens_per_second:f64:25", "mtd.audio_tokens_per_second", "25"},
        {"--extra-key mtd.default_max_new_tokens:u64:7", "mtd.default_max_new_tokens", "5120"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // All mtd.* keys are dropped first, so only the case's own key can set the field under
        // test. `i` also gives each case its own file name.
        const mt::Config cfg = config_of("types_" + std::to_string(i++), "--drop-key 'mtd.*' " + std::string(c.args));
        EXPECT_EQ(field_value(cfg, c.key), c.expected) << c.args;
    }
}

// The writer's wrong-type switch, once per kind of key; the extra keys first give each
// a value unlike its default, so a fallback is visible.
TEST(Config, WrongTypedKeysOfEveryKindFallBack) {
    // The extra keys first give each field a value unlike its default. The wrong-type switches
    // then change those keys' types, so a fallback to the default becomes visible.
    const Model m = fixture::write_model(
        "wrong_types",
        "--drop-tensor '*' --prompt hello --extra-key mtd.text.rope_theta:f32:5 "
        "--extra-key mtd.enable_time_marker:bool:false --extra-key mtd.audio.act:str:relu "
        "--wrong-type mtd.text.hidden --wrong-type mtd.text.rope_theta --wrong-type mtd.enable_time_marker "
        "--wrong-type mtd.audio.act --wrong-type mtd.digit_token_ids --wrong-type mtd.default_prompt "
        "--wrong-type tokenizer.tokens");
    ASSERT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    const mt::Config& c = loader.config;
    EXPECT_EQ(c.text_hidden, 1024);
    EXPECT_EQ(c.text_rope_theta, 1000000.0f);
    EXPECT_TRUE(c.enable_time_marker);
    EXPECT_EQ(c.audio_act, "gelu");
    EXPECT_TRUE(c.digit_token_ids.empty());
    EXPECT_EQ(c.default_prompt, "");
    // A string array of the wrong type reads as empty, not as a failure.
    EXPECT_TRUE(loader.get_str_array("tokenizer.tokens").empty());
    // Keys left alone still read as written.
    EXPECT_EQ(c.text_ffn, 128);
    // The loader has already read the file, so removing it here is harmless.
    fixture::remove_model(m);
}

}  // namespace

namespace {

// Every floating-point setting a step computes with, at and past the edge of
// the range in which its arithmetic stays finite; the first refusal names the
// key and the value. The dither is read but used by no step, so it is free.
TEST(Config, SettingsOutsideTheirUsableRangeAreNamed) {
    // The rotary base must be at least 1, and infinity is ruled out as well.
    const std::string theta = ", expected a finite number of at least 1";
    // Strictly above zero, so -0 fails as 0 does.
    const std::string eps = ", expected a finite number above 0";
    // The token rate times the marker interval must fall between 1 and 2^31. For example, 0.19 × 5
    // = 0.95 is refused, 0.2 × 5 = 1 passes, and 1e9 × 5 = 5e9 is too large.
    const std::string per = ", expected between 1 and 2^31 audio tokens per marker with mtd.time_marker_every_seconds = ";
    struct Case {
        std::string args;
        std::string refusal;
    };
    // Large finite values such as a base of 3e38 and tiny ones such as an epsilon of 1e-30 pass.
    // An interval of u32 4294967295 reads as -1. With time markers off, the marker settings are
    // not checked even when they are NaN.
    const Case cases[] = {
        {"", ""},
        {"--extra-key mtd.text.rope_theta:f32:0", "mtd.text.rope_theta = 0" + theta},
        {"--extra-key mtd.text.rope_theta:f32:0.999", "mtd.text.rope_theta = 0.999" + theta},
        {"--extra-key mtd.text.rope_theta:f32:-inf", "mtd.text.rope_theta = -inf" + theta},
        {"--extra-key mtd.text.rope_theta:f32:1", ""},
        {"--extra-key mtd.text.rope_theta:f32:3e38", ""},
        {"--extra-key mtd.text.rms_eps:f64:nan", "mtd.text.rms_eps = nan" + eps},
        {"--extra-key mtd.text.rms_eps:f32:-0", "mtd.text.rms_eps = -0" + eps},
        {"--extra-key mtd.text.rms_eps:f32:1e-30", ""},
        {"--extra-key mtd.adaptor_norm_eps:f32:inf", "mtd.adaptor_norm_eps = inf" + eps},
        {"--extra-key mtd.adaptor_norm_eps:f32:0", "mtd.adaptor_norm_eps = 0" + eps},
        {"--extra-key mtd.audio_tokens_per_second:f32:-inf", "mtd.audio_tokens_per_second = -inf" + eps},
        {"--extra-key mtd.audio_tokens_per_second:f32:0.2", ""},
        {"--extra-key mtd.audio_tokens_per_second:f32:0.19", "mtd.audio_tokens_per_second = 0.19" + per + "5 (got 0.95)"},
        {"--extra-key mtd.audio_tokens_per_second:f32:1e9", "mtd.audio_tokens_per_second = 1e+09" + per + "5 (got 5e+09)"},
        {"--extra-key mtd.time_marker_every_seconds:u32:4294967295",
         "mtd.time_marker_every_seconds = -1, expected at least 1"},
        {"--extra-key mtd.enable_time_marker:bool:false --extra-key mtd.time_marker_every_seconds:i32:0 "
         "--extra-key mtd.audio_tokens_per_second:f64:nan",
         ""},
        {"--extra-key mtd.feat.dither:f64:nan", ""},
        // The decoder's settings are named before the adaptor's and the prompt's.
        {"--extra-key mtd.audio_tokens_per_second:f32:0 --extra-key mtd.adaptor_norm_eps:f32:0 "
         "--extra-key mtd.text.rms_eps:f32:0",
         "mtd.text.rms_eps = 0" + eps},
        {"--extra-key mtd.audio_tokens_per_second:f32:0 --extra-key mtd.adaptor_norm_eps:f32:0",
         "mtd.adaptor_norm_eps = 0" + eps},
    };
    int i = 0;
    for (const Case& c : cases) {
        const mt::Config cfg = config_of("settings_" + std::to_string(i++), c.args);
        // An empty string means every setting is usable. Otherwise the first refusal, in the
        // decoder, adaptor, prompt order shown above, is the only one returned.
        EXPECT_EQ(mt::settings_refusal(cfg), c.refusal) << c.args;
    }
}

}  // namespace
