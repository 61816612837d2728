# A shaping relay on loopback (this kernel has no netem): 1 MB/s and 50 ms each way, with a 64 KiB
# bottleneck buffer; behind it a client that reports each piece's arrival on the back channel. Prints the
# status, whether the server asked for the back channel, the body's length, the bytes after its first
# piece and the seconds from that piece to the last, its sha256 and the kilobytes of each second.
import collections, hashlib, socket, struct, sys, threading, time

RATE = 1_000_000.0  # bytes per second each way
DELAY = 0.05  # seconds each way
QUEUE = 64 * 1024  # the bottleneck's buffer: no more is taken in while it is full
CHUNK = 4096


def nodelay(s):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def shape(src, dst):
    pending = collections.deque()
    cond = threading.Condition()
    done = [False]

    def deliver():
        while True:
            with cond:
                while not pending and not done[0]:
                    cond.wait()
                if not pending:
                    break
                at, data = pending.popleft()
            wait = at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    out = threading.Thread(target=deliver, daemon=True)
    out.start()
    free = 0.0  # when the bottleneck has sent all it holds
    while True:
        backlog = (free - time.monotonic()) * RATE
        if backlog > QUEUE:
            time.sleep((backlog - QUEUE) / RATE)
            continue
        try:
            data = src.recv(CHUNK)
        except OSError:
            data = b""
        if not data:
            break
        free = max(free, time.monotonic()) + len(data) / RATE
        with cond:
            pending.append((free + DELAY, data))
            cond.notify_all()
    with cond:
        done[0] = True
        cond.notify_all()
    out.join()


def relay(listener, port):
    inner, _ = listener.accept()
    outer = socket.create_connection(("127.0.0.1", port))
    nodelay(inner)
    nodelay(outer)
    up = threading.Thread(target=shape, args=(inner, outer), daemon=True)
    down = threading.Thread(target=shape, args=(outer, inner), daemon=True)
    up.start()
    down.start()


def main():
    port, path, percent = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    threading.Thread(target=relay, args=(listener, port), daemon=True).start()
    c = socket.create_connection(listener.getsockname())
    c.settimeout(30)
    nodelay(c)
    c.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nx-qrn-dynamic-enabled: 1\r\n"
               "x-qrn-dynamic-percentage: %d\r\n\r\n" % (path, percent)).encode())
    start = time.monotonic()
    data = b""
    while b"\r\n\r\n" not in data:
        piece = c.recv(65536)
        if not piece:
            print("no head")
            return
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").lower().split("\r\n")
    length = next(int(l.split(":", 1)[1]) for l in lines if l.startswith("content-length:"))
    backchannel = "x-qrn-sendbackchannel: 1" in lines
    digest = hashlib.sha256()
    received = 0
    # The rate is taken from the first piece's arrival: the bytes after it over the time to the last.
    first = last = time.monotonic()
    trace = []

    def arrived(piece):
        nonlocal received, last
        last = time.monotonic()
        digest.update(piece)
        received += len(piece)
        trace.append((last - first, received))
        if backchannel:
            micros = int((last - start) * 1e6)
            c.sendall(struct.pack(">II", len(piece) & 0xFFFFFFFF, micros & 0xFFFFFFFF))

    if backchannel:
        c.sendall(b"\x00")
    if body:
        arrived(body)
    while received < length:
        piece = c.recv(65536)
        if not piece:
            break
        arrived(piece)
    # Kilobytes in each second after the first piece, for the failure message.
    seconds = []
    for at, total in trace:
        while len(seconds) <= int(at):
            seconds.append(seconds[-1] if seconds else 0)
        seconds[int(at)] = total
    per = " ".join(str((b - a) // 1000) for a, b in zip([0] + seconds, seconds))
    print("status %s backchannel %d bytes %d timed %d seconds %.3f sha256 %s per-second %s" %
          (lines[0].split(" ")[1], backchannel, received, received - len(body), last - first,
           digest.hexdigest(), per))
    sys.stdout.flush()
    c.close()


main()
