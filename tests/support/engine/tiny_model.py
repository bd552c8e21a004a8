"""Writes a tiny llama model with random weights for tests that run the real engine.

    PYTHONPATH=<engine source>/gguf-py python3 tiny_model.py VOCAB_GGUF OUTPUT_GGUF

Two layers, 64 wide, all in f32: the engine loads it in well under a second and answers with
nonsense quickly, which is all a test of the wire format needs. The tokenizer is copied from a
vocabulary-only file of the engine's source (VOCAB_GGUF), so its words are real ones, multi-byte
characters among them. The weights come from a fixed seed: the same source writes the same file.
"""

import sys

import numpy as np
from gguf import GGUFReader, GGUFValueType, GGUFWriter, LlamaFileType

LAYERS = 2
WIDTH = 64
HEADS = 4
FEED_FORWARD = 128
CONTEXT = 4096
SEED = 20261214

# A ChatML layout: the engine renders the messages with it, and without one it would fall back to
# a template of its own choosing.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


def copy_tokenizer(vocab_path: str, writer: GGUFWriter) -> int:
    """Copies every tokenizer field of the vocabulary file and returns the number of tokens."""
    reader = GGUFReader(vocab_path)
    token_count = 0
    for name, field in reader.fields.items():
        if not name.startswith("tokenizer."):
            continue
        value_type = field.types[0]
        value = field.contents()
        if value_type == GGUFValueType.ARRAY:
            writer.add_key_value(name, value, value_type, sub_type=field.types[-1])
            if name == "tokenizer.ggml.tokens":
                token_count = len(value)
        else:
            writer.add_key_value(name, value, value_type)
    if token_count == 0:
        raise SystemExit(f"{vocab_path} holds no tokens.")
    return token_count


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit("usage: tiny_model.py VOCAB_GGUF OUTPUT_GGUF")
    vocab_path, output_path = sys.argv[1], sys.argv[2]

    writer = GGUFWriter(output_path, "llama")
    token_count = copy_tokenizer(vocab_path, writer)
    writer.add_name("talvoria-tiny")
    writer.add_file_type(LlamaFileType.ALL_F32)
    writer.add_vocab_size(token_count)
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_chat_template(CHAT_TEMPLATE)

    generator = np.random.default_rng(SEED)

    def weights(rows: int, columns: int) -> np.ndarray:
        return (generator.standard_normal((rows, columns)) * 0.02).astype(np.float32)

    def ones() -> np.ndarray:
        return np.ones(WIDTH, dtype=np.float32)

    # numpy shapes are (rows, columns): the engine's (columns, rows) reversed.
    writer.add_tensor("token_embd.weight", weights(token_count, WIDTH))
    for layer in range(LAYERS):
        block = f"blk.{layer}"
        writer.add_tensor(f"{block}.attn_norm.weight", ones())
        for projection in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"{block}.{projection}.weight", weights(WIDTH, WIDTH))
        writer.add_tensor(f"{block}.ffn_norm.weight", ones())
        writer.add_tensor(f"{block}.ffn_gate.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(f"{block}.ffn_up.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(f"{block}.ffn_down.weight", weights(WIDTH, FEED_FORWARD))
    writer.add_tensor("output_norm.weight", ones())
    writer.add_tensor("output.weight", weights(token_count, WIDTH))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
