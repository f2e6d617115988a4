"""Writes generated seed inputs for the fuzz targets into <corpus dir>/<target>/."""
import json
import os
import struct
import sys


def safetensors_seeds():
    def file(header, data=b""):
        text = json.dumps(header).encode()
        return struct.pack("<Q", len(text)) + text + data

    yield file({})
    yield file({"__metadata__": {"a": "b"}, "w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}, bytes(8))
    yield file({"b": {"data_offsets": [4, 8]}, "a": {"data_offsets": [0, 4]}, "c": {"data_offsets": [8, 8]}},
               bytes(8))
    yield file({"x": {"data_offsets": [2.9, 7.1]}, "y": [1, 2], "z": {"dtype": "F32"}}, bytes(8))
    yield file({"z": {"data_offsets": [1, 2, 3]}}, bytes(8))
    yield file([{"data_offsets": [0, 8]}], bytes(8))
    yield struct.pack("<Q", 0)
    yield struct.pack("<Q", 2**64 - 1) + b"{}"
    yield struct.pack("<Q", 40) + b'{"a":' * 8 + b"{}" + b"}" * 8


def cdc_seeds():
    for sizes in (b"\x00\x00\x00", b"\x07\x07\x07", b"\x0f\x30\xc0", b"\x3f\x9f\xff"):
        for delta in (b"\x40", b"\x00", b"\x80"):
            yield sizes + delta + b"\x05" + bytes(i % 251 for i in range(3000))
            yield sizes + delta + b"\x09" + bytes(2000)


def main(root):
    for target, seeds in (("safetensors_header_fuzz", safetensors_seeds()), ("cdc_cutter_fuzz", cdc_seeds())):
        os.makedirs(os.path.join(root, target), exist_ok=True)
        for i, seed in enumerate(seeds):
            with open(os.path.join(root, target, f"seed-{i:02d}"), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main(sys.argv[1])
