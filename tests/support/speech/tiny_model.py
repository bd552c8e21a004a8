"""Writes a tiny speech model with random weights, in the speech library's ggml file format, for
tests that run the real library.

    /usr/bin/python3 tiny_model.py OUTPUT_BIN

The file is laid out as the library's own conversion script writes one: a header of sizes, the
mel filters, the vocabulary, then the named tensors, the large ones in f16. The sizes keep what
the library's windowing assumes (80 mel bands, 1,500 audio and 448 text positions, a multilingual
vocabulary of 51,865 tokens, so that the language is detected as a real model's would be) and
shrink the rest to one layer each way, 64 wide: the library loads it in a blink and runs the whole
transcription, encoder and decoder, in a moment. The vocabulary's words are placeholders. The weights come from a fixed seed: the same script writes the same file.
"""

import struct
import sys

import numpy as np

MAGIC = 0x67676D6C  # "ggml"
VOCAB = 51865  # the multilingual vocabulary's size, special tokens included
WORDS = 50257  # the tokens the file spells out; the library names the special ones itself
AUDIO_CONTEXT = 1500
TEXT_CONTEXT = 448
WIDTH = 64
HEADS = 4
LAYERS = 1
MELS = 80
SAMPLE_RATE = 16000
FFT_SIZE = 400
SEED = 20261215

# Token ids in a multilingual vocabulary of this size: the end of the text, and the first
# timestamp (0.00 s).
END_OF_TEXT = 50257
FIRST_TIMESTAMP = 50364


def mel_filters() -> np.ndarray:
    """Triangular filters on the Slaney mel scale with area normalisation, one row per band over
    the FFT's bins: the filter bank that the speech models were trained with."""

    def hz_to_mel(hz: np.ndarray) -> np.ndarray:
        hz = np.asarray(hz, dtype=np.float64)
        linear = hz / (200.0 / 3.0)
        log_start = 1000.0 / (200.0 / 3.0)
        log_step = np.log(6.4) / 27.0
        return np.where(hz >= 1000.0, log_start + np.log(np.maximum(hz, 1e-10) / 1000.0) / log_step, linear)

    def mel_to_hz(mel: np.ndarray) -> np.ndarray:
        mel = np.asarray(mel, dtype=np.float64)
        linear = mel * (200.0 / 3.0)
        log_start = 1000.0 / (200.0 / 3.0)
        log_step = np.log(6.4) / 27.0
        return np.where(mel >= log_start, 1000.0 * np.exp(log_step * (mel - log_start)), linear)

    bins = FFT_SIZE // 2 + 1
    bin_hz = np.linspace(0.0, SAMPLE_RATE / 2.0, bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2.0), MELS + 2))
    widths = np.diff(edges)
    ramps = edges[:, None] - bin_hz[None, :]
    filters = np.zeros((MELS, bins))
    for band in range(MELS):
        lower = -ramps[band] / widths[band]
        upper = ramps[band + 2] / widths[band + 1]
        filters[band] = np.maximum(0.0, np.minimum(lower, upper))
    filters *= (2.0 / (edges[2 : MELS + 2] - edges[:MELS]))[:, None]
    return filters.astype(np.float32)


