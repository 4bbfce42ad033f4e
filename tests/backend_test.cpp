/*
 * Tests the engine's process-wide backend set-up and its graph helpers. The set-up runs once per
 * process, so each environment case starts the probe program in a fresh process and compares its
 * merged standard output and standard error word for word. The compute cases build graphs in
 * contexts that hold tensor metadata only. `compute_graph_with_inputs` gives those tensors memory,
 * calls the caller's filler, computes, and the results are read back with `read_tensor_f32`.
 * Refusals are checked through captured standard error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "logging.h"
#include "shell_util.h"

// The unallocatable-graph case asks for far more than the machine has; under
// AddressSanitizer that must come back as null, as it does without it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Runs the probe in a fresh process with exactly the given MTD_ variables set.
std::string run_probe(const std::string& assignments, const char* mode = "backend") {
    // `env -u` strips the three MTD_ variables this test process may have inherited, so each case
    // sees only its own assignments. Standard error is merged in, so log lines and probe prints
    // are compared in the order they appear.
    const std::string cmd = "env -u MTD_DEVICE -u MTD_THREADS -u MTD_FLASH_ATTN " + assignments + " " +
                            BACKEND_ENV_PROBE + " " + mode + " 2>&1";
    std::string out;
    test_shell::run(cmd, &out);  // the output is what the cases check
    return out;
}

// The thread count expected when no usable MTD_THREADS is given: the hardware's count, or 4 when
// the library reports 0 for unknown.
std::string hw_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::to_string(hw == 0 ? 4 : hw);
}

// Shared end of the warning line for a device name that matches nothing.
const std::string k_fallback_tail = " requested but no matching device registered \xE2\x80\x94 falling back\n";

TEST(BackendEnvironment, DeviceChoice) {
    struct Case {
        const char* env;
        std::string expected;
    };
    // The whole expected output when the CPU is chosen: two set-up log lines, then the probe's two
    // prints.
    const std::string cpu_lines = "[mt I] CPU threads: " + hw_threads() + "\n[mt I] backend: CPU\nname=CPU\nis_cpu=1\n";
    // An empty value acts as unset. Matching ignores case and accepts a substring, so "pU" picks
    // CPU. Unmatched names warn once and then produce exactly the CPU output.
    const Case cases[] = {
        {"", cpu_lines},
        {"MTD_DEVICE=", cpu_lines},
        {"MTD_DEVICE=cpu", cpu_lines},
        {"MTD_DEVICE=CPU", cpu_lines},
        {"MTD_DEVICE=Cpu", cpu_lines},
        {"MTD_DEVICE=pU", cpu_lines},  // substring of a registered device name, any case
        {"MTD_DEVICE=metal", "[mt W] backend: MTD_DEVICE=metal" + k_fallback_tail + cpu_lines},
        {"MTD_DEVICE=gpu", "[mt W] backend: MTD_DEVICE=gpu" + k_fallback_tail + cpu_lines},
        {"MTD_DEVICE=Xyz", "[mt W] backend: MTD_DEVICE=Xyz" + k_fallback_tail + cpu_lines},
    };
    for (const Case& c : cases) {
        // The case's assignment is streamed in so a failure names it.
        EXPECT_EQ(run_probe(c.env), c.expected) << c.env;
    }
}

TEST(BackendEnvironment, ThreadCount) {
    struct Case {
        const char* env;
        std::string threads;
    };
    // Zero, negative and non-numeric values fall back to the hardware count. "8x" keeps its
    // leading digits (8), and the quoted ' 3' keeps its leading space through the shell and still
    // reads as 3.
    const Case cases[] = {
        {"MTD_THREADS=0", hw_threads()}, {"MTD_THREADS=-3", hw_threads()}, {"MTD_THREADS=abc", hw_threads()},
        {"MTD_THREADS=8x", "8"},         {"MTD_THREADS=64", "64"},         {"MTD_THREADS=' 3'", "3"},
    };
    for (const Case& c : cases) {
        const std::string out = run_probe(c.env);
        // A position of 0 means the thread line is the very first line of output, before any
        // backend line.
        EXPECT_EQ(out.find("[mt I] CPU threads: " + c.threads + "\n"), 0u) << c.env << ": " << out;
    }
}

TEST(BackendEnvironment, FlashAttentionProbe) {
    // These spellings turn flash attention off, regardless of case, and the disabling line is the
    // only log line before the probe's print.
    for (const char* value : {"OFF", "False", "0", "off"}) {
        EXPECT_EQ(run_probe(std::string("MTD_FLASH_ATTN=") + value, "flash"),
                  std::string("[mt I] backend: flash-attn disabled via MTD_FLASH_ATTN=") + value + "\nflash=0\n");
    }
    // "00", "no" and unset do not disable. Whether flash attention is then available depends on
    // the machine, so only the line's framing after the CPU line is checked, not the value.
    for (const char* env : {"MTD_FLASH_ATTN=00", "MTD_FLASH_ATTN=no", ""}) {
        const std::string out = run_probe(env, "flash");
        EXPECT_NE(out.find("[mt I] backend: CPU\n[mt I] backend: flash-attn "), std::string::npos) << out;
        EXPECT_NE(out.find(" on CPU\nflash="), std::string::npos) << out;
    }
}

// The third field is no_alloc, so tensors made here have no data until a backend buffer is
// assigned. The size leaves room for 64 tensor headers plus one graph.
struct NoAllocCtx {
    mt::GgmlCtxPtr ctx;
    NoAllocCtx() {
        ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx.reset(ggml_init(params));
    }
};

TEST(BackendCompute, GraphWithInputsRunsOnCpu) {
    NoAllocCtx c;
    ASSERT_NE(c.ctx, nullptr);
    // In ggml, ne0 is the row length, so `a` is 2 rows of 3 and `b` is 4 rows of 3.
    // `ggml_mul_mat(a, b)` then dots each row of `a` with each row of `b`.
    ggml_tensor* a = ggml_new_tensor_2d(c.ctx.get(), GGML_TYPE_F32, 3, 2);
    ggml_tensor* b = ggml_new_tensor_2d(c.ctx.get(), GGML_TYPE_F32, 3, 4);
    ggml_set_input(a);
    ggml_set_input(b);
    ggml_tensor* prod = ggml_mul_mat(c.ctx.get(), a, b);  // [2, 4]
    ggml_tensor* out = ggml_scale(c.ctx.get(), prod, 0.5f);
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph(c.ctx.get());
    ggml_build_forward_expand(gf, out);

    const std::vector<float> av = {1, 2, 3, 4, 5, 6};
    const std::vector<float> bv = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    bool called = false;
    bool had_memory = false;
    // The filler runs only after memory is planned, which is why `had_memory` can see buffers on
    // both inputs.
    ASSERT_TRUE(mt::compute_graph_with_inputs(gf, [&] {
        called = true;
        had_memory = a->buffer != nullptr && b->buffer != nullptr;
        ggml_backend_tensor_set(a, av.data(), 0, av.size() * sizeof(float));
        ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
    }));
    EXPECT_TRUE(called);
    EXPECT_TRUE(had_memory);

    std::vector<float> got;
    ASSERT_TRUE(mt::read_tensor_f32(out, &got));
    // Each output row is one row of `b` dotted with `a`'s rows (1,2,3) and (4,5,6), then halved.
    // For example, the all-ones row gives 6 and 15, halved to 3 and 7.5.
    const std::vector<float> expected = {0.5f, 2.0f, 1.0f, 2.5f, 1.5f, 3.0f, 3.0f, 7.5f};
    EXPECT_EQ(got, expected);

    // An empty callable just computes again with what the tensors hold.
    ASSERT_TRUE(mt::compute_graph_with_inputs(gf, {}));
}

// A graph whose memory the allocator cannot get is refused with its error line,
// again on a second try, and the allocator still serves ordinary graphs afterwards.
TEST(BackendCompute, UnallocatableGraphIsRefusedAndLeavesTheAllocatorUsable) {
    // Builds in → scale by 2 → out with n elements, so the same shape can be made huge or small.
    auto scaled_graph = [](NoAllocCtx& c, int64_t n, ggml_tensor** in, ggml_tensor** out) {
        *in = ggml_new_tensor_1d(c.ctx.get(), GGML_TYPE_F32, n);
        ggml_set_input(*in);
        *out = ggml_scale(c.ctx.get(), *in, 2.0f);
        ggml_set_output(*out);
        ggml_cgraph* gf = ggml_new_graph(c.ctx.get());
        ggml_build_forward_expand(gf, *out);
        return gf;
    };
    (void)mt::backend();
    // 2^58 floats, an exbibyte: beyond any address space, so refused everywhere.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        NoAllocCtx huge;
        ggml_tensor* in = nullptr;
        ggml_tensor* out = nullptr;
        // 2^58 elements of 4 bytes each.
        ggml_cgraph* gf = scaled_graph(huge, int64_t(1) << 58, &in, &out);
        bool called = false;
        testing::internal::CaptureStderr();
        // The filler must not run, because allocation fails before it would be called. Doing this
        // twice shows that a failure leaves nothing behind that changes the next attempt.
        EXPECT_FALSE(mt::compute_graph_with_inputs(gf, [&] { called = true; }));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(called);
        EXPECT_NE(err.find("[mt E] backend: gallocr_alloc_graph failed\n"), std::string::npos) << err;
    }
    // Same shape of graph, small enough: computes.
    NoAllocCtx small;
    ggml_tensor* in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* gf = scaled_graph(small, 4, &in, &out);
    const std::vector<float> v = {1, 2, 3, 4};
    ASSERT_TRUE(mt::compute_graph_with_inputs(gf, [&] { ggml_backend_tensor_set(in, v.data(), 0, sizeof(float) * 4); }));
    std::vector<float> got;
    ASSERT_TRUE(mt::read_tensor_f32(out, &got));
    // The small graph doubles 1..4, showing the allocator still works after both refusals.
    EXPECT_EQ(got, (std::vector<float>{2, 4, 6, 8}));
}

// A graph holding an operation the backend lacks would end the process inside
// a graphics backend; it is refused, naming the operation, before any memory
// is planned. The CPU backend lacks conversions to some quantised types.
TEST(BackendCompute, GraphWithAnOperationTheBackendLacksIsRefused) {
    (void)mt::backend();
    // Switched on for this test only and switched off again at its end.
    mt::detail::check_every_op_for_testing(true);
    struct Case {
        ggml_type to;
        bool computes;
    };
    // Converting f32 to F16 is supported. Converting to IQ1_S is the case the CPU backend refuses.
    for (const Case& c : {Case{GGML_TYPE_F16, true}, Case{GGML_TYPE_IQ1_S, false}}) {
        SCOPED_TRACE(ggml_type_name(c.to));
        NoAllocCtx g;
        ggml_tensor* in = ggml_new_tensor_1d(g.ctx.get(), GGML_TYPE_F32, 256);
        ggml_set_input(in);
        ggml_tensor* out = ggml_cpy(g.ctx.get(), in, ggml_new_tensor_1d(g.ctx.get(), c.to, 256));
        // This name is what the refusal line quotes.
        ggml_set_name(out, "converted");
        ggml_set_output(out);
        ggml_cgraph* gf = ggml_new_graph(g.ctx.get());
        ggml_build_forward_expand(gf, out);
        const std::vector<float> v(256, 0.5f);
        bool called = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(mt::compute_graph_with_inputs(gf, [&] {
                      called = true;
                      ggml_backend_tensor_set(in, v.data(), 0, ggml_nbytes(in));
                  }),
                  c.computes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(called, c.computes);
        EXPECT_EQ(err, c.computes ? ""
                                  : "[mt E] backend: the CPU backend cannot compute CPY of f32 (node 'converted'), "
                                    "graph refused\n");
    }
    mt::detail::check_every_op_for_testing(false);
}

TEST(BackendCompute, RefusalsAreQuiet) {
    // The first `backend()` call prints its set-up lines. Capturing and discarding them keeps them
    // out of the check that follows.
    testing::internal::CaptureStderr();
    (void)mt::backend();  // initialise first, so only the calls below are observed
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    // Null graphs and contexts are refused without a single log line.
    EXPECT_FALSE(mt::compute_graph_with_inputs(nullptr, {}));
    EXPECT_FALSE(mt::compute_graph(nullptr));
    EXPECT_EQ(mt::allocate_ctx_tensors(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    NoAllocCtx c;
    ggml_tensor* h = ggml_new_tensor_1d(c.ctx.get(), GGML_TYPE_F16, 4);
    ggml_tensor* i = ggml_new_tensor_1d(c.ctx.get(), GGML_TYPE_I32, 3);
    // One buffer backs every tensor in the context, and the test frees it itself at the end.
    ggml_backend_buffer_t buf = mt::allocate_ctx_tensors(c.ctx.get());
    ASSERT_NE(buf, nullptr);
    // The int32 maximum checks that values round-trip unchanged.
    const int32_t iv[3] = {7, -1, 2147483647};
    ggml_backend_tensor_set(i, iv, 0, sizeof(iv));

    std::vector<float> untouched = {9.0f};
    // An F16 tensor, a null tensor and a tensor with no memory are all refused, and a refused read
    // leaves the caller's vector as it was.
    EXPECT_FALSE(mt::read_tensor_f32(h, &untouched));
    EXPECT_FALSE(mt::read_tensor_f32(nullptr, &untouched));
    NoAllocCtx bare;  // never allocated: no memory to read from
    EXPECT_FALSE(mt::read_tensor_f32(ggml_new_tensor_1d(bare.ctx.get(), GGML_TYPE_F32, 4), &untouched));
    EXPECT_EQ(untouched, std::vector<float>{9.0f});

    std::vector<int32_t> ints = {1, 2, 3, 4, 5};
    EXPECT_FALSE(mt::read_tensor_i32(h, &ints));
    // A successful read replaces the contents, resizing five entries down to the tensor's three.
    EXPECT_TRUE(mt::read_tensor_i32(i, &ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{7, -1, 2147483647}));
    ggml_backend_buffer_free(buf);
}

}  // namespace
