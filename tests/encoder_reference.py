"""Independent reference for the audio encoder and the audio adaptor.

Reads the model's weights from the GGUF file through gguf-py (dequantising
F16 and Q8_0 to float64) and evaluates both networks in float64 with plain
numpy: the convolutions as explicit sums over kernel taps, attention head by
head, the layer norms from their definition.

usage: encoder_reference.py GGUF_PY_DIR MODEL MEL N_MELS N_FRAMES FRAMES T D OUT_FRAMES OUT_ROWS
MEL (band-major n_mels x n_frames) is the input of the encoder; FRAMES (T x D,
frame-major) is the input of the adaptor, so that each network is checked on
its own. All files are raw little-endian float32; OUT_FRAMES receives the
encoder's frames (frame-major), OUT_ROWS the adaptor's rows.
"""
import math
import sys

import numpy as np


def load_weights(gguf_py_dir, path):
    sys.path.insert(0, gguf_py_dir)
    import gguf  # noqa: E402  (from the pinned tree)

    reader = gguf.GGUFReader(path)
    weights = {}
    for t in reader.tensors:
        shape = tuple(int(v) for v in reversed(t.shape.tolist()))  # ggml's ne, slowest first
        if t.tensor_type == gguf.GGMLQuantizationType.F32 or t.tensor_type == gguf.GGMLQuantizationType.F16:
            values = np.asarray(t.data).astype(np.float64)
        else:
            values = gguf.quants.dequantize(np.asarray(t.data), t.tensor_type).astype(np.float64)
        weights[t.name] = values.reshape(shape)

    def key(name, default):
        field = reader.get_field(name)
        return default if field is None else field.contents()

    config = {
        "n_heads": int(key("mtd.audio.n_heads", 16)),
        "n_layers": int(key("mtd.audio.n_layers", 24)),
        "merge": int(key("mtd.audio_merge_size", 4)),
        "norm_eps": float(np.float32(key("mtd.adaptor_norm_eps", 1e-6))),
    }
    return weights, config


_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def conv1d(x, w, b, stride):
    """x: channels x time; w: out x in x taps. Zero padding of taps // 2 each side."""
    c_out, c_in, taps = w.shape
    pad = taps // 2
    xp = np.pad(x, ((0, 0), (pad, pad)))
    length = (x.shape[1] + 2 * pad - taps) // stride + 1
    y = np.zeros((c_out, length))
    for k in range(taps):
        cols = xp[:, k : k + stride * (length - 1) + 1 : stride]  # c_in x length
        y += w[:, :, k] @ cols
    return y + b.reshape(c_out, 1)


def linear(x, w, b=None):
    y = x @ w.T  # w: out x in
    return y if b is None else y + b


def encoder(weights, config, mel):
    g = weights.get
    a1 = gelu(conv1d(mel, weights["enc.conv1.w"], weights["enc.conv1.b"], 1))
    a2 = gelu(conv1d(a1, weights["enc.conv2.w"], weights["enc.conv2.b"], 2))
    x = a2.T + weights["enc.pos_embd"]  # T x D
    n_t, d = x.shape
    heads = config["n_heads"]
    hd = d // heads
    scale = 1.0 / math.sqrt(hd)
    for i in range(config["n_layers"]):
        p = "enc.blk.%d." % i
        h = layer_norm(x, g(p + "attn_ln.w"), g(p + "attn_ln.b"), 1e-5)
        q = linear(h, g(p + "attn_q.w"), g(p + "attn_q.b"))
        k = linear(h, g(p + "attn_k.w"))
        v = linear(h, g(p + "attn_v.w"), g(p + "attn_v.b"))
        att = np.zeros((n_t, d))
        for j in range(heads):
            cols = slice(j * hd, (j + 1) * hd)
            s = q[:, cols] @ k[:, cols].T * scale  # queries x keys
            s -= s.max(axis=1, keepdims=True)
            e = np.exp(s)
            att[:, cols] = (e / e.sum(axis=1, keepdims=True)) @ v[:, cols]
        x = x + linear(att, g(p + "attn_out.w"), g(p + "attn_out.b"))
        h2 = layer_norm(x, g(p + "ffn_ln.w"), g(p + "ffn_ln.b"), 1e-5)
        f = gelu(linear(h2, g(p + "ffn_1.w"), g(p + "ffn_1.b")))
        x = x + linear(f, g(p + "ffn_2.w"), g(p + "ffn_2.b"))
    return layer_norm(x, weights["enc.ln_post.w"], weights["enc.ln_post.b"], 1e-5)


def adaptor(weights, config, frames):
    merge = config["merge"]
    n = frames.shape[0] // merge
    x = frames[: n * merge].reshape(n, frames.shape[1] * merge)
    g = weights.get
    h = linear(x, weights["adaptor.fc1.w"], g("adaptor.fc1.b"))
    h = h / (1.0 + np.exp(-h))
    h = linear(h, weights["adaptor.fc2.w"], g("adaptor.fc2.b"))
    return layer_norm(h, weights["adaptor.ln.w"], weights["adaptor.ln.b"], config["norm_eps"])


def main(argv):
    gguf_py_dir, model, mel_path = argv[1], argv[2], argv[3]
    n_mels, n_frames = int(argv[4]), int(argv[5])
    frames_path, n_t, d = argv[6], int(argv[7]), int(argv[8])
    out_frames, out_rows = argv[9], argv[10]

    weights, config = load_weights(gguf_py_dir, model)
    mel = np.fromfile(mel_path, dtype="<f4").astype(np.float64).reshape(n_mels, n_frames)
    encoder(weights, config, mel).astype("<f4").tofile(out_frames)
    frames = np.fromfile(frames_path, dtype="<f4").astype(np.float64).reshape(n_t, d)
    adaptor(weights, config, frames).astype("<f4").tofile(out_rows)


if __name__ == "__main__":
    main(sys.argv)
