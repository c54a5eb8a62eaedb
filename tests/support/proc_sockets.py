"""What /proc says of a process's sockets, for tests that put nftables rules
on one bridge's media (tests/integration/test_faults.py, tests/interop/impaired.py)."""

import os
from typing import List


def udp_ports_of(pid: int) -> List[int]:
    """The local UDP ports a process has open (its ICE sockets, once the call is up)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table, encoding="ascii") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[9] in inodes:
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return sorted(ports)
