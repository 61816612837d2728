import select, socket, struct, sys, time
deadline = time.monotonic() + 60
TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
while True:
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    port = a.getsockname()[1]
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        b.bind(("127.0.0.2", port))
        break
    except OSError:
        a.close()
        b.close()
for s in (a, b):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setsockopt(socket.SOL_SOCKET, TIMESTAMPNS, 1)
print("PORT", port, flush=True)
got = []


def record(s, data, ancillary):
    when = time.time_ns()
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            when = seconds * 1000000000 + nanoseconds
    got.append("%d %s %s" % (when, s.getsockname()[0], data.hex()))


done = False
while not done and time.monotonic() < deadline:
    ready, _, _ = select.select([a, b], [], [], 0.2)
    for s in ready:
        data, ancillary, _, _ = s.recvmsg(2048, 64)
        if s is a and data == b"END":
            done = True
            break
        record(s, data, ancillary)
# What reached the other socket before "END" may not have been read yet when "END" was: loopback queues a
# datagram at once, so whatever waits now was sent before it.
b.setblocking(False)
while True:
    try:
        data, ancillary, _, _ = b.recvmsg(2048, 64)
    except BlockingIOError:
        break
    record(b, data, ancillary)
for line in got:
    print(line)
