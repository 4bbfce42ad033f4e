// Drives the runtime executable over real pipes with a long, seeded mix of
// requests (PING, JUDGE, TRANSCRIBE, malformed lines, unknown commands, huge
// fields) and checks that every answer arrives, in order, with its id and the
// status it must have; samples the child's resident memory as it goes and
// checks that it stays flat after a warm-up. A host leaves this process running
// all day, so losing one answer or leaking a little per request is a fault.
//
//   soak_runtime --runtime EXE --chat CHAT.gguf --moss MOSS.gguf [--expect OK|ERROR|any]
//                [--expect-text TEXT] [--moss ...] --wav FILE.wav [--wav ...]
//                [--requests N] [--seed S] [--warmup F] [--max-growth-mib M] [--weight KIND=N]...
//
// --weight sets a kind's share of the mix (per mille by default: ping 300,
// judge 100, judge-long 10, transcribe 140, transcribe-missing 30, malformed
// 200, unknown 170, huge 50).
// Each --moss starts its own runtime process (the runtime holds one speech
// model); the requests are split evenly between them. --expect and
// --expect-text apply to the TRANSCRIBE answers on real recordings of the
// --moss before them. Every other answer is checked against the protocol's
// fixed texts, and every repeated request (the same JUDGE texts, the same
// recording) must get the same answer as its first occurrence.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "child_process.h"

namespace {

using tovak::base64_decode;
using tovak::base64_encode;

// Every line the runtime cannot serve must get ERROR with this payload. Malformed lines, unknown
// commands and some of the huge variants are all checked against it.
constexpr const char* kInvalid = "invalid runtime command";

// One speech model under test, with what TRANSCRIBE on a real recording must answer. --expect and
// --expect-text fill the most recently added target, so they must follow their --moss.
struct MossTarget {
    std::string path;
    std::string expect = "any";  // status of TRANSCRIBE on a real recording
    std::string expect_text;     // when set, the OK payload it must be
    // Separates "no text expectation" from an expected empty payload, since expect_text alone
    // cannot tell the two apart.
    bool has_text = false;
};

// Request kinds of the mix, in the order of their default weights (per mille).
enum Kind { kPing, kJudge, kJudgeLong, kTranscribe, kTranscribeMissing, kMalformed, kUnknown, kHuge, kKinds };
// Indexed by Kind. --weight matches the text before '=' against these names.
constexpr const char* kKindNames[kKinds] = {"ping",       "judge",     "judge-long", "transcribe",
                                            "transcribe-missing", "malformed", "unknown", "huge"};

struct Options {
    // The defaults add up to 1000, which makes them per mille. Mix::next divides by the actual
    // sum, so any non-negative values act as relative shares.
    int weights[kKinds] = {300, 100, 10, 140, 30, 200, 170, 50};
    std::string runtime;
    std::string chat;
    std::vector<MossTarget> moss;
    std::vector<std::string> wavs;
    long requests = 10000;
    unsigned seed = 1;
    double warmup = 0.1;
    double max_growth_mib = 16.0;
    // Also the upper bound on the pending queue in soak_one. A request is queued only while fewer
    // than this many are unanswered.
    int window = 16;  // requests in flight at once
};

// What an answer must be. `status` "any" accepts OK and ERROR; `key` non-empty
// means: the same answer as the first request with this key.
struct Expect {
    // Used in failure messages and as the prefix of the status_counts keys, so requests with the
    // same summary are counted together.
    std::string line_summary;
    std::string id;
    std::string status;
    std::string payload;
    bool check_payload = false;
    bool json_object = false;  // the OK payload holds a '{' ... '}'
    std::string key;
};

[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "soak_runtime: %s\n", msg);
    std::fprintf(stderr,
                 "usage: soak_runtime --runtime EXE --chat CHAT.gguf --moss MOSS.gguf [--expect OK|ERROR|any]\n"
                 "       [--expect-text TEXT] [--moss ...] --wav FILE.wav [--wav ...] [--requests N] [--seed S]\n"
                 "       [--warmup FRACTION] [--max-growth-mib M] [--window N] [--weight KIND=N]...\n");
    std::exit(2);
}

