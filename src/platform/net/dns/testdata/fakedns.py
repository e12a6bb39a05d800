#!/usr/bin/python3
"""A programmable DNS server on 127.0.0.1 for the client's tests.

fakedns.py PORTFILE [silent]: binds an ephemeral UDP port, writes it to
PORTFILE, then answers PTR queries by the address asked for:
  1.2.3.4  -> h.example. TTL 300       3.3.3.3 -> NXDOMAIN
  5.5.5.5  -> zero.example. TTL 0      6.6.6.6 -> NOERROR without a PTR
  8.8.8.8  -> first a reply with a wrong ID, one with a wrong question and
              one from another port, then the real answer (noise.example.)
  9.9.9.9  -> an A record, then the PTR (second.example.)
  7.7.7.7  -> rcode 23 (BADCOOKIE)     2.2.2.2 -> rcode 12 (no name)
With "silent" nothing is ever answered.
"""
import socket
import sys

from dnslib import A, DNSRecord, PTR, QTYPE, RCODE, RR

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(sock.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
silent = len(sys.argv) > 2 and sys.argv[2] == "silent"

while True:
    data, peer = sock.recvfrom(65535)
    if silent:
        continue
    q = DNSRecord.parse(data)
    name = str(q.q.qname)
    r = q.reply()
    if name == "4.3.2.1.in-addr.arpa.":
        r.add_answer(RR(name, QTYPE.PTR, rdata=PTR("h.example."), ttl=300))
    elif name == "3.3.3.3.in-addr.arpa.":
        r.header.rcode = RCODE.NXDOMAIN
    elif name == "5.5.5.5.in-addr.arpa.":
        r.add_answer(RR(name, QTYPE.PTR, rdata=PTR("zero.example."), ttl=0))
    elif name == "6.6.6.6.in-addr.arpa.":
        pass
    elif name == "7.7.7.7.in-addr.arpa.":
        r.header.rcode = 7
    elif name == "2.2.2.2.in-addr.arpa.":
        r.header.rcode = 12
    elif name == "9.9.9.9.in-addr.arpa.":
        r.add_answer(RR(name, QTYPE.A, rdata=A("9.9.9.9"), ttl=30))
        r.add_answer(RR(name, QTYPE.PTR, rdata=PTR("second.example."), ttl=30))
    elif name == "8.8.8.8.in-addr.arpa.":
        wrong_id = q.reply()
        wrong_id.header.id = (q.header.id + 1) & 0xFFFF
        wrong_id.add_answer(RR(name, QTYPE.PTR, rdata=PTR("wrong-id.example."), ttl=30))
        sock.sendto(wrong_id.pack(), peer)
        wrong_q = DNSRecord.question("1.8.8.8.in-addr.arpa.", "PTR").reply()
        wrong_q.header.id = q.header.id
        wrong_q.add_answer(RR("1.8.8.8.in-addr.arpa.", QTYPE.PTR, rdata=PTR("wrong-q.example."), ttl=30))
        sock.sendto(wrong_q.pack(), peer)
        stray = q.reply()
        stray.add_answer(RR(name, QTYPE.PTR, rdata=PTR("other-port.example."), ttl=30))
        other.sendto(stray.pack(), peer)
        r.add_answer(RR(name, QTYPE.PTR, rdata=PTR("noise.example."), ttl=30))
    else:
        r.header.rcode = RCODE.REFUSED
    sock.sendto(r.pack(), peer)
