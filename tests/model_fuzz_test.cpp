// Corrupt model files must be refused with an error line and a null context:
// never an abort, a crash, a hang or a huge allocation. Loads run in child
// processes (model_load_probe), so that a file that kills the process is named
// instead of taking the test down with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_layout.h"
#include "model_fixture.h"

namespace {

using gguf_layout::Field;
using gguf_layout::Kind;
using gguf_layout::Layout;
using Bytes = std::vector<uint8_t>;

// A small model with every kind of header entry: scalars, strings, string and
// integer arrays, F16/F32 tensors, a quantised and an integer tensor.
const char* const k_base_args =
    "--bpe-merges 20 --text-layers 1 --audio-layers 1 --mel-bins 16 --n-samples 1600 --audio-ffn 64 --text-ffn 64 "
    "--adaptor-inner 64 --extra-tensor q:q8_0:64x2 --extra-tensor ids:i32:8";

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector rather
// than an error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any earlier file at the path and writes every byte, so each corrupted copy starts from
// a clean file.
void write_file(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---------------------------------------------------------------------------
// Running the probe

struct Outcome {
    // Set only when the probe printed an "end ..." line for this file; a file whose child died, or
    // that was never reached, stays false.
    bool finished = false;  // the probe got through this file
    // True only when the closing line reads exactly "end loaded"; any other "end" text counts as a
    // refusal.
    bool loaded = false;
    std::vector<std::string> errors;         // engine error lines
    std::vector<std::string> alloc_failures; // ggml allocation failures
    std::vector<std::string> ub_reports;     // undefined behaviour the sanitizer build caught
    // Empty while the file is unremarkable; probe fills it for the file in progress when a child
    // died, or for files a normally exiting child never reached.
    std::string death;                       // how the child died on this file, with its last output
};

// Turns a pclose status into a readable reason, checking for a signal first; a child that calls
// exit(1) gives "exit status 1".
std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return "wait status " + std::to_string(status);
}

// Loads every path in child processes. When a child dies, the file it was on is
// marked with how, and a fresh child carries on with the next file.
std::vector<Outcome> probe(const std::vector<std::string>& paths, const std::string& list_path) {
    // One Outcome per path, in the same order; the index maps each path back to its slot because
    // the probe names files by path in its "begin" lines.
    std::vector<Outcome> out(paths.size());
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < paths.size(); ++i) {
        index[paths[i]] = i;
    }
    // First path a child still has to try; each restart rewrites the list from here, so files
    // already handled are never loaded twice.
    size_t next = 0;
    while (next < paths.size()) {
        {
            // The list is written in its own scope so the stream is flushed and closed before the
            // child opens it.
            std::ofstream list(list_path, std::ios::trunc);
            for (size_t i = next; i < paths.size(); ++i) {
                list << paths[i] << "\n";
            }
        }
        // exec makes the probe replace the shell, so pclose reports the probe's own status and a
        // signal death shows as a signal rather than as a shell exit code; 2>&1 puts sanitizer
        // reports and log lines into the one stream read below.
        const std::string cmd = std::string("exec '") + MODEL_LOAD_PROBE + "' '" + list_path + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            ADD_FAILURE() << "cannot start " << MODEL_LOAD_PROBE;
            return out;
        }
        Outcome* cur = nullptr;
        // Starts at the batch's first file, so a child that dies before printing any "begin" line
        // blames that file.
        size_t last_begun = next;
        std::string tail;  // output of the file in progress, for the report of a death
        char buf[8192];
        // fgets takes at most 8191 characters, so a longer line arrives in pieces and each piece
        // is handled as a line of its own.
        while (std::fgets(buf, sizeof(buf), p) != nullptr) {
            std::string line = buf;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            // A "begin <path>" line opens a file; an unknown path leaves cur null, so its later
            // lines only feed the tail.
            if (line.rfind("begin ", 0) == 0) {
                const auto it = index.find(line.substr(6));
                cur = it == index.end() ? nullptr : &out[it->second];
                if (it != index.end()) {
                    last_begun = it->second;
                }
                tail.clear();
            } else if (cur != nullptr && line.rfind("end ", 0) == 0) {
                cur->finished = true;
                cur->loaded = line == "end loaded";
                cur = nullptr;
            } else if (cur != nullptr && line.rfind("error ", 0) == 0) {
                cur->errors.push_back(line.substr(6));
            } else if (cur != nullptr && line.rfind("alloc_failed ", 0) == 0) {
                cur->alloc_failures.push_back(line.substr(13));
            } else if (cur != nullptr && line.find("runtime error:") != std::string::npos) {
                cur->ub_reports.push_back(line);
            } else if (tail.size() < 4096) {
                tail += line + "\n";
            }
        }
        const int status = pclose(p);
        // A clean exit that skipped files still counts against each unfinished file.
        if (status == 0) {
            for (size_t i = next; i < paths.size(); ++i) {
                if (!out[i].finished) {
                    out[i].death = "not reached although the probe exited normally";
                }
            }
            return out;
        }
        // The file last begun already finished, so the child died after it, between files, rather
        // than while loading it.
        if (out[last_begun].finished) {
            // Died between files (at exit, e.g. a leak report): blame the batch's last file.
            out[last_begun].death = describe_status(status) + " after the load\n" + tail;
            // The batch ends here without a restart; any later file keeps finished false and an
            // empty death.
            return out;
        }
        // The file being loaded takes the blame; the next child resumes right after it. With paths
        // 0..9 and a death during 4, the new list holds 5..9.
        out[last_begun].death = describe_status(status) + "\n" + tail;
        next = last_begun + 1;
    }
    return out;
}

