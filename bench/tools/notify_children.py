# The child relays of bench/relay_notifier.cpp: one TLS listener on each of COUNT addresses 127.0.1.1 ...
# (250 a /24), all on the same port, served by WORKERS processes that share the listeners. Each connection
# takes its requests (Content-Length bodies) and answers 200 with an empty body. Prints the port, then
# serves until killed (or until its parent goes). Arguments: CERT KEY COUNT WORKERS
import os, selectors, signal, socket, ssl, sys


def address(i):
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


cert, key, count, workers = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listeners = []
port = 0
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address(i), port))
    port = s.getsockname()[1]
    s.listen(128)
    s.setblocking(False)
    listeners.append(s)
print(port, flush=True)


def serve(connection):
    # Without it the answer waits behind the session tickets for the client's delayed ACK (40 ms), and
    # both contenders would measure that.
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection.settimeout(30)
    try:
        tls = context.wrap_socket(connection, server_side=True)
        f = tls.makefile("rb")
        while True:
            length = 0
            line = f.readline(65536)
            if not line:
                return
            while line not in (b"\r\n", b"\n", b""):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
                line = f.readline(65536)
            f.read(length)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    except (OSError, ValueError):
        pass
    finally:
        connection.close()


def work():
    selector = selectors.DefaultSelector()
    for s in listeners:
        selector.register(s, selectors.EVENT_READ)
    while os.getppid() == master:
        for ready, _ in selector.select(1):
            try:
                connection, _ = ready.fileobj.accept()
            except BlockingIOError:
                continue
            connection.setblocking(True)
            serve(connection)


master = os.getpid()
children = []
for _ in range(workers):
    pid = os.fork()
    if pid == 0:
        work()
        os._exit(0)
    children.append(pid)


def stop(*_):
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
    except InterruptedError:
        pass
