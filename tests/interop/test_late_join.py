"""Viewers who join late through a real SFU (late_join.py): each must decode
its first frame within 0.5 s of its connection (its RTCPeerConnection
"connected": ICE and DTLS up), whatever the point of the encoder's 8.33 s
key-frame interval.

FEEDGATE_INTEROP=ci or full: one join, 5 s into a feed without B-frames (the
CI row). FEEDGATE_INTEROP=latejoin (scripts/interop --late-join): three
joins (5, 7, 11 s) into feeds with and without B-frames, and the same with
`--video-reencode never`, which makes no key frames on request (the figures
before: those viewers wait for the encoder's next key frame).
FEEDGATE_INTEROP_REPORT=DIR writes latejoin/*.json and latejoin.md there.
"""

import json
import os

import pytest

from janus import available as janus_available
from late_join import KEY_FRAME_INTERVAL_S, TABLE_HEAD, Join, LateJoinCase, LateJoinResult, run_late_join
from matrix import FEEDGATE, IN_NETNS

STAGE = os.environ.get("FEEDGATE_INTEROP", "ci")

pytestmark = [
    pytest.mark.skipif(not IN_NETNS, reason="WebRTC runs only inside scripts/netns-run"),
    pytest.mark.skipif(not os.access(FEEDGATE, os.X_OK), reason=f"no feedgate at {FEEDGATE}"),
    pytest.mark.skipif(not janus_available(), reason="no Janus (Debian's janus package)"),
]

MAX_CONNECT_TO_FRAME_S = 0.5
# Joins between the encoder's key frames (0, 8.33, 16.67 s).
JOINS_S = (5.0, 7.0, 11.0)

CI_CASE = LateJoinCase("single-join", bframes=False, reencode="auto", joins_s=(5.0,))
ON_REQUEST = [
    LateJoinCase("no-bframes", bframes=False, reencode="auto", joins_s=JOINS_S),
    # re-encoded by the bridge (auto): the re-encoder answers the requests
    LateJoinCase("bframes", bframes=True, reencode="auto", joins_s=JOINS_S),
]
NEVER = [
    LateJoinCase("no-bframes-never", bframes=False, reencode="never", joins_s=JOINS_S),
    LateJoinCase("bframes-never", bframes=True, reencode="never", joins_s=JOINS_S),
]


def _report(result: LateJoinResult) -> None:
    out = os.environ.get("FEEDGATE_INTEROP_REPORT")
    if not out:
        return
    folder = os.path.join(out, "latejoin")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, result.case + ".json"), "w", encoding="utf-8") as f:
        json.dump(result.to_json(), f, indent=1)
    rows = []
    for entry in sorted(os.listdir(folder)):
        with open(os.path.join(folder, entry), encoding="utf-8") as f:
            d = json.load(f)
        d["joins"] = [Join(**j) for j in d["joins"]]
        rows += LateJoinResult(**d).rows()
    with open(os.path.join(out, "latejoin.md"), "w", encoding="utf-8") as f:
        f.write(TABLE_HEAD + "\n".join(rows) + "\n")


def _run(case: LateJoinCase, tmp_path) -> LateJoinResult:
    r = run_late_join(case, str(tmp_path / case.name))
    _report(r)
    assert not r.failures, r.failures
    assert len(r.joins) == len(case.joins_s)
    for j in r.joins:
        assert j.first_frame_keyframe is True, f"joined at {j.at_s} s: first decoded frame not a key frame"
    return r


def _check_at_once(r: LateJoinResult) -> None:
    late = [f"joined at {j.at_s} s: {j.connect_to_frame_s} s" for j in r.joins
            if j.connect_to_frame_s is None or j.connect_to_frame_s > MAX_CONNECT_TO_FRAME_S]
    assert not late, (f"first frame later than {MAX_CONNECT_TO_FRAME_S} s after the connection: {late}; "
                      f"key frames made {r.key_frames_made}, requests coalesced {r.key_frame_requests_coalesced}")


@pytest.mark.skipif(STAGE not in ("ci", "full"), reason="the CI row's join runs with FEEDGATE_INTEROP=ci or full")
def test_viewer_joining_late_gets_a_picture_at_once(tmp_path):
    r = _run(CI_CASE, tmp_path)
    _check_at_once(r)
    assert r.key_frames_made >= 1, "the bridge made no key frame for the join"


@pytest.mark.skipif(STAGE != "latejoin", reason="the late-join stage runs with FEEDGATE_INTEROP=latejoin")
@pytest.mark.parametrize("case", ON_REQUEST, ids=lambda c: c.name)
def test_each_late_viewer_gets_a_picture_at_once(case, tmp_path):
    _check_at_once(_run(case, tmp_path))


@pytest.mark.skipif(STAGE != "latejoin", reason="the late-join stage runs with FEEDGATE_INTEROP=latejoin")
@pytest.mark.parametrize("case", NEVER, ids=lambda c: c.name)
def test_without_key_frames_on_request_viewers_wait_for_the_encoders(case, tmp_path):
    """The figures before: the first picture is the encoder's next key frame."""
    r = _run(case, tmp_path)
    for j in r.joins:
        next_key = (int(j.connected_s // KEY_FRAME_INTERVAL_S) + 1) * KEY_FRAME_INTERVAL_S
        assert j.first_frame_s is not None and j.first_frame_s >= next_key - 0.1, \
            f"joined at {j.at_s} s: a picture at {j.first_frame_s} s, before the encoder's key frame at {next_key:.2f} s"
    assert r.key_frames_made == 0
