// Tokenizer throughput on a long mixed Chinese/English meeting transcript.
//   bench_tokenizer <moss.gguf> [megabytes]      (default 1)
// Prints MB/s for the pre-tokenizer alone, for encode, for the whole prompt
// (build_input_ids with the text as its prompt) and for decode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model_loader.h"
#include "prompt.h"
#include "tokenizer.h"

namespace {

// Builds `bytes` bytes of transcript from a fixed seed of 7, so each run with the same standard
// library gets the same text. Each turn is "[hh:mm:ss] Speaker: " followed by one to four
// sentences, each with a trailing space, and a newline.
std::string make_transcript(size_t bytes) {
    static const char* const kSpeakers[] = {"Alice", "Bob", "王伟", "李娜", "Chen Jie"};
    static const char* const kSentences[] = {
        "Let's review the Q3 roadmap before Friday.",
        "我们下周一之前需要把预算表发给财务部。",
        "The customer said they'd sign if we ship the API by March 15th.",
        "这个风险我们要记录下来，张经理负责跟进。",
        "OK, action item: Bob owns the migration, due 2024-07-01.",
        "竞争对手上个月降价了百分之二十，我们怎么应对？",
        "I'm not sure we can hit 99.9% uptime with the current setup...",
        "好的，那就这么定了：周五发布测试版。",
        "Can you share the slides? 我这边看不到屏幕。",
        "Revenue grew 12% year-over-year — mostly from the APAC region.",
        "请把会议纪要发到群里，谢谢大家！",
        "We've got three open bugs (#481, #502, #517) blocking the release.",
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> speaker(0, std::size(kSpeakers) - 1);
    std::uniform_int_distribution<size_t> sentence(0, std::size(kSentences) - 1);
    std::uniform_int_distribution<int> per_turn(1, 4);
    std::string text;
    // Headroom for the last turn, which carries the size past `bytes` before the resize trims it
    // back.
    text.reserve(bytes + 256);
    int seconds = 0;
    // The loop stops only once the text has reached or passed `bytes`, so the final turn is
    // usually cut short.
    while (text.size() < bytes) {
        char stamp[32];
        // Hours, minutes and seconds of the running clock: for example, 3675 s gives 3675/3600 =
        // 1, 3675/60 % 60 = 1 and 3675 % 60 = 15, printed as "[01:01:15] ".
        std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
        text += stamp;
        text += kSpeakers[speaker(rng)];
        text += ": ";
        for (int k = per_turn(rng); k > 0; --k) {
            text += kSentences[sentence(rng)];
            text += ' ';
        }
        text += '\n';
        // Each turn moves the clock on by 7 seconds.
        seconds += 7;
    }
    text.resize(bytes);  // may cut a character in half; the tokenizer takes any bytes
    return text;
}

// Best of three runs, in MB/s of input text.
double throughput(size_t bytes, const std::function<void()>& run) {
    // Starts far above any real time, so the first run always sets it.
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = std::min(best, dt.count());
    }
    // MB here means 1048576 bytes: 1 MiB processed in 0.05 s gives 20 MB/s.
    return static_cast<double>(bytes) / 1048576.0 / best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_tokenizer <moss.gguf> [megabytes]\n");
        return 1;
    }
    // atof gives 0 for text that is not a number, and the check below rejects 0. The negated test
    // also rejects NaN.
    const double mb = argc == 3 ? std::atof(argv[2]) : 1.0;
    if (!(mb > 0.0)) {
        std::fprintf(stderr, "bench_tokenizer: megabytes must be positive\n");
        return 1;
    }
    mt::ModelLoader loader;
    mt::Tokenizer tok;
    // Short-circuit: the tokenizer is loaded only from a model that loaded.
    if (!loader.load(argv[1]) || !tok.load(loader)) {
        std::fprintf(stderr, "bench_tokenizer: cannot load a vocabulary from %s\n", argv[1]);
        return 1;
    }
    // For example, 0.5 MB gives a 524288-byte transcript.
    const std::string text = make_transcript(static_cast<size_t>(mb * 1048576.0));

    size_t n_pieces = 0;
    std::vector<int32_t> ids;
    std::string decoded;
    // Each lambda stores its result, so the work counts as used. `n_pieces` and `ids` also feed
    // the summary line.
    const double pre_mbs = throughput(text.size(), [&] { n_pieces = tok.pre_tokenize(text).size(); });
    const double enc_mbs = throughput(text.size(), [&] { ids = tok.encode(text); });
    const double prompt_mbs = throughput(
        text.size(), [&] { (void)mt::build_input_ids(tok, loader.config, text, 1250); });
    // Decodes the ids from the last encode run. The rate is quoted per byte of the original text,
    // not per id.
    const double dec_mbs = throughput(text.size(), [&] { decoded = tok.decode(ids); });

    std::printf("text: %zu bytes, %zu pieces, %zu ids, %zu tokens in vocabulary, %zu merges\n",
                text.size(), n_pieces, ids.size(), tok.tokens.size(), tok.merge_ranks.size());
    std::printf("pre_tokenize:    %8.2f MB/s\n", pre_mbs);
    std::printf("encode:          %8.2f MB/s\n", enc_mbs);
    std::printf("build_input_ids: %8.2f MB/s\n", prompt_mbs);
    std::printf("decode:          %8.2f MB/s (of text)\n", dec_mbs);
    // A truncated final character from make_transcript has to survive encode and decode for this
    // to print "exact".
    std::printf("round trip: %s\n", decoded == text ? "exact" : "DIFFERS");
    return 0;
}
