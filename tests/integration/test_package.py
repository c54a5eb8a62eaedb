"""The Debian package and the systemd unit, from the build under test: cpack
once (scripts/package --reuse), then the unpacked package's binary, man page,
Depends and lintian; the unit through systemd-analyze and its ExecStart line
run against the simulator (systemd itself cannot run units here)."""

import fcntl
import gzip
import os
import re
import resource
import shlex
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from bridge import BUILD, EXIT_BOUND_S, ROOT, SANITIZED, Stream, ffmpeg_publish, figure, free_port, proc_stats
from simclient import SimApi

pytestmark = pytest.mark.skipif(SANITIZED, reason="the package is made from the release build")

UNIT = "usr/lib/systemd/system/feedgate@.service"
# The GStreamer elements a call creates (webrtcbin and what it builds inside):
# plugins, which no link of the binary names, so Depends must list their packages.
RUNTIME_ELEMENTS = ["webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
                    "srtpdec", "rtpbin", "rtpfunnel", "fakesink"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)


def owning_package(path):
    """The installed package that holds `path` (dpkg knows the names it
    unpacked, which on a merged /usr may be the /lib or the /usr/lib one)."""
    real = os.path.realpath(path)
    for candidate in dict.fromkeys([path, real, "/usr" + real, real.removeprefix("/usr")]):
        out = run(["dpkg", "-S", candidate])
        if out.returncode == 0:
            return out.stdout.split(":")[0]
    return None


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(feedgate VERSION (\S+)", f.read()).group(1)


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The .deb of the build under test, made once for all pytest workers."""
    shared = tmp_path_factory.getbasetemp().parent
    with open(shared / "package.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = shared / "package.path"
        if not done.exists():
            made = run([os.path.join(ROOT, "scripts", "package"), "--reuse", BUILD,
                        "--out", str(shared / "package")], timeout=600)
            assert made.returncode == 0, made.stderr[-3000:]
            done.write_text(made.stdout.strip().splitlines()[-1])
        return done.read_text()


@pytest.fixture(scope="session")
def root(deb, tmp_path_factory):
    """The package unpacked, as dpkg would install it, under a temporary root."""
    path = tmp_path_factory.mktemp("root")
    out = run(["dpkg-deb", "-x", deb, str(path)])
    assert out.returncode == 0, out.stderr
    return path


def help_flags(text):
    """Every flag the help text lists: the option lines' long and short forms."""
    flags = set()
    for line in text.splitlines():
        m = re.match(r"^\s+((?:-\w,)?--[\w-]+)", line)
        if m:
            flags.update(re.findall(r"--?[\w-]+", m.group(1)))
    return flags


def rendered_man(path):
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")
    out = run(["man", "-l", str(path)], env=env)
    assert out.returncode == 0, out.stderr
    # groff may print hyphens and minus signs as their own characters.
    return out.stdout.replace("\u2010", "-").replace("\u2212", "-")


# ---- the package -------------------------------------------------------------

def test_control_has_the_version_descriptions_and_depends(deb):
    info = run(["dpkg-deb", "-I", deb]).stdout
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
    assert fields["Package"] == "feedgate"
    assert fields["Version"] == project_version()
    assert fields["Architecture"] == run(["dpkg", "--print-architecture"]).stdout.strip()
    assert fields["Description"]  # the short one; the long one follows on indented lines
    assert re.search(r"^  feedgate takes the H\.264 video", info, re.M), info
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    print("Depends:", fields["Depends"])

    # Every shared library the binary links, through dpkg-shlibdeps.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                        run(["readelf", "-d", os.path.join(BUILD, "src", "feedgate", "feedgate")]).stdout)
    assert needed
    ldconfig = run(["ldconfig", "-p"]).stdout
    for lib in needed:
        path = re.search(rf"^\s+{re.escape(lib)} \(.*?\) => (\S+)$", ldconfig, re.M).group(1)
        package = owning_package(path)
        assert package in depends, f"{lib} ({package}) missing from Depends"

    # And the packages of the plugins loaded at run time.
    for element in RUNTIME_ELEMENTS:
        inspect = run(["gst-inspect-1.0", element])
        assert inspect.returncode == 0, f"{element}: {inspect.stderr}"
        plugin = re.search(r"^\s+Filename\s+(\S+)", inspect.stdout, re.M).group(1)
        package = owning_package(plugin)
        assert package in depends, f"{element} ({plugin}, {package}) missing from Depends"


def test_lintian_finds_no_errors(deb):
    out = run(["lintian", "--fail-on", "error", "--display-info", deb], timeout=300)
    tags = [line for line in out.stdout.splitlines() if re.match(r"^[EWIP]: ", line)]
    print("lintian:", *(tags or ["(nothing)"]), sep="\n  ")
    assert out.returncode == 0, out.stdout + out.stderr
    assert not [t for t in tags if t.startswith("E: ")]


def test_installed_files(root):
    for path in ["usr/bin/feedgate", "usr/share/man/man1/feedgate.1.gz", UNIT,
                 "usr/share/doc/feedgate/README.md", "usr/share/doc/feedgate/deployment.md",
                 "usr/share/doc/feedgate/copyright", "usr/share/doc/feedgate/changelog.gz",
                 "usr/share/doc/feedgate/examples/feedgate.env"]:
        assert (root / path).is_file(), path
    assert not (root / "usr/bin/zelvo-sim").exists()  # the simulator is not packaged
    with gzip.open(root / "usr/share/doc/feedgate/changelog.gz", "rt") as f:
        assert f.readline().startswith(f"feedgate ({project_version()}) ")


def test_installed_binary_answers_version_and_help(root):
    binary = str(root / "usr/bin/feedgate")
    version = run([binary, "--version"])
    assert version.returncode == 0, version.stderr
    assert version.stdout.startswith(f"feedgate {project_version()}"), version.stdout
    usage = run([binary, "--help"])
    assert usage.returncode == 0
    assert "feedgate [flags] $API_KEY|$GUEST_LINK" in usage.stdout
    assert {"--help", "--version", "--api-endpoint", "--rtmp-listen-addr", "--delay", "-v"} <= help_flags(usage.stdout)


def test_man_page_renders_and_lists_every_flag_of_help(root):
    usage = run([str(root / "usr/bin/feedgate"), "--help"]).stdout
    man = rendered_man(root / "usr/share/man/man1/feedgate.1.gz")
    flags = help_flags(usage)
    missing = sorted(f for f in flags if not re.search(rf"(?<![\w-]){re.escape(f)}(?![\w-])", man))
    assert not missing, f"in --help but not in the man page: {missing}"
    for section in ["NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"]:
        assert re.search(rf"^{section}$", man, re.M), section
    statuses = man[man.index("\nEXIT STATUS\n"):man.index("\nENVIRONMENT\n")]
    assert all(re.search(rf"^ +{code} +\S", statuses, re.M) for code in "012"), statuses
    assert "feedgate [flags] $API_KEY|$GUEST_LINK" in man
    for text in ["FEEDGATE_API_KEY", "FEEDGATE_STREAM_KEY", "/etc/feedgate/NAME.env", "ffmpeg", "OBS",
                 "SORREL [LEVEL]"]:
        assert text in man, text
    print(f"man page: {len(man.splitlines())} lines, {len(flags)} flags of --help all present")


def test_cmake_install_puts_the_simulator_only_in_its_component(tmp_path):
    default = run(["cmake", "--install", BUILD, "--prefix", str(tmp_path / "a")])
    assert default.returncode == 0, default.stderr
    assert (tmp_path / "a/bin/feedgate").is_file()
    assert (tmp_path / "a/share/man/man1/feedgate.1.gz").is_file()
    assert (tmp_path / "a/share/doc/feedgate/README.md").is_file()
    assert not (tmp_path / "a/bin/zelvo-sim").exists()
    # The unit names the binary under the prefix it was installed to.
    unit = (tmp_path / "a/lib/systemd/system/feedgate@.service").read_text()
    assert f"ExecStart={tmp_path}/a/bin/feedgate " in unit
    sim = run(["cmake", "--install", BUILD, "--prefix", str(tmp_path / "b"), "--component", "zelvo-sim"])
    assert sim.returncode == 0, sim.stderr
    assert not (tmp_path / "b/bin/feedgate").exists()
    started = run([str(tmp_path / "b/bin/zelvo-sim"), "--help"])
    assert started.returncode == 0 and "--api-key" in started.stdout, started.stderr


def test_flags_named_in_the_example_and_the_deployment_guide_exist(root):
    """What the instance file and docs/deployment.md tell people to put into
    FEEDGATE_FLAGS or a container's arguments are flags the binary has."""
    known = help_flags(run([str(root / "usr/bin/feedgate"), "--help"]).stdout)
    for doc in ["usr/share/doc/feedgate/examples/feedgate.env", "usr/share/doc/feedgate/deployment.md"]:
        named = set(re.findall(r"(?<![\w/-])--[a-z][a-z0-9-]+", (root / doc).read_text()))
        # Other programs' options the guide quotes (apt, install, systemctl, cmake, bench/run, pytest, kubectl).
        named -= {"--no-install-recommends", "--now", "--install", "--component", "--prefix", "--reuse", "--only", "--quick",
                  "--scale-sim-defaults", "--sim-udp-buffer", "--run-slow",
                  # kubectl's
                  "--from-literal", "--image", "--replicas", "--from", "--requests", "--limits", "--name", "--type",
                  "--port"}
        assert named, doc
        assert named <= known, f"{doc} names {sorted(named - known)}, which --help does not list"


# ---- the systemd unit --------------------------------------------------------

def unit_for(root, tmp_path):
    """The packaged unit with its paths moved under the unpacked root, so that
    systemd-analyze finds the binary and the man page the package ships."""
    text = (root / UNIT).read_text()
    text = text.replace("/usr/bin/feedgate", f"{root}/usr/bin/feedgate")
    text = text.replace("file:/usr/share/", f"file:{root}/usr/share/")
    (tmp_path / "units").mkdir()
    path = tmp_path / "units" / "feedgate@.service"
    path.write_text(text)
    return path


def test_systemd_analyze_verifies_the_unit(root, tmp_path):
    path = unit_for(root, tmp_path)
    env = dict(os.environ, MANPATH=f"{root}/usr/share/man")
    verify = run(["systemd-analyze", "verify", str(path)], env=env)
    # verify exits 0 on unknown keys and bad values too: it must say nothing.
    assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify.stdout + verify.stderr
    # Exposure as systemd rates it, 0 (none) to 10; the threshold is in tenths.
    security = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", str(path)], env=env)
    exposure = re.search(r"Overall exposure level for \S+: ([\d.]+)", security.stdout)
    print("systemd-analyze security exposure:", exposure and exposure.group(1))
    assert security.returncode == 0, security.stdout[-3000:]


def unit_settings(text):
    """[Service] and [Unit] keys of a unit, in order (a key may repeat)."""
    settings = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings.append((key, value))
    return settings


def env_file_values(text):
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";")):
            key, _, value = line.partition("=")
            values[key.strip()] = value.strip().strip('"')
    return values


