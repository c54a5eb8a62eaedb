"""The benchmark publisher: sends a pre-encoded FLV feed in real time, over
RTMP (to the bridge, or to ffmpeg) or as a plain FLV byte stream over TCP (to
the GStreamer reference), with the send-time SEI in every access unit.

    /usr/bin/python3 -m benchkit.publisher --feed FILE.flv --seconds 30 \
        (--rtmp rtmp://127.0.0.1:PORT/live/key | --flv-tcp 127.0.0.1:PORT) [--summary OUT.json]

It loops the file, keeping timestamps increasing; each access unit leaves at
start + its timestamp on the monotonic clock, and the SEI carries the
wall-clock time (CLOCK_REALTIME, microseconds) taken just before the send.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time
from typing import List

from . import flv, sei

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "support"))
from rtmp_publisher import Publisher, connect_retrying, split_url  # noqa: E402

OUT_CHUNK_SIZE = 4096  # what OBS Studio sets


class RtmpSink:
    """The feed over RTMP: plain handshake, releaseStream / FCPublish /
    createStream / publish as encoders send them, chunk size 4096."""

    def __init__(self, url: str, connect_timeout: float):
        host, port, app, key = split_url(url)
        # The handshake and commands get 15 s; the stream itself blocks.
        self.pub = Publisher.connect(host, port, timeout=15, retry_for=connect_timeout, chunk_size=OUT_CHUNK_SIZE)
        self.pub.handshake().publish(app, key, tc_url=f"rtmp://{host}:{port}/{app}",
                                     flash_ver="FMLE/3.0 (compatible; feedgate-bench)", release_stream=True)
        self.pub.drain_in_background()

    def send_video(self, timestamp: int, body: bytes) -> None:
        self.pub.video(body, timestamp)

    def close(self) -> None:
        self.pub.close()


class FlvTcpSink:
    def __init__(self, hostport: str, connect_timeout: float):
        host, port = hostport.rsplit(":", 1)
        self.sock = connect_retrying(host, int(port), connect_timeout)
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(flv.FLV_HEADER)

    def send_video(self, timestamp: int, body: bytes) -> None:
        self.sock.sendall(flv.tag_bytes(flv.TAG_VIDEO, timestamp, body))

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def load_feed(path: str, tag: int = 0):
    """(sequence header body, [(timestamp, tag header 5 bytes, stamper)], loop length ms)."""
    tags = flv.read_tags(path)
    header = next(t for t in tags if t.is_avc_sequence_header)
    length_size = sei.length_size_of(bytes(header.body[5:]))
    frames = []
    for t in tags:
        if t.is_avc_nalu:
            frames.append((t.timestamp, t.body[:5], sei.AccessUnitStamper(t.body[5:], length_size, tag)))
    if len(frames) < 2:
        raise SystemExit("feed has fewer than two access units")
    first = frames[0][0]
    frames = [(ts - first, head, st) for ts, head, st in frames]
    last = frames[-1][0]
    loop_ms = round(last * len(frames) / (len(frames) - 1))
    return header.body, frames, loop_ms


def main(argv: List[str] = None) -> int:
    ap = argparse.ArgumentParser(prog="publisher")
    ap.add_argument("--feed", required=True)
    ap.add_argument("--seconds", type=float, required=True, help="media time to send")
    dest = ap.add_mutually_exclusive_group(required=True)
    dest.add_argument("--rtmp", metavar="URL")
    dest.add_argument("--flv-tcp", metavar="HOST:PORT")
    ap.add_argument("--tag", type=int, default=0, help="0..255, the last byte of the SEI UUID")
    ap.add_argument("--connect-timeout", type=float, default=60.0)
    ap.add_argument("--summary", metavar="PATH", help="write a JSON summary here at the end")
    args = ap.parse_args(argv)

    seq_header, frames, loop_ms = load_feed(args.feed, args.tag)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    summary = {"frames_sent": 0, "bytes_sent": 0, "max_late_ms": 0.0, "error": None}
    try:
        if args.rtmp:
            out = RtmpSink(args.rtmp, args.connect_timeout)
        else:
            out = FlvTcpSink(args.flv_tcp, args.connect_timeout)
    except Exception as exc:  # reported in the summary; the runner decides
        summary["error"] = f"connect: {exc}"
        _write_summary(args.summary, summary)
        return 1

    limit_ms = args.seconds * 1000.0
    summary["connected_at"] = time.time()
    try:
        out.send_video(0, bytes(seq_header))
        t0 = time.monotonic()
        summary["first_sent_at"] = time.time()
        loop = 0
        done = False
        while not done and not stop.is_set():
            for ts, head, stamper in frames:
                media_ms = loop * loop_ms + ts
                if media_ms >= limit_ms or stop.is_set():
                    done = True
                    break
                due = t0 + media_ms / 1000.0
                wait = due - time.monotonic()
                if wait > 0:
                    stop.wait(wait)
                late = (time.monotonic() - due) * 1000.0
                summary["max_late_ms"] = max(summary["max_late_ms"], late)
                body = bytes(head) + stamper.stamp(time.time_ns() // 1000, media_ms)
                out.send_video(media_ms, body)
                summary["frames_sent"] += 1
                summary["bytes_sent"] += len(body)
            loop += 1
        summary["last_sent_at"] = time.time()
    except (OSError, RuntimeError) as exc:
        summary["error"] = f"send: {exc}"
    finally:
        out.close()
    summary["max_late_ms"] = round(summary["max_late_ms"], 2)
    _write_summary(args.summary, summary)
    return 0 if summary["error"] is None else 1


def _write_summary(path, summary) -> None:
    text = json.dumps(summary)
    if path:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    else:
        print(text, flush=True)


if __name__ == "__main__":
    sys.exit(main())
