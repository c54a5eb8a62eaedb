"""Scenario switches: how the simulated platform behaves toward the bridge.

One Scenario is in force at a time. It starts from the command line and can be
changed at run time through the control endpoint; reset brings back the
command-line values.
"""

import copy
from dataclasses import asdict, dataclass, field, fields
from typing import Any, Dict, List


@dataclass
class Scenario:
    # HTTP status for POST /rooms and POST /guests/TOKEN; 0 answers normally.
    join_status: int = 0
    # The room reports ready after this many polls; 0: the join answer is ready.
    ready_after: int = 0
    # Polls answer "room": {"shutdown": true} (and the join answer is not ready).
    shutdown: bool = False
    # Answer "call_start" with "call_rejected" and this code; 0 accepts.
    reject_code: int = 0
    # Never answer "call_terminate" with "call_terminated".
    never_confirm_terminate: bool = False
    # Seconds after the media connection is up to send a platform re-offer; 0: never.
    reoffer_after: float = 0.0
    # Seconds after the media connection is up to send "call_terminated"; 0: never.
    terminate_after: float = 0.0
    # Seconds after a call is accepted to drop the signaling WebSocket, once; 0: never.
    drop_ws_after: float = 0.0
    # The bridge's offer reaches the media peer without its RTX formats, so
    # the peer answers without them (and NACKs are answered on the media stream).
    offer_without_rtx: bool = False
    # The peer's answer reaches the bridge without "useinbandfec=1", so the
    # bridge sends Opus without in-band FEC.
    answer_without_inband_fec: bool = False
    # Period of the {"type":"ping"} messages on the data channel; 0: no pings.
    ping_interval: float = 2.0
    # ICE servers announced in the room record.
    stun_servers: List[str] = field(default_factory=list)
    turn_servers: List[Dict[str, Any]] = field(default_factory=list)

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)

    def copy(self) -> "Scenario":
        return copy.deepcopy(self)

    def update(self, changes: Dict[str, Any]) -> None:
        """Applies a partial set of switches; raises ValueError on unknown keys or bad types."""
        known = {f.name: f for f in fields(self)}
        staged = {}
        for key, value in changes.items():
            if key not in known:
                raise ValueError(f"unknown scenario switch: {key}")
            staged[key] = _coerce(key, known[key].type, value)
        for key, value in staged.items():
            setattr(self, key, value)


def _coerce(key: str, kind: Any, value: Any) -> Any:
    if kind is bool or kind == "bool":
        if isinstance(value, bool):
            return value
        if isinstance(value, str) and value.lower() in ("1", "true", "yes", "on", "0", "false", "no", "off"):
            return value.lower() in ("1", "true", "yes", "on")
        if isinstance(value, int):
            return bool(value)
    elif kind is int or kind == "int":
        if isinstance(value, bool):
            raise ValueError(f"{key}: expected an integer")
        try:
            return int(value)
        except (TypeError, ValueError):
            pass
    elif kind is float or kind == "float":
        if isinstance(value, bool):
            raise ValueError(f"{key}: expected a number")
        try:
            number = float(value)
            if number >= 0:
                return number
        except (TypeError, ValueError):
            pass
    elif key == "stun_servers":
        if isinstance(value, list) and all(isinstance(v, str) for v in value):
            return list(value)
    elif key == "turn_servers":
        if isinstance(value, list) and all(_valid_turn(v) for v in value):
            return [
                {"urls": list(v.get("urls", [])), "username": v.get("username", ""),
                 "password": v.get("password", "")}
                for v in value
            ]
    raise ValueError(f"{key}: bad value {value!r}")


def _valid_turn(entry: Any) -> bool:
    return (
        isinstance(entry, dict)
        and isinstance(entry.get("urls", []), list)
        and all(isinstance(u, str) for u in entry.get("urls", []))
        and isinstance(entry.get("username", ""), str)
        and isinstance(entry.get("password", ""), str)
    )
