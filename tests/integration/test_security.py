"""Secrets and TLS, end to end: no credential reaches either log stream, and
a platform endpoint with a certificate nobody vouches for is refused, for
REST and for the signaling WebSocket."""

import os
import signal
import socket
import ssl
import subprocess
import threading

import pytest

from bridge import ffmpeg_publish, figure, free_port, start_bridge, wait_listening
from simclient import SimApi
import turn_auth

FPS = 30
API_KEY = "fgk-3Zq8Rw1Lx7Vb5Nc2"
TURN_USERNAME = "fgturnuser-Hp4Ts9"
TURN_PASSWORD = "fgturnpw-Wm6Dk2Yf8Qa1"


class TurnCredentialCheck:
    """A TURN responder on the namespace's veth address (turn_auth) that
    records the credentials of every authenticated Allocate."""

    def __init__(self, password):
        self.password = password
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("10.77.0.2", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.authenticated = []  # (username, integrity matched)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                msg, addr = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            allocate = turn_auth.handle(msg, self.password)
            if allocate is None:
                continue
            if allocate.reply is not None:
                self.sock.sendto(allocate.reply, addr)
            else:
                self.authenticated.append((allocate.username, allocate.integrity_ok))

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def turn_check():
    turn = TurnCredentialCheck(TURN_PASSWORD)
    yield turn
    turn.close()


def test_no_secret_reaches_either_log(sim_factory, bridge_factory, turn_check):
    sim = sim_factory("--turn", f"turn:10.77.0.2:{turn_check.port}?transport=udp", "--turn-username", TURN_USERNAME,
                      "--turn-password", TURN_PASSWORD, "--peer-without-turn", "--ping-interval", "0.5",
                      api_key=API_KEY)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "-v", key=API_KEY)  # verbose: the most the bridge logs
    wait_listening(b)
    enc = ffmpeg_publish(port, 4, size="320x240")
    assert enc.wait(timeout=60) == 0, enc.stderr.read().decode()
    sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 60, timeout=20,
                 what="video")
    b.signal(signal.SIGINT)
    assert b.wait(timeout=10) == 0

    st = sim.status()
    join = [r for r in st["requests"] if r["method"] == "POST" and r["path"] == "/rooms"][-1]
    assert join["authorized"], "the API key was the one sent"
    access_key = st["rooms"][0]["participants"][0]["access_key"]
    code, record = sim.request("GET", f"/rooms/{access_key}")
    assert code == 200
    options = record["signaling"]["options"]
    token = options["auth_token"]
    assert options["turn_servers"][0]["username"] == TURN_USERNAME
    assert options["turn_servers"][0]["credential" if "credential" in options["turn_servers"][0] else "password"] \
        == TURN_PASSWORD
    assert len(token) > 16 and any(c["access_key"] == access_key for c in st["connections"]), \
        "the signaling token was used"
    assert (TURN_USERNAME, True) in turn_check.authenticated, "the TURN credentials were used"
    secrets = {"API key": API_KEY, "signaling token": token, "TURN username": TURN_USERNAME,
               "TURN password": TURN_PASSWORD}
    streams = {"stderr": b.err.lines, "stdout": b.out.lines}
    for sname, lines in streams.items():
        for what, value in secrets.items():
            hits = [line for line in lines if value in line]
            assert not hits, f"the {what} appears on {sname}: {hits[:3]}"
    assert any(line.startswith("SORREL [") for line in b.out.lines)
    assert any("DC message:" in line for line in b.err.lines)
    figure("secrets", stderr_lines=len(b.err.lines), stdout_lines=len(b.out.lines), secrets_checked=len(secrets),
           hits=0, turn_allocations_authenticated=len(turn_check.authenticated))


URL_PASSWORD = "fgurlpw-Jx4Vq9Tn"
LISTEN_PASSWORD = "fglistenpw-Pz2Rb7"
STREAM_KEY = "fgstreamkey-Ws3Nd6Lh"