// Every file either loads or is refused with an engine error line; none kills the
// child or makes the loader ask for a block far beyond the file.
void expect_clean(const std::string& what, const Outcome& o, bool big_allocation_expected = false) {
    // A death ends the checks, since the rest of the outcome only covers part of the load.
    EXPECT_TRUE(o.death.empty()) << what << ": " << o.death;
    if (!o.death.empty()) {
        return;
    }
    EXPECT_TRUE(o.finished) << what;
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // on a non-empty vector; the same holds below.
    EXPECT_TRUE(o.ub_reports.empty()) << what << ": " << o.ub_reports.front();
    // Set for the sparse-file case, where the file really is long enough for its claim, so an
    // allocation failure line must appear.
    if (big_allocation_expected) {
        EXPECT_FALSE(o.alloc_failures.empty()) << what << ": the allocation cap did not show";
    } else {
        EXPECT_TRUE(o.alloc_failures.empty()) << what << ": " << o.alloc_failures.front();
    }
    if (o.finished && !o.loaded) {
        // The container's line, or the load's own when the file parses but
        // can never transcribe.
        bool logged = false;
        // A refusal needs one error line that starts with "ModelLoader", or the load-check line
        // ending in " can never transcribe, refused"; other error lines alone do not count.
        for (const std::string& e : o.errors) {
            logged |= e.rfind("ModelLoader", 0) == 0 ||
                      (e.rfind("moss_transcribe_capi_load: ", 0) == 0 &&
                       e.find(" can never transcribe, refused") != std::string::npos);
        }
        EXPECT_TRUE(logged) << what << ": refused without a ModelLoader or load-check error line";
    }
}

// ---------------------------------------------------------------------------
// Base models and their layout

struct Base {
    fixture::Model model;
    Bytes bytes;
    Layout layout;
};

// Writes a model and walks it with gguf_layout; failures are only recorded, so the Base comes back
// anyway and callers must check layout.ok.
Base make_base(const std::string& name, const std::string& args) {
    Base b;
    b.model = fixture::write_model(name, args);
    if (!b.model.ok) {
        ADD_FAILURE() << b.model.output;
        return b;
    }
    b.bytes = read_file(b.model.path);
    b.layout = gguf_layout::parse(b.bytes);
    if (!b.layout.ok) {
        ADD_FAILURE() << name << ": " << b.layout.error;
    }
    return b;
}

// Returns the nth match, counted from zero in layout order, or null; nth 1 with Kind::dim picks a
// tensor's second dimension.
const Field* find_field(const Layout& l, Kind kind, const std::string& owner, size_t nth = 0) {
    for (const Field& f : l.fields) {
        if (f.kind == kind && f.owner == owner) {
            if (nth == 0) {
                return &f;
            }
            --nth;
        }
    }
    return nullptr;
}

// The mkdir result is ignored, so an existing directory of the same name is reused.
std::string temp_dir(const std::string& name) {
    const std::string dir = ::testing::TempDir() + "moss_" + std::to_string(::getpid()) + "_" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
}

// The walker agrees with what the writer says it wrote, so the positions the
// corruptions below aim at are the real ones.
TEST(ModelFuzz, LayoutMatchesTheWritersManifest) {
    const Base b = make_base("fuzz_layout", k_base_args);
    ASSERT_TRUE(b.layout.ok);
    // Together with the per-key lookup below, this ties the walker's key names to the manifest's.
    EXPECT_EQ(b.layout.keys.size(), b.model.keys.size());
    EXPECT_EQ(b.layout.data_offset, b.model.data_offset);
    ASSERT_EQ(b.layout.tensors.size(), b.model.tensors.size());
    for (size_t i = 0; i < b.layout.tensors.size(); ++i) {
        EXPECT_EQ(b.layout.tensors[i].name, b.model.tensors[i].name);
        // Layout offsets are relative to the data section while the manifest's are absolute:
        // data_offset 1024 plus relative 64 must equal 1088.
        EXPECT_EQ(b.layout.data_offset + b.layout.tensors[i].offset, b.model.tensors[i].offset);
    }
    for (const gguf_layout::Key& k : b.layout.keys) {
        EXPECT_EQ(b.model.keys.count(k.name), 1u) << k.name;
    }
    fixture::remove_model(b.model);
}

