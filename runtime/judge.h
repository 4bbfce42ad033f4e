// Value judgement of a meeting transcript with the chat model, with a keyword
// fallback when the model gives no complete JSON object.
#pragma once

#include <string>
#include <vector>

#include "llama.h"

#include "runtime.h"

namespace tovak {

// JUDGE: fields are command, id, base64 transcript, base64 organisation context.
void handle_judge(Runtime& rt, const std::string& id, const Fields& fields);

// Renders and tokenizes the chat prompt for a transcript and organisation
// context; on failure records the error and returns false. A prompt so long
// that it certainly exceeds the token limit is not tokenized: *over_limit is
// set and `tokens` stays empty.
bool prepare_judge_prompt(Runtime& rt, const std::string& transcript, const std::string& org_context,
                          std::vector<llama_token>* tokens, bool* over_limit);

// True once a top-level JSON object has closed somewhere in the text (braces in
// strings do not count). Not a validity check.
bool contains_complete_json_object(const std::string& text);

// The fixed verdict chosen by keywords in the transcript alone.
const std::string& conservative_fallback_verdict(const std::string& transcript);

// The user message: organisation context (first 8000 bytes), transcript, no-think marker.
std::string build_user_message(const std::string& transcript, const std::string& org_context);

// The same, with where the host's two fields stand in it.
struct UserMessage {
    std::string text;
    size_t org_offset = 0;
    size_t org_length = 0;
    size_t transcript_offset = 0;
    size_t transcript_length = 0;
};
UserMessage compose_user_message(const std::string& transcript, const std::string& org_context);

// The fixed system message.
const std::string& judge_system_message();

// Stack size of the thread that tokenizes a prompt of this many bytes: room
// for llama.cpp's recursive pre-tokenizer, in whole pages.
size_t tokenize_stack_bytes(size_t prompt_bytes);

// Threads for each chat context, from the processor count (0 when unknown).
int judge_thread_count(unsigned processors);

}  // namespace tovak
