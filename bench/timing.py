"""What the benchmarks share: a best-of timer, and libzstd alone as their
yardstick (the Zstandard frames of stored records, and their decompression
through python-zstandard)."""

import time

import zstandard


def timed(fn, repeat=1):
    """The best of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def record_frames(data, positions):
    """The Zstandard frame of every single-segment compressed record that
    starts at one of `positions` in `data`."""
    frames = []
    for off in positions:
        at = off + 2 + 1 + 2  # opening symbol, segment count, encoding symbol
        assert data[at] == 0xC2
        length = int.from_bytes(data[at + 1:at + 5], "little", signed=True)
        frames.append(data[at + 5:at + 5 + length])
    return frames


def zstd_alone(frames):
    """A job that decompresses every frame: one call per frame with a reused
    context (each call also makes a bytes object of its output)."""
    decompress = zstandard.ZstdDecompressor().decompress

    def job():
        for f in frames:
            decompress(f)

    return job