// ---------------------------------------------------------------------------
// Hand-made corruptions, one for each way a header can mislead the reader.

enum class Expect { refused, loaded, either };

// value is written little-endian at the matched field's own width.
struct Patch {
    Kind kind;
    std::string owner;  // key or tensor name; "" for the file header and key lengths
    uint64_t value;
    size_t nth = 0;  // which field of that kind and owner (e.g. the second dimension)
};

// Each case is one corrupted copy of a base model; patches run first, then edit, then sparse_grow.
struct Case {
    const char* name;
    std::string args;  // writer arguments on top of k_base_args, or alone if they start with "only "
    std::vector<Patch> patches;
    std::function<void(Bytes&, const Layout&)> edit;  // free-form edit after the patches
    Expect expect;
    const char* error_prefix;  // expected engine error line start, or nullptr
    uint64_t sparse_grow = 0;  // bytes appended without being written (a hole), after the edits
};

// Renames a key or tensor in place: the new name must have the old one's length.
std::function<void(Bytes&, const Layout&)> rename(const std::string& from, const std::string& to) {
    // The name starts 8 bytes past the entry's position, after its u64 length; since that length
    // stays unchanged, only a same-length name keeps everything behind it in place. Every key and
    // tensor with the old name is renamed.
    return [from, to](Bytes& b, const Layout& l) {
        for (const gguf_layout::Key& k : l.keys) {
            if (k.name == from) {
                std::copy(to.begin(), to.end(), b.begin() + static_cast<std::ptrdiff_t>(k.pos + 8));
            }
        }
        for (const gguf_layout::Tensor& t : l.tensors) {
            if (t.name == from) {
                std::copy(to.begin(), to.end(), b.begin() + static_cast<std::ptrdiff_t>(t.pos + 8));
            }
        }
    };
}

// The cut point is computed at edit time, so it sees the bytes after the patches.
std::function<void(Bytes&, const Layout&)> truncate_at(std::function<uint64_t(const Bytes&, const Layout&)> at) {
    return [at](Bytes& b, const Layout& l) { b.resize(static_cast<size_t>(at(b, l))); };
}

// All 64 bits set; k_i64_max below clears the top bit, giving 2^63 - 1.
constexpr uint64_t k_u64_max = ~uint64_t{0};
constexpr uint64_t k_i64_max = k_u64_max >> 1;

