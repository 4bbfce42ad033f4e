// The audio adaptor on real models from our writer: how frames group into
// rows, the frames left over, and the output width. Refusals run in child
// processes (encoder_fuzz_test); values are checked in encoder_reference_test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_adaptor.h"
#include "loaded_model.h"

namespace {

using loaded_model::load;

struct Rows {
    std::vector<float> out;
    int N = -1;
    int H = -1;
};

Rows apply(const mt::AudioAdaptor& a, const std::vector<float>& frames, int T, int D) {
    Rows r;
    r.out.assign(3, 1.0f);  // a previous result, replaced
    a.apply(frames, T, D, r.out, r.N, r.H);
    return r;
}

std::vector<float> some_frames(int T, int D, int from = 0) {
    std::vector<float> v(static_cast<size_t>(T) * static_cast<size_t>(D));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i + static_cast<size_t>(from * D))));
    }
    return v;
}

// Rows are computed independently of each other; only the order of the
// engine's sums may differ between batch sizes.
void expect_rows_near(const std::vector<float>& got, size_t at, const std::vector<float>& want) {
    ASSERT_LE(at + want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[at + i], want[i], 1e-5) << "value " << i;
    }
}

TEST(AudioAdaptor, MergesWholeGroupsAndDropsTheRest) {
    auto loader = load("tiny", "");
    ASSERT_NE(loader, nullptr);
    const mt::AudioAdaptor adaptor(*loader);
    ASSERT_EQ(adaptor.merge, 4);
    fixture::LogCapture log;
    struct Case {
        int T;
        int N;
    };
    for (const Case c : {Case{10, 2}, Case{8, 2}, Case{4, 1}, Case{3, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.T);
        const Rows r = apply(adaptor, some_frames(c.T, 64), c.T, 64);
        EXPECT_EQ(r.N, c.N);
        EXPECT_EQ(r.H, 64);
        EXPECT_EQ(r.out.size(), static_cast<size_t>(c.N) * 64);
    }
    EXPECT_TRUE(log.lines().empty()) << log.joined();

    // T = 10: rows 0 and 1 come from frames 0-3 and 4-7; frames 8 and 9 take no part.
    const Rows ten = apply(adaptor, some_frames(10, 64), 10, 64);
    expect_rows_near(ten.out, 0, apply(adaptor, some_frames(4, 64, 0), 4, 64).out);
    expect_rows_near(ten.out, 64, apply(adaptor, some_frames(4, 64, 4), 4, 64).out);
    std::vector<float> other_tail = some_frames(10, 64);
    for (size_t i = 8 * 64; i < other_tail.size(); ++i) {
        other_tail[i] = 100.0f;
    }
    EXPECT_EQ(apply(adaptor, other_tail, 10, 64).out, ten.out);
}

TEST(AudioAdaptor, WidthComesFromTheModelNotFromHidden) {
    auto loader = load("narrow", "--tensor-shape adaptor.fc2.w:128x32 --tensor-shape adaptor.fc2.b:32 "
                                 "--tensor-shape adaptor.ln.w:32 --tensor-shape adaptor.ln.b:32");
    ASSERT_NE(loader, nullptr);
    const mt::AudioAdaptor adaptor(*loader);
    EXPECT_EQ(adaptor.hidden, 64);
    const Rows r = apply(adaptor, some_frames(8, 64), 8, 64);
    EXPECT_EQ(r.N, 2);
    EXPECT_EQ(r.H, 32);
    EXPECT_EQ(r.out.size(), 64u);
}

TEST(AudioAdaptor, MissingRequiredTensorGivesZeroRowsAndWidth) {
    auto loader = load("no_ln", "--drop-tensor adaptor.ln.b --biases off");
    ASSERT_NE(loader, nullptr);
    fixture::LogCapture log;
    const mt::AudioAdaptor adaptor(*loader);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E audio_adaptor: missing tensor 'adaptor.fc1.b'",
                                                     "E audio_adaptor: missing tensor 'adaptor.fc2.b'",
                                                     "E audio_adaptor: missing tensor 'adaptor.ln.b'"}));
    const Rows r = apply(adaptor, some_frames(8, 64), 8, 64);
    EXPECT_EQ(r.N, 0);
    EXPECT_EQ(r.H, 0);
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
