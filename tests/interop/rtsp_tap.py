#!/usr/bin/env python3
"""Shows an RTSP conversation as it crosses the wire.

Listens on 127.0.0.1:--port (0: any free one), and relays each client connection to
127.0.0.1:--to. Prints every RTSP request and answer whole, escaped, with its direction, and
counts interleaved frames instead of printing them. Loopback only on both sides; exits after
--duration seconds.
"""

import argparse
import os
import selectors
import socket
import sys
import time


def escape(data: bytes) -> str:
    out = []
    for b in data:
        if b == 0x0D:
            out.append("\\r")
        elif b == 0x0A:
            out.append("\\n\n    ")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append(f"\\x{b:02x}")
    return "".join(out)


class Direction:
    def __init__(self, label):
        self.label = label
        self.buf = b""
        self.frames = 0
        self.frame_bytes = 0

    def feed(self, data, conn_id):
        self.buf += data
        while self.buf:
            if self.buf[0:1] == b"$":
                if len(self.buf) < 4:
                    return
                n = 4 + int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < n:
                    return
                self.frames += 1
                self.frame_bytes += n
                self.buf = self.buf[n:]
                continue
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buf) > 65536:
                    print(f"[{conn_id}] {self.label} {len(self.buf)} bytes without an empty line", flush=True)
                    self.buf = b""
                return
            head = self.buf[: end + 4]
            length = 0
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    try:
                        length = int(value.strip())
                    except ValueError:
                        pass
            if len(self.buf) < end + 4 + length:
                return
            message = self.buf[: end + 4 + length]
            self.buf = self.buf[end + 4 + length:]
            note = f" (after {self.frames} frames)" if self.frames else ""
            print(f"[{conn_id}] {self.label}{note}\n    {escape(message)}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--to", type=int, required=True, help="port of the server on 127.0.0.1")
    p.add_argument("--duration", type=float, default=60)
    args = p.parse_args()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen()
    port = listener.getsockname()[1]
    print(f"rtsp-tap listening on 127.0.0.1:{port}, relaying to 127.0.0.1:{args.to}", flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)

    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    peers = {}  # socket -> (other socket, Direction, connection id)
    conn_count = 0
    deadline = time.monotonic() + args.duration
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            if key.data is None:
                client, _ = listener.accept()
                conn_count += 1
                upstream = socket.create_connection(("127.0.0.1", args.to))
                up = Direction("client -> server")
                down = Direction("server -> client")
                peers[client] = (upstream, up, conn_count)
                peers[upstream] = (client, down, conn_count)
                sel.register(client, selectors.EVENT_READ, "c")
                sel.register(upstream, selectors.EVENT_READ, "u")
                print(f"[{conn_count}] connected", flush=True)
                continue
            sock = key.fileobj
            if sock not in peers:
                continue
            other, direction, conn_id = peers[sock]
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if data:
                direction.feed(data, conn_id)
                try:
                    other.sendall(data)
                    continue
                except OSError:
                    pass
            for s in (sock, other):
                if s in peers:
                    d = peers[s][1]
                    if d.frames:
                        print(f"[{conn_id}] {d.label}: {d.frames} interleaved frames, {d.frame_bytes} bytes",
                              flush=True)
                    sel.unregister(s)
                    del peers[s]
                    s.close()
            print(f"[{conn_id}] closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
