#!/usr/bin/env python3
# usage: flood_server.py PORTFILE MODE SECONDS: a hostile upstream server on 127.0.0.1, its port
# written to PORTFILE, for one bridge connection. MODE:
#   million: a million unknown events, then quiet; endless: unknown events without pause;
#   lf: one unknown event whose name is 1,000,000 line feeds. Lasts SECONDS.
import socket, sys, time
portfile, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(1)
open(portfile, "w").write(str(ls.getsockname()[1]))
c, _ = ls.accept(); began = time.monotonic()
burst = b"==EVENT:x====END==" * 10000
sent = 0
if mode == "million":
    for _ in range(100): c.sendall(burst); sent += 10000
elif mode == "lf":
    c.sendall(b"==EVENT:" + b"\n" * 1000000 + b"==data==END=="); sent = 1
c.settimeout(0.2)
while time.monotonic() - began < seconds:
    if mode == "endless":
        c.sendall(burst); sent += 10000
    else:
        try:
            if not c.recv(65536): break
        except socket.timeout: pass
print(f"server {mode}: {sent} unknown events sent in {time.monotonic() - began:.1f}s", flush=True)
