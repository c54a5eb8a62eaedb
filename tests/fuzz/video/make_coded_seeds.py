#!/usr/bin/python3
"""Writes the seeds of the HEVC/AV1 fuzz targets from the 64x64 feeds of
tests/data/video (run from anywhere; the corpus folders are rewritten):
video_coded_transcoder_fuzz gets the record and the first frames of each
feed, and the same from its second key frame on; hevc_decoder_config_fuzz
and av1_config_fuzz get the records, av1_config_fuzz a few temporal units."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from rtmp_publisher import flv_tags  # noqa: E402

CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")
FRAMES = 8


def payload(body: bytes):
    """(packet type, key, composition frames, data) of an enhanced video tag."""
    packet_type, key, fourcc = body[0] & 0x0F, (body[0] >> 4) & 7 == 1, body[1:5]
    if packet_type == 1 and fourcc == b"hvc1":
        cts = int.from_bytes(body[5:8], "big", signed=True)
        return packet_type, key, max(0, min(3, round(cts / 33.3))), body[8:]
    return packet_type, key, 0, body[5:]


def chunk(flags: int, data: bytes) -> bytes:
    return bytes([flags]) + struct.pack(">H", len(data)) + data


def write(target: str, name: str, data: bytes) -> None:
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def main() -> int:
    for codec, selector, config_target in (("hevc", 0, "hevc_decoder_config_fuzz"), ("av1", 1, "av1_config_fuzz")):
        tags = [payload(body) for _, _, body in flv_tags(os.path.join(ROOT, "tests", "data", "video", f"{codec}-64x64.flv"))]
        record = next(d for t, _, _, d in tags if t == 0)
        frames = [(k, c, d) for t, k, c, d in tags if t in (1, 3)]
        write(config_target, f"{codec}_record", record)
        keys = [i for i, (k, _, _) in enumerate(frames) if k]
        for name, start in (("start", 0), ("second_key_frame", keys[1])):
            seed = bytes([selector]) + chunk(2, record)
            for key, cts, data in frames[start:start + FRAMES]:
                seed += chunk((1 if key else 0) | cts << 2, data)
            write("video_coded_transcoder_fuzz", f"{codec}_{name}", seed)
        if codec == "av1":
            for i in (0, 1, keys[1]):
                write(config_target, f"av1_temporal_unit_{i}", frames[i][2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