TEST(ModelFuzz, HandMadeCorruptionsAreRefusedCleanly) {
    // Error line starts the cases below expect; each must be the start of at least one engine
    // error line.
    const char* const gguf_failed = "ModelLoader: gguf_init_from_file failed for ";
    const char* const read_failed = "ModelLoader: read failed for tensor ";
    // The last tensor of the base model, whose size no later offset depends on.
    const std::string last = "ids";
    const std::string mid = "enc.conv1.w";
    const std::string prompt = "mtd.default_prompt";
    const std::string tokens = "tokenizer.tokens";
    // The writer refuses to write general.alignment itself (ggml aborts on a bad
    // one when writing), so a look-alike key is renamed in the file.
    const auto alignment_key = [](const std::string& type_value) {
        return "--extra-key general.alignmenX:" + type_value;
    };
    // Both names are 17 characters, as rename requires.
    const auto to_alignment = rename("general.alignmenX", "general.alignment");
    // Alignment 1 with two tensors of 2^63 bytes: ggml's parser accepts the sizes,
    // whose sum wraps when the backend pads them to its own alignment.
    const char* const wrap_args =
        "only --drop-tensor '*' --extra-tensor a:f32:64 --extra-tensor b:f32:64 --extra-tensor c:f16:32 "
        "--extra-key general.alignmenX:u32:1";
    // Traced: a holds 2^61 f32, 2^63 bytes, ending where b starts at 2^63; b holds 2^61 - 1 f32,
    // 2^63 - 4 bytes, ending at 2^64 - 4, where c starts; c holds one f16, so every offset follows
    // its predecessor and only the padded sum wraps.
    const auto wrap_edit = [to_alignment](Bytes& b, const Layout& l) {
        to_alignment(b, l);
        auto set = [&](Kind kind, const std::string& owner, uint64_t v) {
            const Field* f = find_field(l, kind, owner);
            gguf_layout::write_le(b, f->pos, f->width, v);
        };
        set(Kind::dim, "a", uint64_t{1} << 61);         // 2^63 bytes
        set(Kind::tensor_offset, "b", uint64_t{1} << 63);
        set(Kind::dim, "b", (uint64_t{1} << 61) - 1);   // 2^63 - 4 bytes
        set(Kind::tensor_offset, "c", k_u64_max - 3);
        set(Kind::dim, "c", 1);
    };

    // Each case lists name, extra writer arguments, patches, free-form edit, expected result,
    // error prefix and, once, a sparse length.
    const std::vector<Case> cases = {
        // File header
        {"magic", "", {}, [](Bytes& b, const Layout&) { b[0] = 'X'; }, Expect::refused, gguf_failed},
        {"version 0", "", {{Kind::version, "", 0}}, nullptr, Expect::refused, gguf_failed},
        {"version 1", "", {{Kind::version, "", 1}}, nullptr, Expect::refused, gguf_failed},
        {"version 4", "", {{Kind::version, "", 4}}, nullptr, Expect::refused, gguf_failed},
        {"version byte-swapped", "", {{Kind::version, "", 0x03000000}}, nullptr, Expect::refused, gguf_failed},
        {"tensor count -1", "", {{Kind::tensor_count, "", k_u64_max}}, nullptr, Expect::refused, gguf_failed},
        {"tensor count max", "", {{Kind::tensor_count, "", k_i64_max}}, nullptr, Expect::refused, gguf_failed},
        {"tensor count +1", "", {{Kind::tensor_count, "", 45}}, nullptr, Expect::refused, gguf_failed},
        // Parses, but holds nothing a transcription needs.
        {"tensor count 0", "", {{Kind::tensor_count, "", 0}}, nullptr, Expect::refused,
         "whisper_encoder: cannot encode without tensor 'enc.conv1.w'"},
        {"kv count -1", "", {{Kind::kv_count, "", k_u64_max}}, nullptr, Expect::refused, gguf_failed},
        {"kv count max", "", {{Kind::kv_count, "", k_i64_max}}, nullptr, Expect::refused, gguf_failed},
        {"kv count +1", "", {{Kind::kv_count, "", 48}}, nullptr, Expect::refused, gguf_failed},
        {"kv count 0", "", {{Kind::kv_count, "", 0}}, nullptr, Expect::refused, gguf_failed},
        // Keys and values
        {"key length 0", "", {{Kind::key_length, "", 0}}, nullptr, Expect::refused, gguf_failed},
        {"key length 2^62", "", {{Kind::key_length, "", uint64_t{1} << 62}}, nullptr, Expect::refused, gguf_failed},
        {"key length past the end", "", {{Kind::key_length, "", 1u << 20}}, nullptr, Expect::refused, gguf_failed},
        {"duplicate key", "--extra-key dupa.x:u32:1 --extra-key dupb.x:u32:2", {}, rename("dupb.x", "dupa.x"),
         Expect::refused, gguf_failed},
        {"value type 13", "", {{Kind::value_type, prompt, 13}}, nullptr, Expect::refused, gguf_failed},
        {"value type -1", "", {{Kind::value_type, prompt, 0xffffffff}}, nullptr, Expect::refused, gguf_failed},
        {"array of arrays", "", {{Kind::elem_type, tokens, 9}}, nullptr, Expect::refused, gguf_failed},
        {"array element type 13", "", {{Kind::elem_type, tokens, 13}}, nullptr, Expect::refused, gguf_failed},
        {"array count 2^30+1", "", {{Kind::array_count, tokens, (1u << 30) + 1}}, nullptr, Expect::refused,
         gguf_failed},
        {"array count 2^62", "", {{Kind::array_count, tokens, uint64_t{1} << 62}}, nullptr, Expect::refused,
         gguf_failed},
        {"array count -1", "", {{Kind::array_count, "mtd.digit_token_ids", k_u64_max}}, nullptr, Expect::refused,
         gguf_failed},
        {"string length -1", "", {{Kind::string_length, prompt, k_u64_max}}, nullptr, Expect::refused, gguf_failed},
        {"string length past the end", "", {{Kind::string_length, prompt, 1u << 24}}, nullptr, Expect::refused,
         gguf_failed},
        {"array string length 2^30+1", "", {{Kind::string_length, tokens, (1u << 30) + 1}}, nullptr,
         Expect::refused, gguf_failed},
        {"alignment of type u8", alignment_key("u8:32"), {}, to_alignment, Expect::refused, gguf_failed},
        {"alignment of type str", alignment_key("str:32"), {}, to_alignment, Expect::refused, gguf_failed},
        {"alignment 0", alignment_key("u32:0"), {}, to_alignment, Expect::refused, gguf_failed},
        {"alignment 24", alignment_key("u32:24"), {}, to_alignment, Expect::refused, gguf_failed},
        {"alignment 2^31", alignment_key("u32:2147483648"), {}, to_alignment, Expect::refused, gguf_failed},
        {"alignment 1", alignment_key("u32:1"), {}, to_alignment, Expect::either, nullptr},
        // Tensor table
        {"tensor name length 64", "", {{Kind::name_length, "", 64, 3}}, nullptr, Expect::refused, gguf_failed},
        {"tensor name length 0", "", {{Kind::name_length, "", 0, 3}}, nullptr, Expect::refused, gguf_failed},
        {"duplicate tensor name", "--extra-tensor dupa:f32:8 --extra-tensor dupb:f32:8", {}, rename("dupb", "dupa"),
         Expect::refused, gguf_failed},
        {"n_dims 5", "", {{Kind::n_dims, mid, 5}}, nullptr, Expect::refused, gguf_failed},
        {"n_dims -1", "", {{Kind::n_dims, mid, 0xffffffff}}, nullptr, Expect::refused, gguf_failed},
        {"n_dims 0", "", {{Kind::n_dims, mid, 0}}, nullptr, Expect::refused, gguf_failed},
        {"dimension -1", "", {{Kind::dim, mid, k_u64_max}}, nullptr, Expect::refused, gguf_failed},
        {"element count overflows", "", {{Kind::dim, mid, uint64_t{1} << 32}, {Kind::dim, mid, uint64_t{1} << 32, 1}},
         nullptr, Expect::refused, gguf_failed},
        {"byte size overflows", "", {{Kind::dim, last, uint64_t{1} << 62}}, nullptr, Expect::refused, gguf_failed},
        {"middle dimension 0", "", {{Kind::dim, mid, 0}}, nullptr, Expect::refused, gguf_failed},
        {"last tensor empty", "", {{Kind::dim, last, 0}}, nullptr, Expect::loaded, nullptr},
        {"small f16 tensor empty", "--extra-tensor z:f16:8 --extra-tensor tail:f32:8", {{Kind::dim, "z", 0}},
         [](Bytes& b, const Layout& l) {
             // z's 8 f16 elements were 16 bytes; moving tail's stored offset down by 32 keeps it
             // right after z's now empty data, so only the emptiness is under test.
             const Field* f = find_field(l, Kind::tensor_offset, "tail");
             gguf_layout::write_le(b, f->pos, 8, gguf_layout::read_le(b, f->pos, 8) - 32);
         },
         Expect::loaded, nullptr},
        {"only tensor empty", "only --drop-tensor '*' --extra-tensor z:f16:8", {{Kind::dim, "z", 0}}, nullptr,
         Expect::either, nullptr},
        {"tensor type 43", "", {{Kind::tensor_type, mid, 43}}, nullptr, Expect::refused, gguf_failed},
        {"tensor type -1", "", {{Kind::tensor_type, mid, 0xffffffff}}, nullptr, Expect::refused, gguf_failed},
        {"removed tensor type 4", "", {{Kind::tensor_type, mid, 4}}, nullptr, Expect::refused, gguf_failed},
        {"q8_0 row of 3 elements", "", {{Kind::tensor_type, mid, 8}}, nullptr, Expect::refused, gguf_failed},
        {"middle tensor type f16 to f32", "", {{Kind::tensor_type, "enc.conv1.b", 0}}, nullptr, Expect::refused,
         gguf_failed},
        {"middle offset wrong", "", {{Kind::tensor_offset, mid, 32}}, nullptr, Expect::refused, gguf_failed},
        {"offset -1", "", {{Kind::tensor_offset, last, k_u64_max}}, nullptr, Expect::refused, gguf_failed},
        // Claims beyond the file: refused before the backend buffer is sized for them.
        {"last tensor grows to f64", "", {{Kind::tensor_type, last, 28}}, nullptr, Expect::refused, read_failed},
        {"last tensor claims 1 GiB", "", {{Kind::dim, last, uint64_t{1} << 28}}, nullptr, Expect::refused,
         read_failed},
        {"last tensor claims 4 TiB", "", {{Kind::dim, last, uint64_t{1} << 40}}, nullptr, Expect::refused,
         read_failed},
        {"last tensor claims 2^64-4 bytes", "", {{Kind::dim, last, (uint64_t{1} << 62) - 1}}, nullptr,
         Expect::refused, read_failed},
        {"sizes wrap in the backend's padding", wrap_args, {}, wrap_edit, Expect::refused, read_failed},
        // A claim the file does hold (as a hole) reaches the allocation, which fails cleanly.
        {"1 GiB claim held by a sparse file", "", {{Kind::dim, last, uint64_t{1} << 28}}, nullptr, Expect::refused,
         "ModelLoader: backend_alloc_ctx_tensors failed", uint64_t{1} << 30},
        // Cut files
        {"empty file", "", {}, truncate_at([](const Bytes&, const Layout&) { return 0; }), Expect::refused,
         gguf_failed},
        {"magic only", "", {}, truncate_at([](const Bytes&, const Layout&) { return 4; }), Expect::refused,
         gguf_failed},
        {"cut at header end", "", {},
         truncate_at([](const Bytes&, const Layout& l) { return l.header_end; }), Expect::refused, nullptr},
        {"cut in the padding", "", {},
         truncate_at([](const Bytes&, const Layout& l) { return l.data_offset - 1; }), Expect::refused, gguf_failed},
        {"cut at data start", "", {},
         truncate_at([](const Bytes&, const Layout& l) { return l.data_offset; }), Expect::refused, read_failed},
        {"cut one byte short", "", {},
         truncate_at([](const Bytes& b, const Layout&) { return b.size() - 1; }), Expect::refused, read_failed},
    };

    // One directory holds every case file and the probe's list.
    const std::string dir = temp_dir("fuzz_cases");
    std::map<std::string, Base> bases;
    std::vector<std::string> paths;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A leading "only " drops k_base_args and uses the rest alone; all other cases add their
        // arguments to the base ones.
        const std::string args =
            c.args.rfind("only ", 0) == 0 ? c.args.substr(5) : std::string(k_base_args) + " " + c.args;
        // Bases are cached by the full argument string, so cases with the same arguments share one
        // written model.
        if (bases.count(args) == 0) {
            bases[args] = make_base("fuzz_case_base_" + std::to_string(bases.size()), args);
            // ASSERT_TRUE leaves the whole test, since later patches would need a valid layout.
            ASSERT_TRUE(bases[args].layout.ok) << c.name;
        }
        const Base& base = bases[args];
        Bytes b = base.bytes;
        for (const Patch& p : c.patches) {
            // Positions come from the base layout, not from the patched bytes, so patches never
            // shift each other.
            const Field* f = find_field(base.layout, p.kind, p.owner, p.nth);
            // Null when the base has no such field, for instance an nth past the owner's
            // dimensions.
            ASSERT_NE(f, nullptr) << c.name << ": no such field";
            gguf_layout::write_le(b, f->pos, f->width, p.value);
        }
        if (c.edit) {
            c.edit(b, base.layout);
        }
        paths.push_back(dir + "/case_" + std::to_string(i) + ".gguf");
        write_file(paths.back(), b);
        if (c.sparse_grow > 0) {
            // Extends the file with a hole; with sparse_grow 2^30, the 1 GiB claim of 2^28 i32
            // elements (2^30 bytes) fits within the file's length without the bytes being written.
            std::filesystem::resize_file(paths.back(), b.size() + c.sparse_grow);
        }
    }
    // All cases run through one probe batch; a crash only costs a restart.
    const std::vector<Outcome> outcomes = probe(paths, dir + "/list.txt");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        // A non-zero sparse_grow is what tells expect_clean an allocation failure must show.
        expect_clean(c.name, o, c.sparse_grow > 0);
        // expect_clean has already reported unfinished files, so the remaining checks are skipped
        // for them.
        if (!o.finished) {
            continue;
        }
        if (c.expect != Expect::either) {
            EXPECT_EQ(o.loaded, c.expect == Expect::loaded) << c.name;
        }
        if (c.error_prefix != nullptr) {
            bool found = false;
            for (const std::string& e : o.errors) {
                found |= e.rfind(c.error_prefix, 0) == 0;
            }
            EXPECT_TRUE(found) << c.name << ": no \"" << c.error_prefix << "\" line among " << o.errors.size()
                               << " errors" << (o.errors.empty() ? "" : ", first: " + o.errors.front());
        }
        // HasFailure covers the whole test so far, so from the first failure on every later case
        // file is kept as well.
        if (!::testing::Test::HasFailure()) {
            std::remove(paths[i].c_str());
        }
    }
    // rmdir removes only an empty directory, so any case file that was kept leaves its directory
    // in place.
    for (const auto& kv : bases) {
        fixture::remove_model(kv.second.model);
    }
    std::remove((dir + "/list.txt").c_str());
    rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// Seeded random corruptions

