"""Just enough of a TURN server's Allocate handling (RFC 5766 over UDP) to see
the credentials a client uses: the first Allocate is refused with 401 and a
realm and nonce; the next one carries USERNAME and a MESSAGE-INTEGRITY, which
is checked against the expected password. It never allocates."""

import hashlib
import hmac
import struct
from typing import NamedTuple, Optional

REALM = b"feedgate.test"
NONCE = b"0123456789abcdef"

_ALLOCATE = 0x0003
_ALLOCATE_ERROR = 0x0113
_USERNAME, _MESSAGE_INTEGRITY = 0x0006, 0x0008
_ERROR_CODE, _REALM, _NONCE = 0x0009, 0x0014, 0x0015


class Allocate(NamedTuple):
    username: Optional[str]        # set when the request carried credentials
    integrity_ok: bool             # whether its MESSAGE-INTEGRITY matched the password
    reply: Optional[bytes]         # the 401 challenge to send, for a request without them


def _attributes(msg):
    at = 20
    while at + 4 <= len(msg):
        kind, length = struct.unpack("!HH", msg[at:at + 4])
        yield kind, at, msg[at + 4:at + 4 + length]
        at += 4 + (length + 3) // 4 * 4


def _attr(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * ((4 - len(value) % 4) % 4)


def handle(msg: bytes, password: str) -> Optional[Allocate]:
    """What one datagram means; None for anything but an Allocate request."""
    if len(msg) < 20 or struct.unpack("!H", msg[:2])[0] != _ALLOCATE:
        return None
    attrs = {kind: (at, value) for kind, at, value in _attributes(msg)}
    if _USERNAME in attrs and _MESSAGE_INTEGRITY in attrs:
        username = attrs[_USERNAME][1].decode()
        mi_at = attrs[_MESSAGE_INTEGRITY][0]
        # HMAC over the message up to the attribute, its length field
        # counting up to the end of MESSAGE-INTEGRITY (RFC 5389 15.4).
        covered = msg[:2] + struct.pack("!H", mi_at + 24 - 20) + msg[4:mi_at]
        key = hashlib.md5(f"{username}:{REALM.decode()}:{password}".encode()).digest()
        ok = hmac.new(key, covered, hashlib.sha1).digest() == attrs[_MESSAGE_INTEGRITY][1]
        return Allocate(username, ok, None)
    body = _attr(_ERROR_CODE, b"\0\0\x04\x01Unauthorized") + _attr(_REALM, REALM) + _attr(_NONCE, NONCE)
    return Allocate(None, False, struct.pack("!HH", _ALLOCATE_ERROR, len(body)) + msg[4:20] + body)
