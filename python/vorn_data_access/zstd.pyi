# Type stubs of vorn_data_access.zstd: Zstandard decompression over the
# system libzstd. ZstdError is also what reading a data file raises when a
# stored frame does not decompress.

from collections.abc import Buffer

class ZstdError(Exception): ...

# Any object with the buffer protocol (bytes, bytearray, memoryview) holding
# one or more frames; returns the frames' content, joined.
def decompress(data: Buffer) -> bytes: ...