def exec_start(unit_text, instance, env_file_text):
    """The command and environment systemd would start for this instance:
    %i expanded, Environment= then EnvironmentFile= (which wins), and in
    ExecStart "${VAR}" as one word and "$VAR" split at white space."""
    settings = unit_settings(unit_text.replace("%i", instance))
    env = {}
    for key, value in settings:
        if key == "Environment":
            name, _, v = value.partition("=")
            env[name] = v
    env.update(env_file_values(env_file_text))
    command = next(v for k, v in settings if k == "ExecStart")
    argv = []
    for word in shlex.split(command):
        if re.fullmatch(r"\$\{\w+\}", word):
            argv.append(env.get(word[2:-1], ""))
        elif re.fullmatch(r"\$\w+", word):
            argv.extend(env.get(word[1:], "").split())
        else:
            argv.append(word)
    return argv, env


def restarted(unit_text, status):
    """Whether Restart=/RestartPreventExitStatus= restart a main process that
    exited with `status`."""
    settings = dict(unit_settings(unit_text))
    assert settings["Restart"] == "on-failure"
    prevented = {int(s) for s in settings.get("RestartPreventExitStatus", "").split()}
    return status != 0 and status not in prevented


class UnitProcess:
    def __init__(self, argv, env, log_dir):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = Stream(self.proc.stderr, os.path.join(log_dir, "unit.stderr"))
        self.out = Stream(self.proc.stdout, os.path.join(log_dir, "unit.stdout"))

    def wait(self, timeout):
        code = self.proc.wait(timeout=timeout)
        self.err.join()
        self.out.join()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_instance(root, tmp_path, instance, env_file_text):
    unit_text = (root / UNIT).read_text()
    argv, env = exec_start(unit_text, instance, env_file_text)
    assert argv[0] == "/usr/bin/feedgate"
    argv[0] = str(root / "usr/bin/feedgate")
    # What the unit's CacheDirectory= would provide, here under the test's directory.
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    env["PATH"] = "/usr/bin:/bin"
    return unit_text, argv, UnitProcess(argv, env, str(tmp_path))


