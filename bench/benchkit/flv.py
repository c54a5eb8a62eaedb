"""Reading FLV files: the header, then tags (type, timestamp in ms, body)."""

import struct
from dataclasses import dataclass
from typing import Iterator, List

TAG_AUDIO = 8
TAG_VIDEO = 9
TAG_SCRIPT = 18
FLV_HEADER = b"FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00"  # video only, first PreviousTagSize 0


@dataclass
class Tag:
    kind: int
    timestamp: int  # ms
    body: memoryview  # into the file's bytes

    @property
    def is_avc_sequence_header(self) -> bool:
        return self.kind == TAG_VIDEO and len(self.body) >= 2 and self.body[0] & 0x0F == 7 and self.body[1] == 0

    @property
    def is_avc_nalu(self) -> bool:
        return self.kind == TAG_VIDEO and len(self.body) >= 5 and self.body[0] & 0x0F == 7 and self.body[1] == 1

    @property
    def is_key_frame(self) -> bool:
        return self.kind == TAG_VIDEO and self.body[0] >> 4 == 1


def read_tags(path: str) -> List[Tag]:
    with open(path, "rb") as f:
        data = f.read()
    return list(iter_tags(memoryview(data)))


def iter_tags(data: memoryview) -> Iterator[Tag]:
    if bytes(data[:3]) != b"FLV":
        raise ValueError("not an FLV file")
    (offset,) = struct.unpack_from(">I", data, 5)
    pos = offset + 4  # PreviousTagSize0
    while pos + 11 <= len(data):
        kind = data[pos] & 0x1F
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        body = data[pos + 11:pos + 11 + size]
        if len(body) < size:
            break
        yield Tag(kind, ts, body)
        pos += 11 + size + 4


def tag_bytes(kind: int, timestamp: int, body) -> bytes:
    """One FLV tag with its trailing PreviousTagSize."""
    size = len(body)
    head = bytes([kind]) + size.to_bytes(3, "big") + (timestamp & 0xFFFFFF).to_bytes(3, "big") \
        + bytes([(timestamp >> 24) & 0xFF]) + b"\x00\x00\x00"
    return b"".join((head, body, struct.pack(">I", 11 + size)))
