# A scripted parent relay for the requester tests, on 127.0.0.1. Arguments: CERT KEY CLIENT_ROOT LOG (a TLS
# client certificate is asked for and verified against CLIENT_ROOT, "-" for none; CERT "-" serves plain HTTP
# only and closes a connection that starts a TLS handshake). It serves plain HTTP and TLS on one port (a
# first byte 0x16 starts TLS), appends one line per request to LOG ("tls=1 target=/x length=5"), prints the
# port, and serves until killed.
# Every answer's body describes the request: "port=", "tls=", "version=", "client=" (the verified client
# certificate's CN, or "-"), "agent=", "method=", "target=", "length=", "sha256=", and "field.<name>=" for
# every request field. The query scripts the answer: s=STATUS, h=Name:Value (repeatable), stall=SECONDS
# (before the head), reset=1 (a head announcing 1 MiB, a part of it, then a reset), tlscut=N (over TLS:
# N bytes of the body read, then a reset).
import hashlib, socket, socketserver, struct, time, urllib.parse

import peer_serving

cert, key, client_root, log = peer_serving.arguments(4)
context = peer_serving.tls_context(cert, key, client_root)
record = peer_serving.Record(log)


class Handler(socketserver.BaseRequestHandler):
    def record(self, tls, target, length):
        record.write("tls=%d port=%d target=%s length=%d" % (tls, self.client_address[1], target.decode(), length))

    def handle(self):
        connection = peer_serving.accept(self.request, context, cert != "-")
        if connection is None:
            return
        sock, tls, f = connection.sock, connection.tls, connection.file
        for head in connection.heads():
            lines = b"".join(head).split(b"\r\n")
            method, target = lines[0].split(b" ")[0:2]
            fields = []
            for l in lines[1:]:
                if b":" in l:
                    k, v = l.split(b":", 1)
                    fields.append((k.strip().lower().decode(), v.strip().decode()))
            n = int(dict(fields).get("content-length", "0"))
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target.decode()).query)
            if tls and "tlscut" in query:
                f.read(min(n, int(query["tlscut"][0])))
                self.record(tls, target, -1)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                return
            body = f.read(n) if n else b""
            self.record(tls, target, len(body))
            client = "-"
            version = "-"
            if tls:
                version = sock.version()
                peer = sock.getpeercert()
                if peer:
                    for rdn in peer.get("subject", ()):
                        for k, v in rdn:
                            if k == "commonName":
                                client = v
            text = "port=%d\ntls=%d\nversion=%s\nclient=%s\nagent=%s\nmethod=%s\ntarget=%s\nlength=%d\nsha256=%s\n" % (
                self.client_address[1], tls, version, client, dict(fields).get("user-agent", ""),
                method.decode(), target.decode(), len(body), hashlib.sha256(body).hexdigest())
            for k, v in fields:
                text += "field.%s=%s\n" % (k, v)
            answer = text.encode()
            if "stall" in query:
                time.sleep(float(query["stall"][0]))
            status = int(query.get("s", ["200"])[0])
            extra = "".join(h + "\r\n" for h in query.get("h", []))
            if "reset" in query:
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + b"x" * 1000)
                time.sleep(0.05)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                return
            try:
                sock.sendall(b"HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\n%s\r\n" % (
                    status, len(answer), extra.encode()) + answer)
            except OSError:
                return
            if dict(fields).get("connection", "").lower() == "close":
                return


peer_serving.serve(Handler)
