#!/usr/bin/python3
"""Checks an H.264 RTP capture: unbroken sequence, and pictures that decode.

Reads FILE as sample-server --dump writes it: RTP packets, each after its length as 4 bytes
big-endian. Checks every packet is RTP version 2, that sequence numbers run without gaps (per
SSRC; a new SSRC starts a new run), counts the H.264 units inside (SPS, PPS, IDR and other
slices, from single units, STAP-A and FU-A), then depacketizes and decodes the whole stream with
GStreamer (rtph264depay ! avdec_h264) and counts the pictures.

Prints one line; exits 0 when there are no gaps and at least --min-pictures pictures decoded,
1 otherwise, 2 on bad input.

Needs Debian's python3 with the GStreamer bindings and gstreamer1.0-libav:
scripts/install-interop-deps.
"""

import argparse
import collections
import struct
import sys


def read_packets(path):
    with open(path, "rb") as f:
        data = f.read()
    packets, at = [], 0
    while at < len(data):
        if at + 4 > len(data):
            raise ValueError(f"{len(data) - at} stray bytes at the end")
        (n,) = struct.unpack_from(">I", data, at)
        if at + 4 + n > len(data):
            raise ValueError(f"packet at offset {at} claims {n} bytes, {len(data) - at - 4} left")
        packets.append(data[at + 4: at + 4 + n])
        at += 4 + n
    return packets


def rtp_payload(p):
    """(payload type, sequence, timestamp, ssrc, payload) or None when not RTP version 2."""
    if len(p) < 12 or p[0] >> 6 != 2:
        return None
    cc, has_ext, has_pad = p[0] & 0x0F, p[0] & 0x10, p[0] & 0x20
    pt = p[1] & 0x7F
    seq, ts, ssrc = struct.unpack_from(">HII", p, 2)
    start = 12 + 4 * cc
    if has_ext:
        if len(p) < start + 4:
            return None
        (words,) = struct.unpack_from(">H", p, start + 2)
        start += 4 + 4 * words
    end = len(p) - (p[-1] if has_pad and p[-1] else 0)
    if start > end:
        return None
    return pt, seq, ts, ssrc, p[start:end]


NAL_NAMES = {1: "slice", 5: "idr", 6: "sei", 7: "sps", 8: "pps", 9: "aud"}


def count_nals(payload, counts):
    if not payload:
        return
    kind = payload[0] & 0x1F
    if 1 <= kind <= 23:
        counts[NAL_NAMES.get(kind, f"nal{kind}")] += 1
    elif kind == 24:  # STAP-A: 16-bit size before each unit
        at = 1
        while at + 2 <= len(payload):
            (size,) = struct.unpack_from(">H", payload, at)
            if size:
                count_nals(payload[at + 2: at + 3], counts)
            at += 2 + size
    elif kind == 28 and len(payload) >= 2:  # FU-A: count the unit at its start fragment
        if payload[1] & 0x80:
            inner = payload[1] & 0x1F
            counts[NAL_NAMES.get(inner, f"nal{inner}")] += 1
    else:
        counts[f"rtp-type{kind}"] += 1


def check_rtp(packets):
    last = {}  # ssrc -> last sequence
    gaps = lost = reorders = not_rtp = 0
    types = collections.Counter()
    nals = collections.Counter()
    for p in packets:
        parsed = rtp_payload(p)
        if parsed is None:
            not_rtp += 1
            continue
        pt, seq, _ts, ssrc, payload = parsed
        types[pt] += 1
        if ssrc in last:
            ahead = (seq - last[ssrc]) & 0xFFFF
            if ahead == 0 or ahead >= 0x8000:
                reorders += 1
                continue
            if ahead != 1:
                gaps += 1
                lost += ahead - 1
        last[ssrc] = seq
        count_nals(payload, nals)
    return {"gaps": gaps, "lost": lost, "reorders": reorders, "not_rtp": not_rtp, "types": types,
            "ssrcs": len(last), "nals": nals}


def decode(packets, payload_type):
    """Number of decoded pictures and their size, or raises on a pipeline error."""
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstApp", "1.0")
    from gi.repository import Gst

    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,"
        f"encoding-name=H264,payload={payload_type} "
        "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au "
        "! avdec_h264 ! appsink name=sink sync=false emit-signals=true")
    src, sink = pipeline.get_by_name("src"), pipeline.get_by_name("sink")
    seen = {"pictures": 0, "size": None}

    def on_sample(appsink):
        sample = appsink.emit("pull-sample")
        seen["pictures"] += 1
        if seen["size"] is None:
            s = sample.get_caps().get_structure(0)
            seen["size"] = f"{s.get_value('width')}x{s.get_value('height')}"
        return Gst.FlowReturn.OK

    sink.connect("new-sample", on_sample)
    pipeline.set_state(Gst.State.PLAYING)
    for p in packets:
        if src.emit("push-buffer", Gst.Buffer.new_wrapped(p)) != Gst.FlowReturn.OK:
            break
    src.emit("end-of-stream")
    bus = pipeline.get_bus()
    msg = bus.timed_pop_filtered(60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is None:
        raise RuntimeError("decoder did not finish within 60 s")
    if msg.type == Gst.MessageType.ERROR:
        err, debug = msg.parse_error()
        raise RuntimeError(f"{err.message} ({debug})")
    return seen["pictures"], seen["size"]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("--min-pictures", type=int, default=1)
    args = p.parse_args()

    try:
        packets = read_packets(args.file)
    except (OSError, ValueError) as e:
        print(f"check-h264: {args.file}: {e}")
        return 2
    rtp = check_rtp(packets)
    pt = rtp["types"].most_common(1)[0][0] if rtp["types"] else 96
    try:
        pictures, size = decode([q for q in packets if rtp_payload(q) is not None], pt)
        error = ""
    except RuntimeError as e:
        pictures, size, error = 0, None, " ".join(str(e).split())
    nals = " ".join(f"{k}={v}" for k, v in sorted(rtp["nals"].items()))
    ok = rtp["gaps"] == 0 and rtp["not_rtp"] == 0 and pictures >= args.min_pictures
    print(f"check-h264: {'ok' if ok else 'FAILED'} packets={len(packets)} ssrcs={rtp['ssrcs']} "
          f"payload-types={dict(rtp['types'])} gaps={rtp['gaps']} lost={rtp['lost']} reorders={rtp['reorders']} "
          f"not-rtp={rtp['not_rtp']} {nals} pictures={pictures} size={size}"
          + (f" decode-error={error}" if error else ""))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
