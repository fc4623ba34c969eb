"""The package's Zstandard binding."""

import random

import pytest
import zstandard

from vorn_data_access import zstd
from vornwriter import values as w

PAYLOADS = [b"", b"a", b"hello " * 1000, random.Random(1).randbytes(200000), bytes(5_000_000)]


@pytest.mark.parametrize("with_size", [True, False])
@pytest.mark.parametrize("payload", PAYLOADS, ids=lambda p: str(len(p)))
def test_decompress(payload, with_size):
    frame = w.zstd_frame(payload, with_size=with_size)
    assert zstd.decompress(frame) == payload


def test_accepts_any_bytes_like_and_frames_back_to_back():
    frame = w.zstd_frame(b"abc")
    assert zstd.decompress(bytearray(frame)) == b"abc"
    assert zstd.decompress(memoryview(frame)) == b"abc"
    assert zstd.decompress(frame + w.zstd_frame(b"def", with_size=False)) == b"abcdef"


@pytest.mark.parametrize(
    "data",
    [b"", b"not a frame", w.zstd_frame(b"x" * 10000)[:-4], w.zstd_frame(b"abc") + b"junk"],
    ids=["empty", "garbage", "truncated", "trailing-junk"],
)
def test_bad_input_raises_zstd_error(data):
    with pytest.raises(zstd.ZstdError):
        zstd.decompress(data)


def test_error_class_and_argument_type():
    assert issubclass(zstd.ZstdError, Exception) and zstd.ZstdError.__module__ == "vorn_data_access.zstd"
    with pytest.raises(TypeError):
        zstd.decompress("text")


def test_matches_reference_compressor_levels():
    data = b"".join(i.to_bytes(4, "little") for i in range(100000))
    for level in (1, 19):
        assert zstd.decompress(zstandard.ZstdCompressor(level=level).compress(data)) == data


# A frame of the pre-1.0 (v0.7) format, made by hand: magic, single-segment
# header with a one-byte content size of 3, a raw block "abc", an end block.
LEGACY_FRAME = bytes.fromhex("27b52ffd") + bytes([0x20, 3, 0x40, 0, 3]) + b"abc" + bytes([0xC0, 0, 0])


def skippable(content):
    return bytes.fromhex("502a4d18") + len(content).to_bytes(4, "little") + content


@pytest.mark.parametrize("data", [LEGACY_FRAME, w.zstd_frame(b"abc") + LEGACY_FRAME,
                                  skippable(b"xyz") + LEGACY_FRAME], ids=["alone", "behind", "after-skippable"])
def test_frames_of_pre_standard_formats_are_refused(data):
    # Only the Zstandard format is read: libzstd's decoders of the old
    # formats size their buffers from their own headers, and no writer of
    # these files produces them.
    with pytest.raises(zstd.ZstdError, match="Unknown frame descriptor"):
        zstd.decompress(data)


def test_skippable_frames_are_passed_over():
    assert zstd.decompress(skippable(b"xyz") + w.zstd_frame(b"abc") + skippable(b"")) == b"abc"
