# A parent relay for the persistent-connection tests, on 127.0.0.1 over TLS. Arguments: CERT KEY LOG. It
# prints its port and serves until killed. Each connection reads one request head, appends a line to LOG
# ("request <target> <name>: <value>|<name>: <value>..."), answers as the query scripts it and then writes
# frames (<int32 LE index><uint32 LE length><body>), and logs "end <target>" once the relay closed.
# Query: s=STATUS (200), hb=N (the "x-kelvar-persistent-hb-frequency" field; none without it), stall=SECONDS
# (before the head), early=1 (a heartbeat frame in the same write as the head), do=STEPS (comma-separated,
# after the head; steps after "*" repeat until the relay closes):
#   hb  a heartbeat frame          hb1  the same, one byte per TLS record
#   n   a notification of zlib JSON    bad  a notification body that is not zlib
#   i2  a frame of index 2         im1  a frame of index -1
#   big a length of 0x01000001 then 64 KiB of the body
#   wN  N seconds' pause           close  close the connection
import json, socketserver, ssl, struct, time, urllib.parse, zlib

import peer_serving

cert, key, log, port = peer_serving.arguments(3, ["0"])
context = peer_serving.tls_context(cert, key)
record = peer_serving.Record(log).write


def frame(index, body):
    return struct.pack("<iI", index, len(body)) + body


def step_bytes(step):
    if step == "hb":
        return frame(1, b"HEARTBEAT")
    if step == "n":
        return frame(0, zlib.compress(json.dumps({"relayid": 1, "notifications": []}).encode()))
    if step == "bad":
        return frame(0, b"not compressed")
    if step == "i2":
        return frame(2, b"xx")
    if step == "im1":
        return frame(-1, b"")
    if step == "big":
        return struct.pack("<iI", 0, 0x01000001) + b"\0" * 65536
    return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            sock = context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                head += chunk
        except OSError:
            return
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1]
        record("request %s %s" % (target, "|".join(lines[1:])))
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        get = lambda name, default: query.get(name, [default])[0]
        time.sleep(float(get("stall", "0")))
        status = int(get("s", "200"))
        answer = "HTTP/1.1 %d Scripted\r\n" % status
        if "hb" in query:
            answer += "x-kelvar-persistent-hb-frequency: %s\r\n" % get("hb", "")
        if status != 200:
            answer += "Content-Length: 0\r\nConnection: close\r\n"
        answer += "\r\n"
        data = answer.encode()
        if status == 200 and get("early", "0") == "1":
            data += step_bytes("hb")
        try:
            sock.sendall(data)
            if status != 200:
                return
            steps = [s for s in get("do", "").split(",") if s]
            repeat = []
            if "*" in steps:
                at = steps.index("*")
                steps, repeat = steps[:at], steps[at + 1:]
            self.run(sock, steps)
            while repeat:
                self.run(sock, repeat)
            sock.settimeout(600)
            while sock.recv(4096):
                pass
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            record("end %s" % target)
            try:
                sock.close()
            except OSError:
                pass

    def run(self, sock, steps):
        for step in steps:
            if step.startswith("w"):
                time.sleep(float(step[1:]))
            elif step == "close":
                raise ValueError("close")
            elif step == "hb1":
                for b in step_bytes("hb"):
                    sock.sendall(bytes([b]))
                    time.sleep(0.01)
            else:
                sock.sendall(step_bytes(step))


# socketserver's own listen backlog.
peer_serving.serve(Handler, int(port), backlog=5)
