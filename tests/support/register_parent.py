# A scripted parent relay for the registration tests, on 127.0.0.1. Arguments: CERT KEY SCRIPT LOG (CERT "-"
# serves plain HTTP only). It serves plain HTTP and TLS on one port (a first byte 0x16 starts TLS), prints
# the port and serves until killed.
# SCRIPT is a JSON file read again for every request: {"status": 200, "headers": [["Name", "Value"], ...],
# "body": "text", "bodysize": N (N bytes of "x" instead of body), "stall": SECONDS, "reason": "text", "until":
# PATH (the answer waits until a file is at PATH, ten minutes at most: the test lets it go once it has done
# what it does meanwhile)}; absent keys: 200, no headers, an empty body, no stall, the reason "Scripted", no
# wait. Each request appends one JSON line to LOG: {"tls": 0 or 1, "method", "target", "headers": [[name,
# value], ...]} with the names as they came.
import json, os, socketserver, time

import peer_serving

cert, key, script, log = peer_serving.arguments(4)
context = peer_serving.tls_context(cert, key)
record = peer_serving.Record(log)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = peer_serving.accept(self.request, context, cert != "-")
        if connection is None:
            return
        sock, tls, f = connection.sock, connection.tls, connection.file
        for head in connection.heads():
            lines = [line.rstrip(b"\r\n").decode("latin-1") for line in head[:-1]]
            method, target = lines[0].split(" ")[0:2]
            fields = []
            for l in lines[1:]:
                if ":" in l:
                    k, v = l.split(":", 1)
                    fields.append([k.strip(), v.strip()])
            n = int(dict((k.lower(), v) for k, v in fields).get("content-length", "0"))
            if n:
                f.read(n)
            record.write(json.dumps({"tls": int(tls), "method": method, "target": target, "headers": fields}))
            try:
                with open(script) as s:
                    answer = json.load(s)
            except (OSError, ValueError):
                answer = {}
            if answer.get("stall"):
                time.sleep(float(answer["stall"]))
            if answer.get("until"):
                end = time.monotonic() + 600
                while not os.path.exists(answer["until"]) and time.monotonic() < end:
                    time.sleep(0.02)
            body = answer.get("body", "").encode("latin-1")
            if "bodysize" in answer:
                body = b"x" * int(answer["bodysize"])
            head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (
                answer.get("status", 200), answer.get("reason", "Scripted"), len(body))
            for k, v in answer.get("headers", []):
                head += "%s: %s\r\n" % (k, v)
            try:
                sock.sendall(head.encode("latin-1") + b"\r\n" + body)
            except OSError:
                return


peer_serving.serve(Handler)
