#!/usr/bin/env python3
"""Serial simulator for the sandbox: the 4G modem's AT ports and the UARTs.

Holds the master side of one pseudo-terminal per port and makes the port path
(/dev/ttyUSB0, ...) a link to its slave. It keeps a descriptor of every slave
open itself, so a master never reads EIO while the program closes and reopens
a port.

  serial_sim.py --log DIR --ctl DIR --modem MODE PORT...

Modem ports (ttyUSB*) echo what they receive and answer the AT commands by
MODE: normal, ok (every command gets "OK"), silent (no echo, no answer), cme
("+CME ERROR: 30"). Every received line goes to DIR/<port>.log. Other ports
append what they receive to DIR/<port>.bytes as hex.

Control: files dropped into the --ctl directory, one command a line:
  mode MODE            switch the modem's answers
  lost                 the connection is lost (next status query reports 0)
  send PORT HEX        send bytes on a port
  close PORT           close the port (master, own slave and link)
DIR/ready is written once every port exists.
"""
import argparse
import os
import select
import sys
import tty

IMEI = "866123456789012"


class Port:
    def __init__(self, name, log_dir):
        self.name = name
        self.path = "/dev/" + name
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        slave_name = os.ttyname(self.slave)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        os.symlink(slave_name, self.path)
        self.modem = name.startswith("ttyUSB")
        self.line = b""
        self.log = os.path.join(log_dir, name + (".log" if self.modem else ".bytes"))
        open(self.log, "a").close()

    def record(self, text):
        with open(self.log, "a") as f:
            f.write(text + "\n")

    def send(self, data):
        os.write(self.master, data)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        if os.path.islink(self.path):
            os.unlink(self.path)


class Modem:
    def __init__(self, mode):
        self.mode = mode
        self.connected = 0

    def answer(self, line):
        if self.mode == "silent":
            return None
        if self.mode == "ok":
            return "\r\nOK\r\n"
        if self.mode == "cme":
            return "\r\n+CME ERROR: 30\r\n"
        if line == "AT+GSN":
            return "\r\n%s\r\n\r\nOK\r\n" % IMEI
        if line.startswith("AT^NDISDUP="):
            self.connected = 1
            return "\r\nOK\r\n"
        if line == "AT^HCSQ?":
            return '\r\n^HCSQ: "LTE",55,33,120,25\r\n\r\nOK\r\n'
        if line == "AT^NDISSTATQRY?":
            return '\r\n^NDISSTATQRY: %d,,,"IPV4"\r\n\r\nOK\r\n' % self.connected
        return "\r\nOK\r\n"  # AT+CGDCONT and anything else


def handle_input(port, modem, data):
    if not port.modem:
        port.record(data.hex())
        return
    if modem.mode != "silent":
        port.send(data)  # echo
    for b in data:
        c = bytes([b])
        if c in (b"\r", b"\n"):
            if port.line:
                line = port.line.decode("latin-1")
                port.line = b""
                port.record(line)
                reply = modem.answer(line)
                if reply:
                    port.send(reply.encode("latin-1"))
        else:
            port.line += c


def run_control(ports, modem, ctl_dir):
    for entry in sorted(os.listdir(ctl_dir)):
        path = os.path.join(ctl_dir, entry)
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        finally:
            os.unlink(path)
        for line in lines:
            words = line.split()
            if not words:
                continue
            if words[0] == "mode" and len(words) == 2:
                modem.mode = words[1]
            elif words[0] == "lost":
                modem.connected = 0
            elif words[0] == "send" and len(words) == 3 and words[1] in ports:
                ports[words[1]].send(bytes.fromhex(words[2]))
            elif words[0] == "close" and len(words) == 2 and words[1] in ports:
                ports.pop(words[1]).close()
            else:
                print("serial_sim: unknown control line %r" % line, file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--modem", default="normal")
    ap.add_argument("ports", nargs="+")
    args = ap.parse_args()
    os.makedirs(args.log, exist_ok=True)
    os.makedirs(args.ctl, exist_ok=True)
    modem = Modem(args.modem)
    ports = {name: Port(name, args.log) for name in args.ports}
    open(os.path.join(args.log, "ready"), "w").close()
    while True:
        by_fd = {p.master: p for p in ports.values()}
        readable, _, _ = select.select(list(by_fd), [], [], 0.1)
        for fd in readable:
            try:
                data = os.read(fd, 4096)
            except OSError:
                continue
            if data:
                handle_input(by_fd[fd], modem, data)
        run_control(ports, modem, args.ctl)


if __name__ == "__main__":
    main()
