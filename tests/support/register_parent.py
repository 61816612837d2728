# A scripted parent relay for the registration tests, on 127.0.0.1. Arguments: CERT KEY SCRIPT LOG (CERT "-"
# serves plain HTTP only). It serves plain HTTP and TLS on one port (a first byte 0x16 starts TLS), prints
# the port and serves until killed.
# SCRIPT is a JSON file read again for every request: {"status": 200, "headers": [["Name", "Value"], ...],
# "body": "text", "bodysize": N (N bytes of "x" instead of body), "stall": SECONDS}; absent keys: 200, no
# headers, an empty body, no stall. Each request appends one JSON line to LOG: {"tls": 0 or 1, "method",
# "target", "headers": [[name, value], ...]} with the names as they came.
import json, socket, socketserver, ssl, sys, threading, time

cert, key, script, log = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
log_lock = threading.Lock()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
if cert != "-":
    context.load_cert_chain(cert, key)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        try:
            first = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if not first:
            return
        tls = first[0] == 0x16
        if tls and cert == "-":
            return
        if tls:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                return
        f = sock.makefile("rb")
        while True:
            lines = []
            while True:
                try:
                    line = f.readline(1 << 20)
                except OSError:
                    return
                if not line:
                    return
                if line in (b"\r\n", b"\n"):
                    break
                lines.append(line.rstrip(b"\r\n").decode("latin-1"))
            method, target = lines[0].split(" ")[0:2]
            fields = []
            for l in lines[1:]:
                if ":" in l:
                    k, v = l.split(":", 1)
                    fields.append([k.strip(), v.strip()])
            n = int(dict((k.lower(), v) for k, v in fields).get("content-length", "0"))
            if n:
                f.read(n)
            with log_lock, open(log, "a") as out:
                out.write(json.dumps({"tls": int(tls), "method": method, "target": target, "headers": fields}) + "\n")
            try:
                with open(script) as s:
                    answer = json.load(s)
            except (OSError, ValueError):
                answer = {}
            if answer.get("stall"):
                time.sleep(float(answer["stall"]))
            body = answer.get("body", "").encode("latin-1")
            if "bodysize" in answer:
                body = b"x" * int(answer["bodysize"])
            head = "HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\n" % (answer.get("status", 200), len(body))
            for k, v in answer.get("headers", []):
                head += "%s: %s\r\n" % (k, v)
            try:
                sock.sendall(head.encode("latin-1") + b"\r\n" + body)
            except OSError:
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