def http_get(port, path):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.read().decode()


# How a call that ended normally ends the process: `systemctl stop` sends
# SIGTERM; --idle-exit leaves when the encoder has gone. Both exit 0, which
# the unit does not restart.
@pytest.mark.parametrize("ending", ["sigterm", "idle-exit"])
def test_exec_start_runs_the_bridge_from_an_env_file(root, tmp_path, sim, ending):
    port, metrics = free_port(), free_port()
    flags = f"--api-endpoint {sim.url} --delay 100 --metrics-addr 127.0.0.1:{metrics}"
    if ending == "idle-exit":
        flags += " --idle-exit 3"
    env_file = (f"FEEDGATE_API_KEY={sim.api_key}\n"
                f"FEEDGATE_STREAM_KEY=stage-key-7\n"
                f"FEEDGATE_LISTEN=rtmp://127.0.0.1:{port}\n"
                f"FEEDGATE_FLAGS={flags}\n")
    unit_text, argv, p = start_instance(root, tmp_path, "stage", env_file)
    try:
        # The key reaches the process through its environment, not its arguments.
        assert sim.api_key not in " ".join(argv)
        p.err.wait_for(r"RTMP server listening: ", 60)
        join = [r for r in sim.status()["requests"] if r["path"] == "/rooms"][-1]
        assert join["form"] == {"user[name]": "stage"}  # the display name defaults to the instance
        # What a supervisor's liveness check and Prometheus read.
        assert http_get(metrics, "/healthz")[0] == 200
        encoder = ffmpeg_publish(port, 5, stream="stage-key-7")
        assert encoder.wait(timeout=30) == 0, encoder.stderr.read().decode()
        call = sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 100 and c,
                            timeout=20)
        assert call["video"]["first_frame_keyframe"] is True
        status, text = http_get(metrics, "/metrics")
        assert status == 200 and "# TYPE" in text
        t0 = time.monotonic()
        if ending == "sigterm":
            p.proc.send_signal(signal.SIGTERM)
        code = p.wait(timeout=EXIT_BOUND_S + 10)
        assert code == 0, p.err.texts()[-10:]
        if ending == "sigterm":
            assert time.monotonic() - t0 < EXIT_BOUND_S
        else:
            assert any(re.search(r"No publisher for 3 s: leaving the meeting", t) for t in p.err.texts())
        assert not restarted(unit_text, code)
        assert SimApi.messages(sim.status(), "call_terminate", "in")
    finally:
        p.kill()


