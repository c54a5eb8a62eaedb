"""The impaired-network stage (impaired.py): the bridge's outgoing RTP loses
packets on its way to the viewer, and the viewer's NACKs must bring the
picture through; and a viewer with less bandwidth than the feed
(bottleneck.py). Runs with FEEDGATE_INTEROP=impaired (scripts/interop
--impaired); FEEDGATE_INTEROP_REPORT=DIR writes impaired.json and
impaired.md there.
"""

import json
import os

import pytest

import bottleneck
from bottleneck import BottleneckResult, Path, run_bottleneck, verdicts
from impaired import IP_UDP_SRTP_OVERHEAD, TABLE_HEAD, ImpairedResult, Impairment, run_impaired
from matrix import FEEDGATE, IN_NETNS

pytestmark = [
    pytest.mark.skipif(os.environ.get("FEEDGATE_INTEROP") != "impaired",
                       reason="the impaired-network stage runs with FEEDGATE_INTEROP=impaired"),
    pytest.mark.skipif(not IN_NETNS, reason="WebRTC runs only inside scripts/netns-run"),
    pytest.mark.skipif(not os.access(FEEDGATE, os.X_OK), reason=f"no feedgate at {FEEDGATE}"),
]

ONE = Impairment("random-1", loss_percent=1)
FIVE = Impairment("random-5", loss_percent=5)
BURST = Impairment("burst", burst=True)

# viewer, loss, whether the viewer sees the offer without RTX (and so
# answers without it: retransmissions on the video's own stream), decoded
# share at least, freezes (getStats) at most in seconds. aiortc and
# webrtcbin only have to decode on: webrtcbin's answer leaves RTX out and it
# sends no NACK; aiortc asks for each gap once.
CASES = [
    ("chromium", ONE, False, 0.98, 0.5),
    ("chromium", FIVE, False, 0.90, 2.0),
    ("chromium", BURST, False, 0.90, 2.0),
    ("chromium", FIVE, True, 0.90, 2.0),
    ("janus", ONE, False, 0.98, 0.5),
    ("janus", FIVE, False, 0.90, 2.0),
    ("janus", BURST, False, 0.90, 2.0),
    ("aiortc", ONE, False, 0.50, None),
    ("aiortc", FIVE, False, 0.50, None),
    ("aiortc", FIVE, True, 0.50, None),
    ("webrtcbin", ONE, False, 0.30, None),
    ("webrtcbin", FIVE, False, 0.10, None),
]


def _case_id(peer, how, plain) -> str:
    return f"{peer}-{how.name}" + ("-no-rtx" if plain else "")