struct Mutator {
    // Held by reference: the base bytes and layout must outlive the mutator.
    const Bytes& base;
    const Layout& layout;
    std::mt19937_64 rng;
    // Fields grouped by kind; empty groups are removed in the constructor, so a random pick always
    // finds a field, and an index no longer equals a Kind value.
    std::vector<std::vector<const Field*>> by_kind;
    // Fields owned by the tensor last in the table, as shown by their owner name.
    std::vector<const Field*> last_tensor;

    Mutator(const Bytes& b, const Layout& l, uint64_t seed) : base(b), layout(l), rng(seed) {
        by_kind.resize(gguf_layout::k_kind_count);
        for (const Field& f : l.fields) {
            by_kind[static_cast<size_t>(f.kind)].push_back(&f);
            if (f.owner == l.tensors.back().name) {
                last_tensor.push_back(&f);
            }
        }
        by_kind.erase(std::remove_if(by_kind.begin(), by_kind.end(), [](const auto& v) { return v.empty(); }),
                      by_kind.end());
    }

    // Yields a value in [0, n) by modulo, and 0 for n == 0 instead of dividing by zero.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng() % n; }

    // Mostly in the header, where every byte steers the reader.
    uint64_t position(const Bytes& b) {
        // Four picks in five land in the header plus the first 64 data bytes, capped at the file
        // size: data_offset 2000 in a 5000-byte file gives positions below 2064.
        const uint64_t header = std::min<uint64_t>(layout.data_offset + 64, b.size());
        return below(5) != 0 ? below(header) : below(b.size());
    }

