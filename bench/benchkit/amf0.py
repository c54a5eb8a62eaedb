"""The part of AMF0 that an RTMP publisher needs: encoding its commands and
reading the server's answers."""

import struct
from typing import Any, List, Tuple


class Undefined:
    pass


def encode(value: Any) -> bytes:
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return b"\x02" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, dict):
        out = b"\x03"
        for k, v in value.items():
            raw = k.encode("utf-8")
            out += struct.pack(">H", len(raw)) + raw + encode(v)
        return out + b"\x00\x00\x09"
    raise TypeError(f"cannot encode {type(value)!r} as AMF0")


def encode_all(*values: Any) -> bytes:
    return b"".join(encode(v) for v in values)


def _read_key(data: bytes, pos: int) -> Tuple[str, int]:
    (n,) = struct.unpack_from(">H", data, pos)
    return data[pos + 2:pos + 2 + n].decode("utf-8", "replace"), pos + 2 + n


def _decode(data: bytes, pos: int) -> Tuple[Any, int]:
    marker = data[pos]
    pos += 1
    if marker == 0x00:
        return struct.unpack_from(">d", data, pos)[0], pos + 8
    if marker == 0x01:
        return data[pos] != 0, pos + 1
    if marker == 0x02:
        return _read_key(data, pos)
    if marker in (0x03, 0x08):
        if marker == 0x08:
            pos += 4
        obj = {}
        while True:
            key, pos = _read_key(data, pos)
            if data[pos] == 0x09:
                return obj, pos + 1
            obj[key], pos = _decode(data, pos)
    if marker == 0x05:
        return None, pos
    if marker == 0x06:
        return Undefined(), pos
    if marker == 0x0A:
        (n,) = struct.unpack_from(">I", data, pos)
        pos += 4
        items = []
        for _ in range(n):
            v, pos = _decode(data, pos)
            items.append(v)
        return items, pos
    if marker == 0x0C:
        (n,) = struct.unpack_from(">I", data, pos)
        return data[pos + 4:pos + 4 + n].decode("utf-8", "replace"), pos + 4 + n
    raise ValueError(f"AMF0 marker {marker:#x} not handled")


def decode_all(data: bytes) -> List[Any]:
    out = []
    pos = 0
    while pos < len(data):
        v, pos = _decode(data, pos)
        out.append(v)
    return out
