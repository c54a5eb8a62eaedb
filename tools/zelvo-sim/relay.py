#!/usr/bin/python3
"""Relays a host loopback TCP port to a Unix socket.

The demo runs the simulator inside a private network namespace, where the
host's browser cannot reach it; the simulator also serves on a Unix socket in
the shared file system, and this relay, running outside the namespace, makes
that socket reachable at http://127.0.0.1:PORT.

    relay.py --unix PATH [--port N] [--port-file PATH]

--port 0 picks a free port; a busy --port falls back to a free one. Prints
"relay listening 127.0.0.1:PORT" once accepting. Ends on SIGINT or SIGTERM.
"""

import argparse
import asyncio
import os
import signal
import socket
import sys

CHUNK = 64 * 1024


async def pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except (ConnectionError, RuntimeError):
            pass


async def serve(args: argparse.Namespace) -> int:
    async def on_client(creader, cwriter):
        try:
            ureader, uwriter = await asyncio.open_unix_connection(args.unix)
        except OSError:
            cwriter.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            cwriter.close()
            return
        await asyncio.gather(pipe(creader, uwriter), pipe(ureader, cwriter))

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(("127.0.0.1", args.port))
    except OSError:
        if args.port == 0:
            raise
        sock.bind(("127.0.0.1", 0))  # the wished port is busy: any free one will do
    server = await asyncio.start_server(on_client, sock=sock)
    port = sock.getsockname()[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"relay listening 127.0.0.1:{port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description="Relays 127.0.0.1:PORT to a Unix socket.")
    ap.add_argument("--unix", required=True, help="the Unix socket to relay to")
    ap.add_argument("--port", type=int, default=0, help="host loopback port (0: any free one)")
    ap.add_argument("--port-file", help="write the port to this file once listening")
    return asyncio.run(serve(ap.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