    // Boundary values for the field; orig - 1 and the like wrap in unsigned arithmetic, n is all
    // ones at the field's width and top its largest signed value.
    uint64_t interesting(const Field& f, uint64_t orig) {
        const uint64_t n = f.width == 8 ? k_u64_max : 0xffffffffu;
        const uint64_t top = f.width == 8 ? k_i64_max : 0x7fffffffu;
        // below and rng are called for the last entries on every call, so the generator advances
        // whichever value is chosen; runs stay reproducible because the order is fixed.
        const uint64_t values[] = {0,        1,           2,           3,           orig - 1,
                                   orig + 1, orig * 2,    orig + 32,   n,           top,
                                   top + 1,  (1u << 30) + 1, uint64_t{1} << 32, uint64_t{1} << 62,
                                   base.size(), base.size() + 1, below(64), below(1u << 20), rng()};
        uint64_t v = values[below(std::size(values))];
        // For type fields, two picks in three are replaced by a small code below 48, so most
        // mutants hit the type tables rather than only huge values.
        if (f.kind == Kind::tensor_type || f.kind == Kind::value_type || f.kind == Kind::elem_type) {
            v = below(3) == 0 ? v : below(48);
        }
        // 32-bit fields keep only the low 32 bits: 2^32 becomes 0 and 2^62 + 1 becomes 1.
        return f.width == 8 ? v : v & 0xffffffffu;
    }

