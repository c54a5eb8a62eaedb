"""Keeps a media peer's answer to host candidates inside the simulator's ICE network."""

import ipaddress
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
