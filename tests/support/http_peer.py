# A small HTTP/1.1 peer for the client tests, on 127.0.0.1. It prints its port, then serves until killed.
# Modes: "origin" (plain), "tls CERT KEY" (the same over TLS), "proxy USER PASS" (a forward and CONNECT proxy
# that asks for Basic credentials and answers absolute-form requests itself).
# Origin paths: /echo (the raw request as body), /status/N, /redirect302, /redirect307, /stall/S, /gzip,
# /bigheads/KIB, /bytes/N, /redirect-to/URL.
import base64, gzip, socket, socketserver, sys, threading, time

import peer_serving

mode = sys.argv[1]
context = peer_serving.tls_context(sys.argv[2], sys.argv[3]) if mode == "tls" else None

def reason(code):
    return {200: b"OK", 204: b"No Content", 302: b"Found", 307: b"Temporary Redirect", 404: b"Not Found",
            407: b"Proxy Authentication Required", 500: b"Internal Server Error"}.get(code, b"Other")

class Handler(socketserver.BaseRequestHandler):
    def send(self, code, body=b"", extra=b""):
        head = b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nX-Peer-Port: %d\r\n" % (
            code, reason(code), len(body), self.client_address[1])
        self.request.sendall(head + extra + b"\r\n" + body)

    def handle(self):
        if context is None:
            connection = peer_serving.Connection(self.request, False)
        else:
            connection = peer_serving.accept(self.request, context, True)
            if connection is None:
                return
        self.request, f = connection.sock, connection.file
        for lines in connection.heads():
            head = b"".join(lines)
            first = head.split(b"\r\n", 1)[0].split(b" ")
            method, target = first[0], first[1]
            fields = {}
            for l in head.split(b"\r\n")[1:]:
                if b":" in l:
                    k, v = l.split(b":", 1)
                    fields[k.strip().lower()] = v.strip()
            n = int(fields.get(b"content-length", b"0"))
            body = f.read(n) if n else b""
            if not self.respond(method, target, head, body, fields, f):
                return
            if fields.get(b"connection", b"").lower() == b"close":
                return

    def respond(self, method, target, head, body, fields, f):
        if mode == "proxy":
            expected = b"Basic " + base64.b64encode((sys.argv[2] + ":" + sys.argv[3]).encode())
            if fields.get(b"proxy-authorization") != expected:
                self.send(407, b"", b'Proxy-Authenticate: Basic realm="p"\r\n')
                return True
            if method == b"CONNECT":
                host, port = target.rsplit(b":", 1)
                upstream = socket.create_connection((host.decode(), int(port)))
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                def pump(a, b):
                    try:
                        while True:
                            d = a.recv(65536)
                            if not d:
                                break
                            b.sendall(d)
                    except OSError:
                        pass
                    try:
                        b.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                t = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
                t.start()
                pump(self.request, upstream)
                t.join()
                return False
            self.send(200, head + body, b"X-Via-Proxy: 1\r\n")
            return True
        path = target
        if path.startswith(b"/status/"):
            self.send(int(path[8:]), b"status body")
        elif path == b"/redirect302":
            self.send(302, b"moved", b"Location: /echo\r\nX-First: 1\r\n")
        elif path.startswith(b"/redirect-to/"):
            self.send(302, b"", b"Location: " + path[len(b"/redirect-to/"):] + b"\r\n")
        elif path == b"/redirect307":
            self.send(307, b"", b"Location: /echo\r\n")
        elif path.startswith(b"/stall/"):
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab")
            time.sleep(float(path[7:]))
            self.request.sendall(b"cd")
        elif path == b"/gzip":
            packed = gzip.compress(head + body)
            self.send(200, packed, b"Content-Encoding: gzip\r\n")
        elif path.startswith(b"/bigheads/"):
            kib = int(path[10:])
            lines = b"".join(b"X-Filler-%06d: %s\r\n" % (i, b"f" * 1000) for i in range(kib))
            self.send(200, b"small", lines)
        elif path.startswith(b"/bytes/"):
            n = int(path[7:])
            self.send(200, bytes(i % 251 for i in range(n)))
        else:
            self.send(200, head + body)
        return True

# Clients that give up mid-request are part of the tests: their errors are not reported.
peer_serving.serve(Handler, quiet=True)
