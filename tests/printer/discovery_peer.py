#!/usr/bin/python3
"""Test network peer for discovery: run as `unshare -n -- /usr/bin/python3 discovery_peer.py ...`.

Waits until the test has moved its veth end into this namespace, gives it the
addresses, listens on port 9100 at the printer addresses and answers the mDNS
PTR query with the scripted datagrams (one hex string per line of the replies
file; an empty line sends an empty datagram). Exits when its parent goes away.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--iface", required=True)
parser.add_argument("--prefix", type=int, default=24)
parser.add_argument("--addr", action="append", default=[], help="address given to the interface")
parser.add_argument("--printer", action="append", default=[], help="address listening on 9100")
parser.add_argument("--replies", required=True)
args = parser.parse_args()

parent = os.getppid()
print("WAITING", flush=True)
deadline = time.time() + 20
while args.iface not in [name for _, name in socket.if_nameindex()]:
    if time.time() > deadline or os.getppid() != parent:
        print("interface never arrived", flush=True)
        sys.exit(1)
    time.sleep(0.02)

def ip(*cmd):
    subprocess.run(["ip", *cmd], check=True)

ip("link", "set", "lo", "up")
for a in args.addr:
    ip("addr", "add", f"{a}/{args.prefix}", "dev", args.iface)
ip("link", "set", args.iface, "up")

listeners = []
for a in args.printer:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a, 9100))
    s.listen(64)
    listeners.append(s)

with open(args.replies) as f:
    replies = [bytes.fromhex(line.strip()) for line in f.read().split("\n")[:-1]]

mdns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
mdns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
mdns.bind(("0.0.0.0", 5353))
mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(args.addr[0])
mdns.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
print("READY", flush=True)

while os.getppid() == parent:
    readable, _, _ = select.select(listeners + [mdns], [], [], 0.2)
    for s in readable:
        if s is mdns:
            data, sender = mdns.recvfrom(4096)
            print(f"QUERY {sender[0]} {len(data)} {data.hex()}", flush=True)
            if b"\x0f_pdl-datastream\x04_tcp\x05local\x00\x00\x0c" in data:
                for r in replies:
                    mdns.sendto(r, sender)
                print(f"ANSWERED {len(replies)}", flush=True)
        else:
            conn, peer = s.accept()
            print(f"ACCEPT {s.getsockname()[0]} from {peer[0]}", flush=True)
            conn.close()
