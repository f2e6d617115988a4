"""Typed use of orvane_core: type-checked with `mypy --strict` against the
shipped stubs, and run against the installed module, so the stubs and the
module cannot drift apart unnoticed."""

from __future__ import annotations

import array
import json
import pathlib
import struct
import tempfile
from typing import TYPE_CHECKING

from typing_extensions import assert_type

import orvane_core

if TYPE_CHECKING:
    from orvane_core import ChunkEntry, FileMetadata, LayerEntry, StagedPart, StagingResult


def object_path(objects_dir: pathlib.Path, object_id: str) -> pathlib.Path:
    return objects_dir / object_id[:2] / object_id[2:]


def write_safetensors(path: pathlib.Path, tensors: dict[str, bytes]) -> None:
    header: dict[str, object] = {}
    offset = 0
    for name, data in tensors.items():
        header[name] = {"dtype": "U8", "shape": [len(data)], "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(text)) + text + b"".join(tensors.values()))


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        checkpoint = root / "model.safetensors"
        write_safetensors(checkpoint, {"embed.weight": bytes(range(256)) * 8, "norm.weight": b"\x01" * 64})
        objects = root / "objects"

        staged = orvane_core.stage_safetensors(str(checkpoint), str(objects))
        assert_type(staged, "StagingResult")
        assert_type(staged["parts"], "list[StagedPart]")
        assert_type(staged["parts"][0]["size"], int)
        assert_type(staged["parts"][0]["written"], bool)
        for part in staged["parts"]:
            stored = object_path(objects, part["hash"]).read_bytes()
            assert len(stored) == part["size"] and orvane_core.hash_bytes(stored) == part["hash"]
        assert staged["whole_hash"] == orvane_core.hash_file(bytes(checkpoint))

        layers: list[LayerEntry] = orvane_core.split_and_hash_safetensors(str(checkpoint))
        assert [layer["hash"] for layer in layers] == [part["hash"] for part in staged["parts"]]

        chunks: list[ChunkEntry] = orvane_core.chunk_and_hash_file(str(checkpoint), 64, 256, 1024)
        cdc: StagingResult = orvane_core.stage_cdc(str(checkpoint), str(objects), 64, 256, 1024)
        assert [c["offset"] for c in chunks] == [p["offset"] for p in cdc["parts"]]

        meta: FileMetadata = orvane_core.get_file_metadata(str(checkpoint))
        assert orvane_core.compare_metadata(str(checkpoint), meta["size"], meta["mtime_ns"])
        copy = root / "copy.bin"
        assert orvane_core.hash_and_copy(str(checkpoint), str(copy)) == staged["whole_hash"]
        assert orvane_core.hash_file_tree(str(checkpoint), chunk_size=1024) != ""
        seen: list[tuple[int, int]] = []
        assert orvane_core.hash_file(str(checkpoint), progress=lambda done, total: seen.append((done, total))) == (
            staged["whole_hash"]
        )
        assert seen[-1] == (checkpoint.stat().st_size,) * 2
        cleaned = orvane_core.clean_temp_files(str(objects), min_age_seconds=0)
        assert_type(cleaned["files"], int)
        verified = orvane_core.verify_objects(objects, progress=lambda done, total: None)
        assert_type(verified["damaged"], list[str])
        assert verified["damaged"] == [] and verified["objects"] > 0
        restored = orvane_core.restore_file(staged["parts"], objects, root / "restored.safetensors",
                                            whole_hash=staged["whole_hash"])
        assert_type(restored["size"], int)
        assert (root / "restored.safetensors").read_bytes() == checkpoint.read_bytes()
        repaired = orvane_core.verify_objects(objects, remove_damaged=True)
        assert_type(repaired["removed"], list[str])
        collected = orvane_core.collect_objects(objects, [p["hash"] for p in staged["parts"]], dry_run=True)
        assert_type(collected["removed_bytes"], int)
        assert collected["kept"] == len({p["hash"] for p in staged["parts"]})
        assert orvane_core._hash_bytes_split(bytearray(b"abc"), (1, 1)) == orvane_core.hash_bytes("abc")
        assert orvane_core.hash_bytes(memoryview(b"abc")) == orvane_core.hash_bytes(array.array("B", b"abc"))

        # Paths as pathlib.Path (os.PathLike[str]) and as bytes.
        assert orvane_core.hash_file(checkpoint) == orvane_core.hash_file(bytes(checkpoint))
        assert orvane_core.stage_cdc(checkpoint, objects, 64, 256, 1024)["whole_hash"] == staged["whole_hash"]
        try:
            orvane_core.hash_file(root / "missing.bin")
        except FileNotFoundError as e:
            assert isinstance(e, RuntimeError) and isinstance(e, orvane_core.OrvaneFileNotFoundError)
            assert_type(e.errno, int)
            assert e.filename == str(root / "missing.bin") and str(e) == f"File not found: {e.filename}"
        else:
            raise AssertionError("no error for a missing file")

        orvane_core.set_max_threads(2)
        assert_type(orvane_core.get_max_threads(), int)
        orvane_core.release_pool()
        assert orvane_core.set_hash_backend(orvane_core.hash_backend())
        assert_type(orvane_core.__version__, str)


if TYPE_CHECKING:
    # Each of these is a mistake the stubs must catch; --strict reports an
    # ignore that is not needed, so a stub that got looser fails the check.
    def mistakes(result: StagingResult, part: StagedPart) -> None:
        result["partz"]  # type: ignore[typeddict-item]
        part["size"] + "bytes"  # type: ignore[operator]
        orvane_core.hash_file(7)  # type: ignore[arg-type]
        orvane_core.hash_bytes([1, 2])  # type: ignore[arg-type]
        orvane_core.hash_file_tree("model.bin", 1.5)  # type: ignore[arg-type]
        orvane_core._hash_bytes_split(b"abc", [1.0])  # type: ignore[list-item]
        orvane_core.stage_cdc("model.bin")  # type: ignore[call-arg]
        orvane_core.hash_file("model.bin", None)  # type: ignore[call-arg]
        orvane_core.hash_file("model.bin", progress=len)  # type: ignore[arg-type]
        orvane_core.restore_file(result["parts"], "objects", "out", whole_hash=7)  # type: ignore[arg-type]
        orvane_core.collect_objects("objects", [b"id"])  # type: ignore[list-item]


if __name__ == "__main__":
    main()
    print(f"typed usage OK with orvane_core {orvane_core.__version__}")