// Any bad argument ends the process with exit status 2 through usage. Order matters only for
// --expect and --expect-text, which attach to the last --moss seen so far.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument, advancing the loop index, so a flag and its value take two
        // slots.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--runtime") {
            o.runtime = value();
        } else if (a == "--chat") {
            o.chat = value();
        } else if (a == "--moss") {
            MossTarget t;
            t.path = value();
            o.moss.push_back(t);
        } else if (a == "--expect" || a == "--expect-text") {
            if (o.moss.empty()) usage((a + " must follow a --moss").c_str());
            const std::string v = value();
            if (a == "--expect") {
                if (v != "OK" && v != "ERROR" && v != "any") usage("--expect takes OK, ERROR or any");
                o.moss.back().expect = v;
            } else {
                o.moss.back().expect_text = v;
                o.moss.back().has_text = true;
            }
        } else if (a == "--wav") {
            o.wavs.push_back(value());
        } else if (a == "--requests") {
            o.requests = std::atol(value().c_str());
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--warmup") {
            o.warmup = std::atof(value().c_str());
        } else if (a == "--max-growth-mib") {
            o.max_growth_mib = std::atof(value().c_str());
        } else if (a == "--weight") {
            const std::string v = value();
            const size_t eq = v.find('=');
            int k = 0;
            while (k < kKinds && v.compare(0, eq, kKindNames[k]) != 0) ++k;
            if (eq == std::string::npos || k == kKinds) usage(("--weight takes KIND=N, not " + v).c_str());
            // atoi reads the text after '='. A non-numeric value gives 0, which switches that kind
            // off.
            o.weights[k] = std::atoi(v.c_str() + eq + 1);
            if (o.weights[k] < 0) usage("weights are not negative");
        } else if (a == "--window") {
            o.window = std::atoi(value().c_str());
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (o.runtime.empty() || o.chat.empty() || o.moss.empty() || o.wavs.empty()) {
        usage("--runtime, --chat, --moss and --wav are required");
    }
    int total_weight = 0;
    for (int w : o.weights) total_weight += w;
    // A zero total would make the modulo in Mix::next divide by zero, so at least one kind must
    // have weight.
    if (total_weight < 1) usage("the weights add up to nothing");
    // Warm-up must stay below 1 so that growth keeps at least the samples at the end of the run.
    if (o.requests < 1 || o.window < 1 || o.warmup < 0 || o.warmup >= 1) {
        usage("--requests and --window must be positive, --warmup in [0, 1)");
    }
    return o;
}

// ---------------------------------------------------------------------------
// The request mix

class Mix {
public:
    // The Mix holds the Options and the target by reference, so both must outlive it. The same
    // seed and options give the same sequence of lines.
    Mix(const Options& o, const MossTarget& moss, unsigned seed) : o_(o), moss_(moss), rng_(seed) {
        transcripts_ = {
            "Anna will send the revised budget to the customer by Friday.",
            "We talked about the weather and lunch.",
            "负责人是王强，下周三上线。",
            "",
        };
        // Empty, short and 9000-byte organisation contexts. The last one is longer than the 8000
        // bytes named for the huge variant.
        orgs_ = {"", "Tovak GmbH, B2B software, 40 people.", std::string(9000, 'o')};
        // Prompt of far more than 4096 tokens: never decoded, fallback verdict.
        long_transcript_.reserve(48000);
        while (long_transcript_.size() < 48000) long_transcript_ += "the release slips again, nobody owns it. ";
    }