    void flip_bits(Bytes& b, std::string& what) {
        // One to four flips; the loop stops at once on an empty file.
        const uint64_t k = 1 + below(4);
        for (uint64_t i = 0; i < k && !b.empty(); ++i) {
            const uint64_t pos = position(b);
            const int bit = static_cast<int>(below(8));
            b[pos] ^= static_cast<uint8_t>(1u << bit);
            what += " flip@" + std::to_string(pos) + "." + std::to_string(bit);
        }
    }

    void overwrite_field(Bytes& b, std::string& what) {
        // The last tensor's size is the one claim that no later offset checks, so
        // its fields get a share of their own.
        const auto& fields = below(5) == 0 ? last_tensor : by_kind[below(by_kind.size())];
        const Field& f = *fields[below(fields.size())];
        // A second mutation may follow a truncation, so the field can lie past the end; after an
        // insert or erase it may also sit on other bytes.
        if (f.pos + static_cast<uint64_t>(f.width) > b.size()) {
            return;
        }
        const uint64_t v = interesting(f, gguf_layout::read_le(b, f.pos, f.width));
        gguf_layout::write_le(b, f.pos, f.width, v);
        what += " field@" + std::to_string(f.pos) + "(" + f.owner + ")=" + std::to_string(v);
    }

    void overwrite_run(Bytes& b, std::string& what) {
        const uint64_t pos = position(b);
        // A run of 1 to 16 bytes, clipped at the end of the file.
        const uint64_t n = std::min<uint64_t>(1 + below(16), b.size() - pos);
        // Style 0 writes zeros, 1 writes 0xff, 2 random bytes.
        const int style = static_cast<int>(below(3));
        for (uint64_t i = 0; i < n; ++i) {
            b[pos + i] = style == 0 ? 0x00 : style == 1 ? 0xff : static_cast<uint8_t>(rng());
        }
        what += " run@" + std::to_string(pos) + "x" + std::to_string(n);
    }

