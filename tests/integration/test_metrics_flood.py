"""The metrics endpoint of a bridge in a call under hostile clients: large
bodies on GET, and a flood of idle connections under the usual 1,024
descriptor limit of a service. Each test prints its outcome as a FIGURE line
(pytest -s or -rP; FEEDGATE_FIGURES=PATH appends them as JSON lines)."""

import collections
import resource
import socket
import time
import urllib.request

import pytest

from bridge import SANITIZED, figure, free_port, proc_stats, start_bridge, wait_listening

BODY = 1 << 20
REFUSED = "HTTP/1.1 413 Payload Too Large"
# The soft descriptor limit systemd and most shells give a process.
SERVICE_NOFILE = 1024
# What the floods may add to the bridge's memory; ASan keeps freed memory in
# quarantine for a while.
RSS_GROWTH_KB = (128 if SANITIZED else 32) * 1024


@pytest.fixture
def metered(sim, bridge_factory):
    """A bridge in a call with its metrics endpoint; (bridge, metrics port)."""
    mport = free_port()
    b = start_bridge(bridge_factory, sim, free_port(), "--metrics-addr", f"127.0.0.1:{mport}")
    wait_listening(b)
    _, hard = resource.prlimit(b.proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(b.proc.pid, resource.RLIMIT_NOFILE, (SERVICE_NOFILE, hard))
    return b, mport


@pytest.fixture
def many_fds():
    """Room in this process for a thousand and more client sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def healthz_seconds(port):
    t0 = time.monotonic()
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}/healthz", timeout=15) as r:
        assert r.status == 200 and r.read() == b"ok\n"
    return time.monotonic() - t0


def read_reply(s, limit=1 << 16):
    """What the server wrote before it closed (or reset) the connection."""
    out = b""
    s.settimeout(15)
    try:
        while len(out) < limit:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return out


def test_300_gets_with_1_mib_bodies_are_refused_at_the_header(metered, many_fds):
    """Each client sends the header of a GET with a 1 MiB body and all of the
    body but its last byte, and keeps the connection open: a server that
    takes bodies holds 300 MiB."""
    b, mport = metered
    before = proc_stats(b.proc.pid)
    header = (f"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: {BODY}\r\n\r\n").encode()
    body = b"b" * (BODY - 1)
    clients, sent = [], 0
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", mport), timeout=15)
        try:
            s.sendall(header + body)
            sent += 1
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server closed it before taking the body
        clients.append(s)
    # The body bytes wait in the sockets until the server reads them: its
    # memory over the next 3 s, the most it reached.
    peak = proc_stats(b.proc.pid)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 3:
        time.sleep(0.1)
        peak = max(peak, proc_stats(b.proc.pid), key=lambda st: st["rss_kb"])
    replies = collections.Counter()
    for s in clients:
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # already reset
        reply = read_reply(s)
        replies[reply.split(b"\r\n", 1)[0].decode() if reply else "none"] += 1
        s.close()
    after = proc_stats(b.proc.pid)
    figure("metrics_large_bodies", rss_before_kb=before["rss_kb"], rss_with_300_open_kb=peak["rss_kb"],
           rss_after_kb=after["rss_kb"], bodies_sent_whole=sent, replies=dict(replies),
           fds_before=before["fds"], fds_after=after["fds"])
    healthz_seconds(mport)
    # Each refused at its header; a connection the cap closed first gets no answer.
    assert replies[REFUSED] > 0 and set(replies) <= {REFUSED, "none"}, replies
    assert peak["rss_kb"] - before["rss_kb"] < RSS_GROWTH_KB


def test_1000_idle_connections_neither_spin_nor_delay_healthz(metered, many_fds):
    """A thousand connections that send nothing, against a descriptor limit
    of 1,024 (the bridge itself holds some 40): then /healthz twice a second
    for 16 s while they stay open, and the bridge's CPU time over that."""
    b, mport = metered
    before = proc_stats(b.proc.pid)
    idle = [socket.create_connection(("127.0.0.1", mport), timeout=15) for _ in range(1000)]
    cpu0 = proc_stats(b.proc.pid)["cpu_s"]
    t0 = time.monotonic()
    latencies = []
    while time.monotonic() - t0 < 16:
        latencies.append(healthz_seconds(mport))
        time.sleep(max(0.0, 0.5 - latencies[-1]))  # the probe's period, not a wait for the bridge
    during = proc_stats(b.proc.pid)
    cpu = during["cpu_s"] - cpu0
    for s in idle:
        s.close()
    latencies.sort()
    figure("metrics_idle_flood", cpu_s_in_16s=round(cpu, 2), healthz_probes=len(latencies),
           healthz_median_s=round(latencies[len(latencies) // 2], 3), healthz_max_s=round(latencies[-1], 3),
           fds_before=before["fds"], fds_during=during["fds"], threads=during["threads"])
    assert cpu < (8.0 if SANITIZED else 4.0)
    assert latencies[-1] < 1.0


def test_a_chunk_size_line_that_never_ends_is_refused_at_the_header(metered):
    """A chunked GET whose first chunk size line goes on without end: 64 KiB
    sends, up to 1 GiB in 10 s or until the server ends the connection."""
    b, mport = metered
    before = proc_stats(b.proc.pid)
    s = socket.create_connection(("127.0.0.1", mport), timeout=2)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;")
    piece, sent, peak = b"e" * 65536, 0, before["rss_kb"]
    t0 = time.monotonic()
    ended = "no"
    try:
        while sent < (1 << 30) and time.monotonic() - t0 < 10:
            s.sendall(piece)
            sent += len(piece)
            if sent % (16 << 20) == 0:
                peak = max(peak, proc_stats(b.proc.pid)["rss_kb"])
    except (BrokenPipeError, ConnectionResetError):
        ended = "reset"
    except socket.timeout:
        ended = "stalled"  # the server stopped reading but kept the connection
    seconds = time.monotonic() - t0
    reply = read_reply(s)
    s.close()
    peak = max(peak, proc_stats(b.proc.pid)["rss_kb"])
    figure("metrics_endless_chunk_line", rss_before_kb=before["rss_kb"], rss_peak_kb=peak, mib_sent=sent >> 20,
           ended=ended, seconds=round(seconds, 2), reply=(reply.split(b"\r\n", 1)[0].decode() or "none"))
    healthz_seconds(mport)
    assert reply.startswith(b"HTTP/1.1 411 Length Required\r\n"), reply[:200]
    assert peak - before["rss_kb"] < RSS_GROWTH_KB
