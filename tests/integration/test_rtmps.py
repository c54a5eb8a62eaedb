"""RTMPS end to end: ffmpeg publishing over TLS with a certificate made for
the test, what the TLS port refuses beside it, and certificate renewal on
SIGHUP."""

import signal
import socket
import ssl
import subprocess
import time

import pytest

from bridge import ffmpeg_publish, figure, free_port, start_bridge, wait_listening
from simclient import SimApi

FPS = 30


def make_certificate(directory, name):
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def frames(sim):
    call = SimApi.last_call(sim.status())
    return call["video"]["frames_decoded"] if call else 0


def served_name(port):
    """The common name of the certificate the port serves now."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw) as tls:
            der = tls.getpeercert(binary_form=True)
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=der,
                          capture_output=True, check=True).stdout.decode()
    return text.strip().rsplit("CN", 1)[1].lstrip(" =")


def start_tls_bridge(sim, bridge_factory, port, cert, key):
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmps://127.0.0.1:{port}",
                       "--rtmp-tls-cert", str(cert), "--rtmp-tls-key", str(key), sim.api_key)
    wait_listening(b)
    return b


def test_ffmpeg_publishes_over_rtmps_while_the_tls_port_refuses_the_rest(sim, bridge_factory, tmp_path):
    cert, key = make_certificate(tmp_path, "bridge")
    port = free_port()
    b = start_tls_bridge(sim, bridge_factory, port, cert, key)
    # A plain-RTMP client and a TLS client that stalls mid-handshake, then the encoder.
    plain = socket.create_connection(("127.0.0.1", port))
    plain.sendall(b"\x03" + bytes(1536))
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01]))
    b.err.wait_for(r"RTMPS connection refused: TLS handshake failed: wrong version number", 10)
    # An encoder that checks the certificate and does not trust it.
    with pytest.raises(ssl.SSLCertVerificationError):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
    b.err.wait_for(r"RTMPS connection refused: TLS handshake failed: .*(unknown ca|bad certificate)", 10)
    seconds = 8
    enc = ffmpeg_publish(port, seconds, scheme="rtmps")
    try:
        assert enc.wait(timeout=seconds + 20) == 0, enc.stderr.read().decode()
    finally:
        plain.close()
        stalled.close()  # gives up before the 15 s preparation bound
    due = seconds * FPS - (int(0.150 * FPS) + 1)
    got = sim.wait_for(lambda s: (n := frames(sim)) >= 0.95 * due and n, timeout=10,
                       what=f"95 % of {due} frames")
    # One line each: the plain client at once, the stalled one when it gives up.
    b.err.wait_for(r"RTMPS connection refused: TLS handshake failed: EOF", 10)
    refused = [t for t in b.err.texts() if t.startswith("RTMPS connection refused: ")]
    assert len(refused) == 3 and refused[0] == "RTMPS connection refused: TLS handshake failed: wrong version number"
    assert refused[2] == "RTMPS connection refused: TLS handshake failed: EOF", refused
    figure("rtmps_ffmpeg", frames=got, due=due)
    b.signal()
    assert b.wait(timeout=10) == 0


def test_sighup_reloads_the_certificate_and_a_broken_renewal_keeps_the_old(sim, bridge_factory, tmp_path):
    first_cert, first_key = make_certificate(tmp_path, "first")
    second_cert, second_key = make_certificate(tmp_path, "second")
    live_cert, live_key = tmp_path / "live.crt", tmp_path / "live.key"
    live_cert.write_bytes(first_cert.read_bytes())
    live_key.write_bytes(first_key.read_bytes())
    port = free_port()
    b = start_tls_bridge(sim, bridge_factory, port, live_cert, live_key)
    assert served_name(port) == "first"
    live_cert.write_bytes(second_cert.read_bytes())
    live_key.write_bytes(second_key.read_bytes())
    b.signal(signal.SIGHUP)
    b.err.wait_for(r"TLS certificate reloaded", 10)
    assert served_name(port) == "second"
    live_key.write_bytes(first_key.read_bytes())  # half renewed
    b.signal(signal.SIGHUP)
    b.err.wait_for(r"TLS certificate not reloaded: ", 10)
    assert served_name(port) == "second"
    assert b.proc.poll() is None
    b.signal()
    assert b.wait(timeout=10) == 0


@pytest.mark.parametrize("flags,line", [
    (["--rtmp-tls-cert", "none.crt", "--rtmp-tls-key", "none.key"], "RTMP server not started: TLS certificate none.crt: "),
])
def test_unreadable_certificate_ends_the_bridge_before_the_platform(sim, bridge_factory, flags, line):
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmps://127.0.0.1:{free_port()}", *flags,
                       sim.api_key)
    assert b.wait(timeout=10) == 1
    assert b.err.texts()[-1].startswith(line), b.err.texts()
    assert sim.status()["requests"] == []