def vocabulary() -> list[bytes]:
    """The placeholder words: first the 256 single bytes in the order of the real vocabulary (the
    library looks up the lone space among them by its text), then numbered ASCII words."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    single_bytes = printable + [byte for byte in range(256) if byte not in printable]
    words = [bytes([byte]) for byte in single_bytes]
    words += [f" w{token}".encode("ascii") for token in range(len(words), WORDS)]
    return words


def tensors(generator: np.random.Generator) -> list[tuple[str, np.ndarray]]:
    """The model's tensors by name, shaped as the library reads them (rows, then columns)."""

    def weights(*shape: int) -> np.ndarray:
        return (generator.standard_normal(shape) * 0.05).astype(np.float32)

    def ones(size: int) -> np.ndarray:
        return np.ones(size, dtype=np.float32)

    def zeros(size: int) -> np.ndarray:
        return np.zeros(size, dtype=np.float32)

    def attention(prefix: str) -> list[tuple[str, np.ndarray]]:
        return [
            (f"{prefix}_ln.weight", ones(WIDTH)),
            (f"{prefix}_ln.bias", zeros(WIDTH)),
            (f"{prefix}.query.weight", weights(WIDTH, WIDTH)),
            (f"{prefix}.query.bias", zeros(WIDTH)),
            (f"{prefix}.key.weight", weights(WIDTH, WIDTH)),
            (f"{prefix}.value.weight", weights(WIDTH, WIDTH)),
            (f"{prefix}.value.bias", zeros(WIDTH)),
            (f"{prefix}.out.weight", weights(WIDTH, WIDTH)),
            (f"{prefix}.out.bias", zeros(WIDTH)),
        ]

    def feed_forward(prefix: str) -> list[tuple[str, np.ndarray]]:
        return [
            (f"{prefix}.mlp_ln.weight", ones(WIDTH)),
            (f"{prefix}.mlp_ln.bias", zeros(WIDTH)),
            (f"{prefix}.mlp.0.weight", weights(4 * WIDTH, WIDTH)),
            (f"{prefix}.mlp.0.bias", zeros(4 * WIDTH)),
            (f"{prefix}.mlp.2.weight", weights(WIDTH, 4 * WIDTH)),
            (f"{prefix}.mlp.2.bias", zeros(WIDTH)),
        ]

    named = [
        ("encoder.positional_embedding", weights(AUDIO_CONTEXT, WIDTH)),
        ("encoder.conv1.weight", weights(WIDTH, MELS, 3)),
        ("encoder.conv1.bias", zeros(WIDTH).reshape(WIDTH, 1)),
        ("encoder.conv2.weight", weights(WIDTH, WIDTH, 3)),
        ("encoder.conv2.bias", zeros(WIDTH).reshape(WIDTH, 1)),
    ]
    for layer in range(LAYERS):
        named += attention(f"encoder.blocks.{layer}.attn")
        named += feed_forward(f"encoder.blocks.{layer}")
    # Random weights alone make a decoder that finds every word about equally likely; the library
    # then takes the text for a failure and decodes it again and again at higher temperatures, up
    # to hundreds of steps each, which takes minutes on a busy machine. Instead the decoder's last
    # normalisation answers one fixed direction whatever it is given, and the token embeddings make
    # that direction pick the first timestamp and then the end of the text: one short, confident
    # pass, whose text is empty.
    direction = generator.standard_normal(WIDTH)
    direction = (direction / np.linalg.norm(direction)).astype(np.float32)
    token_embedding = weights(VOCAB, WIDTH)
    token_embedding[END_OF_TEXT] = direction * 30.0
    token_embedding[FIRST_TIMESTAMP] = direction * 25.0
    named += [
        ("encoder.ln_post.weight", ones(WIDTH)),
        ("encoder.ln_post.bias", zeros(WIDTH)),
        ("decoder.positional_embedding", weights(TEXT_CONTEXT, WIDTH)),
        ("decoder.token_embedding.weight", token_embedding),
    ]
    for layer in range(LAYERS):
        named += attention(f"decoder.blocks.{layer}.attn")
        named += attention(f"decoder.blocks.{layer}.cross_attn")
        named += feed_forward(f"decoder.blocks.{layer}")
    named += [("decoder.ln.weight", zeros(WIDTH)), ("decoder.ln.bias", direction)]
    return named


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit("usage: tiny_model.py OUTPUT_BIN")
    output_path = sys.argv[1]
    generator = np.random.default_rng(SEED)

    with open(output_path, "wb") as out:
        out.write(struct.pack("<i", MAGIC))
        sizes = [VOCAB, AUDIO_CONTEXT, WIDTH, HEADS, LAYERS, TEXT_CONTEXT, WIDTH, HEADS, LAYERS, MELS]
        out.write(struct.pack("<10i", *sizes))
        out.write(struct.pack("<i", 1))  # the large tensors are f16

        filters = mel_filters()
        out.write(struct.pack("<ii", *filters.shape))
        out.write(filters.astype("<f4").tobytes())

        out.write(struct.pack("<i", WORDS))
        for word in vocabulary():
            out.write(struct.pack("<i", len(word)))
            out.write(word)

        for name, data in tensors(generator):
            # The small tensors, the convolutions' biases and the positions stay f32, as the
            # library's conversion keeps them.
            half = data.ndim >= 2 and not name.endswith("conv1.bias") and not name.endswith(
                "conv2.bias") and "positional_embedding" not in name
            encoded = name.encode("utf-8")
            out.write(struct.pack("<iii", data.ndim, len(encoded), 1 if half else 0))
            out.write(struct.pack(f"<{data.ndim}i", *reversed(data.shape)))
            out.write(encoded)
            out.write(data.astype("<f2" if half else "<f4").tobytes())


if __name__ == "__main__":
    main()