    // The next request line (without its line feed) and what its answer must be.
    void next(long index, std::string* line, Expect* e) {
        // "s" plus the request index, so ids are unique within one runtime process.
        const std::string id = "s" + std::to_string(index);
        int total = 0;
        for (int w : o_.weights) total += w;
        // Weighted draw. With the default weights, a draw of 450 passes ping (450-300=150), judge
        // (150-100=50) and judge-long (50-10=40), then stops at transcribe because 40<140. The
        // draw happens even when the lines below override the kind, so the random sequence does
        // not depend on that override.
        int pick = static_cast<int>(rng_() % static_cast<unsigned>(total));
        int kind = 0;
        while (pick >= o_.weights[kind]) pick -= o_.weights[kind++];
        // The first requests go through every kind of a non-zero weight and
        // every huge variant, so that each buffer's high-water mark is reached
        // within the warm-up.
        if (index < kKinds) {
            // Requests 0..7 take kind 0..7 in turn, or PING where that kind's weight is zero.
            // Requests 8..13 then force huge variants 0..5 if huge has weight.
            kind = o_.weights[index] > 0 ? static_cast<int>(index) : kPing;
        } else if (index < kKinds + kHugeVariants && o_.weights[kHuge] > 0) {
            kind = kHuge;
            // huge() consumes this forced variant once and then resets it.
            huge_variant_ = static_cast<int>(index - kKinds);
        }
        *e = Expect();
        e->id = id;
        if (kind == kPing) {
            *line = "PING\t" + id;
            fixed(e, "ping", "OK", "pong");
        } else if (kind == kJudge) {
            // The transcript and organisation are drawn independently. The key ties the answer to
            // that exact pair, so every repeat must match its first answer.
            const size_t t = rng_() % transcripts_.size(), g = rng_() % orgs_.size();
            *line = judge(id, transcripts_[t], orgs_[g]);
            e->line_summary = "JUDGE transcript " + std::to_string(t) + " org " + std::to_string(g);
            e->status = "OK";
            // Only requires a '{' and a '}' somewhere in an OK payload; the JSON itself is not
            // parsed.
            e->json_object = true;
            e->key = "judge " + std::to_string(t) + " " + std::to_string(g);
        } else if (kind == kJudgeLong) {
            *line = judge(id, long_transcript_, "");
            e->line_summary = "JUDGE long transcript";
            e->status = "OK";
            e->json_object = true;
            e->key = "judge long";
        } else if (kind == kTranscribe) {
            const size_t w = rng_() % o_.wavs.size();
            *line = "TRANSCRIBE\t" + id + "\t" + base64_encode(o_.wavs[w]);
            e->line_summary = "TRANSCRIBE " + o_.wavs[w];
            e->status = moss_.expect;
            if (moss_.has_text) {
                e->payload = moss_.expect_text;
                e->check_payload = true;
            }
            // One key per recording index, so every TRANSCRIBE of the same file must repeat the
            // first status and payload.
            e->key = "transcribe " + std::to_string(w);
        } else if (kind == kTranscribeMissing) {
            *line = "TRANSCRIBE\t" + id + "\t" + base64_encode("/nonexistent/soak/missing.wav");
            e->line_summary = "TRANSCRIBE missing file";
            e->status = "ERROR";
            e->key = "transcribe missing";
        } else if (kind == kMalformed) {
            malformed(id, line, e);
        } else if (kind == kUnknown) {
            unknown_command(id, line, e);
        } else {
            huge(id, line, e);
        }
    }

private:
    static std::string judge(const std::string& id, const std::string& transcript, const std::string& org) {
        return "JUDGE\t" + id + "\t" + base64_encode(transcript) + "\t" + base64_encode(org);
    }

    static void fixed(Expect* e, const char* summary, const char* status, const std::string& payload) {
        e->line_summary = summary;
        e->status = status;
        e->payload = payload;
        e->check_payload = true;
    }

