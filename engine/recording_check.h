// Recordings the pipeline refuses before any model sees them, with a reason the
// host can act on: samples that are not finite numbers (a float WAV or a host
// buffer holding NaN or infinity would otherwise give a transcript computed from
// NaN), and recordings too long for this machine's memory (refused before any
// large allocation instead of the process being killed halfway through).
#pragma once

#include <string>
#include <vector>

#include "audio.h"
#include "config.h"

namespace mt {

// "" when the recording may be transcribed with at most `max_new` new tokens;
// otherwise the refusal, a sentence for the host.
std::string recording_refusal(const Config& config, const std::vector<float>& samples, int max_new);

// The same judgement of a recording's size from its plan, before any sample is
// decoded, mixed or resampled: "" when its conversion and its transcription fit
// this machine's memory, otherwise the refusal, which names its duration.
std::string planned_recording_refusal(const Config& config, const AudioPlan& plan, int max_new);

}  // namespace mt
