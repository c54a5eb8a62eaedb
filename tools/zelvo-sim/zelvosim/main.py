"""zelvo-sim: a local stand-in for the Zelvo platform (REST API, Tarn signaling,
an aiortc media server and a GUI page), for the demo and the end-to-end tests.
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import socket
import stat
import sys
from typing import List, Optional

from aiohttp import web

from . import media
from .control import ControlApi
from .gui import StatusApi
from .rest import RestApi
from .scenario import Scenario
from .state import SimState, open_log
from .peers import PEER_KINDS, peer_factory
from .tarn import TarnServer

READY_PREFIX = "zelvo-sim listening "
DEFAULT_API_KEY = "sim-api-key"
DEFAULT_ICE_SUBNET = "10.77.0.0/24"

DESCRIPTION = """\
A local stand-in for the Zelvo platform, serving on 127.0.0.1:
  REST    POST /rooms (Authorization: the API key), POST /guests/TOKEN, GET /rooms/ACCESS_KEY
  Tarn    WebSocket GET /tarn (Authorization: Bearer TOKEN), JSON text messages
  media   a peer per call that answers the bridge's offer and decodes its video: aiortc,
          or with --peer a headless Chromium or GStreamer's webrtcbin
  GUI     /gui/ROOM (the room's "gui" link): the latest picture and the call's numbers
  status  GET /status, GET /status/ROOM_OR_ACCESS_KEY (JSON), /calls/CALL/picture.png
  control POST /control/scenario (JSON switches), /control/reoffer, /control/terminate,
          /control/drop-websocket, /control/reset; GET /control/scenario

Once serving it prints one line "zelvo-sim listening http://127.0.0.1:PORT" on
standard output. Every Tarn message, connection and HTTP request is logged as one
JSON line (standard output, or --log-file). Run it inside scripts/netns-run: the
media peer offers only host candidates in --ice-subnet, never loopback.
"""


def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="zelvo-sim", description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    g = ap.add_argument_group("serving")
    g.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    g.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one (default 0)")
    g.add_argument("--port-file", metavar="PATH", help="write the chosen port to PATH once serving")
    g.add_argument("--api-key", default=DEFAULT_API_KEY,
                   help=f"the API key POST /rooms expects in Authorization (default {DEFAULT_API_KEY})")
    g.add_argument("--gui-unix-socket", metavar="PATH",
                   help="also serve everything (GUI included) on this Unix socket")
    g.add_argument("--gui-base-url", metavar="URL",
                   help="base of the rooms' gui links (default: the simulator's own http://127.0.0.1:PORT); "
                        "for a GUI reached through a relay to --gui-unix-socket")
    g.add_argument("--signaling-url", metavar="URL",
                   help="the Tarn endpoint the room records name (default: the simulator's own "
                        "ws://127.0.0.1:PORT/tarn); e.g. a wss:// server a test runs itself")
    g.add_argument("--peer-without-turn", action="store_true",
                   help="the media peer does not use the rooms' TURN servers itself (they are only "
                        "handed to the bridge); for TURN URLs that nobody serves")
    g.add_argument("--log-file", metavar="PATH", help="JSON lines of everything seen (default: standard output)")
    g.add_argument("--sei-log", metavar="PATH",
                   help="append one JSON line per received H.264 SEI user-data message")
    g.add_argument("--ice-subnet", default=DEFAULT_ICE_SUBNET,
                   help=f"offer only host candidates inside this network, 'any' for all (default {DEFAULT_ICE_SUBNET})")
    g.add_argument("--peer", choices=PEER_KINDS, default="aiortc",
                   help="the WebRTC stack that answers calls: aiortc (in process, default), chromium "
                        "(headless /usr/bin/chromium per call, driven over DevTools) or webrtcbin "
                        "(GStreamer, in process), or janus: the call goes to a Janus VideoRoom "
                        "(--janus-url) and a headless Chromium watches it there as a subscriber")
    g.add_argument("--janus-url", metavar="URL",
                   help="janus peer: the HTTP API of a running Janus gateway (http://127.0.0.1:PORT/janus)")
    g.add_argument("--janus-bitrate", type=int, default=0, metavar="BPS",
                   help="janus peer: the room's bitrate cap, which Janus sends the bridge as REMB "
                        "(default 0: Janus's own)")
    g.add_argument("--janus-late-subscribers", type=int, default=0, metavar="N",
                   help="janus peer: nobody watches when the bridge's media is up; N Chromium subscribers "
                        "are made ready and each POST /control/janus-subscribe joins the next one "
                        "(default 0: one subscriber joins at once)")
    g.add_argument("--janus-substreams", metavar="LIST",
                   help="janus peer: one Chromium subscriber per comma-separated entry, each configured "
                        "to receive that simulcast layer of the bridge's (0 the lowest, 2 the highest); "
                        "the bridge must offer simulcast")
    g.add_argument("--frame-hashes", action="store_true",
                   help="chromium and janus peers: the page hashes the slices of each video frame it "
                        "receives (video.frame_hashes in the call's status)")
    g.add_argument("--picture-interval", type=float, default=1.0, metavar="SECONDS",
                   help="webrtcbin peer: how often each call's latest picture is taken; 0 takes none "
                        "(default 1.0)")
    g.add_argument("--decoder-threads", type=int, default=0, metavar="N",
                   help="webrtcbin peer: threads of each call's H.264 decoder; 0 leaves the decoder's "
                        "own choice (default 0)")
    g.add_argument("--udp-receive-buffer", type=int, default=0, metavar="BYTES",
                   help="webrtcbin peer: once a call connects, the receive buffer of the process's UDP "
                        "sockets (SO_RCVBUF, up to net.core.rmem_max); 0 leaves the system default")
    g.add_argument("--pli-after", type=float, default=0.0, metavar="SECONDS",
                   help="aiortc peer: send one picture-loss request this long after the first decoded frame "
                        "(default 0: never)")
    g.add_argument("--nack-flood", type=int, default=0, metavar="PER_S",
                   help="the aiortc peer sends this many RTCP NACK packets a second once it has decoded a frame, "
                        "for packets received and packets never sent (a hostile viewer; default 0: none)")
    g.add_argument("--peer-log", metavar="PATH",
                   help="append the chromium peer's browser output to PATH (default: discarded)")
    g.add_argument("-v", "--verbose", action="store_true", help="log aiortc/aiohttp details to standard error")

    s = ap.add_argument_group("scenario (all can be changed later with POST /control/scenario)")
    s.add_argument("--join-status", type=int, default=0, metavar="CODE",
                   help="answer every POST /rooms and POST /guests with this HTTP status (401, 403, 404, 500...); "
                        "0 answers normally (default)")
    s.add_argument("--ready-after", type=int, default=0, metavar="N",
                   help="the room says ready on the N-th poll of GET /rooms/ACCESS_KEY; 0: the join answer is ready")
    s.add_argument("--shutdown", action="store_true",
                   help="the meeting is shut down: the join answer is not ready and polls carry room.shutdown true")
    s.add_argument("--reject-code", type=int, default=0, metavar="N",
                   help="answer call_start with call_rejected {reject_code: N}; 0 accepts (default)")
    s.add_argument("--never-confirm-terminate", action="store_true",
                   help="never answer call_terminate with call_terminated")
    s.add_argument("--reoffer-after", type=float, default=0.0, metavar="SECONDS",
                   help="send a platform re-offer (sdp_update of type offer) this long after the media connects")
    s.add_argument("--terminate-after", type=float, default=0.0, metavar="SECONDS",
                   help="send a platform-initiated call_terminated this long after the media connects")
    s.add_argument("--drop-ws-after", type=float, default=0.0, metavar="SECONDS",
                   help="drop the signaling WebSocket (no closing handshake) once, this long after a call is accepted")
    s.add_argument("--offer-without-rtx", action="store_true",
                   help="hand the bridge's offer to the media peer without its RTX formats")
    s.add_argument("--answer-without-inband-fec", action="store_true",
                   help="hand the media peer's answer to the bridge without useinbandfec=1")
    s.add_argument("--ping-interval", type=float, default=2.0, metavar="SECONDS",
                   help="period of {\"type\":\"ping\"} on the data channel; 0: no pings (default 2)")
    s.add_argument("--stun", action="append", default=[], metavar="URL",
                   help="a STUN URL for the room record's stun_servers (repeatable; default none)")
    s.add_argument("--turn", action="append", default=[], metavar="URL",
                   help="a URL of the one TURN server in the room record (repeatable; default no TURN server)")
    s.add_argument("--turn-username", default="", help="the TURN server's user name")
    s.add_argument("--turn-password", default="", help="the TURN server's password")
    args = ap.parse_args(argv)
    if not 0 <= args.port <= 65535:
        ap.error("--port must be 0..65535")
    for name in ("reoffer_after", "terminate_after", "drop_ws_after", "ping_interval"):
        if getattr(args, name) < 0:
            ap.error(f"--{name.replace('_', '-')} must not be negative")
    return args


def scenario_from(args: argparse.Namespace) -> Scenario:
    turn = []
    if args.turn:
        turn.append({"urls": list(args.turn), "username": args.turn_username, "password": args.turn_password})
    return Scenario(
        join_status=args.join_status,
        ready_after=args.ready_after,
        shutdown=args.shutdown,
        reject_code=args.reject_code,
        never_confirm_terminate=args.never_confirm_terminate,
        reoffer_after=args.reoffer_after,
        terminate_after=args.terminate_after,
        drop_ws_after=args.drop_ws_after,
        offer_without_rtx=args.offer_without_rtx,
        answer_without_inband_fec=args.answer_without_inband_fec,
        ping_interval=args.ping_interval,
        stun_servers=list(args.stun),
        turn_servers=turn,
    )


def build_app(state: SimState, peer: str = "aiortc", ice_subnet: Optional[str] = None,
              peer_log: Optional[str] = None, janus_url: Optional[str] = None,
              janus_bitrate: int = 0, janus_late_subscribers: int = 0,
              janus_substreams: Optional[List[int]] = None,
              frame_hashes: bool = False) -> (web.Application, TarnServer):
    app = web.Application(client_max_size=4 * 1024 * 1024)
    pages = None
    if peer in ("chromium", "janus"):
        from .chromium_peer import ChromiumPages
        pages = ChromiumPages()
        app.add_routes(pages.routes())
    tarn = TarnServer(state, peer_factory(peer, state, ice_subnet, pages, peer_log, janus_url,
                                            janus_bitrate, janus_late_subscribers, janus_substreams,
                                            frame_hashes))
    app.add_routes(RestApi(state).routes())
    app.add_routes(tarn.routes())
    app.add_routes(StatusApi(state, tarn).routes())
    app.add_routes(ControlApi(state, tarn).routes())
    return app, tarn


def _remove_stale_socket(path: str) -> None:
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass


async def serve(args: argparse.Namespace) -> int:
    log = open_log(args.log_file)
    state = SimState(scenario_from(args), args.api_key, log)
    media.set_pli_after(args.pli_after)
    media.set_nack_flood(args.nack_flood)
    if args.sei_log:
        sei_file = open(args.sei_log, "a", buffering=1, encoding="utf-8")
        media.set_sei_sink(lambda rec: sei_file.write(json.dumps(rec) + "\n"))
    if args.peer == "webrtcbin":
        from . import webrtcbin_peer
        webrtcbin_peer.configure(picture_every_s=args.picture_interval, decoder_threads=args.decoder_threads,
                                 udp_receive_buffer=args.udp_receive_buffer)
    subnet = None if args.ice_subnet == "any" else args.ice_subnet
    addresses = media.restrict_ice_addresses(subnet)
    if not addresses:
        print(f"zelvo-sim: warning: no local address in {args.ice_subnet}; calls will not connect "
              "(run inside scripts/netns-run)", file=sys.stderr, flush=True)

    substreams = [int(x) for x in args.janus_substreams.split(",")] if args.janus_substreams else None
    app, tarn = build_app(state, args.peer, subnet, args.peer_log, args.janus_url, args.janus_bitrate,
                          args.janus_late_subscribers, substreams, args.frame_hashes)
    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((args.host, args.port))
    except OSError as exc:
        print(f"zelvo-sim: cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr, flush=True)
        return 1
    port = sock.getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    state.http_base = f"http://{host}:{port}"
    state.gui_base = (args.gui_base_url or state.http_base).rstrip("/")
    state.signaling_url = args.signaling_url or ""
    state.peer_uses_turn = not args.peer_without_turn
    await web.SockSite(runner, sock).start()
    if args.gui_unix_socket:
        _remove_stale_socket(args.gui_unix_socket)
        await web.UnixSite(runner, args.gui_unix_socket).start()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(READY_PREFIX + state.http_base, flush=True)

    await stop.wait()
    await tarn.shutdown()
    await runner.cleanup()
    if args.gui_unix_socket:
        _remove_stale_socket(args.gui_unix_socket)
    state.record_event("stopped")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR, stream=sys.stderr,
                        format="zelvo-sim %(name)s %(levelname)s %(message)s")
    return asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