def test_the_example_instance_file_is_accepted(root, tmp_path):
    """The shipped example, with only the key filled in, parses: the bridge
    gets as far as the platform (unreachable here: exit 1), not exit 2."""
    example = (root / "usr/share/doc/feedgate/examples/feedgate.env").read_text()
    assert re.search(r"^FEEDGATE_API_KEY=$", example, re.M)
    example = example.replace("FEEDGATE_API_KEY=\n", "FEEDGATE_API_KEY=some-key\n")
    _, argv, p = start_instance(root, tmp_path, "example", example)
    try:
        code = p.wait(timeout=60)
        assert code == 1, (argv, p.err.texts()[-5:])
        assert "Failed to get room" in p.err.texts()
    finally:
        p.kill()


@pytest.mark.parametrize("name,env_extra,status,restart", [
    # The platform refuses the key: exit 1, a failure the unit restarts after its pause.
    ("refused-key", "FEEDGATE_API_KEY=not-the-key\n", 1, True),
    # A command-line problem would fail the same way again: exit 2, not restarted.
    ("unknown-flag", "FEEDGATE_FLAGS=--no-such-flag\n", 2, False),
])
def test_exec_start_failures_and_the_restart_rule(root, tmp_path, sim, name, env_extra, status, restart):
    env_file = (f"FEEDGATE_API_KEY={sim.api_key}\n"
                f"FEEDGATE_LISTEN=rtmp://127.0.0.1:{free_port()}\n"
                f"FEEDGATE_FLAGS=--api-endpoint {sim.url}\n") + env_extra
    unit_text, _, p = start_instance(root, tmp_path, name, env_file)
    try:
        code = p.wait(timeout=30)
        assert code == status, p.err.texts()[-5:]
        assert restarted(unit_text, code) is restart
    finally:
        p.kill()