    // The id the runtime must echo for a line it cannot serve.
    static std::string id_of(const std::string& line) {
        // A line with no TAB gives "unknown". Otherwise the id is the text between the first and
        // second TAB, or to the end of the line. For example, "PING\ts5\textra" gives "s5", and a
        // line of only TABs gives "".
        const size_t t1 = line.find('\t');
        if (t1 == std::string::npos) return "unknown";
        const size_t t2 = line.find('\t', t1 + 1);
        return line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    }

    void invalid(const std::string& line, Expect* e, const char* summary) {
        fixed(e, summary, "ERROR", kInvalid);
        e->id = id_of(line);
    }

    // Each case differs from a valid request in field count, field content, whitespace or command
    // spelling. All of them must get the invalid-command answer with the id that id_of extracts.
    void malformed(const std::string& id, std::string* line, Expect* e) {
        switch (rng_() % 10) {
            case 0: *line = ""; break;
            case 1: *line = "PING"; break;
            case 2: *line = "PING\t" + id + "\textra"; break;
            case 3: *line = "TRANSCRIBE\t" + id; break;
            case 4: *line = "JUDGE\t" + id + "\t" + base64_encode("only one field"); break;
            case 5: *line = "TRANSCRIBE\t" + id + "\tQUJD\tQUJD"; break;
            case 6: *line = "\t\t\t\t\t"; break;
            case 7: *line = "\r"; break;
            case 8: *line = " PING\t" + id; break;
            default: {
                // Random bytes after a prefix that is no command: any field count.
                std::string s = "X";
                const size_t n = rng_() % 200;
                for (size_t i = 0; i < n; ++i) {
                    char c = static_cast<char>(rng_() % 256);
                    if (c == '\n') c = '\t';
                    s += c;
                }
                *line = s;
            }
        }
        invalid(*line, e, "malformed");
    }

    void unknown_command(const std::string& id, std::string* line, Expect* e) {
        // Near misses of real commands: wrong case, a trailing space, a reply word, and a control
        // byte.
        static const char* const commands[] = {"ping", "HELLO", "PONG", "transcribe", "Judge", "PING ", "QUIT", "\x01"};
        const char* c = commands[rng_() % (sizeof(commands) / sizeof(commands[0]))];
        // One to four fields. With one field the line has no TAB, so the expected id is "unknown".
        const int fields = 1 + static_cast<int>(rng_() % 4);
        std::string s = c;
        if (fields >= 2) s += "\t" + id;
        for (int f = 2; f < fields; ++f) s += "\t" + base64_encode("x");
        *line = s;
        invalid(*line, e, "unknown command");
    }

    void huge(const std::string& id, std::string* line, Expect* e) {
        // A variant forced during the warm-up is used once; after that the variant is drawn at
        // random.
        const int variant = huge_variant_ >= 0 ? huge_variant_ : static_cast<int>(rng_() % kHugeVariants);
        huge_variant_ = -1;
        switch (variant) {
            case 0: {  // an id of 256 KiB is echoed whole
                // The id is the normal id plus 256 KiB, so it is still unique and must come back
                // in full.
                const std::string big_id = id + std::string(256 * 1024, 'i');
                *line = "PING\t" + big_id;
                fixed(e, "PING huge id", "OK", "pong");
                e->id = big_id;
                break;
            }
            case 1:
                *line = "NOPE\t" + id + "\t" + std::string(1 << 20, 'A');
                // Unknown command with a 1 MiB field. The id is the second field, so the normal id
                // must be echoed.
                invalid(*line, e, "unknown command, 1 MiB field");
                break;
            case 2:  // an organisation context of 1 MiB: only its first 8000 bytes count
                *line = judge(id, transcripts_[0], std::string(1 << 20, 'o'));
                e->line_summary = "JUDGE huge organisation context";
                e->status = "OK";
                e->json_object = true;
                e->key = "judge huge org";
                break;
            case 3:
                *line = "TRANSCRIBE\t" + id + "\t" + base64_encode("/nonexistent/" + std::string(64 * 1024, 'p'));
                e->line_summary = "TRANSCRIBE huge path";
                e->status = "ERROR";
                e->key = "transcribe huge path";
                break;
            case 4:
                *line = std::string(1 << 20, '\t');
                invalid(*line, e, "1 MiB of TABs");
                break;
            default:
                *line = "PING\t" + id + "\t" + std::string(512 * 1024, 'Q');
                // PING takes exactly two fields, so a third one makes the line invalid.
                invalid(*line, e, "PING with a huge third field");
        }
    }

