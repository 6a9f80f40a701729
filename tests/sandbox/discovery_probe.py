#!/usr/bin/env python3
"""WS-Discovery and LAN search datagrams for the discovery test.

probe GROUP|HOST [KIND]   sends one datagram to port 3702 and prints the
                          number of answers, then each answer on a line.
                          KIND: probe (default), matches, empty.
search HOST               sends a search to port 34462 from a socket bound to
                          every address and prints each reply as hex.
set HOST IP MASK GW       asks (search) for the unit's facts, then sends a set
                          request for them with the new values.
"""
import socket
import struct
import sys
import uuid

PROBE = ('<?xml version="1.0" encoding="UTF-8"?>'
         '<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><Header>'
         '<wsa:MessageID xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">urn:uuid:{id}</wsa:MessageID>'
         '<wsa:To xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">'
         'urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To></Header><Body>'
         '<Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery">'
         '<Types>dn:NetworkVideoTransmitter</Types><Scopes /></Probe></Body></Envelope>')
MATCHES = ('<?xml version="1.0" encoding="utf-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
           'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
           'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"><e:Header>'
           '<a:MessageID>uuid:{id}</a:MessageID><a:RelatesTo>uuid:{id}</a:RelatesTo></e:Header>'
           '<e:Body><d:ProbeMatches><d:ProbeMatch/></d:ProbeMatches></e:Body></e:Envelope>')


def collect(sock, wait=1.5):
    sock.settimeout(wait)
    got = []
    try:
        while True:
            data, peer = sock.recvfrom(8192)
            got.append((data, peer))
    except socket.timeout:
        pass
    return got


def probe(host, kind):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    text = {'probe': PROBE, 'matches': MATCHES, 'empty': ''}[kind].format(id=uuid.uuid4())
    s.sendto(text.encode(), (host, 3702))
    got = collect(s)
    print(len(got))
    for data, _ in got:
        print(data.decode(errors='replace'))


def search_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('', 0))
    return s


def search(host):
    s = search_socket()
    s.sendto(struct.pack('<I', 100) + bytes(180), (host, 34462))
    got = collect(s)
    print(len(got))
    for data, peer in got:
        print(len(data), data.hex())
    return [d for d, _ in got]


def ipv4(text):
    a, b, c, d = (int(x) for x in text.split('.'))
    return (a << 24) | (b << 16) | (c << 8) | d


def set_request(host, ip, mask, gw):
    s = search_socket()
    s.sendto(struct.pack('<I', 100) + bytes(180), (host, 34462))
    replies = collect(s)
    if not replies:
        print('no reply to the search')
        sys.exit(1)
    r = replies[0][0]
    unit, cur_ip, cur_mask = struct.unpack_from('<I', r, 4)[0], struct.unpack_from('<I', r, 12)[0], \
        struct.unpack_from('<I', r, 16)[0]
    p = bytearray(184)
    struct.pack_into('<IIIIIIIII', p, 0, 102, unit, 0, cur_ip, cur_mask, 0, ipv4(ip), ipv4(mask), ipv4(gw))
    p[44:50] = r[44:50]
    s.sendto(bytes(p), (host, 34462))
    print('sent')


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'probe':
        probe(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else 'probe')
    elif cmd == 'search':
        search(sys.argv[2])
    elif cmd == 'set':
        set_request(*sys.argv[2:6])