# ---- the unit's ceilings -------------------------------------------------------
# MemoryMax, LimitNOFILE and TasksMax come from these measurements: the most a
# bridge started from the unit's ExecStart used, which must stay under half of
# each (systemd itself cannot run the unit here: the descriptor limit is set
# on the process, the other two are compared).

SIZE_SUFFIXES = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
REENCODING = "Video: re-encoding the feed (--video-reencode always)"


def unit_ceilings(unit_text):
    settings = dict(unit_settings(unit_text))
    memory = settings["MemoryMax"]
    memory = int(memory[:-1]) * SIZE_SUFFIXES[memory[-1]] if memory[-1] in SIZE_SUFFIXES else int(memory)
    return {"memory_kb": memory >> 10, "fds": int(settings["LimitNOFILE"]), "threads": int(settings["TasksMax"])}


def start_within_ceilings(root, tmp_path, sim, name):
    """An instance with sound and re-encoding on and its metrics endpoint, the
    unit's descriptor limit on the process: (unit ceilings, process, RTMP port,
    metrics port)."""
    port, metrics = free_port(), free_port()
    env_file = (f"FEEDGATE_API_KEY={sim.api_key}\n"
                f"FEEDGATE_LISTEN=rtmp://127.0.0.1:{port}\n"
                f"FEEDGATE_FLAGS=--api-endpoint {sim.url} --audio --video-reencode always "
                f"--metrics-addr 127.0.0.1:{metrics}\n")
    unit_text, _, p = start_instance(root, tmp_path, name, env_file)
    ceilings = unit_ceilings(unit_text)
    resource.prlimit(p.proc.pid, resource.RLIMIT_NOFILE, (ceilings["fds"], ceilings["fds"]))
    p.err.wait_for(r"RTMP server listening: ", 60)
    return ceilings, p, port, metrics