    // Must equal the number of cases in huge's switch (0..5) and the number of requests the
    // warm-up forces.
    static constexpr int kHugeVariants = 6;
    int huge_variant_ = -1;
    const Options& o_;
    const MossTarget& moss_;
    std::mt19937 rng_;
    std::vector<std::string> transcripts_;
    std::vector<std::string> orgs_;
    std::string long_transcript_;
};

// ---------------------------------------------------------------------------
// The child process

tovak::ChildProcess spawn(const std::vector<std::string>& argv) {
    tovak::ChildProcess c;
    if (!tovak::spawn_child(argv, tovak::ChildOptions{}, &c)) {
        std::perror("pipe or fork");
        std::exit(2);
    }
    // The loop polls both directions of the pipes. Making stdin non-blocking means a 1 MiB line is
    // written in pieces, and a slow reader never stalls the loop while the child's output fills
    // up.
    fcntl(c.in, F_SETFL, O_NONBLOCK);
    return c;
}

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long rss_kib(pid_t pid) {
    // Reads /proc/<pid>/status word by word until the "VmRSS:" key; the number after it is in kB.
    // This works only where /proc has that format, such as Linux.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long v = -1;
            f >> v;
            return v;
        }
        // Skips the rest of a line whose first word is not the key.
        f.ignore(1 << 16, '\n');
    }
    return -1;
}

struct Sample {
    long answered;
    long rss;
};

struct RunResult {
    bool ok = true;
    long answered = 0;
    double seconds = 0;
    std::vector<Sample> samples;
    // Keys look like "summary -> STATUS", and std::map prints them sorted.
    std::map<std::string, long> status_counts;
    std::string error;
};

// Keeps the first 120 bytes and shows non-printable bytes as \xNN, so "a\tb" becomes "a\x09b".
// Longer input also gets its total length appended.
std::string shorten(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < 120; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : "\\x" + [c] {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            return std::string(b);
        }();
    }
    if (s.size() > 120) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

// Checks one answer line against its expectation; "" when it holds.
std::string check(const std::string& raw, const Expect& e, std::map<std::string, std::string>* first_seen) {
    // An answer must be exactly three fields. For example, "OK\ts1\tcG9uZw==" splits into status
    // OK, id s1 and the payload "pong".
    const size_t t1 = raw.find('\t');
    const size_t t2 = t1 == std::string::npos ? t1 : raw.find('\t', t1 + 1);
    if (t2 == std::string::npos || raw.find('\t', t2 + 1) != std::string::npos) {
        return "answer is not three TAB-separated fields: " + shorten(raw);
    }
    const std::string status = raw.substr(0, t1);
    const std::string id = raw.substr(t1 + 1, t2 - t1 - 1);
    const std::string enc = raw.substr(t2 + 1);
    const std::string payload = base64_decode(enc);
    // Decoding and then re-encoding must give back the same text. This rejects any encoding that
    // this base64 pair would not produce itself.
    if (base64_encode(payload) != enc) return "payload is not canonical base64: " + shorten(enc);
    if (id != e.id) return "id " + shorten(id) + ", expected " + shorten(e.id);
    if (status != "OK" && status != "ERROR") return "status " + shorten(status);
    if (e.status != "any" && status != e.status) {
        return "status " + status + " (" + shorten(payload) + "), expected " + e.status;
    }
    // status is OK or ERROR at this point, so a payload expectation only applies when Expect names
    // the same status. An --expect-text takes effect only together with --expect OK or ERROR.
    if (e.check_payload && status == e.status && payload != e.payload) {
        return "payload " + shorten(payload) + ", expected " + shorten(e.payload);
    }
    if (e.json_object && status == "OK" &&
        (payload.find('{') == std::string::npos || payload.find('}') == std::string::npos)) {
        return "payload holds no JSON object: " + shorten(payload);
    }
    // Stores the first status and payload for each key. Every later answer under that key must be
    // byte-identical to it.
    if (!e.key.empty()) {
        const std::string answer = status + "\t" + payload;
        auto it = first_seen->find(e.key);
        if (it == first_seen->end()) {
            first_seen->emplace(e.key, answer);
        } else if (it->second != answer) {
            return "answer " + shorten(answer) + " differs from the first answer " + shorten(it->second);
        }
    }
    return "";
}

