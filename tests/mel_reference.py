"""Independent log-mel reference for the front-end test.

Frames with numpy slicing and takes the spectrum with numpy's FFT in float64,
where the engine evaluates the transform directly from float tables.

usage: mel_reference.py SAMPLES FILTERS N_FFT HOP N_MELS N_FRAMES OUT
SAMPLES, FILTERS (band-major n_mels x n_freq) and OUT are raw little-endian
float32 files; OUT is band-major n_mels x n_frames.
"""
import sys

import numpy as np


def main(argv):
    samples_path, filters_path = argv[1], argv[2]
    n_fft, hop, n_mels, n_frames = (int(v) for v in argv[3:7])
    out_path = argv[7]

    x = np.fromfile(samples_path, dtype="<f4")
    n_freq = n_fft // 2 + 1
    filters = np.fromfile(filters_path, dtype="<f4").reshape(n_mels, n_freq).astype(np.float64)

    half = n_fft // 2
    padded = np.pad(x, (half, half), mode="reflect")
    need = (n_frames - 1) * hop + n_fft
    if padded.size < need:
        padded = np.concatenate([padded, np.zeros(need - padded.size, dtype=np.float32)])

    i = np.arange(n_fft, dtype=np.float64)
    window = (0.5 - 0.5 * np.cos(2.0 * np.pi * i / n_fft)).astype(np.float32)

    starts = np.arange(n_frames) * hop
    frames = padded[starts[:, None] + np.arange(n_fft)[None, :]] * window  # float32 products
    spectrum = np.fft.rfft(frames.astype(np.float64), axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2              # n_frames x n_freq
    mel = filters @ power.T                                      # n_mels x n_frames
    logmel = np.log10(np.maximum(mel, 1e-10)).astype(np.float32)
    floor = logmel.max() - np.float32(8.0)
    result = (np.maximum(logmel, floor) + np.float32(4.0)) * np.float32(0.25)
    result.astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main(sys.argv)