def peaks(pid, done):
    """The most descriptors, resident memory and threads seen until done()."""
    most = proc_stats(pid)
    while not done():
        now = proc_stats(pid)
        most = {k: max(most[k], now[k]) for k in ("fds", "rss_kb", "threads")}
        time.sleep(0.25)
    return most


def assert_well_within(most, ceilings):
    for k, ceiling in (("rss_kb", ceilings["memory_kb"]), ("fds", ceilings["fds"]),
                       ("threads", ceilings["threads"])):
        assert 2 * most[k] <= ceiling, f"{k}: {most[k]} against a ceiling of {ceiling}"


# The larger feeds are slow (pytest --run-slow): they made the figures.
FEEDS = [pytest.param("1280x720", 30, 10, id="720p30"),
         pytest.param("1920x1080", 30, 30, id="1080p30", marks=pytest.mark.slow),
         pytest.param("1920x1080", 60, 30, id="1080p60", marks=pytest.mark.slow),
         pytest.param("3840x2160", 30, 20, id="2160p30", marks=pytest.mark.slow)]


@pytest.mark.parametrize("size,rate,seconds", FEEDS)
def test_a_call_with_sound_and_reencoding_stays_well_within_the_ceilings(root, tmp_path, sim, size, rate,
                                                                          seconds):
    ceilings, p, port, _ = start_within_ceilings(root, tmp_path, sim, "ceilings")
    try:
        idle = proc_stats(p.proc.pid)
        encoder = ffmpeg_publish(port, seconds, size=size, rate=rate, extra_video=["-bf", "2"])
        most = peaks(p.proc.pid, lambda: encoder.poll() is not None)
        assert encoder.returncode == 0, encoder.stderr.read().decode()
        call = SimApi.last_call(sim.status())
        figure(f"unit_call_{size}_{rate}", seconds=seconds, rss_kb_idle=idle["rss_kb"], rss_kb_most=most["rss_kb"],
               fds_idle=idle["fds"], fds_most=most["fds"], threads_idle=idle["threads"],
               threads_most=most["threads"], frames_decoded=call["video"]["frames_decoded"],
               audio_frames_decoded=call["audio"]["frames_decoded"], cores=len(os.sched_getaffinity(0)))
        assert REENCODING in p.err.texts()
        assert call["video"]["frames_decoded"] > 0 and call["audio"]["frames_decoded"] > 0
        assert_well_within(most, ceilings)
    finally:
        p.kill()


def test_a_flood_of_stalled_handshakes_and_idle_scrapers_stays_well_within_the_ceilings(root, tmp_path, sim):
    """Before a publisher: 80 RTMP connections that stop in the handshake (8
    from each of 127.0.0.2-11, so 64 are prepared at once, each on its own
    thread) and 40 metrics connections that send nothing (32 are kept)."""
    ceilings, p, port, metrics = start_within_ceilings(root, tmp_path, sim, "flood")
    flood = []
    try:
        idle = proc_stats(p.proc.pid)
        for i in range(80):
            s = socket.socket()
            s.settimeout(5)
            s.bind((f"127.0.0.{2 + i // 8}", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"\x03" + bytes(768))  # C0 and half of C1
            flood.append(s)
        flood += [socket.create_connection(("127.0.0.1", metrics), timeout=5) for _ in range(40)]
        t0 = time.monotonic()
        most = peaks(p.proc.pid, lambda: time.monotonic() - t0 > 3)  # within the 15 s the handshakes have
        figure("unit_flood", fds_idle=idle["fds"], fds_most=most["fds"], threads_idle=idle["threads"],
               threads_most=most["threads"], rss_kb_idle=idle["rss_kb"], rss_kb_most=most["rss_kb"])
        assert most["threads"] - idle["threads"] >= 64  # the preparations were under way
        assert_well_within(most, ceilings)
    finally:
        for s in flood:
            s.close()
        p.kill()
