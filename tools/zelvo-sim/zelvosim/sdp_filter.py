"""Edits of SDP texts between the bridge and the media peer: the peer's
answer kept to host candidates inside the simulator's ICE network; the
bridge's offer without RTX (--offer-without-rtx); the answer without Opus
in-band FEC (--answer-without-inband-fec)."""

import ipaddress
import re
from typing import Optional


def keep_candidates_in(sdp: str, subnet: Optional[str]) -> str:
    """Drops a=candidate lines whose address lies outside `subnet` (None: keeps all).
    Candidates with a name instead of an address (mDNS) are dropped too."""
    if subnet is None:
        return sdp
    network = ipaddress.ip_network(subnet, strict=False)
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:"):
            fields = line.split()
            try:
                inside = len(fields) > 4 and ipaddress.ip_address(fields[4]) in network
            except ValueError:
                inside = False
            if not inside:
                continue
        out.append(line)
    return "\r\n".join(out)


def without_rtx(sdp: str) -> str:
    """The offer without its RTX formats (RFC 4588): their payload types out
    of the m= lines, their rtpmap, fmtp and rtcp-fb lines, and the RTX SSRCs
    of the FID groups with their ssrc lines."""
    lines = sdp.split("\r\n")
    rtx_pts = {m.group(1) for l in lines if (m := re.match(r"a=rtpmap:(\d+) rtx/", l, re.I))}
    rtx_ssrcs = {l.split()[2] for l in lines if l.startswith("a=ssrc-group:FID ") and len(l.split()) > 2}
    out = []
    for line in lines:
        if line.startswith("m="):
            fields = line.split(" ")
            line = " ".join(fields[:3] + [f for f in fields[3:] if f not in rtx_pts])
        elif re.match(r"a=(rtpmap|fmtp|rtcp-fb):(\d+) ", line) and line.split(":", 1)[1].split(" ")[0] in rtx_pts:
            continue
        elif line.startswith("a=ssrc-group:FID ") or \
                (line.startswith("a=ssrc:") and line[7:].split(" ")[0] in rtx_ssrcs):
            continue
        out.append(line)
    return "\r\n".join(out)


def without_inband_fec(sdp: str) -> str:
    """The answer without "useinbandfec=1" in its fmtp lines (RFC 7587), as a
    viewer that does not ask for Opus in-band FEC answers."""
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=fmtp:") and " " in line:
            head, params = line.split(" ", 1)
            kept = [p for p in params.split(";") if p.strip().replace(" ", "").lower() != "useinbandfec=1"]
            if not kept:
                continue
            line = head + " " + ";".join(kept)
        out.append(line)
    return "\r\n".join(out)