def _report(result, name: str, kind: str = "impaired", result_type=ImpairedResult, head: str = TABLE_HEAD) -> None:
    """One file per case (the cases may run in several processes), and the
    table of all those of the kind written so far (KIND/*.json, KIND.md)."""
    out = os.environ.get("FEEDGATE_INTEROP_REPORT")
    if not out:
        return
    folder = os.path.join(out, kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(result.to_json(), f, indent=1)
    rows = []
    for entry in sorted(os.listdir(folder)):
        with open(os.path.join(folder, entry), encoding="utf-8") as f:
            rows.append(result_type(**json.load(f)).row())
    with open(os.path.join(out, kind + ".md"), "w", encoding="utf-8") as f:
        f.write(head + "\n".join(rows) + "\n")


@pytest.mark.parametrize("peer,how,plain,min_share,max_freezes_s", CASES,
                         ids=[_case_id(p, h, n) for p, h, n, _, _ in CASES])
def test_viewer_through_loss(peer, how, plain, min_share, max_freezes_s, tmp_path):
    name = _case_id(peer, how, plain)
    r = run_impaired(peer, how, str(tmp_path / name), sim_extra=("--offer-without-rtx",) if plain else ())
    _report(r, name)
    assert not r.failures, r.failures
    assert r.packets_dropped > 0, "the rules dropped nothing"
    assert r.share >= min_share, f"decoded {r.decoded} of {r.due} due after the rules ({r.share:.1%})"
    if max_freezes_s is not None:
        assert r.freezes_s is not None and r.freezes_s <= max_freezes_s, f"froze {r.freezes_s} s ({r.freeze_count})"
    if how.burst and r.gaps_over_limit is not None:
        assert r.gaps_over_limit == 0, f"the picture stood still up to {r.longest_gap_s} s after a burst"


# A hostile viewer: 1,000 NACK packets a second of 10 entries each (10,000
# NACKs, 170,000 sequence numbers a second) for every packet it received and
# for numbers never sent. The bridge goes on, memory stays flat, and what it
# sends again stays within its budget.
FLOOD_PER_S = 1000
BUDGET_SHARE = 0.25
# Flat, but for what the bridge allocates once in any call: a key frame on
# request starts a decoder and an encoder (14 more threads, 14-22 MB that the
# allocator keeps), which a viewer's PLI can bring at any moment. A history
# that grew with the flood would exceed it by far: 200,000 NACKed numbers.
MAX_RSS_GROWTH_KIB = 32 * 1024


def test_nack_flood_is_bounded(tmp_path):
    r = run_impaired("aiortc", Impairment("flood"), str(tmp_path / "nack-flood"),
                     sim_extra=("--nack-flood", str(FLOOD_PER_S)))
    _report(r, "aiortc-nack-flood")
    assert not r.failures, r.failures
    # The viewer spends its own time on the flood; it still decodes.
    assert r.share >= 0.90, f"decoded {r.decoded} of {r.due} due ({r.share:.1%})"
    assert r.rtx_packets_sent > 0, "nothing was retransmitted"
    # The RTP bytes sent again against the video's: the budget's share (the
    # counters see whole IP packets; RTX adds 2 bytes of OSN to each).
    rtx = r.rtx_bytes_sent - (IP_UDP_SRTP_OVERHEAD + 2) * r.rtx_packets_sent
    video = r.video_bytes_sent - IP_UDP_SRTP_OVERHEAD * r.video_packets_sent
    assert rtx <= BUDGET_SHARE * video * 1.01, f"{rtx} RTP bytes sent again for {video} sent"
    grown = r.rss_kib[1] - r.rss_kib[0]
    assert grown <= MAX_RSS_GROWTH_KIB, f"feedgate grew by {grown} KiB under the flood"


# A viewer with less bandwidth than the feed (bottleneck.py): the path, from
# the start of the call. Chromium behind the policer: >= 95 % of the frames
# due in the last 12 s decoded, the bridge's video and RTX at or under the
# path's rate there, at most 1 s of freezes after the first 4 s; lifted at
# 15 s of a 45 s feed: the pass-through line within 15 s and every frame
# decoded around it. Through Janus, whose room cap reaches the bridge as
# REMB: the subscriber decodes >= 95 % and the bridge keeps under the cap.
NARROW_60 = Path("policer-60", 0.60)
NARROW_30 = Path("policer-30", 0.30)
LIFTED = Path("policer-60-lifted", 0.60, lift_at_s=15, seconds=45)
JANUS_CAP = Path("janus-cap-50", 0.50, janus_cap=True)
NEVER = Path("policer-60-never", 0.60, never=True)
BOTTLENECK_CASES = [
    ("chromium", NARROW_60, 0.95, 1.0),
    ("chromium", NARROW_30, 0.95, 1.0),
    ("chromium", LIFTED, None, None),
    ("chromium", NEVER, None, None),
    ("janus", JANUS_CAP, 0.95, None),
]


@pytest.mark.parametrize("peer,path,min_share,max_freezes_s", BOTTLENECK_CASES,
                         ids=[f"{p}-{path.name}" for p, path, _, _ in BOTTLENECK_CASES])
def test_viewer_behind_a_bottleneck(peer, path, min_share, max_freezes_s, tmp_path):
    name = f"{peer}-{path.name}"
    r = run_bottleneck(peer, path, str(tmp_path / name))
    _report(r, name, "bottleneck", BottleneckResult, bottleneck.TABLE_HEAD)
    failed = verdicts(r, path, min_share, max_freezes_s)
    assert not failed, failed


# Simulcast through Janus (simulcast.py): one viewer on the lowest layer
# behind a policer at 30 % of the feed, one on the top layer, which is the
# encoder's own access units; both decode >= 95 % of the last 12 s.
import simulcast  # noqa: E402


def test_two_viewers_on_their_simulcast_layers(tmp_path):
    r = simulcast.run_simulcast(str(tmp_path / "janus-simulcast"))
    out = os.environ.get("FEEDGATE_INTEROP_REPORT")
    if out:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "simulcast.json"), "w", encoding="utf-8") as f:
            json.dump(r.to_json(), f, indent=1)
    if r.skip_reason and not r.failures:
        pytest.skip(r.skip_reason)
    failed = simulcast.verdicts(r)
    assert not failed, failed


# Sound under 5 % loss: Chromium conceals at most half as much of it with
# Opus in-band FEC (its answer's useinbandfec=1) as with the answer handed to
# the bridge without it (measured: a fifth to a tenth; with FEC on and no
# loss reports reaching the encoder, nearly the same). Both calls run here,
# one after the other, so the comparison is one test's.
AUDIO_LOSS_PERCENT = 5

from impaired import AUDIO_TABLE_HEAD, run_audio_loss  # noqa: E402


def _report_audio(results) -> None:
    out = os.environ.get("FEEDGATE_INTEROP_REPORT")
    if not out:
        return
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "impaired-audio.json"), "w", encoding="utf-8") as f:
        json.dump([r.to_json() for r in results], f, indent=1)
    with open(os.path.join(out, "impaired-audio.md"), "w", encoding="utf-8") as f:
        f.write(AUDIO_TABLE_HEAD + "\n".join(r.row() for r in results) + "\n")


def test_sound_through_loss_with_and_without_fec(tmp_path):
    results = [run_audio_loss("chromium", AUDIO_LOSS_PERCENT, fec, str(tmp_path / f"fec-{'on' if fec else 'off'}"))
               for fec in (True, False)]
    _report_audio(results)
    with_fec, without = results
    for r in results:
        assert not r.failures, r.failures
        assert r.audio_packets_dropped > 0, "the rules dropped no sound"
        assert r.samples > 0, "Chromium played nothing"
    assert with_fec.share <= 0.5 * without.share, \
        f"concealed {with_fec.share:.2%} of the sound with FEC, {without.share:.2%} without"
