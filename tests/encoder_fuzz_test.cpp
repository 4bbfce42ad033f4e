// Models and inputs outside what the encoder, the adaptor and the chunked
// encoding can compute must be refused with a line naming what does not fit,
// never handed to ggml, whose own checks end the process. Each case runs in a
// child process (audio_encoder_probe), so an abort is a failed case.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "shell_util.h"

namespace {

// Collects what one probe run printed and how it ended. An empty status means the probe exited
// normally with code 0.
struct Outcome {
    std::string end;  // the probe's "end ..." line, empty when it never got there
    std::vector<std::string> lines;  // "error ..." and "warn ..." lines
    std::string status;              // how the probe ended, when not normally
    std::string output;
};

// args is left unquoted so the shell splits it into the mode and its numbers. exec replaces the
// shell, so pclose reports the probe's own exit or signal, and 2>&1 puts the engine's stderr lines
// into the same stream.
Outcome probe(const std::string& model, const std::string& args) {
    Outcome o;
    // Two compute threads: on a machine shared with other test processes, more
    // threads spin against each other for these tiny graphs.
    const std::string cmd = std::string("MTD_THREADS=2 exec ") + test_shell::quote(AUDIO_ENCODER_PROBE) + " " +
                            test_shell::quote(model) + " " + args + " 2>&1";
    // Null only when the pipe or shell cannot be started. A probe binary that fails inside the
    // shell shows up as a nonzero exit status instead.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        o.status = "cannot start the probe";
        return o;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) {
        std::string line = buf;
        // The newline is stripped so that lines compare equal to the expected strings, which have
        // none.
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // The whole output is kept so that any failed expectation can print it.
        o.output += line + "\n";
        // rfind with position 0 is a starts-with test. If several "end " lines appear, the last
        // one is kept, and without its prefix it reads, for example, "13 832 0".
        if (line.rfind("end ", 0) == 0) {
            o.end = line.substr(4);
        } else if (line.rfind("error ", 0) == 0 || line.rfind("warn ", 0) == 0) {
            o.lines.push_back(line);
        }
    }
    const int status = pclose(p);
    // A process ended by a signal, such as an abort from one of ggml's checks, is reported by
    // signal number, so the case fails with that cause rather than a wrong end line.
    if (WIFSIGNALED(status)) {
        o.status = "killed by signal " + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        o.status = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return o;
}

// Matches whole lines only, so an expected line must agree character for character, numbers
// included.
bool has_line(const Outcome& o, const std::string& line) {
    for (const std::string& l : o.lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// Each case writes its own variant of the tiny model, runs the probe once and compares the end
// line and, optionally, one error line.
struct Case {
    const char* name;
    const char* writer_args;
    // The probe's arguments are a mode (audio, encoder or adaptor) followed by its numbers, for
    // example "adaptor 10 64 640" for 10 frames of width 64 holding 640 values.
    const char* probe_args;  // mode and its numbers
    // Successful cases pair a count with count × 64 floats. For example, "13 832 0" has 13 × 64 =
    // 832, "17 1088 0" has 17 × 64 = 1088, and "adaptor 10 64 640" gives "2 64 128", two rows of
    // 64. A refusal gives "0 0 0".
    const char* end;         // the probe's result line
    // Expected lines echo the values as the engine read them. For example, 4000000000 stored as
    // u32 appears as -294967296, which is 4000000000 - 2^32 taken as a signed 32-bit value.
    const char* line;        // an error line that must be among the output ("" for none)
};

// The tiny model: 80 bands, D 64, 4 heads, 2 layers, FFN 128, merge 4, 2 s
// chunks of 200 mel frames and 100 encoder frames; 16000 samples make 13 tokens.
const Case k_cases[] = {
    // Models that fit, some stored in types or shapes the graph converts.
    {"tiny", "", "audio 16000 64", "13 832 0", ""},
    {"f16 kernel, too big to promote", "--audio-d-model 160 --tensor-type enc.conv2.w:f16", "audio 16000 64",
     "13 832 0", ""},
    {"q8_0 kernel", "--tensor-shape enc.conv1.w:32x80x64 --tensor-type enc.conv1.w:q8_0 "
                    "--tensor-shape enc.pos_embd:64x101", "audio 16000 64", "13 832 0", ""},
    {"f16 positions, too big to promote", "--n-samples 480000 --tensor-type enc.pos_embd:f16", "audio 16000 64",
     "13 832 0", ""},
    {"conv bias as a matrix", "--tensor-shape enc.conv1.b:8x8", "audio 16000 64", "13 832 0", ""},
    {"other ffn width", "--tensor-shape enc.blk.0.ffn_1.w:64x96 --tensor-shape enc.blk.0.ffn_1.b:96 "
                        "--tensor-shape enc.blk.0.ffn_2.w:96x64", "audio 16000 64", "13 832 0", ""},
    {"merge 3", "--merge-size 3", "audio 16000 64", "17 1088 0", ""},

    // Encoder tensors against the model's own sizes.
    {"conv1 bands", "--tensor-shape enc.conv1.w:3x40x64", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv1.w' is f32 [3, 40, 64], expected matrix [3, 80, 64]"},
    {"conv1 of i32", "--tensor-type enc.conv1.w:i32", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv1.w' is i32 [3, 80, 64], expected matrix [3, 80, 64]"},
    {"conv2 width", "--tensor-shape enc.conv2.w:3x64x32", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv2.w' is f32 [3, 64, 32], expected matrix [3, 64, 64]"},
    {"conv bias count", "--tensor-shape enc.conv2.b:32", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv2.b' is f32 [32], expected f32 of 64 elements"},
    {"position rows", "--tensor-shape enc.pos_embd:64x99", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.pos_embd' is f32 [64, 99], expected matrix [64, 100]"},
    {"position width", "--tensor-shape enc.pos_embd:32x100", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.pos_embd' is f32 [32, 100], expected matrix [64, 100]"},
    {"key matrix", "--tensor-shape enc.blk.1.attn_k.w:64x32", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.blk.1.attn_k.w' is f32 [64, 32], expected matrix [64, 64]"},
    {"ffn widths disagree", "--tensor-shape enc.blk.0.ffn_2.w:64x64", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.blk.0.ffn_2.w' is f32 [64, 64], expected matrix [128, 64]"},
    {"ffn bias", "--tensor-shape enc.blk.1.ffn_1.b:64", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.blk.1.ffn_1.b' is f32 [64], expected f32 [128]"},
    {"norm size", "--tensor-shape enc.blk.0.attn_ln.w:32", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.blk.0.attn_ln.w' is f32 [32], expected f32 [64]"},
    {"quantised norm", "--tensor-type enc.ln_post.w:q8_0", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.ln_post.w' is q8_0 [64], expected f32 [64]"},
    {"out projection of i32", "--tensor-type enc.blk.0.attn_out.w:i32", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.blk.0.attn_out.w' is i32 [64, 64], expected matrix [64, 64]"},

    // Encoder sizes from the configuration.
    {"heads do not divide", "--extra-key mtd.audio.n_heads:u32:3", "audio 16000 64", "0 0 0",
     "error whisper_encoder: n_heads=3 does not divide d_model=64"},
    {"no heads", "--extra-key mtd.audio.n_heads:u32:0", "audio 16000 64", "0 0 0",
     "error whisper_encoder: n_heads=0 does not divide d_model=64"},
    {"negative heads", "--extra-key mtd.audio.n_heads:i32:-4", "audio 16000 64", "0 0 0",
     "error whisper_encoder: n_heads=-4 does not divide d_model=64"},
    {"width against tensors", "--extra-key mtd.audio.d_model:u32:32 --extra-key mtd.audio.n_heads:u32:4",
     "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv1.w' is f32 [3, 80, 64], expected matrix [3, 80, 32]"},
    {"256 layers", "--extra-key mtd.audio.n_layers:u32:256", "audio 16000 64", "0 0 0",
     "error whisper_encoder: n_layers=256 outside 0..255"},
    {"four billion layers", "--extra-key mtd.audio.n_layers:u32:4000000000", "audio 16000 64", "0 0 0",
     "error whisper_encoder: n_layers=-294967296 outside 0..255"},
    {"more layers than tensors", "--extra-key mtd.audio.n_layers:u32:3", "audio 16000 64", "0 0 0",
     "error whisper_encoder: cannot encode without tensor 'enc.blk.2.attn_ln.w'"},
    {"front end bands against conv1", "--extra-key mtd.feat.feature_size:u32:40", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv1.w' is f32 [3, 80, 64], expected matrix [3, 40, 64]"},
    {"one mel frame", "--extra-key mtd.feat.nb_max_frames:u32:1", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.pos_embd' is f32 [64, 100], expected matrix [64, 1]"},
    // Front-end sizes that no tensor backs: refused before the front end sizes
    // its filter bank and features from them (hundreds of gigabytes).
    {"front end bands past the file", "--extra-key mtd.feat.feature_size:u32:268435472", "audio 16000 64", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv1.w' is f32 [3, 80, 64], expected matrix [3, 268435472, 64]"},
    {"front end frames past the file", "--extra-key mtd.feat.nb_max_frames:u32:1000000000", "audio 16000 64",
     "0 0 0", "error whisper_encoder: tensor 'enc.pos_embd' is f32 [64, 100], expected matrix [64, 500000000]"},

    // Chunking configuration.
    {"merge 0", "--extra-key mtd.audio_merge_size:u32:0", "audio 16000 64", "0 0 0",
     "error AudioEncoder: bad config (chunk=32000 stride=0)"},
    {"negative hop and merge", "--extra-key mtd.feat.hop:i32:-160 --extra-key mtd.audio_merge_size:i32:-4",
     "audio 16000 64", "0 0 0", "error AudioEncoder: bad config (chunk=32000 stride=1280)"},
    {"stride past 32 bits", "--extra-key mtd.feat.hop:u32:1073741824", "audio 16000 64", "0 0 0",
     "error AudioEncoder: bad config (chunk=32000 stride=0)"},
    {"no chunk", "--extra-key mtd.feat.n_samples:u32:0", "audio 16000 64", "0 0 0",
     "error AudioEncoder: bad config (chunk=0 stride=1280)"},
    {"merge against the adaptor", "--extra-key mtd.audio_merge_size:u32:3", "audio 16000 64", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.fc1.w' is f32 [256, 128], expected matrix [192, 128]"},

    // Adaptor tensors.
    {"fc1 input", "--tensor-shape adaptor.fc1.w:128x128", "audio 16000 64", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.fc1.w' is f32 [128, 128], expected matrix [256, 128]"},
    {"fc2 against fc1", "--tensor-shape adaptor.fc2.w:64x64", "audio 16000 64", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.fc2.w' is f32 [64, 64], expected matrix [128, 64]"},
    {"fc1 bias", "--tensor-shape adaptor.fc1.b:64", "audio 16000 64", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.fc1.b' is f32 [64], expected f32 [128]"},
    {"norm against fc2", "--tensor-shape adaptor.ln.w:32", "audio 16000 64", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.ln.w' is f32 [32], expected f32 [64]"},
    {"fc2 of i32", "--tensor-type adaptor.fc2.w:i32", "audio 16000 64", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.fc2.w' is i32 [128, 64], expected matrix [128, 64]"},
    {"negative norm epsilon", "--extra-key mtd.adaptor_norm_eps:f32:-1e-6", "audio 16000 64", "0 0 0",
     "error audio_adaptor: bad setting: mtd.adaptor_norm_eps = -1e-06, expected a finite number above 0"},
    {"NaN norm epsilon", "--extra-key mtd.adaptor_norm_eps:f64:nan", "audio 16000 64", "0 0 0",
     "error audio_adaptor: bad setting: mtd.adaptor_norm_eps = nan, expected a finite number above 0"},
    {"zero norm epsilon", "--extra-key mtd.adaptor_norm_eps:f32:0", "audio 16000 64", "0 0 0",
     "error audio_adaptor: bad setting: mtd.adaptor_norm_eps = 0, expected a finite number above 0"},
    {"infinite norm epsilon", "--extra-key mtd.adaptor_norm_eps:f64:-inf", "audio 16000 64", "0 0 0",
     "error audio_adaptor: bad setting: mtd.adaptor_norm_eps = -inf, expected a finite number above 0"},
    {"narrow output", "--tensor-shape adaptor.fc2.w:128x32 --tensor-shape adaptor.fc2.b:32 "
                      "--tensor-shape adaptor.ln.w:32 --tensor-shape adaptor.ln.b:32", "audio 16000 64", "0 0 0",
     "error AudioEncoder: adaptor H=32 != expected hidden=64"},

    // Inputs handed to the encoder directly: mode, bands, frames, values.
    {"encoder input", "", "encoder 80 200 16000", "100 64 6400", ""},
    {"mel size", "", "encoder 80 200 15999", "0 0 0",
     "error whisper_encoder: mel holds 15999 values, expected 80 bands x 200 frames"},
    {"no bands", "", "encoder 0 200 0", "0 0 0",
     "error whisper_encoder: mel holds 0 values, expected 0 bands x 200 frames"},
    {"negative counts", "", "encoder -80 -200 16000", "0 0 0",
     "error whisper_encoder: mel holds 16000 values, expected -80 bands x -200 frames"},
    {"bands against conv1", "", "encoder 40 400 16000", "0 0 0",
     "error whisper_encoder: tensor 'enc.conv1.w' is f32 [3, 80, 64], expected matrix [3, 40, 64]"},
    {"frames against positions", "", "encoder 80 2 160", "0 0 0",
     "error whisper_encoder: tensor 'enc.pos_embd' is f32 [64, 100], expected matrix [64, 1]"},

    // Frames handed to the adaptor directly: mode, T, D, values.
    {"adaptor input", "", "adaptor 10 64 640", "2 64 128", ""},
    {"too few frames", "", "adaptor 3 64 192", "0 64 0", ""},
    {"frame count", "", "adaptor 10 64 639", "0 0 0",
     "error audio_adaptor: input holds 639 values, expected 10 frames x 64"},
    {"frame width", "", "adaptor 8 32 256", "0 0 0",
     "error audio_adaptor: tensor 'adaptor.fc1.w' is f32 [256, 128], expected matrix [128, 128]"},
    {"no width", "", "adaptor 8 0 0", "0 0 0", "error audio_adaptor: input holds 0 values, expected 8 frames x 0"},
    {"negative width", "", "adaptor 8 -32 256", "0 0 0",
     "error audio_adaptor: input holds 256 values, expected 8 frames x -32"},
    {"frames past 32 bits", "", "adaptor 2147483647 64 64", "0 0 0",
     "error audio_adaptor: input holds 64 values, expected 2147483647 frames x 64"},
    {"adaptor merge 0", "--extra-key mtd.audio_merge_size:u32:0", "adaptor 8 64 512", "0 0 0",
     "error audio_adaptor: merge=0, expected at least 1"},
};

// Every variant must end normally with exit code 0 and reach its expected end line, whether it was
// encoded or refused.
TEST(EncoderFuzz, EveryVariantIsRefusedWithALineOrEncoded) {
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        const fixture::Model m = fixture::write_model(std::string("encfuzz"), c.writer_args);
        ASSERT_TRUE(m.ok) << m.output;
        const Outcome o = probe(m.path, c.probe_args);
        // The model file is removed straight after the probe and before the expectations, so a
        // failing check leaves no file behind.
        fixture::remove_model(m);
        // Any signal or nonzero exit fails the case, and the probe's full output is attached for
        // diagnosis.
        EXPECT_EQ(o.status, "") << o.output;
        EXPECT_EQ(o.end, c.end) << o.output;
        // With an expected line, that line must be among the kept ones and others may appear. With
        // none, no kept line may contain "error" anywhere, though "warn" lines without that word
        // pass.
        if (c.line[0] != '\0') {
            EXPECT_TRUE(has_line(o, c.line)) << o.output;
        } else {
            for (const std::string& l : o.lines) {
                EXPECT_EQ(l.find("error"), std::string::npos) << l;
            }
        }
    }
}

}  // namespace
