#!/usr/bin/env python3
"""Checks a transport stream made by the project's multiplexer:
every packet 188 bytes starting with 0x47; continuity counters without gaps
per PID; PCRs on the PCR PID increasing and at most 100 ms apart; PAT and
PMT at least every 500 ms; every PTS and DTS between 0 and 1 s ahead of the
PCR at its packet. Prints a summary; exit status 0 when every check holds.

usage: ts_check.py FILE [PCR_PID [PMT_PID]]
"""
import sys


def pes_times(payload):
    if len(payload) < 14 or payload[0:3] != b"\x00\x00\x01":
        return None, None
    flags = payload[7] >> 6

    def ts(b):
        return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1

    pts = ts(payload[9:14]) if flags & 2 else None
    dts = ts(payload[14:19]) if flags == 3 and len(payload) >= 19 else pts
    return pts, dts


def main():
    path = sys.argv[1]
    pcr_pid = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0x44
    pmt_pid = int(sys.argv[3], 0) if len(sys.argv) > 3 else 0x42
    data = open(path, "rb").read()
    errors = []
    if len(data) % 188:
        errors.append("size %d is not a multiple of 188" % len(data))
    cc = {}
    last_pcr = None
    pcr_gaps = []
    last_table = {0: None, pmt_pid: None}
    table_gaps = {0: [], pmt_pid: []}
    ahead = []
    pcrs = 0
    for i in range(len(data) // 188):
        p = data[188 * i:188 * (i + 1)]
        if p[0] != 0x47:
            errors.append("packet %d does not start with 0x47" % i)
            continue
        pid = (p[1] & 0x1f) << 8 | p[2]
        pusi = p[1] & 0x40
        control = (p[3] >> 4) & 3
        counter = p[3] & 15
        if pid == 0x1fff:
            continue
        if control & 1:
            if pid in cc and (cc[pid] + 1) % 16 != counter:
                errors.append("pid 0x%x: continuity %d after %d at packet %d" % (pid, counter, cc[pid], i))
            cc[pid] = counter
        at = 4
        if control & 2:
            afl = p[4]
            if afl and p[5] & 0x10 and pid == pcr_pid:
                base = p[6] << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7
                pcr = base * 300 + ((p[10] & 1) << 8 | p[11])
                if last_pcr is not None:
                    if pcr <= last_pcr:
                        errors.append("PCR not increasing at packet %d" % i)
                    pcr_gaps.append((pcr - last_pcr) / 27000.0)
                last_pcr = pcr
                pcrs += 1
            at = 5 + afl
        if last_pcr is None:
            continue
        now = last_pcr / 27000.0  # ms
        if pid in last_table and pusi:
            if last_table[pid] is not None:
                table_gaps[pid].append(now - last_table[pid])
            last_table[pid] = now
        if pusi and pid not in (0, pmt_pid):
            pts, dts = pes_times(p[at:])
            for t in (pts, dts):
                if t is not None:
                    ahead.append(t / 90.0 - now)
    if pcrs < 2:
        errors.append("fewer than two PCRs")
    if pcr_gaps and max(pcr_gaps) > 100:
        errors.append("PCR gap of %.1f ms" % max(pcr_gaps))
    for pid, gaps in table_gaps.items():
        if gaps and max(gaps) > 500:
            errors.append("table pid 0x%x gap of %.1f ms" % (pid, max(gaps)))
        if not gaps:
            errors.append("table pid 0x%x repeated fewer than twice" % pid)
    if ahead and (min(ahead) < 0 or max(ahead) > 1000):
        errors.append("timestamps %.1f to %.1f ms ahead of the PCR" % (min(ahead), max(ahead)))
    print("packets %d, PCRs %d, PCR gap %.1f..%.1f ms, PAT gap max %.1f ms, PMT gap max %.1f ms, "
          "timestamps %.1f..%.1f ms ahead of the PCR" % (
              len(data) // 188, pcrs, min(pcr_gaps or [0]), max(pcr_gaps or [0]), max(table_gaps[0] or [0]),
              max(table_gaps[pmt_pid] or [0]), min(ahead or [0]), max(ahead or [0])))
    for e in errors[:20]:
        print("ERROR: " + e)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
