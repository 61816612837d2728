#!/usr/bin/env python3
"""Holds COUNT kept-alive connections to 127.0.0.1:PORT idle, for bench/http_vs_nginx.sh.

Every connection sends one GET of PATH and reads its whole answer; the time from the first connect until
the last answer is printed as "opened <count> in <seconds> s", then "idle" once all are held. The
connections stay open, sending nothing, until standard input closes or SIGTERM comes. With PER_ADDRESS
given, the connections come from as many loopback addresses (127.1.0.1, 127.1.0.2, ...) as hold at most that
many each, as clients of many hosts do; otherwise all come from 127.0.0.1.

    idle_clients.py <port> <count> <path> [PER_ADDRESS]
"""
import resource
import selectors
import signal
import socket
import sys
import time


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    per_address = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    selector = selectors.DefaultSelector()
    state = {}
    start = time.monotonic()
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if per_address:
            host = i // per_address
            s.bind(("127.1.%d.%d" % (host // 254, host % 254 + 1), 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        state[s] = [b"", None]
        selector.register(s, selectors.EVENT_WRITE)
    answered = 0
    deadline = start + 120
    while answered < count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise SystemExit("connect failed: %s" % err)
                s.send(request)
                selector.modify(s, selectors.EVENT_READ)
                continue
            data = s.recv(65536)
            if not data:
                raise SystemExit("the server closed a connection")
            got = state[s]
            got[0] += data
            if got[1] is None and b"\r\n\r\n" in got[0]:
                head, _, _ = got[0].partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                got[1] = len(head) + 4 + length
            if got[1] is not None and len(got[0]) >= got[1]:
                selector.unregister(s)
                got[0] = b""
                answered += 1
    if answered < count:
        raise SystemExit("only %d of %d connections answered" % (answered, count))
    print("opened %d in %.3f s" % (count, time.monotonic() - start), flush=True)
    print("idle", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.stdin.read()


if __name__ == "__main__":
    main()
