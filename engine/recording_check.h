// Recordings the pipeline refuses before any model sees them, with a reason the
// host can act on: samples that are not finite numbers (a float WAV or a host
// buffer holding NaN or infinity would otherwise give a transcript computed from
// NaN), and recordings too long for this machine's memory (refused before any
// large allocation instead of the process being killed halfway through).
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace mt {

// "" when the recording may be transcribed with at most `max_new` new tokens;
// otherwise the refusal, a sentence for the host.
std::string recording_refusal(const Config& config, const std::vector<float>& samples, int max_new);

}  // namespace mt
