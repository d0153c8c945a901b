#!/usr/bin/env python3
# usage: attack.py PORT SECONDS KIND N [RATE]: hostile HTTP clients of 127.0.0.1:PORT for SECONDS.
# hold N RATE: open N connections at RATE a second (0: all at once), send nothing, keep them all.
# slow N: N clients each sending a request one byte a second, never ending it; one closed comes back.
import resource, socket, sys, time
port, lasting, kind, n = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rate = float(sys.argv[5]) if len(sys.argv) > 5 else 0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1024), hard))
def conn():
    s = socket.socket(); s.connect(("127.0.0.1", port)); return s
began = time.monotonic(); held = []; opened = 0
req = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
if kind == "hold":
    while time.monotonic() - began < lasting:
        due = n if rate == 0 else min(n, int((time.monotonic() - began) * rate) + 1)
        while len(held) < due:
            held.append(conn()); opened += 1
        time.sleep(0.01)
else:
    sent = []
    for _ in range(n):
        held.append(conn()); sent.append(0); opened += 1
    while time.monotonic() - began < lasting:
        for i, s in enumerate(held):
            b = req[sent[i]:sent[i] + 1] or b"a"
            try:
                s.send(b); sent[i] += 1
            except OSError:
                s.close(); held[i] = conn(); sent[i] = 0; opened += 1
        time.sleep(1)
print(f"attack {kind}: {opened} connections opened", flush=True)