// Starts one runtime with the speech model and chat model paths as arguments. It waits for READY,
// keeps up to window requests in flight, and sends requests plus a final PING. It closes stdin
// once everything is answered and reads until stdout and stderr both close.
RunResult soak_one(const Options& o, const MossTarget& moss, long requests, unsigned seed) {
    RunResult r;
    Mix mix(o, moss, seed);
    const tovak::ChildProcess child = spawn({o.runtime, moss.path, o.chat});
    const auto t0 = std::chrono::steady_clock::now();

    std::deque<Expect> pending;
    std::map<std::string, std::string> first_seen;
    std::string out_buf, err_tail, write_buf;
    size_t write_pos = 0;
    long sent = 0;
    bool ready = false, final_sent = false, in_open = true;
    bool out_open = true, err_open = true;
    // Aims at about 200 memory samples. For example, 10000 requests sample every 50 answers, and
    // fewer than 200 requests sample every answer.
    const long sample_every = std::max(1L, requests / 200);
    char buf[1 << 16];

    // Keeps only the first failure. Later problems are still counted but not reported.
    auto fail = [&](const std::string& what) {
        if (r.ok) {
            r.ok = false;
            r.error = what;
        }
    };

    while (out_open || err_open) {
        // Queue the next request when the window has room and nothing is half written.
        if (ready && in_open && write_pos == write_buf.size() && static_cast<int>(pending.size()) < o.window) {
            write_buf.clear();
            write_pos = 0;
            Expect e;
            bool queued = false;
            if (sent < requests) {
                mix.next(sent, &write_buf, &e);
                ++sent;
                queued = true;
            } else if (!final_sent) {
                // The last request: the process must still answer a plain PING.
                write_buf = "PING\tfinal";
                e.line_summary = "final PING";
                e.id = "final";
                e.status = "OK";
                e.payload = "pong";
                e.check_payload = true;
                final_sent = true;
                queued = true;
            }
            if (queued) {
                write_buf += '\n';
                pending.push_back(e);
            }
        }
        // stdin is closed only after every answer has arrived, so the runtime sees end of input
        // while idle and must then exit with status 0.
        if (ready && in_open && write_pos == write_buf.size() && final_sent && pending.empty()) {
            close(child.in);
            in_open = false;
        }

        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {child.out, POLLIN, 0};
        if (err_open) fds[n++] = {child.err, POLLIN, 0};
        const bool want_write = in_open && write_pos < write_buf.size();
        // Asks for POLLOUT only while bytes are left to write, so poll does not spin on an
        // always-writable pipe.
        if (want_write) fds[n++] = {child.in, POLLOUT, 0};
        // No timeout, so poll waits until a pipe has data, space or a hangup. EINTR just restarts
        // the iteration.
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            fail(std::string("poll: ") + std::strerror(errno));
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == child.in) {
                const ssize_t w = write(child.in, write_buf.data() + write_pos, write_buf.size() - write_pos);
                if (w > 0) {
                    write_pos += static_cast<size_t>(w);
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    fail(std::string("writing a request: ") + std::strerror(errno));
                    close(child.in);
                    in_open = false;
                }
                continue;
            }
            // A hangup or error shows up in revents too. The read then returns 0 or -1, which
            // closes that stream below.
            const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (fds[i].fd == child.err) {
                if (got <= 0) {
                    err_open = false;
                } else {
                    err_tail.append(buf, static_cast<size_t>(got));
                    // Keeps roughly the last 4 to 8 KiB of the runtime's standard error for the
                    // failure report.
                    if (err_tail.size() > 8192) err_tail.erase(0, err_tail.size() - 4096);
                }
                continue;
            }
            if (got <= 0) {
                out_open = false;
                continue;
            }
            out_buf.append(buf, static_cast<size_t>(got));
            size_t pos = 0;
            // Handles every complete line in the buffer. A partial line stays in out_buf until its
            // line feed arrives.
            for (size_t lf; (lf = out_buf.find('\n', pos)) != std::string::npos; pos = lf + 1) {
                const std::string raw = out_buf.substr(pos, lf - pos);
                if (!ready) {
                    // A wrong first line is recorded as a failure but still counts as the start,
                    // so the run goes on and collects everything else.
                    if (raw != "READY") fail("first line is not READY: " + shorten(raw));
                    ready = true;
                    continue;
                }
                if (pending.empty()) {
                    fail("an answer no request asked for: " + shorten(raw));
                    continue;
                }
                // Answers are matched to requests strictly in FIFO order, so an answer that is
                // missing or out of order shows up as an id mismatch.
                const Expect e = pending.front();
                pending.pop_front();
                const std::string bad = check(raw, e, &first_seen);
                if (!bad.empty()) {
                    fail("answer " + std::to_string(r.answered) + " (" + e.line_summary + "): " + bad);
                }
                r.status_counts[e.line_summary + " -> " + raw.substr(0, raw.find('\t'))]++;
                ++r.answered;
                // The sample is taken from the child at that moment. rss_kib gives -1 if it cannot
                // be read, and growth skips those samples.
                if (r.answered % sample_every == 0) r.samples.push_back({r.answered, rss_kib(child.pid)});
            }
            out_buf.erase(0, pos);
        }
        // Once stdout has closed no answer can come back, so stop sending.
        if (!out_open && in_open) {
            close(child.in);
            in_open = false;
        }
    }
    if (in_open) close(child.in);
    close(child.out);
    close(child.err);
    int status = 0;
    // Reaps the child only after its pipes are closed. If the child is still waiting for input,
    // the closed stdin ends that wait.
    waitpid(child.pid, &status, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Bytes left in out_buf mean the last answer had no line feed.
    if (!out_buf.empty()) fail("output ends inside a line: " + shorten(out_buf));
    if (!pending.empty()) {
        fail(std::to_string(pending.size()) + " requests got no answer, the first: " + pending.front().line_summary);
    }
    if (WIFSIGNALED(status)) {
        fail("the runtime was killed by signal " + std::to_string(WTERMSIG(status)));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("the runtime exited with status " + std::to_string(WEXITSTATUS(status)));
    }
    // Adds the saved stderr tail to the first error message only.
    if (!r.ok) r.error += "\nlast standard error of the runtime:\n" + err_tail;
    return r;
}

