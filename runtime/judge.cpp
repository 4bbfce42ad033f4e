#include "judge.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

#include "base64.h"
#include "llama.h"

namespace tovak {

namespace {

constexpr size_t kMaxOrgContextBytes = 8000;
constexpr int kMaxPromptTokens = 4096;
constexpr int kRoomTokens = 256;
constexpr int kMaxNewTokens = 180;
constexpr int kPieceBytes = 256;
constexpr const char kFallbackNote0[] =
    "[runtime] MiniCPM5 response was incomplete after 0 tokens; using conservative local fallback\n";

const std::string kSystemMessage =
    "你是工作会议的本地隐私价值过滤器。只输出一个 JSON 对象，不要解释。JSON 格式为：{\"valuable\":false,"
    "\"valueLabel\":null,\"confidence\":0.0,\"channels\":[]}。只有明确的工作决定、承诺、待办、风险、客户或竞品"
    "事实才是 valuable=true；闲聊、天气、饮食、情绪和不明确讨论必须为 false。true 时 channels 必须包含 "
    "cloud_db 和 cloud_agent，false 时 channels 必须为空。";

const std::string kPositiveVerdict =
    "{\"valuable\":true,\"valueLabel\":\"meeting-signal\",\"confidence\":0.35,\"channels\":[\"cloud_db\","
    "\"cloud_agent\"]}";
const std::string kNegativeVerdict = "{\"valuable\":false,\"valueLabel\":null,\"confidence\":0.2,\"channels\":[]}";

const char* const kKeywords[] = {"决定", "确认", "承诺", "待办", "完成", "截止",
                                 "发布", "客户", "竞品", "风险", "负责人", "上线"};

// Renders the two messages with the model's template (ChatML when it has
// none), assistant turn opened. Empty with the error recorded on failure.
bool render_prompt(Runtime& rt, const std::string& user, std::string* prompt) {
    const llama_chat_message messages[2] = {{"system", kSystemMessage.c_str()}, {"user", user.c_str()}};
    const char* tmpl = llama_model_chat_template(rt.chat_model, nullptr);
    const int32_t n = llama_chat_apply_template(tmpl, messages, 2, true, nullptr, 0);
    if (n < 1) {
        rt.set_error("MiniCPM5 chat template is unsupported");
        return false;
    }
    std::vector<char> buf(static_cast<size_t>(n), '\0');
    if (llama_chat_apply_template(tmpl, messages, 2, true, buf.data(), n) != n) {
        rt.set_error("MiniCPM5 chat template formatting failed");
        return false;
    }
    prompt->assign(buf.data(), buf.size());
    return true;
}

// A stretch of the prompt and how it is tokenized: the template's own text
// with special-token parsing, the host's fields as plain text, so that a
// transcript cannot write the template's control tokens.
struct Segment {
    size_t begin;
    size_t end;
    bool plain;
};

// Whether special-token parsing would find a control token in `text`.
bool holds_control_text(const llama_vocab* vocab, const std::string& text) {
    if (text.empty()) {
        return false;
    }
    const int32_t n = llama_vocab_n_tokens(vocab);
    for (int32_t t = 0; t < n; ++t) {
        if ((llama_vocab_get_attr(vocab, t) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) == 0) {
            continue;
        }
        const char* token_text = llama_vocab_get_text(vocab, t);
        if (token_text != nullptr && token_text[0] != '\0' && text.find(token_text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// How the prompt is tokenized. When neither host field holds a control token's
// text, the whole prompt with special parsing, exactly as it always was;
// otherwise the fields' bytes are tokenized as plain text and the template's
// text around them with parsing. The fields are found through the user
// message, which the template carries verbatim; a template that changes it
// gets the whole prompt as plain text, which no field can steer.
std::vector<Segment> prompt_segments(const llama_vocab* vocab, const std::string& prompt, const UserMessage& user) {
    const std::string org = user.text.substr(user.org_offset, user.org_length);
    const std::string transcript = user.text.substr(user.transcript_offset, user.transcript_length);
    if (!holds_control_text(vocab, org) && !holds_control_text(vocab, transcript)) {
        return {{0, prompt.size(), false}};
    }
    const size_t at = prompt.find(user.text);
    if (at == std::string::npos) {
        return {{0, prompt.size(), true}};
    }
    const size_t o = at + user.org_offset;
    const size_t t = at + user.transcript_offset;
    return {{0, o, false},
            {o, o + user.org_length, true},
            {o + user.org_length, t, false},
            {t, t + user.transcript_length, true},
            {t + user.transcript_length, prompt.size(), false}};
}

// Longest token text of the vocabulary in bytes: no token covers more prompt
// bytes than this, so a prompt longer than kMaxPromptTokens times it cannot
// fit the limit.
size_t longest_token_bytes(const llama_vocab* vocab) {
    size_t longest = 1;
    const int32_t n = llama_vocab_n_tokens(vocab);
    for (int32_t t = 0; t < n; ++t) {
        const char* text = llama_vocab_get_text(vocab, t);
        if (text != nullptr) {
            longest = std::max(longest, std::strlen(text));
        }
    }
    return longest;
}

// llama.cpp pre-tokenizes this vocabulary with std::regex, whose recursion
// depth grows with the length of a run of same-class characters (about 300
// bytes of stack per character): a long unbroken transcript overflows an
// ordinary stack. Tokenization therefore runs on a thread whose stack is
// sized for the prompt.
constexpr size_t kStackBase = 32u << 20;
constexpr size_t kStackPerPromptByte = 1024;
constexpr size_t kStackMax = 1u << 30;
// Some systems (macOS) refuse a stack size that is not a whole number of
// pages; 64 KiB is a multiple of every page size in use.
constexpr size_t kStackGranule = 64u << 10;

struct TokenizeJob {
    const llama_vocab* vocab;
    const std::string* prompt;
    std::vector<Segment> segments;
    std::vector<llama_token>* tokens;
    bool ok;
};

// Appends the tokens of one segment; false when llama.cpp fails on it.
bool tokenize_segment(const TokenizeJob& job, const Segment& seg, bool first) {
    const char* text = job.prompt->data() + seg.begin;
    const auto len = static_cast<int32_t>(seg.end - seg.begin);
    // Beginning-of-text tokens go before the first segment only.
    const bool add_special = first;
    const int32_t need = llama_tokenize(job.vocab, text, len, nullptr, 0, add_special, !seg.plain);
    if (need == 0 && !first) {
        return true;
    }
    if (need >= 0 || need == INT32_MIN) {
        return false;
    }
    const size_t at = job.tokens->size();
    job.tokens->resize(at + static_cast<size_t>(-need), 0);
    const int32_t n = llama_tokenize(job.vocab, text, len, job.tokens->data() + at, -need, add_special, !seg.plain);
    if (n < 0) {
        return false;
    }
    job.tokens->resize(at + static_cast<size_t>(n));
    return true;
}

void tokenize(TokenizeJob* job) {
    job->tokens->clear();
    // A vocabulary that ends every text with its end token puts it after the
    // first segment, where the special tokens are added; it belongs at the end.
    const bool move_eos = job->segments.size() > 1 && llama_vocab_get_add_eos(job->vocab);
    bool eos_moved = false;
    for (size_t i = 0; i < job->segments.size(); ++i) {
        if (!tokenize_segment(*job, job->segments[i], i == 0)) {
            return;
        }
        if (i == 0 && move_eos && !job->tokens->empty() && job->tokens->back() == llama_vocab_eos(job->vocab)) {
            job->tokens->pop_back();
            eos_moved = true;
        }
    }
    if (eos_moved) {
        job->tokens->push_back(llama_vocab_eos(job->vocab));
    }
    job->ok = !job->tokens->empty();
}

void* tokenize_job(void* arg) {
    auto* job = static_cast<TokenizeJob*>(arg);
    // llama.cpp's pre-tokenizer throws when its regex engine gives up (or
    // memory runs out); escaping a thread's routine would end the process.
    try {
        tokenize(job);
    } catch (...) {
        job->ok = false;
    }
    return nullptr;
}

bool run_tokenize_job(TokenizeJob* job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_t thread;
    const size_t stack = tokenize_stack_bytes(job->prompt->size());
    bool started = pthread_attr_setstacksize(&attr, stack) == 0 &&
                   pthread_create(&thread, &attr, tokenize_job, job) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
        started = pthread_join(thread, nullptr) == 0;
    }
    return started && job->ok;
}

// Fills `tokens`, or leaves them empty and sets *over_limit when the prompt is
// certainly longer than the token limit (it is then never tokenized).
bool tokenize_prompt(Runtime& rt, const llama_vocab* vocab, const std::string& prompt,
                     const std::vector<Segment>& segments, std::vector<llama_token>* tokens, bool* over_limit) {
    *over_limit = false;
    tokens->clear();
    const size_t longest = longest_token_bytes(vocab);
    if (prompt.size() / longest > static_cast<size_t>(kMaxPromptTokens) ||
        tokenize_stack_bytes(prompt.size()) > kStackMax) {
        *over_limit = true;
        return true;
    }
    TokenizeJob job = {vocab, &prompt, segments, tokens, false};
    if (!run_tokenize_job(&job)) {
        tokens->clear();
        rt.set_error("MiniCPM5 prompt tokenization failed");
        return false;
    }
    return true;
}

}  // namespace

size_t tokenize_stack_bytes(size_t prompt_bytes) {
    const size_t wanted = kStackBase + prompt_bytes * kStackPerPromptByte;
    return (wanted + kStackGranule - 1) / kStackGranule * kStackGranule;
}

const std::string& judge_system_message() { return kSystemMessage; }

int judge_thread_count(unsigned processors) {
    int t = static_cast<int>(std::min(processors, 1024u));
    if (t >= 3) {
        t -= 2;
    }
    if (t >= 8) {
        t = 8;
    }
    if (t < 3) {
        t = 2;
    }
    return t;
}

UserMessage compose_user_message(const std::string& transcript, const std::string& org_context) {
    UserMessage m;
    m.text = "组织背景：";
    m.org_offset = m.text.size();
    m.org_length = std::min(org_context.size(), kMaxOrgContextBytes);
    m.text.append(org_context, 0, m.org_length);
    m.text += "\n转写：";
    m.transcript_offset = m.text.size();
    m.transcript_length = transcript.size();
    m.text += transcript;
    m.text += "\n/no_think";
    return m;
}

std::string build_user_message(const std::string& transcript, const std::string& org_context) {
    return compose_user_message(transcript, org_context).text;
}

bool contains_complete_json_object(const std::string& text) {
    bool in_string = false;
    bool escaped = false;
    long depth = 0;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && depth > 0) {
            if (--depth == 0) {
                return true;
            }
        }
    }
    return false;
}

const std::string& conservative_fallback_verdict(const std::string& transcript) {
    for (const char* keyword : kKeywords) {
        if (transcript.find(keyword) != std::string::npos) {
            return kPositiveVerdict;
        }
    }
    return kNegativeVerdict;
}

bool prepare_judge_prompt(Runtime& rt, const std::string& transcript, const std::string& org_context,
                          std::vector<llama_token>* tokens, bool* over_limit) {
    std::string prompt;
    const UserMessage user = compose_user_message(transcript, org_context);
    if (!render_prompt(rt, user.text, &prompt)) {
        return false;
    }
    const llama_vocab* vocab = llama_model_get_vocab(rt.chat_model);
    return tokenize_prompt(rt, vocab, prompt, prompt_segments(vocab, prompt, user), tokens, over_limit);
}

void handle_judge(Runtime& rt, const std::string& id, const Fields& fields) {
    const std::string transcript = base64_decode(fields[2]);
    const std::string org_context = base64_decode(fields[3]);
    std::string answer;

    std::vector<llama_token> tokens;
    const llama_vocab* vocab = llama_model_get_vocab(rt.chat_model);
    bool over_limit = false;
    if (prepare_judge_prompt(rt, transcript, org_context, &tokens, &over_limit) && over_limit) {
        // Certainly over the token limit: answered like any prompt too long to decode.
        std::fputs(kFallbackNote0, stderr);
        answer = conservative_fallback_verdict(transcript);
    } else if (!tokens.empty()) {
        const auto n_prompt = static_cast<int32_t>(tokens.size());
        const int threads = judge_thread_count(std::thread::hardware_concurrency());
        llama_context_params cparams = llama_context_default_params();
        cparams.n_ctx = static_cast<uint32_t>(std::min(n_prompt + kRoomTokens, kMaxPromptTokens));
        cparams.n_batch = static_cast<uint32_t>(n_prompt);
        cparams.n_threads = threads;
        cparams.n_threads_batch = threads;
        cparams.no_perf = true;
        // A stop signal leaves llama.cpp's graph part-way: the decode fails and
        // the request is answered with the fallback verdict before the process ends.
        cparams.abort_callback = [](void* /*data*/) { return stop_signal() != 0; };
        llama_context* ctx = llama_init_from_model(rt.chat_model, cparams);
        if (ctx == nullptr) {
            rt.set_error("MiniCPM5 context creation failed");
        } else {
            llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
            llama_sampler_chain_add(chain, llama_sampler_init_greedy());
            std::string generated;
            int count = 0;
            bool failed = n_prompt > kMaxPromptTokens ||
                          llama_decode(ctx, llama_batch_get_one(tokens.data(), n_prompt)) != 0;
            char piece[kPieceBytes];
            while (!failed && count < kMaxNewTokens) {
                llama_token token = llama_sampler_sample(chain, ctx, -1);
                if (llama_vocab_is_eog(vocab, token)) {
                    failed = generated.empty();
                    break;
                }
                const int32_t n = llama_token_to_piece(vocab, token, piece, kPieceBytes, 0, true);
                if (n < 0) {
                    failed = true;
                    break;
                }
                generated.append(piece, static_cast<size_t>(n));
                ++count;
                if (contains_complete_json_object(generated)) {
                    break;
                }
                llama_sampler_accept(chain, token);
                if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) {
                    failed = true;
                }
            }
            llama_sampler_free(chain);
            llama_free(ctx);

            if (!failed && !generated.empty() && contains_complete_json_object(generated)) {
                answer = generated;
                rt.last_error.clear();
            } else {
                std::fprintf(stderr,
                             "[runtime] MiniCPM5 response was incomplete after %d tokens; using conservative local "
                             "fallback\n",
                             count);
                answer = conservative_fallback_verdict(transcript);
            }
        }
    }
    if (!answer.empty()) {
        respond("OK", id, answer);
    } else {
        respond("ERROR", id, rt.last_error);
    }
}

}  // namespace tovak
