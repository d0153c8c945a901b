#!/usr/bin/python3
"""A standards-conforming RTSP camera for interop runs: GStreamer's RTSP server with a login.

Serves an H.264 test video on 127.0.0.1 at --port (0: any free one) and --mount, accepting only
the given user, prints "gst-rtsp-server listening on 127.0.0.1:PORT" once it listens, and exits
by itself after --duration seconds (or on SIGINT/SIGTERM).

Needs Debian's python3 with the GStreamer bindings: scripts/install-interop-deps.
"""

import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ROLE = "camera-user"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0, help="listening port on 127.0.0.1 (0: any free one)")
    p.add_argument("--port-file", help="write the port there once listening")
    p.add_argument("--mount", default="/test", help="mount point (default /test)")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--auth", choices=["digest", "basic", "none"], default="digest",
                   help="login scheme offered (default digest)")
    p.add_argument("--duration", type=float, default=60, help="exit after this many seconds (default 60)")
    # Announced only: over interleaved TCP the server keeps a session while its connection is
    # open, requests or not.
    p.add_argument("--session-timeout", type=int, default=0,
                   help="session timeout in seconds to announce in the Session header (default: the server's, 60)")
    # RTSPS: the server speaks TLS on every connection with this certificate (PEM files; the
    # key unencrypted). glib-networking carries the TLS.
    p.add_argument("--tls-cert", help="certificate (PEM) to serve RTSP over TLS with")
    p.add_argument("--tls-key", help="its private key (PEM)")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    return p.parse_args()


def launch_line(args):
    # One key frame a second and SPS/PPS in band with each, so a receiver that joins late (or
    # drops the first packets) still decodes.
    return (
        f"( videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={args.width},height={args.height},framerate={args.fps}/1 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.fps} "
        f"! video/x-h264,profile=baseline "
        f"! rtph264pay name=pay0 pt=96 config-interval=1 )"
    )


def make_auth(args):
    auth = GstRtspServer.RTSPAuth()
    if args.tls_cert:
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.tls_cert, args.tls_key))
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
    # One scheme at a time: the binding takes the methods as an enum, not as the bit set it is in C.
    if args.auth == "digest":
        auth.add_digest(args.user, args.password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    else:
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    return auth


def main():
    args = parse_args()
    Gst.init(None)
    loop = GLib.MainLoop()

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args))
    factory.set_shared(True)
    # The bridge only ever asks for interleaved RTP on its RTSP connection.
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    if args.auth == "none" and args.tls_cert:
        raise SystemExit("gst-rtsp-server: --tls-cert needs a login (--auth digest or basic)")
    if args.auth != "none":
        factory.add_role_from_structure(Gst.Structure.new_from_string(
            f"{ROLE}, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        server.set_auth(make_auth(args))
    server.get_mount_points().add_factory(args.mount, factory)

    if args.session_timeout > 0:
        def on_client(_server, client):
            client.connect("new-session", lambda _c, session: session.set_timeout(args.session_timeout))

        server.connect("client-connected", on_client)

    if server.attach(None) == 0:
        print(f"gst-rtsp-server: cannot listen on 127.0.0.1:{args.port}", file=sys.stderr)
        return 2
    port = server.get_bound_port()
    scheme = "rtsps" if args.tls_cert else "rtsp"
    print(f"gst-rtsp-server listening on {scheme}://127.0.0.1:{port}", flush=True)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)

    GLib.timeout_add(int(args.duration * 1000), loop.quit)
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
    loop.run()
    print("gst-rtsp-server: done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
