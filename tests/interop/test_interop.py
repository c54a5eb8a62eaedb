"""The interop matrix (see matrix.py): every selected encoder against every peer.

FEEDGATE_INTEROP selects the encoders: "ci" (default, the CI row), "full", or
a comma-separated list of encoder names ("impaired" runs test_impaired.py
instead, "latejoin" test_late_join.py, and no cell here); FEEDGATE_INTEROP_PEERS narrows the
peers (comma-separated). FEEDGATE_INTEROP_REPORT=DIR writes results.json and
matrix.md there.
"""

import os

import pytest

import conftest
import obs
from matrix import CI_CELLS, ENCODERS, ENCODERS_BY_NAME, FEEDGATE, IN_NETNS, PEERS, peers_for, run_cell


def _selected():
    which = os.environ.get("FEEDGATE_INTEROP", "ci")
    if which in ("impaired", "latejoin"):
        return []
    peers = [p.strip() for p in os.environ.get("FEEDGATE_INTEROP_PEERS", ",".join(PEERS)).split(",")]
    if which == "ci":
        return [_cell(ENCODERS_BY_NAME[n], p) for n, p in CI_CELLS if p in peers]
    if which == "full":
        names = [e.name for e in ENCODERS]
    else:
        names = [n.strip() for n in which.split(",") if n.strip()]
        unknown = [n for n in names if n not in ENCODERS_BY_NAME]
        if unknown:
            raise pytest.UsageError(f"unknown encoders {unknown}; known: {sorted(ENCODERS_BY_NAME)}")
    return [_cell(ENCODERS_BY_NAME[n], p) for n in names for p in peers if p in peers_for(ENCODERS_BY_NAME[n])]


# Cells a peer cannot pass whatever the bridge does, as a strict expected
# failure, so the cell says so when a release of the peer passes. (Chromium
# and B-frames was one: its WebRTC H.264 decoder does not reorder; the bridge
# now re-encodes such feeds.)
_KNOWN_PEER_LIMITS = {}


def _cell(encoder, peer):
    reason = _KNOWN_PEER_LIMITS.get((encoder.name, peer))
    if reason is None:
        return (encoder, peer)
    return pytest.param(encoder, peer, marks=pytest.mark.xfail(strict=True, reason=reason))


pytestmark = [
    pytest.mark.skipif(not IN_NETNS, reason="WebRTC runs only inside scripts/netns-run"),
    pytest.mark.skipif(not os.access(FEEDGATE, os.X_OK), reason=f"no feedgate at {FEEDGATE}"),
]


@pytest.mark.parametrize("encoder,peer", _selected(), ids=lambda v: getattr(v, "name", v))
def test_cell(encoder, peer, tmp_path):
    if encoder.tool == "obs" and not obs.available():
        pytest.skip("no OBS Studio or xvfb-run (scripts/install-deps installs them)")
    result = run_cell(encoder, peer, str(tmp_path / f"{encoder.name}-{peer}"))
    conftest.RESULTS.append(result)
    assert result.ok, (f"{encoder.name} x {peer}: " + "; ".join(result.failures)
                       + "\nfeedgate: " + "\n  ".join(result.bridge_log))
