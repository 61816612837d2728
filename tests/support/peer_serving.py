# What the test parent (test_parent.py) and the other peers of the wire tests share: their positional arguments, the TLS context, a record
# file that threads append whole lines to, the first byte that tells TLS from plain HTTP on one port, the
# reading of a request head, and serving on 127.0.0.1 with the port announced on the first line of standard
# output (the tests' PeerProcess waits for that line).
import socket, socketserver, ssl, sys, threading


def arguments(count, defaults=(), given=None):
    """The first count command-line arguments (or of given; missing ones end the script), then the optional
    ones, each its default when not given."""
    given = sys.argv[1:] if given is None else given
    if len(given) < count:
        sys.exit("usage: %s needs %d arguments" % (sys.argv[0], count))
    optional = [given[count + i] if count + i < len(given) else d for i, d in enumerate(defaults)]
    return given[:count] + optional


def tls_context(cert, key, client_root="-"):
    """A server context with the certificate and key (none for cert "-"); with a client_root a client
    certificate is asked for and, when sent, checked against it."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if cert != "-":
        context.load_cert_chain(cert, key)
    if cert != "-" and client_root != "-":
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(client_root)
    return context


class Record:
    """The record file: one line for each call, never two threads' lines mixed."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, line):
        with self.lock, open(self.path, "a") as out:
            out.write(line + "\n")


class Connection:
    """An accepted connection: its socket (TLS-wrapped when tls), and a file reading from it."""

    def __init__(self, sock, tls):
        self.sock = sock
        self.tls = tls
        self.file = sock.makefile("rb")

    def heads(self):
        """The request heads (see read_head) one after the other, until the connection ends."""
        while True:
            head = read_head(self.file)
            if head is None:
                return
            yield head


def accept(sock, context, serves_tls):
    """The Connection of either kind on one port (a first byte 0x16 starts TLS), or None when it closed
    first, asked for TLS from a plain-only parent or failed the handshake."""
    try:
        first = sock.recv(1, socket.MSG_PEEK)
    except OSError:
        return None
    if not first:
        return None
    tls = first[0] == 0x16
    if tls and not serves_tls:
        return None
    if tls:
        try:
            sock = context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            return None
    return Connection(sock, tls)


def read_head(f):
    """The lines of one request head as they came, each with its end, the empty line last; None when the
    connection ended or failed first."""
    lines = []
    while True:
        try:
            line = f.readline(1 << 20)
        except OSError:
            return None
        if not line:
            return None
        lines.append(line)
        if line in (b"\r\n", b"\n"):
            return lines


def listen(handler, port=0, backlog=128, quiet=False, host="127.0.0.1"):
    """A server listening on the host (port 0: any free one), one thread a connection, not yet serving.
    When quiet, an error of a handler is not reported."""

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = backlog

        def handle_error(self, request, client_address):
            if not quiet:
                super().handle_error(request, client_address)

    return Server((host, port), handler)


def serve(handler, port=0, backlog=128, quiet=False):
    """Serves on 127.0.0.1 (port 0: any free one), one thread a connection, until killed; the port is the
    first line of standard output. When quiet, an error of a handler is not reported."""
    server = listen(handler, port, backlog, quiet)
    print(server.server_address[1], flush=True)
    server.serve_forever()
