"""The send-time SEI: a user_data_unregistered message with our UUID and the
wall-clock time in microseconds, put into each access unit just before it is
sent, and read back from the simulator's --sei-log."""

import json
import struct
from typing import Dict, Iterator

# Ours; any fixed 16 bytes that no encoder writes. The last byte is the
# publisher's tag, so several feeds into one simulator can be told apart.
SEND_TIME_UUID_PREFIX = bytes.fromhex("6665656467617465be4c5e7d1a2b3c")
SEND_TIME_UUID = SEND_TIME_UUID_PREFIX + b"\x00"


def uuid_for(tag: int) -> bytes:
    return SEND_TIME_UUID_PREFIX + bytes([tag & 0xFF])


def escape_rbsp(rbsp: bytes) -> bytes:
    """Emulation prevention: 0x03 after two zero bytes before a byte <= 3."""
    out = bytearray()
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def send_time_nal(micros: int, media_ms: int, tag: int = 0) -> bytes:
    """The SEI NAL unit (header byte included, no length prefix): the send
    time in microseconds and the unit's media timestamp in milliseconds."""
    body = uuid_for(tag) + struct.pack(">QI", micros, media_ms & 0xFFFFFFFF)
    rbsp = bytes([5, len(body)]) + body + b"\x80"  # payload type 5, size, payload, rbsp trailing bits
    return b"\x06" + escape_rbsp(rbsp)


def length_size_of(avc_config: bytes) -> int:
    """NAL length size of an AVCDecoderConfigurationRecord."""
    return (avc_config[4] & 0x03) + 1


class AccessUnitStamper:
    """One AVCC access unit with the send-time SEI put in front of its first
    slice. Keeps views into the feed's bytes; only the SEI is new per send."""

    def __init__(self, avcc: memoryview, length_size: int, tag: int = 0):
        self.tag = tag
        self.length_size = length_size
        pos = 0
        while pos + length_size <= len(avcc):
            n = int.from_bytes(avcc[pos:pos + length_size], "big")
            if n and 1 <= avcc[pos + length_size] & 0x1F <= 5:
                break
            pos += length_size + n
        self.before = avcc[:pos]
        self.after = avcc[pos:]

    def stamp(self, micros: int, media_ms: int) -> bytes:
        sei = send_time_nal(micros, media_ms, self.tag)
        return b"".join((self.before, len(sei).to_bytes(self.length_size, "big"), sei, self.after))


def read_sei_log(path: str) -> Iterator[Dict]:
    """Our records of the simulator's --sei-log, each with "sent_us",
    "media_ms" and the publisher's "tag" added."""
    try:
        f = open(path, encoding="utf-8")
    except FileNotFoundError:
        return
    with f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            uuid = bytes.fromhex(rec.get("uuid", ""))
            if len(uuid) != 16 or uuid[:15] != SEND_TIME_UUID_PREFIX:
                continue
            rec["tag"] = uuid[15]
            payload = bytes.fromhex(rec.get("payload_hex", ""))
            if len(payload) < 12:
                continue
            rec["sent_us"], rec["media_ms"] = struct.unpack(">QI", payload[:12])
            yield rec
