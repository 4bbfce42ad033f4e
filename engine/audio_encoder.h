// Chunked audio encoding: a whole recording of 16 kHz mono samples to one
// embedding row per audio token. The recording is cut into fixed windows, each
// goes through the front end and the encoder, the frames covering real audio are
// kept, and the adaptor runs once over all of them.
#pragma once

#include <cstdint>
#include <vector>

namespace mt {

class ModelLoader;

class AudioEncoder {
public:
    explicit AudioEncoder(const ModelLoader& container) : container_(container) {}

    // Rows of H floats, one per audio token, in time order; `n_tokens` is their
    // count. `hidden` is the width the caller expects (below 1: not compared).
    // Any failure gives an empty result and n_tokens = 0.
    std::vector<float> encode(const std::vector<float>& samples, int& n_tokens, int hidden) const;

    // Whether every recording would pass this model's front end, encoder and
    // adaptor, rows of `hidden` floats: the settings and tensors they rely on,
    // checked without computing anything; logs the first one broken.
    bool accepts(int hidden) const;

private:
    // The chunk length and the samples per audio token, or false after the
    // error line when the settings give none.
    bool chunking(int32_t* chunk, int32_t* stride) const;
    const ModelLoader& container_;
};

}  // namespace mt