// Resident memory after the warm-up against its later course.
struct Growth {
    // -1 means no usable sample came after the warm-up.
    long base_kib = -1, final_kib = -1, max_kib = -1;
    double slope_kib_per_1000 = 0;
};

// Keeps readable samples taken at or after the warm-up fraction of the last sampled answer count.
// For example, with warm-up 0.1 and the last sample at 10000, samples from 1000 on are kept.
Growth growth(const std::vector<Sample>& samples, double warmup) {
    Growth g;
    std::vector<Sample> after;
    const long total = samples.empty() ? 0 : samples.back().answered;
    for (const Sample& s : samples) {
        if (s.rss >= 0 && static_cast<double>(s.answered) >= warmup * static_cast<double>(total)) after.push_back(s);
    }
    if (after.empty()) return g;
    g.base_kib = after.front().rss;
    g.final_kib = after.back().rss;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& s : after) {
        g.max_kib = std::max(g.max_kib, s.rss);
        // x is measured in thousands of answers, so the slope comes out directly in KiB per 1000
        // requests.
        const double x = static_cast<double>(s.answered) / 1000.0, y = static_cast<double>(s.rss);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double m = static_cast<double>(after.size());
    const double den = m * sxx - sx * sx;
    // Least-squares slope. It needs at least two different x values, otherwise den is 0 and the
    // slope stays 0.
    if (after.size() >= 2 && den > 0) g.slope_kib_per_1000 = (m * sxy - sx * sy) / den;
    return g;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // With SIGPIPE ignored, writing to a runtime that has died gives an EPIPE error, which is
    // reported instead of killing the soak.
    signal(SIGPIPE, SIG_IGN);
    bool all_ok = true;
    // Ceiling division. For example, 10000 requests over 3 models give per = 3334, and the counts
    // are 3334, 3334 and 3332.
    const long per = (o.requests + static_cast<long>(o.moss.size()) - 1) / static_cast<long>(o.moss.size());
    for (size_t m = 0; m < o.moss.size(); ++m) {
        const long count = std::min(per, o.requests - per * static_cast<long>(m));
        // Happens when there are more models than requests. For example, 2 requests over 3 models
        // give per = 1, and the third model gets 0 and is skipped.
        if (count <= 0) break;
        // Each model gets its own seed, so their mixes differ while staying reproducible.
        const RunResult r = soak_one(o, o.moss[m], count, o.seed + static_cast<unsigned>(m));
        const Growth g = growth(r.samples, o.warmup);
        std::printf("soak: model %s: %ld of %ld requests answered in %.1f s (%.0f per second)\n", o.moss[m].path.c_str(),
                    r.answered, count + 1, r.seconds, static_cast<double>(r.answered) / std::max(r.seconds, 1e-9));
        for (const auto& [what, n] : r.status_counts) std::printf("soak:   %7ld  %s\n", n, what.c_str());
        const double growth_mib = static_cast<double>(g.final_kib - g.base_kib) / 1024.0;
        const double peak_mib = static_cast<double>(g.max_kib - g.base_kib) / 1024.0;
        std::printf("soak:   resident memory after warm-up (%.0f%%): %.1f MiB, at the end %.1f MiB, growth %+.2f MiB, "
                    "highest %+.2f MiB over the start, trend %+.1f KiB per 1000 requests (%zu samples)\n",
                    o.warmup * 100, static_cast<double>(g.base_kib) / 1024.0, static_cast<double>(g.final_kib) / 1024.0,
                    growth_mib, peak_mib, g.slope_kib_per_1000, r.samples.size());
        bool ok = r.ok;
        if (!r.ok) std::printf("soak:   FAILED: %s\n", r.error.c_str());
        if (g.base_kib < 0) {
            std::printf("soak:   FAILED: no memory samples after the warm-up\n");
            ok = false;
        } else if (growth_mib > o.max_growth_mib || peak_mib > o.max_growth_mib) {
            std::printf("soak:   FAILED: resident memory grew by more than %.1f MiB after the warm-up\n",
                        o.max_growth_mib);
            ok = false;
        }
        all_ok = all_ok && ok;
    }
    std::printf("soak: %s\n", all_ok ? "passed" : "FAILED");
    // Exit status 1 on any failure, 2 on usage errors (from parse), 0 when every model passed.
    return all_ok ? 0 : 1;
}