def test_no_secret_in_the_log_url_passwords_included(sim_factory, bridge_factory, turn_check):
    """Passwords in the API endpoint and the listen address, the TURN
    entries and the stream key, all in use, over plain http to a host that is
    not loopback (so the unencrypted-key warning names the endpoint)."""
    sim = sim_factory("--host", "10.77.0.1", "--turn", f"turn:10.77.0.2:{turn_check.port}?transport=udp",
                      "--turn-username", TURN_USERNAME, "--turn-password", TURN_PASSWORD, "--peer-without-turn",
                      api_key=API_KEY)
    assert sim.url.startswith("http://10.77.0.1:")
    endpoint = sim.url.replace("http://", f"http://fguser:{URL_PASSWORD}@")
    port = free_port()
    b = bridge_factory("--api-endpoint", endpoint, "--rtmp-listen-addr",
                       f"rtmp://fgrtmp:{LISTEN_PASSWORD}@127.0.0.1:{port}", "--stream-key", STREAM_KEY, "-v",
                       API_KEY)
    wait_listening(b)
    enc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                            "-i", "testsrc2=size=320x240:rate=30", "-t", "3", "-c:v", "libx264", "-preset",
                            "veryfast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-f", "flv",
                            f"rtmp://127.0.0.1:{port}/live/{STREAM_KEY}"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert enc.wait(timeout=60) == 0, enc.stderr.read().decode()
    sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 30, timeout=20,
                 what="video published with the stream key")
    b.signal(signal.SIGINT)
    assert b.wait(timeout=10) == 0

    st = sim.status()
    assert [r for r in st["requests"] if r["path"] == "/rooms"][-1]["authorized"], "the API key was the one sent"
    assert (TURN_USERNAME, True) in turn_check.authenticated, "the TURN credentials were used"
    texts = b.err.texts()
    assert f"Warning: the API key is sent unencrypted to {sim.url.replace('http://', 'http://fguser:***@')}/ " \
           "(use https)" in texts, texts
    assert f"RTMP server listening:  rtmp://fgrtmp:***@127.0.0.1:{port}" in texts
    secrets = {"API key": API_KEY, "URL password": URL_PASSWORD, "listen password": LISTEN_PASSWORD,
               "stream key": STREAM_KEY, "TURN username": TURN_USERNAME, "TURN password": TURN_PASSWORD}
    for sname, lines in {"stderr": b.err.lines, "stdout": b.out.lines}.items():
        for what, value in secrets.items():
            hits = [line for line in lines if value in line]
            assert not hits, f"the {what} appears on {sname}: {hits[:3]}"
    figure("secrets_in_urls", stderr_lines=len(b.err.lines), stdout_lines=len(b.out.lines),
           secrets_checked=len(secrets), hits=0)


# ---- TLS --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    """A certificate for 127.0.0.1 that only it vouches for."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = str(d / "cert.pem"), str(d / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class TlsServer:
    """Accepts TLS connections on 127.0.0.1 and records, per connection, the
    handshake failure or the request head it then received."""

    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.failures = []
        self.requests = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(10)
            try:
                tls = self.ctx.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                with self.cond:
                    self.failures.append(getattr(e, "reason", None) or str(e))
                    self.cond.notify_all()
                conn.close()
                continue
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                with self.cond:
                    self.requests.append(head.decode("latin-1"))
                    self.cond.notify_all()
                tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except (ssl.SSLError, OSError):
                pass
            finally:
                tls.close()

    def wait_contacts(self, n, timeout=20.0):
        with self.cond:
            self.cond.wait_for(lambda: len(self.failures) + len(self.requests) >= n, timeout)
            return list(self.failures), list(self.requests)

    def close(self):
        self.sock.close()


@pytest.fixture
def tls_server(self_signed):
    server = TlsServer(*self_signed)
    yield server
    server.close()


@pytest.mark.parametrize("how", ["api-key", "guest-link"])
def test_self_signed_rest_endpoint_is_refused(bridge_factory, tls_server, how):
    url = f"https://127.0.0.1:{tls_server.port}"
    arg = API_KEY if how == "api-key" else f"{url}/join?guest=gtok123"
    b = bridge_factory("--api-endpoint", url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{free_port()}", arg)
    code = b.wait(timeout=30)
    failures, requests = tls_server.wait_contacts(1)
    texts = b.err.texts()
    assert texts[0] == "Failed to get room" and len(texts) == 2
    assert texts[1].startswith(f'Reason: Post "{url}/') and "certificate" in texts[1], texts
    assert code == 1
    assert failures and not requests, "the TLS handshake must fail before any request is sent"
    figure(f"tls_rest_{how}", exit_code=code, server_saw=failures[0], requests=len(requests))


# Under a sanitizer the TLS handshake can outlast the 8 s dial limit, which
# then hides the verification error; the normal build checks this.
@pytest.mark.skipif(bool(os.environ.get("FEEDGATE_SANITIZER")), reason="TLS handshake too slow under sanitizers")
@pytest.mark.parametrize("trusted", [False, True])
def test_self_signed_signaling_endpoint_is_refused(sim_factory, bridge_factory, tls_server, self_signed, trusted):
    """The room record names wss://127.0.0.1:PORT/tarn, served by a
    self-signed certificate. Refused: the TLS handshake fails and the token is
    never sent. The control run trusts the certificate (SSL_CERT_FILE, read
    by OpenSSL's default trust store) and shows the request then gets through."""
    sim = sim_factory("--signaling-url", f"wss://127.0.0.1:{tls_server.port}/tarn")
    env = dict(os.environ)
    if trusted:
        env["SSL_CERT_FILE"] = self_signed[0]
    b = start_bridge(bridge_factory, sim, free_port(), env=env)
    code = b.wait(timeout=60)
    failures, requests = tls_server.wait_contacts(1)
    texts = b.err.texts()
    assert code == 1
    assert texts[-2] == "Failed to call: Failed to connect"
    assert texts[-1].startswith("Reason: the signaling connection to wss://127.0.0.1:")
    dial_warnings = [line for line in b.out.lines if "Failed to connect to wss://127.0.0.1:" in line]
    assert dial_warnings
    if trusted:
        assert requests and requests[0].startswith("GET /tarn ")
    else:
        assert "certificate verify failed" in dial_warnings[0]
        assert not requests, "the TLS handshake must fail before the upgrade request"
    figure(f"tls_signaling_{'trusted' if trusted else 'self_signed'}", exit_code=code,
           server_saw=(requests[0].split("\r\n")[0] if requests else (failures or ["nothing"])[0]),
           bridge_warning=dial_warnings[0][:160])
