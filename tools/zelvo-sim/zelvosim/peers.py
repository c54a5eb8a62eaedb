"""Which WebRTC stack plays the platform's media server (--peer)."""

from typing import Any, Callable, List, Optional

from .media import MediaPeer

PEER_KINDS = ("aiortc", "chromium", "webrtcbin", "janus")

PeerFactory = Callable[[List[Any], float, Callable[[], None]], Any]


def peer_factory(kind: str, state: Any, ice_subnet: Optional[str], pages: Any = None,
                 log_path: Optional[str] = None, janus_url: Optional[str] = None,
                 janus_bitrate: int = 0, janus_late_subscribers: int = 0,
                 janus_substreams: Optional[List[int]] = None, frame_hashes: bool = False) -> PeerFactory:
    """A callable (ice_servers, ping_interval, on_connected) -> media peer of `kind`.

    aiortc's host addresses are limited by media.restrict_ice_addresses; the
    other stacks gather on every address and their answers are filtered to
    `ice_subnet` instead. Their modules are imported only when chosen, so the
    default needs neither a browser nor GStreamer's Python bindings.
    """
    if kind == "aiortc":
        return MediaPeer
    if kind == "chromium":
        from .chromium_peer import ChromiumPeer
        return lambda servers, ping, connected: ChromiumPeer(
            pages, state.http_base, ice_subnet, servers, ping, connected, stderr_path=log_path,
            frame_hashes=frame_hashes)
    if kind == "janus":
        # The bridge publishes into a Janus VideoRoom; Chromium watches as a subscriber.
        from .chromium_peer import ChromiumPeer
        from .janus_peer import JanusPeer
        if not janus_url:
            raise ValueError("the janus peer needs --janus-url")

        def janus(servers, ping, connected):
            def page():
                return ChromiumPeer(pages, state.http_base, ice_subnet, servers, ping, connected,
                                    stderr_path=log_path, frame_hashes=frame_hashes)
            return JanusPeer(janus_url, page(), ice_subnet, connected, bitrate=janus_bitrate,
                             late_subscribers=janus_late_subscribers, new_subscriber=page,
                             substreams=janus_substreams)
        return janus
    if kind == "webrtcbin":
        from .webrtcbin_peer import WebrtcbinPeer
        return lambda servers, ping, connected: WebrtcbinPeer(ice_subnet, servers, ping, connected)
    raise ValueError(f"unknown peer {kind!r}; expected one of {', '.join(PEER_KINDS)}")
