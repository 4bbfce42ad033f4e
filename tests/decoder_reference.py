"""Independent Qwen3 decoder reference: numpy in float64, weights read with gguf-py.

Runs the prompt through the decoder once (prefill), then chooses greedily, one
token at a time, until the end token or the limit. Written from the model's
mathematics, not from the engine's graph: per-position loops over heads, a
growing key/value list per layer, rotary angles in float64.

usage: decoder_reference.py GGUF_PY_DIR MODEL [options]
  --ids 1,2,3        prompt token ids (or --ids-file FILE: raw little-endian int32)
  --audio FILE       raw float32 rows put in place of the audio token positions
                     (mtd.audio_token_id), in order, as the engine's fusion does
  --embeds FILE      raw float32 prompt rows instead of ids
  --max-new N        largest number of ids chosen (default 0: prefill only)
  --eos ID           end token (default mtd.eos_token_id)
  --hidden-out FILE  final hidden rows of the prompt, float32, row-major
  --logits-out FILE  the logits of every choice made (the prompt's last row
                     first), float32, one row of V values per choice
Prints "ids A B C ..." with the chosen ids (an empty list after "ids" when none).
"""
import sys

import numpy as np


def load_model(gguf_py, path):
    sys.path.insert(0, gguf_py)
    import gguf  # noqa: E402  (the pinned tree's reader)

    reader = gguf.GGUFReader(path)

    def key(name, default):
        field = reader.get_field(name)
        if field is None:
            return default
        return field.contents()

    weights = {}
    for t in reader.tensors:
        if t.tensor_type in (gguf.GGMLQuantizationType.F32, gguf.GGMLQuantizationType.F16):
            data = np.asarray(t.data)
        else:
            data = gguf.quants.dequantize(t.data, t.tensor_type)
        # gguf-py gives the dimensions slowest first: a matrix of in x out is (out, in).
        shape = tuple(int(v) for v in reversed(t.shape.tolist()))
        weights[t.name] = data.astype(np.float64).reshape(shape)

    hp = {
        "hidden": int(key("mtd.text.hidden", 1024)),
        "n_heads": int(key("mtd.text.n_heads", 16)),
        "n_kv_heads": int(key("mtd.text.n_kv_heads", 8)),
        "head_dim": int(key("mtd.text.head_dim", 128)),
        "n_layers": int(key("mtd.text.n_layers", 28)),
        "rope_theta": float(key("mtd.text.rope_theta", 1e6)),
        "rms_eps": float(key("mtd.text.rms_eps", 1e-6)),
        "audio_token_id": int(key("mtd.audio_token_id", -1)),
        "eos": int(key("mtd.eos_token_id", -1)),
    }
    return hp, weights


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotate(x, positions, theta):
    """Rotary embedding, NEOX layout: element i turns with element i + Dh/2."""
    dh = x.shape[-1]
    half = dh // 2
    freq = theta ** (-2.0 * np.arange(half, dtype=np.float64) / dh)
    angle = positions[:, None].astype(np.float64) * freq[None, :]
    cos = np.cos(angle)[:, None, :]
    sin = np.sin(angle)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


