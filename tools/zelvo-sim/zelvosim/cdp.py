"""A headless Chromium process driven over the DevTools protocol (aiohttp's
WebSocket client; no browser driver needed)."""

import asyncio
import base64
import ctypes
import itertools
import json
import logging
import os
import shutil
import signal
import subprocess
import tempfile
from typing import Any, Callable, Dict, List, Optional

import aiohttp

log = logging.getLogger("zelvo-sim.cdp")

CHROMIUM = os.environ.get("ZELVO_SIM_CHROMIUM", "/usr/bin/chromium")
START_TIMEOUT_S = 30.0
COMMAND_TIMEOUT_S = 30.0
PR_SET_PDEATHSIG = 1


class CdpError(RuntimeError):
    pass


def chromium_flags(user_data_dir: str) -> List[str]:
    flags = [
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--mute-audio",
        "--remote-debugging-port=0", f"--user-data-dir={user_data_dir}",
        # WebRTC on the namespace's addresses: a live camera track (fake device,
        # no prompt) makes the page trusted enough to reveal its host candidates.
        "--allow-loopback-in-peer-connection",
        "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
        "--autoplay-policy=no-user-gesture-required",
        # a headless renderer in the background must not throttle the page's timers
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        "--window-size=1280,800",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # the sandbox refuses to start as root
    return flags


def _die_with_parent() -> None:
    # In the child before exec: a simulator killed outright (a test's time-out,
    # SIGKILL) takes its browser with it instead of leaving it running.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Browser:
    """One Chromium process with a fresh profile and one DevTools connection."""

    def __init__(self, stderr_path: Optional[str] = None):
        self.stderr_path = stderr_path
        self.proc: Optional[subprocess.Popen] = None
        self.profile = ""
        self.session: Optional[aiohttp.ClientSession] = None
        self.ws: Optional[aiohttp.ClientWebSocketResponse] = None
        self._ids = itertools.count(1)
        self._pending: Dict[int, asyncio.Future] = {}
        self._listeners: List[Callable[[Dict[str, Any]], None]] = []
        self._reader: Optional[asyncio.Task] = None

    async def start(self) -> "Browser":
        self.profile = tempfile.mkdtemp(prefix="zelvo-sim-chromium-")
        err = open(self.stderr_path, "ab") if self.stderr_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen([CHROMIUM] + chromium_flags(self.profile) + ["about:blank"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True, preexec_fn=_die_with_parent)
        finally:
            if err is not subprocess.DEVNULL:
                err.close()
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + START_TIMEOUT_S
        lines: List[str] = []
        while True:
            if self.proc.poll() is not None:
                raise CdpError(f"chromium exited with status {self.proc.returncode} at start")
            try:
                with open(port_file, encoding="utf-8") as f:
                    lines = f.read().split()
            except FileNotFoundError:
                lines = []
            if len(lines) >= 2:
                break
            if loop.time() > deadline:
                raise CdpError("chromium did not open its DevTools port in time")
            await asyncio.sleep(0.05)
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(f"ws://127.0.0.1:{lines[0]}{lines[1]}", max_msg_size=0)
        self._reader = asyncio.ensure_future(self._read())
        return self

    def on_event(self, listener: Callable[[Dict[str, Any]], None]) -> None:
        self._listeners.append(listener)

    async def call(self, method: str, params: Optional[Dict[str, Any]] = None,
                   session_id: Optional[str] = None, timeout: float = COMMAND_TIMEOUT_S) -> Dict[str, Any]:
        if self.ws is None or self.ws.closed:
            raise CdpError("no DevTools connection")
        msg_id = next(self._ids)
        msg: Dict[str, Any] = {"id": msg_id, "method": method, "params": params or {}}
        if session_id:
            msg["sessionId"] = session_id
        fut = asyncio.get_running_loop().create_future()
        self._pending[msg_id] = fut
        try:
            await self.ws.send_str(json.dumps(msg))
            reply = await asyncio.wait_for(fut, timeout)
        finally:
            self._pending.pop(msg_id, None)
        if "error" in reply:
            raise CdpError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    async def _read(self) -> None:
        try:
            async for msg in self.ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    continue
                data = json.loads(msg.data)
                if "id" in data:
                    fut = self._pending.get(data["id"])
                    if fut is not None and not fut.done():
                        fut.set_result(data)
                    continue
                for listener in list(self._listeners):
                    try:
                        listener(data)
                    except Exception:  # a listener's fault must not stop the reader
                        log.exception("DevTools event listener failed")
        finally:
            for fut in self._pending.values():
                if not fut.done():
                    fut.set_exception(CdpError("DevTools connection closed"))

    async def open_page(self, url: str) -> "Page":
        target = await self.call("Target.createTarget", {"url": "about:blank"})
        attached = await self.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})
        page = Page(self, attached["sessionId"])
        await page.call("Runtime.enable")
        await page.call("Page.enable")
        await page.call("Page.navigate", {"url": url})
        return page

    async def close(self) -> None:
        if self._reader is not None:
            self._reader.cancel()
        if self.ws is not None:
            await self.ws.close()
        if self.session is not None:
            await self.session.close()
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            loop = asyncio.get_running_loop()
            try:
                await asyncio.wait_for(loop.run_in_executor(None, self.proc.wait), 5)
            except asyncio.TimeoutError:
                os.killpg(self.proc.pid, signal.SIGKILL)
                await loop.run_in_executor(None, self.proc.wait)
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab, addressed through its flat DevTools session."""

    def __init__(self, browser: Browser, session_id: str):
        self.browser = browser
        self.session_id = session_id

    async def call(self, method: str, params: Optional[Dict[str, Any]] = None,
                   timeout: float = COMMAND_TIMEOUT_S) -> Dict[str, Any]:
        return await self.browser.call(method, params, self.session_id, timeout)

    async def evaluate(self, expression: str, timeout: float = COMMAND_TIMEOUT_S) -> Any:
        """The value of a JavaScript expression (a promise is awaited)."""
        result = await self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                      "returnByValue": True}, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise CdpError(f"page: {text}")
        return result.get("result", {}).get("value")

    async def screenshot(self, clip: Optional[Dict[str, float]] = None) -> bytes:
        params: Dict[str, Any] = {"format": "png"}
        if clip:
            params["clip"] = {**clip, "scale": 1}
        result = await self.call("Page.captureScreenshot", params)
        return base64.b64decode(result["data"])