    void shift(Bytes& b, std::string& what) {
        const uint64_t pos = position(b);
        // Inserts repeat one random byte value 1 to 8 times; erases take up to that many bytes,
        // clipped at the end.
        const uint64_t n = 1 + below(8);
        if (below(2) == 0) {
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<size_t>(n), static_cast<uint8_t>(rng()));
            what += " insert@" + std::to_string(pos) + "x" + std::to_string(n);
        } else {
            const uint64_t m = std::min<uint64_t>(n, b.size() - pos);
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + m));
            what += " erase@" + std::to_string(pos) + "x" + std::to_string(m);
        }
    }

    void truncate(Bytes& b, std::string& what) {
        uint64_t at;
        // One cut in three falls inside or at the edge of a field: a 4-byte field at 100 is cut
        // anywhere from 100 to 104.
        if (below(3) == 0) {  // right at a field, where a read is cut in two
            const Field& f = layout.fields[below(layout.fields.size())];
            at = f.pos + below(static_cast<uint64_t>(f.width) + 1);
        } else {
            at = position(b);
        }
        // A cut beyond the current end leaves the file as it is.
        b.resize(static_cast<size_t>(std::min<uint64_t>(at, b.size())));
        what += " cut@" + std::to_string(b.size());
    }

    Bytes next(std::string& what) {
        Bytes b = base;
        // One mutant in four gets two mutations, applied in turn to the same copy of the base.
        const uint64_t n = below(4) == 0 ? 2 : 1;
        for (uint64_t i = 0; i < n; ++i) {
            // Of ten draws, three flip bits, four overwrite a field, one overwrites a run, one
            // shifts and one truncates.
            switch (below(10)) {
                case 0: case 1: case 2: flip_bits(b, what); break;
                case 3: case 4: case 5: case 6: overwrite_field(b, what); break;
                case 7: overwrite_run(b, what); break;
                case 8: shift(b, what); break;
                default: truncate(b, what); break;
            }
        }
        return b;
    }
};

// strtoull with base 0 accepts decimal, 0x hex and leading-zero octal; an unset or empty variable
// gives the default.
uint64_t env_or(const char* name, uint64_t def) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : def;
}

// TOVAK_FUZZ_SEED and TOVAK_FUZZ_MUTANTS give a longer or different run by hand;
// the suite always runs the same mutants.
TEST(ModelFuzz, SeededMutantsNeverAbortCrashHangOrOverAllocate) {
    // A fixed default seed gives the same mutants on every run.
    const uint64_t seed = env_or("TOVAK_FUZZ_SEED", 20240611);
    const int k_mutants = static_cast<int>(env_or("TOVAK_FUZZ_MUTANTS", 3000));
    // Files are written and probed 500 at a time, which caps the files on disk at once.
    constexpr int k_batch = 500;
    const Base base = make_base("fuzz_mutation_base", k_base_args);
    ASSERT_TRUE(base.layout.ok);
    Mutator mutator(base.bytes, base.layout, seed);
    const std::string dir = temp_dir("fuzz_mutants");

    int loaded = 0;
    int refused = 0;
    for (int start = 0; start < k_mutants; start += k_batch) {
        std::vector<std::string> paths;
        std::vector<std::string> whats;
        // Mutants come from one generator in order, so mutant i is the same for a given seed
        // whatever the batch size.
        for (int i = start; i < std::min(k_mutants, start + k_batch); ++i) {
            std::string what = "mutant " + std::to_string(i) + ":";
            const Bytes b = mutator.next(what);
            paths.push_back(dir + "/m" + std::to_string(i) + ".gguf");
            whats.push_back(what);
            write_file(paths.back(), b);
        }
        const std::vector<Outcome> outcomes = probe(paths, dir + "/list.txt");
        for (size_t i = 0; i < paths.size(); ++i) {
            // The description carries each mutation applied, so a failure tells how to rebuild the
            // mutant.
            expect_clean(whats[i] + " (" + paths[i] + ")", outcomes[i]);
            if (outcomes[i].death.empty()) {
                std::remove(paths[i].c_str());  // a killer stays on disk for a look
            }
            // A file that never finished counts as neither loaded nor refused.
            loaded += outcomes[i].finished && outcomes[i].loaded;
            refused += outcomes[i].finished && !outcomes[i].loaded;
        }
    }
    // Both roads are taken: the corruptions are neither all harmless nor all fatal.
    EXPECT_GT(loaded, k_mutants / 20);
    EXPECT_GT(refused, k_mutants / 2);
    // The split is printed for a look at how a changed seed or count behaves.
    std::printf("mutants: %d loaded, %d refused\n", loaded, refused);
    std::remove((dir + "/list.txt").c_str());
    // rmdir removes only an empty directory, so it stays when a killer mutant is kept.
    rmdir(dir.c_str());
    fixture::remove_model(base.model);
}

}  // namespace
