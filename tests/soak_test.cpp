// A short soak: the runtime executable over real pipes with a few thousand
// mixed requests (tools/soak_runtime), on the scripted and on a random-weight
// tiny MOSS model. The full 100,000-request run is made by hand with the same
// tool (see the README).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_fixtures.h"
#include "model_fixture.h"
#include "model_loader.h"
#include "runtime_test_util.h"
#include "transcribe.h"
#include "sanitizer.h"

using namespace tovak_test;

namespace {

std::string manifest_value(const std::string& output, const std::string& tag) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
    }
    return "";
}

// The first id the random-weight model chooses for `wav`: made its end token,
// the model runs the whole road (encoder, adaptor, prefill, logits) and stops
// after one token, instead of generating the runtime's 2048 tokens of noise.
int first_choice(const std::string& model, const std::string& wav) {
    mt::ModelLoader loader;
    mt::Audio audio;
    if (!loader.load(model) || !mt::load_audio_16k_mono(wav, audio)) return -1;
    loader.promote_small_f16_to_f32(65536);
    mt::detail::TranscribeTrace trace;
    mt::detail::transcribe_pcm16k_traced(loader, audio.samples, 1, &trace);
    return trace.generated.size() == 1 ? trace.generated[0] : -1;
}

}  // namespace

TEST(Soak, MixedRequestsAreAllAnsweredInOrderAndMemoryStaysFlat) {
    const std::string wav = fixtures::speech_b_wav();
    ASSERT_FALSE(wav.empty());
    const fixture::Model scripted = fixture::write_model("soak_scripted", "--preset scripted");
    ASSERT_TRUE(scripted.ok) << scripted.output;
    const std::string script = manifest_value(scripted.output, "script_text");
    ASSERT_FALSE(script.empty()) << scripted.output;

    const fixture::Model probe = fixture::write_model("soak_random_probe", "--preset tiny");
    ASSERT_TRUE(probe.ok) << probe.output;
    const int first = first_choice(probe.path, wav);
    ASSERT_GE(first, 0);
    fixture::remove_model(probe);
    const fixture::Model random = fixture::write_model(
        "soak_random", "--preset tiny --extra-key mtd.eos_token_id:i32:" + std::to_string(first));
    ASSERT_TRUE(random.ok) << random.output;

    // Few JUDGE and TRANSCRIBE requests (each takes a chat context or a model
    // run); the protocol's cheap kinds make up the bulk. JUDGE requests too
    // long for the chat model are cheap and many: the C library's allocator
    // keeps more of their large blocks as it sees more of them (its threshold
    // for returning blocks to the system rises with the largest block freed),
    // which levels off after some two hundred of them at about 25 MiB over
    // the start; many of them early puts that within the warm-up, so what the
    // bound below catches is memory that keeps growing. The sanitizer build's
    // quarantine holds freed memory resident, so its bound is far wider.
    const ProcResult r = run_process(
        {SOAK_RUNTIME, "--runtime", RUNTIME_EXE, "--chat", chat_model({"--preset", "verdict"}), "--moss",
         scripted.path, "--expect", "OK", "--expect-text", script, "--moss", random.path, "--wav", wav, "--requests", "2000", "--seed", "13", "--warmup", "0.2", "--max-growth-mib", TOVAK_UNDER_ASAN ? "512" : "24",
         "--weight", "judge=2", "--weight", "judge-long=40", "--weight", "transcribe=4", "--weight", "huge=20"},
        "");
    std::printf("%s", r.out.c_str());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("soak: passed"), std::string::npos);
    fixture::remove_model(scripted);
    fixture::remove_model(random);
}
