"""Each way the process can end, with its exit status, against the table in
README.md and the statuses --help prints. The slow endings (a platform that
never accepts the call, a lost media connection) are in test_faults.py; the
rows here take a few seconds each."""

import os
import re
import signal
import socket

import pytest

from bridge import ffmpeg_publish, free_port, start_bridge, wait_listening

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def readme_statuses():
    """README's exit-status table: status -> the text of its row."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("### Exit statuses", 1)[1].split("\n#", 1)[0]
    return {int(m.group(1)): m.group(2) for m in re.finditer(r"^\| (\d) \| (.*) \|$", section, re.M)}


def in_call(sim, bridge_factory, *extra):
    b = start_bridge(bridge_factory, sim, free_port(), *extra)
    wait_listening(b)
    return b


def help_flag(sim, bridge_factory):
    return bridge_factory("--help")


def version_flag(sim, bridge_factory):
    return bridge_factory("--version")


def unknown_flag(sim, bridge_factory):
    return bridge_factory("--api-endpoint", sim.url, "--no-such-flag", sim.api_key)


def unparsable_listen_address(sim, bridge_factory):
    return bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", "0.0.0.0:1935", sim.api_key)


def listen_port_taken(sim, bridge_factory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        b = start_bridge(bridge_factory, sim, s.getsockname()[1])
        b.wait(timeout=15)
    return b


def metrics_address_taken(sim, bridge_factory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        b = start_bridge(bridge_factory, sim, free_port(), "--metrics-addr", f"127.0.0.1:{s.getsockname()[1]}")
        b.wait(timeout=15)
    return b


def room_refused(sim, bridge_factory):
    sim.set_scenario(join_status=401)
    return start_bridge(bridge_factory, sim, free_port())


def room_shut_down(sim, bridge_factory):
    sim.set_scenario(shutdown=True)
    return start_bridge(bridge_factory, sim, free_port())


def call_rejected(sim, bridge_factory):
    sim.set_scenario(reject_code=3)
    return start_bridge(bridge_factory, sim, free_port())


def platform_ends_the_call(sim, bridge_factory):
    sim.set_scenario(terminate_after=1.0)
    return in_call(sim, bridge_factory)


def sigint_during_the_call(sim, bridge_factory):
    b = in_call(sim, bridge_factory)
    b.signal(signal.SIGINT)
    return b


def sigterm_during_the_call(sim, bridge_factory):
    b = in_call(sim, bridge_factory)
    b.signal(signal.SIGTERM)
    return b


def sigint_while_a_publisher_is_served(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish(port, 30)
    try:
        b.err.wait_for(r"New rtmp-conn created", 20)
        b.signal(signal.SIGINT)
        b.wait(timeout=15)
    finally:
        enc.kill()
        enc.wait()
    return b


def idle_exit(sim, bridge_factory):
    return in_call(sim, bridge_factory, "--idle-exit", "1")


# name, how, status, a phrase of README's row for that status
CASES = [
    ("help", help_flag, 0, "help or version"),
    ("version", version_flag, 0, "help or version"),
    ("unknown_flag", unknown_flag, 2, "unknown flag"),
    ("unparsable_listen_address", unparsable_listen_address, 2, "listen address that does not parse"),
    ("listen_port_taken", listen_port_taken, 1, "the RTMP listener could not be bound"),
    ("metrics_address_taken", metrics_address_taken, 1, "the metrics address could not be bound"),
    ("room_refused", room_refused, 1, "the room could not be acquired"),
    ("room_shut_down", room_shut_down, 1, "was shut down"),
    ("call_rejected", call_rejected, 1, "the call could not be started"),
    ("platform_ends_the_call", platform_ends_the_call, 0, "the platform ended the call"),
    ("sigint", sigint_during_the_call, 0, "SIGINT/SIGTERM during the call"),
    ("sigterm", sigterm_during_the_call, 0, "SIGINT/SIGTERM during the call"),
    ("sigint_with_a_publisher", sigint_while_a_publisher_is_served, 0, "SIGINT/SIGTERM during the call"),
    ("idle_exit", idle_exit, 0, "`--idle-exit` found no publisher"),
]


@pytest.mark.parametrize("name,how,status,documented", CASES, ids=[c[0] for c in CASES])
def test_each_ending_has_its_documented_status(sim, bridge_factory, name, how, status, documented):
    rows = readme_statuses()
    assert documented in rows[status], f"README's row for {status} does not name the {name} ending"
    b = how(sim, bridge_factory)
    assert b.wait(timeout=30) == status, b.err.texts()[-3:]


def test_help_names_every_status_of_the_readme(bridge_factory):
    b = bridge_factory("--help")
    assert b.wait(timeout=10) == 0
    helped = set(int(s) for s in re.findall(r"^  (\d)  ", "\n".join(b.out.lines), re.M))
    assert helped == set(readme_statuses())
