"""The simulated platform's state: rooms, participants, calls and what was seen.

Everything runs on one asyncio loop, so the state needs no locks; the media
decoder threads only bump counters of their own call (see media.py).
"""

import json
import secrets
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, TextIO

from .scenario import Scenario

# Bounds on what is kept for the status endpoint; the log file has everything.
MAX_MESSAGES = 2000
MAX_REQUESTS = 1000


def new_id(prefix: str, nbytes: int = 8) -> str:
    return f"{prefix}{secrets.token_hex(nbytes)}"


def sip_record(name: str) -> Dict[str, str]:
    return {
        "uri": f"sip:{name}@sim.zelvo.invalid",
        "domain": "sim.zelvo.invalid",
        "authorizationUser": name,
        "password": "",
        "wsServers": "",
        "displayName": name,
    }


@dataclass
class Room:
    id: str
    conf_id: str
    guest_token: str
    shutdown: bool = False
    participants: List["Participant"] = field(default_factory=list)


@dataclass
class Participant:
    access_key: str
    room: Room
    user_id: str
    name: str
    guest: bool
    auth_token: str
    client_id: str
    ready_after: int
    polls: int = 0

    def summary(self) -> Dict[str, Any]:
        return {
            "access_key": self.access_key,
            "user_id": self.user_id,
            "name": self.name,
            "guest": self.guest,
            "client_id": self.client_id,
            "polls": self.polls,
            "ready_after": self.ready_after,
        }


class SimState:
    def __init__(self, scenario: Scenario, api_key: str, log: TextIO):
        self.initial_scenario = scenario.copy()
        self.scenario = scenario
        self.api_key = api_key
        self.log = log
        self.http_base = ""  # set once listening, e.g. http://127.0.0.1:PORT
        self.gui_base = ""
        self.signaling_url = ""  # named in room records instead of our own /tarn when set
        self.peer_uses_turn = True  # the media peer allocates on the rooms' TURN servers too
        self.rooms: Dict[str, Room] = {}
        self.participants: Dict[str, Participant] = {}  # by access key
        self.by_token: Dict[str, Participant] = {}
        self.by_guest_token: Dict[str, Room] = {}
        self.calls: Dict[str, Any] = {}  # call id -> tarn.CallRecord, in creation order
        self.messages: List[Dict[str, Any]] = []
        self.requests: List[Dict[str, Any]] = []
        self.connections: List[Any] = []  # tarn.Connection, in opening order

    # ---- rooms -----------------------------------------------------------

    def create_room(self, room_id: str = "") -> Room:
        room = Room(id=room_id or new_id("room-", 6), conf_id=new_id("conf-", 6),
                    guest_token=new_id("g", 12))
        self.rooms[room.id] = room
        self.by_guest_token[room.guest_token] = room
        return room

    def add_participant(self, room: Room, name: str, user_id: str, guest: bool) -> Participant:
        p = Participant(
            access_key=new_id("ak-", 10),
            room=room,
            user_id=user_id or new_id("user-", 4),
            name=name,
            guest=guest,
            auth_token=new_id("tok-", 16),
            client_id=new_id("cid-", 6),
            ready_after=self.scenario.ready_after,
        )
        room.participants.append(p)
        self.participants[p.access_key] = p
        self.by_token[p.auth_token] = p
        return p

    def find_room(self, key: str) -> Optional[Room]:
        """A room by its id, or by the access key of one of its participants."""
        if key in self.rooms:
            return self.rooms[key]
        p = self.participants.get(key)
        return p.room if p else None

    def gui_link(self, room: Room) -> str:
        return f"{self.gui_base}/gui/{room.id}"

    def room_record(self, p: Participant, ready: bool) -> Dict[str, Any]:
        """The room response, with every field the platform answers."""
        room = p.room
        sc = self.scenario
        return {
            "access_key": p.access_key,
            "links": {
                "gui": self.gui_link(room),
                "guest_join": f"{self.http_base}/join?guest={room.guest_token}",
                "websocket": self.tarn_url(),
            },
            "room": {
                "guest_token": room.guest_token,
                "sip": sip_record(room.id),
                "shutdown": room.shutdown,
            },
            "user": {"id": p.user_id, "name": p.name, "sip": sip_record(p.user_id)},
            "ready": ready,
            "signaling": {
                "type": "tarn",
                "options": {
                    "client_id": p.client_id,
                    "auth_token": p.auth_token,
                    "conf_id": room.conf_id,
                    "endpoint": self.tarn_url(),
                    "stun_servers": list(sc.stun_servers),
                    "turn_servers": [dict(t) for t in sc.turn_servers],
                },
            },
        }

    def tarn_url(self) -> str:
        if self.signaling_url:
            return self.signaling_url
        return self.http_base.replace("http://", "ws://", 1) + "/tarn"

    # ---- what was seen -----------------------------------------------------

    def emit(self, record: Dict[str, Any]) -> None:
        """One JSON line in the log."""
        try:
            self.log.write(json.dumps(record, separators=(",", ":")) + "\n")
            self.log.flush()
        except (OSError, ValueError):
            pass  # a closed log (stdout gone) must not stop the platform

    def record_message(self, direction: str, conn_id: str, access_key: str, msg: Any) -> None:
        entry = {"t": time.time(), "dir": direction, "conn": conn_id,
                 "access_key": access_key, "msg": msg}
        self.messages.append(entry)
        del self.messages[:-MAX_MESSAGES]
        self.emit({"event": "tarn", **entry})

    def record_event(self, kind: str, **details: Any) -> None:
        self.emit({"event": kind, "t": time.time(), **details})

    def record_request(self, entry: Dict[str, Any]) -> None:
        self.requests.append(entry)
        del self.requests[:-MAX_REQUESTS]
        # The Authorization value stays in memory only; the log line says whether it matched.
        logged = {k: v for k, v in entry.items() if k != "authorization"}
        self.emit({"event": "http", **logged})

    def forget_everything(self) -> None:
        self.rooms.clear()
        self.participants.clear()
        self.by_token.clear()
        self.by_guest_token.clear()
        self.calls.clear()
        self.messages.clear()
        self.requests.clear()
        self.connections = [c for c in self.connections if not c.closed]
        self.scenario = self.initial_scenario.copy()


def open_log(path: Optional[str]) -> TextIO:
    if not path or path == "-":
        return sys.stdout
    return open(path, "a", buffering=1, encoding="utf-8")
