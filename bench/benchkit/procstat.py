"""CPU time and memory of a running process from /proc (threads included)."""

import os
from dataclasses import dataclass
from typing import Optional

CLK_TCK = os.sysconf("SC_CLK_TCK")


@dataclass
class Sample:
    cpu_s: float  # utime + stime
    hwm_kb: int  # VmHWM: peak resident set
    rss_kb: int  # VmRSS now
    ctx_switches: int = 0  # voluntary + involuntary, summed over the threads alive now


def sample(pid: int) -> Optional[Sample]:
    """None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            stat = f.read()
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            status = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # the command name (field 2) may hold spaces and parentheses
    fields = stat[stat.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime (fields 14, 15)
    hwm = rss = 0
    for line in status.splitlines():
        if line.startswith("VmHWM:"):
            hwm = int(line.split()[1])
        elif line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return Sample(cpu, hwm, rss, _ctx_switches(pid))


def _ctx_switches(pid: int) -> int:
    total = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def machine_busy_s() -> float:
    """CPU seconds all cores spent outside idle and iowait since boot."""
    with open("/proc/stat", encoding="ascii") as f:
        parts = f.readline().split()[1:]
    ticks = [int(p) for p in parts[:8]]
    return (sum(ticks) - ticks[3] - ticks[4]) / CLK_TCK
