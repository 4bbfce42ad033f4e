/*
 * Turns a recording, or its plan before decoding, into a refusal sentence or "": non-finite
 * samples are reported first, then the size is judged against available memory.
 */
#include "recording_check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "memory_plan.h"

namespace mt {

std::string recording_refusal(const Config& config, const std::vector<float>& samples, int max_new) {
    for (size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) {
            char text[160];
            // The time is the sample index over 16000, so sample 48000 reports 3.000 seconds; the
            // first bad sample ends the scan.
            std::snprintf(text, sizeof text,
                          "recording holds a sample that is not a finite number (%s at %.3f seconds)",
                          std::isnan(samples[i]) ? "NaN" : "infinity", static_cast<double>(i) / 16000.0);
            return text;
        }
    }
    // Reached only when every sample is finite.
    return check_transcription_memory(config, static_cast<int64_t>(samples.size()), max_new,
                                      available_memory_bytes());
}

std::string planned_recording_refusal(const Config& config, const AudioPlan& plan, int max_new) {
    return check_recording_memory(config, plan.samples_16k, plan.conversion_bytes, max_new,
                                  available_memory_bytes());
}

}  // namespace mt