class Decoder:
    def __init__(self, hp, w):
        self.hp = hp
        self.w = w
        self.keys = [np.zeros((0, hp["n_kv_heads"], hp["head_dim"])) for _ in range(hp["n_layers"])]
        self.values = [np.zeros((0, hp["n_kv_heads"], hp["head_dim"])) for _ in range(hp["n_layers"])]

    def layer(self, i, x, positions):
        hp, eps = self.hp, self.hp["rms_eps"]
        p = "qwen3.blk.%d." % i
        w = lambda s: self.w[p + s]  # noqa: E731
        t = x.shape[0]
        nh, nkv, dh = hp["n_heads"], hp["n_kv_heads"], hp["head_dim"]

        hn = rms_norm(x, w("attn_norm.weight"), eps)
        q = (hn @ w("attn_q.weight").T).reshape(t, nh, dh)
        k = (hn @ w("attn_k.weight").T).reshape(t, nkv, dh)
        v = (hn @ w("attn_v.weight").T).reshape(t, nkv, dh)
        q = rms_norm(q, w("attn_q_norm.weight"), eps)
        k = rms_norm(k, w("attn_k_norm.weight"), eps)
        q = rotate(q, positions, hp["rope_theta"])
        k = rotate(k, positions, hp["rope_theta"])
        self.keys[i] = np.concatenate([self.keys[i], k], axis=0)
        self.values[i] = np.concatenate([self.values[i], v], axis=0)
        keys, values = self.keys[i], self.values[i]

        group = nh // nkv
        out = np.zeros((t, nh, dh))
        for r in range(t):
            visible = positions[r] + 1  # causal: keys at positions 0 .. positions[r]
            for j in range(nh):
                kv = j // group
                s = keys[:visible, kv, :] @ q[r, j] / np.sqrt(dh)
                s = np.exp(s - s.max())
                out[r, j] = (s / s.sum()) @ values[:visible, kv, :]
        h = x + out.reshape(t, nh * dh) @ w("attn_o.weight").T
        f = rms_norm(h, w("ffn_norm.weight"), eps)
        g = f @ w("ffn_gate.weight").T
        u = f @ w("ffn_up.weight").T
        return h + ((g / (1.0 + np.exp(-g))) * u) @ w("ffn_down.weight").T

    def run(self, rows):
        start = self.keys[0].shape[0]
        positions = np.arange(start, start + rows.shape[0])
        x = rows
        for i in range(self.hp["n_layers"]):
            x = self.layer(i, x, positions)
        return rms_norm(x, self.w["qwen3.output_norm.weight"], self.hp["rms_eps"])

    def logits(self, row):
        return self.w["token_embd.weight"] @ row


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    gguf_py, model = argv[1], argv[2]
    opts = {}
    rest = argv[3:]
    for i in range(0, len(rest), 2):
        if not rest[i].startswith("--") or i + 1 >= len(rest):
            sys.stderr.write("bad argument %s\n" % rest[i])
            return 2
        opts[rest[i][2:]] = rest[i + 1]

    hp, w = load_model(gguf_py, model)
    table = w["token_embd.weight"]
    hidden = hp["hidden"]

    if "embeds" in opts:
        rows = np.fromfile(opts["embeds"], dtype="<f4").astype(np.float64).reshape(-1, hidden)
    else:
        if "ids" in opts:
            ids = [int(v) for v in opts["ids"].split(",") if v != ""]
        else:
            ids = np.fromfile(opts["ids-file"], dtype="<i4").tolist()
        rows = table[ids].copy()
        if "audio" in opts:
            audio = np.fromfile(opts["audio"], dtype="<f4").astype(np.float64).reshape(-1, hidden)
            at = [k for k, tok in enumerate(ids) if tok == hp["audio_token_id"]]
            if len(at) > audio.shape[0]:
                sys.stderr.write("more audio positions than audio rows\n")
                return 1
            for b, k in enumerate(at):
                rows[k] = audio[b]

    max_new = int(opts.get("max-new", "0"))
    eos = int(opts.get("eos", hp["eos"]))

    dec = Decoder(hp, w)
    hidden_rows = dec.run(rows)
    if "hidden-out" in opts:
        hidden_rows.astype("<f4").tofile(opts["hidden-out"])

    chosen, all_logits = [], []
    if max_new > 0:
        logits = dec.logits(hidden_rows[-1])
        while True:
            all_logits.append(logits)
            best = int(np.argmax(logits))  # first of equal maxima, as the engine's strict comparison
            chosen.append(best)
            if best == eos or len(chosen) >= max_new:
                break
            logits = dec.logits(dec.run(table[[best]])[-1])
    if "logits-out" in opts:
        np.asarray(all_logits, dtype="<f4").tofile(opts["logits-out"])
    print("ids" + "".join(" %d" % i for i in chosen))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
