"""Running the bridge for real, end to end: the stream key, the API key from
the environment or a file, leaving when the feed ends, the statistics lines
and the metrics endpoint."""

import os

import pytest

from bridge import ffmpeg_publish, free_port, start_bridge, wait_listening
from simclient import SimApi

FPS = 30
STREAM_KEY = "s3cret-stream-Key"
WRONG_KEY = "guessed-stream-key"


def frames(sim):
    call = SimApi.last_call(sim.status())
    return call["video"]["frames_decoded"] if call else 0


def env_with(**values):
    env = {k: v for k, v in os.environ.items() if not k.startswith("FEEDGATE_")}
    env.update(values)
    return env


def all_log_lines(b):
    return b.err.lines + b.out.lines


# ---- the stream key ---------------------------------------------------------

@pytest.mark.parametrize("source", ["flag", "env"])
def test_wrong_stream_key_is_refused_and_the_right_one_served(sim, bridge_factory, source):
    port = free_port()
    if source == "flag":
        b = start_bridge(bridge_factory, sim, port, "--stream-key", STREAM_KEY)
    else:
        b = start_bridge(bridge_factory, sim, port, env=env_with(FEEDGATE_STREAM_KEY=STREAM_KEY))
    wait_listening(b)

    wrong = ffmpeg_publish(port, 4, stream=WRONG_KEY)
    assert wrong.wait(timeout=30) != 0
    err = wrong.stderr.read().decode()
    assert "wrong stream key" in err, err  # ffmpeg prints the error status's description
    b.err.wait_for(r"Publisher refused: wrong stream key$", timeout=10)
    assert frames(sim) == 0
    call = SimApi.last_call(sim.status())
    assert call["video"]["rtp_packets"] == 0, "nothing of the refused publisher may reach the meeting"
    assert "New rtmp-conn created" not in b.err.texts()

    right = ffmpeg_publish(port, 5, stream=STREAM_KEY)
    assert right.wait(timeout=35) == 0, right.stderr.read().decode()
    published = 5 * FPS
    sim.wait_for(lambda s: frames(sim) >= int(0.9 * (published - 6)), timeout=20, what="the right publisher's frames")
    assert b.err.texts().count("New rtmp-conn created") == 1
    for line in all_log_lines(b):
        assert STREAM_KEY not in line and WRONG_KEY not in line, line


@pytest.mark.parametrize("addr,key,warned", [
    ("rtmp://0.0.0.0:{port}", None, True),
    ("rtmp://0.0.0.0:{port}", STREAM_KEY, False),
    ("rtmp://127.0.0.1:{port}", None, False),
])
def test_open_listener_warning(sim, bridge_factory, addr, key, warned):
    port = free_port()
    extra = ["--stream-key", key] if key else []
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", addr.format(port=port), *extra, sim.api_key)
    wait_listening(b)
    b.signal()
    assert b.wait(timeout=10) == 0
    warnings = [t for t in b.err.texts() if "anyone who can reach" in t]
    assert len(warnings) == (1 if warned else 0), b.err.texts()
    if warned:
        assert warnings[0] == (f"Warning: no stream key is set: anyone who can reach rtmp://0.0.0.0:{port} "
                               "can publish into the meeting (set --stream-key or FEEDGATE_STREAM_KEY)")


# ---- the API key off the command line ---------------------------------------

@pytest.mark.parametrize("source", ["env", "file", "stdin"])
def test_api_key_from_the_environment_or_a_file(sim, bridge_factory, tmp_path, source):
    port = free_port()
    args = ["--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{port}"]
    env = env_with()
    stdin = None
    if source == "env":
        env["FEEDGATE_API_KEY"] = sim.api_key
    elif source == "file":
        path = tmp_path / "api-key"
        path.write_text(sim.api_key + "\n")
        path.chmod(0o600)
        args += ["--api-key-file", str(path)]
    else:
        args += ["--api-key-file", "-"]
        stdin = (sim.api_key + "\n").encode()
    b = bridge_factory(*args, env=env, stdin=stdin)
    wait_listening(b)
    with open(f"/proc/{b.proc.pid}/cmdline", "rb") as f:
        assert sim.api_key.encode() not in f.read(), "the key is in the process list"
    join = [r for r in sim.status()["requests"] if r["method"] == "POST"][0]
    assert join["authorized"]
    b.signal()
    assert b.wait(timeout=10) == 0
    for line in all_log_lines(b):
        assert sim.api_key not in line, line


def test_two_api_key_sources_are_a_command_line_error(sim, bridge_factory):
    b = bridge_factory("--api-endpoint", sim.url, sim.api_key, env=env_with(FEEDGATE_API_KEY=sim.api_key))
    assert b.wait(timeout=10) == 2
    assert b.err.lines[0].startswith("Error: the API key or guest link comes from more than one")
    assert sim.status()["requests"] == []
    assert not any(sim.api_key in line for line in all_log_lines(b))
