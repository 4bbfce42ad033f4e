#include "audio_encoder.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "audio_adaptor.h"
#include "backend.h"
#include "logging.h"
#include "mel.h"
#include "model_loader.h"
#include "whisper_encoder.h"

namespace mt {

bool AudioEncoder::chunking(int32_t* chunk, int32_t* stride) const {
    const Config& cfg = container_.config;
    *chunk = cfg.feat_n_samples;
    const int32_t merge = cfg.audio_merge_size;
    // In 64 bits: the product of two stored values may not fit 32. Two negative
    // factors give a positive stride but a negative keep, so each factor must be
    // positive on its own.
    const int64_t stride64 = static_cast<int64_t>(cfg.feat_hop) * merge * 2;
    *stride = stride64 > INT_MAX || stride64 < INT_MIN ? 0 : static_cast<int32_t>(stride64);
    if (*chunk <= 0 || *stride <= 0 || cfg.feat_hop <= 0 || merge <= 0) {
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: bad config (chunk=%d stride=%d)", *chunk, *stride);
        return false;
    }
    return true;
}

bool AudioEncoder::accepts(int hidden) const {
    const Config& cfg = container_.config;
    int32_t chunk = 0;
    int32_t stride = 0;
    if (!chunking(&chunk, &stride) || !WhisperMel::accepts(cfg)) {
        return false;
    }
    const WhisperEncoder encoder(container_);
    if (!encoder.accepts(cfg.feat_feature_size, cfg.feat_nb_max_frames)) {
        return false;
    }
    // Even the shortest recording keeps one token's frames of its chunk (a
    // longer one that needs more than the encoder gives is refused as it comes).
    const int64_t frames = encoder.stem_frames(cfg.feat_nb_max_frames);
    const int64_t keep = cfg.audio_merge_size;
    if (keep > frames) {
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: trim %lld > eT=%lld", static_cast<long long>(keep),
            static_cast<long long>(frames));
        return false;
    }
    const AudioAdaptor adaptor(container_);
    if (!adaptor.accepts(encoder.d_model)) {
        return false;
    }
    const int64_t width = adaptor.fc2_w->ne[1];
    if (hidden >= 1 && width != hidden) {
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: adaptor H=%lld != expected hidden=%d", static_cast<long long>(width),
            hidden);
        return false;
    }
    return true;
}

std::vector<float> AudioEncoder::encode(const std::vector<float>& samples, int& n_tokens, int hidden) const {
    n_tokens = 0;
    std::vector<float> result;

    const Config& cfg = container_.config;
    const int32_t merge = cfg.audio_merge_size;
    int32_t chunk = 0;
    int32_t stride = 0;
    if (!chunking(&chunk, &stride)) {
        return result;
    }
    if (samples.empty()) {
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: empty input samples");
        return result;
    }

    // The front end sizes its tables and features from the configuration alone;
    // the encoder's tensors are what bound its bands and frames. When the
    // encoder cannot take the features the front end would give, the first
    // chunk fails as it would after computing them (the encoder's line, then
    // the trim failure), without the front end being built: its sizes may be
    // far beyond what the file holds. Bad front-end sizes themselves are the
    // front end's to report.
    const WhisperEncoder encoder(container_);
    if (cfg.feat_feature_size >= 1 && cfg.feat_nb_max_frames >= 1 &&
        !encoder.accepts(cfg.feat_feature_size, cfg.feat_nb_max_frames)) {
        const int64_t first_tokens = (static_cast<int64_t>(std::min(samples.size(), static_cast<size_t>(chunk))) - 1) /
                                         stride + 1;
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: trim %d > eT=%d", static_cast<int>(first_tokens * merge), 0);
        return result;
    }
    const WhisperMel mel(container_);

    const size_t n = samples.size();
    const auto chunk_size = static_cast<size_t>(chunk);
    int64_t total = 0;
    int eD_ref = 0;
    std::vector<float> kept;
    std::vector<float> piece;
    std::vector<float> features;
    std::vector<float> frames;
    for (size_t offset = 0; offset < n; offset += chunk_size) {
        // A host's stop is seen between chunks, before the mel work that no
        // graph covers.
        if (stop_requested()) {
            log(MT_LOG_LEVEL_ERROR, "AudioEncoder: stopped before the chunk at sample %zu of %zu", offset, n);
            return {};
        }
        const size_t valid = std::min(n - offset, chunk_size);
        const int64_t token_len = (static_cast<int64_t>(valid) - 1) / stride + 1;

        piece.assign(chunk_size, 0.0f);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                  samples.begin() + static_cast<std::ptrdiff_t>(offset + valid), piece.begin());
        int n_mels = 0;
        int n_frames = 0;
        mel.compute(piece, features, n_mels, n_frames);
        int eT = 0;
        int eD = 0;
        encoder.encode(features, n_mels, n_frames, frames, eT, eD);
        if (stop_requested()) {
            log(MT_LOG_LEVEL_ERROR, "AudioEncoder: stopped in the chunk at sample %zu of %zu", offset, n);
            return {};
        }

        if (eD_ref == 0) {
            eD_ref = eD;
        } else if (eD != eD_ref) {
            log(MT_LOG_LEVEL_ERROR, "AudioEncoder: eD mismatch %d vs %d", eD, eD_ref);
            return result;
        }
        const int64_t keep = token_len * merge;
        if (keep > eT) {
            log(MT_LOG_LEVEL_ERROR, "AudioEncoder: trim %d > eT=%d", static_cast<int>(keep), eT);
            return result;
        }
        kept.insert(kept.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(keep * eD_ref));
        total += token_len;
    }
    piece = std::vector<float>();
    features = std::vector<float>();
    frames = std::vector<float>();

    if (kept.empty() || eD_ref < 1) {
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: no encoder frames");
        return result;
    }
    const int64_t kept_frames = static_cast<int64_t>(kept.size()) / eD_ref;
    if (kept_frames > INT_MAX) {
        log(MT_LOG_LEVEL_ERROR, "AudioEncoder: %lld encoder frames exceed one adaptor call",
            static_cast<long long>(kept_frames));
        return result;
    }

    const AudioAdaptor adaptor(container_);
    int N = 0;
    int H = 0;
    adaptor.apply(kept, static_cast<int>(kept_frames), eD_ref, result, N, H);
    if (N != total) {
        log(MT_LOG_LEVEL_WARN, "AudioEncoder: adaptor N=%d != Sum(token_len)=%d", N, static_cast<int>(total));
    }
    if (hidden < 1 || H == hidden) {
        n_tokens = N;
        return result;
    }
    log(MT_LOG_LEVEL_ERROR, "AudioEncoder: adaptor H=%d != expected hidden=%d", H, hidden);
    result.clear();
    return result;
}

}  // namespace mt
