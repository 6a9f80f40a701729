#!/usr/bin/env python3
"""Unpacks the H.265 of an Enhanced FLV file into an Annex B stream.

usage: eflv_unpack.py IN.flv OUT.hevc
Prints one line "tags T video V sequence_starts S frames F keys K
first_frame_key 0|1 codecid C" (C: onMetaData's videocodecid) and exits 1
when the file is no FLV, a video tag is not Enhanced FLV "hvc1", or no
sequence start came before the first frame. A tag cut off by the end of the
file is left out.
"""
import struct
import sys


def amf_number_after(data, key):
    at = data.find(key.encode())
    if at < 0 or at + len(key) + 9 > len(data) or data[at + len(key)] != 0:
        return None
    return struct.unpack(">d", data[at + len(key) + 1:at + len(key) + 9])[0]


def main():
    src, dst = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    if len(data) < 13 or data[:3] != b"FLV":
        print("not FLV")
        return 1
    at = struct.unpack(">I", data[5:9])[0] + 4
    out = bytearray()
    tags = video = starts = frames = keys = 0
    first_key = None
    codecid = None
    ok = True
    while at + 11 <= len(data):
        kind = data[at] & 0x1F
        size = int.from_bytes(data[at + 1:at + 4], "big")
        if at + 11 + size + 4 > len(data):
            break
        body = data[at + 11:at + 11 + size]
        at += 11 + size + 4
        tags += 1
        if kind == 18 and codecid is None:
            codecid = amf_number_after(body, "videocodecid")
        if kind != 9:
            continue
        video += 1
        if len(body) < 5 or not body[0] & 0x80 or body[1:5] != b"hvc1":
            print("video tag %d is not Enhanced FLV hvc1: %s" % (video, body[:5].hex()))
            ok = False
            break
        frame_type, packet = (body[0] >> 4) & 7, body[0] & 0x0F
        if packet == 0:  # sequence start: HEVCDecoderConfigurationRecord
            starts += 1
            rec, p = body[5:], 23
            for _ in range(rec[22]):
                count = int.from_bytes(rec[p + 1:p + 3], "big")
                p += 3
                for _ in range(count):
                    n = int.from_bytes(rec[p:p + 2], "big")
                    out += b"\0\0\0\1" + rec[p + 2:p + 2 + n]
                    p += 2 + n
        elif packet in (1, 3):  # coded frames (1: with a composition time)
            if starts == 0:
                print("a frame before the sequence start")
                ok = False
                break
            p = 8 if packet == 1 else 5
            while p + 4 <= len(body):
                n = int.from_bytes(body[p:p + 4], "big")
                out += b"\0\0\0\1" + body[p + 4:p + 4 + n]
                p += 4 + n
            frames += 1
            keys += frame_type == 1
            if first_key is None:
                first_key = 1 if frame_type == 1 else 0
    open(dst, "wb").write(out)
    print("tags %d video %d sequence_starts %d frames %d keys %d first_frame_key %d codecid %s" %
          (tags, video, starts, frames, keys, first_key or 0,
           "none" if codecid is None else "%d" % codecid))
    return 0 if ok and starts > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
