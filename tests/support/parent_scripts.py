# The scripts of the test parent (test_parent.py) for the C++ wire tests, each by its first argument. Every
# one listens on one port of 127.0.0.1 and appends to its LOG; each answer and record is as described here.
#
# register CERT KEY SCRIPT LOG: the registration endpoint's parent. Plain HTTP and TLS on one port (CERT "-":
# plain HTTP only). SCRIPT is a JSON file read again for every request: {"status": 200, "headers": [["Name",
# "Value"], ...], "body": "text", "bodysize": N (N bytes of "x" instead of body), "chunked": true (the body
# in chunks, not by its length), "stall": SECONDS,
# "reason": "text", "until": PATH (the answer waits until a file is at PATH, ten minutes at most: the test
# lets it go once it has done what it does meanwhile)}; absent keys: 200, no headers, an empty body, no
# stall, the reason "Scripted", no wait. "{query:NAME}" in the body and in header values is the value of the
# request's query parameter NAME (empty without it), so that each request can get an answer of its own. Each request appends one JSON line to LOG: {"tls": 0 or 1,
# "method", "target", "headers": [[name, value], ...]} with the names as they came.
#
# persistent CERT KEY LOG [PORT]: the persistent connection's parent, over TLS (PORT 0 or none: any free
# one). Each connection reads one request head, appends a line to LOG ("request <target> <name>:
# <value>|<name>: <value>..."), answers as the query scripts it and then writes frames (<int32 LE
# index><uint32 LE length><body>), and logs "end <target>" once the relay closed.
# Query: s=STATUS (200), hb=N (the "x-kelvar-persistent-hb-frequency" field; none without it), stall=SECONDS
# (before the head), early=1 (a heartbeat frame in the same write as the head), do=STEPS (comma-separated,
# after the head; steps after "*" repeat until the relay closes):
#   hb  a heartbeat frame          hb1  the same, one byte per TLS record
#   n   a notification of zlib JSON    bad  a notification body that is not zlib
#   i2  a frame of index 2         im1  a frame of index -1
#   big a length of 0x01000001 then 64 KiB of the body
#   wN  N seconds' pause           close  close the connection
#
# reports SCRIPT DIR: the report forwarders' parent, plain HTTP. SCRIPT is a JSON file read again for every
# request: {"status": 200, "headers": [["Name", "Value"], ...], "body": "text", "until": PATH (the answer waits until a file
# is at PATH, or the relay closed the connection: the test lets it go), "close": true (no answer: the
# connection is closed once the body is read), "bodysize" and "chunked" as for register}; absent keys: 200, no headers, an empty body, no wait. Each request's body is
# kept whole as DIR/<n>.body (n from 1) before its line is appended to DIR/requests.log: {"n", "method",
# "target", "headers": [[name, value], ...], "length"}.
#
# requester CERT KEY CLIENT_ROOT LOG: the parent requester's parent. Plain HTTP and TLS on one port (a TLS
# client certificate is asked for and verified against CLIENT_ROOT, "-" for none; CERT "-" serves plain
# HTTP only and closes a connection that starts a TLS handshake); one line per request to LOG ("tls=1
# port=40000 target=/x length=5").
# Every answer's body describes the request: "port=", "tls=", "version=", "client=" (the verified client
# certificate's CN, or "-"), "agent=", "method=", "target=", "length=", "sha256=", and "field.<name>=" for
# every request field. The query scripts the answer: s=STATUS, h=Name:Value (repeatable), stall=SECONDS
# (before the head), reset=1 (a head announcing 1 MiB, a part of it, then a reset), tlscut=N (over TLS:
# N bytes of the body read, then a reset).
#
# postfile DIR SCRIPT LOG: the upload manager's parent, plain HTTP. Answers as the upload endpoint does
# (test_parent.postfile_answer: the bytes of each file kept in DIR/<digest>) unless SCRIPT, a JSON file read
# again for every request, says otherwise: {"throttle": N, "chunk": N} (the numbers the answer announces),
# "until": PATH (the answer waits until a file is at PATH, ten minutes at most), "status", "fields" and "body"
# (then the answer is exactly these: absent ones 200, none, empty). Each request appends one JSON line to LOG
# once its body is read: {"target", "length"}.
# gather CERT KEY SCRIPT LOG: the parent of the gather exchange (the version questions, directory listings,
# site files). Plain HTTP and TLS on one port (CERT "-": plain HTTP only). SCRIPT is a JSON file read again for
# every request: {"answers": {KEY: answer, ...}}, KEY being the request path's last component ("-siteversion",
# "-rootversion", a file name), "*" answering every other request. An answer: {"status": 200, "fields":
# [[name, value], ...] (head fields in order, written "name: value"), "head": "text" (put into the head as it
# stands, after the fields: field names in any case, repeated fields, values with odd blanks), "body": "text",
# "bodysize": N (N bytes of "x"), "file": PATH (the bytes of that file; with "range": true a "Range:
# bytes=N-" is answered 206 as a file server does, test_parent.ranged), "breakafter": N (the head for the whole
# body, its first N bytes, then the connection closed), "stall": true (the head and half the body, then nothing until the relay
# closes), "reset": true (the head and half the body, then a reset), "nolength": true (no Content-Length, the
# connection closed after the body), "until": PATH (the answer waits until a file is at PATH, ten minutes at
# most: the test lets it go once it has done what it does meanwhile)}; absent keys: 200, no fields, an empty
# body. Each request appends one JSON line to LOG before its answer: {"tls": 0 or 1, "target", "headers":
# [[name, value], ...]} with the names as they came.
#
# mailbox DIR SCRIPT LOG: the parent of the mailbox exchange, plain HTTP. Serves DIR as the parent's own
# mailbox tree: a POST to "/mailbox-request" answers the bytes of DIR/response.bin, a GET of
# "/mailbox/files/aa/bb/HEX" or "/mailbox/certificates/N.crt" answers that file under DIR (404 when it is
# missing). SCRIPT is a JSON file read again for every request: {"answers": {KEY: answer}}, KEY being the
# request path's last component ("mailbox-request", a file's hex, "N.crt"); an answer {"status": N} answers
# that status with an empty body, {"body": "text"} that body with status 200, {"stall": true} the head and
# half the body, then nothing until the relay closes, {"until": PATH} the usual answer once a file is at PATH
# (ten minutes at most). Each request appends one JSON line to LOG once its body is read, before the answer:
# {"method", "target", "headers": [[name, value], ...], "body_hex"}.
#
# relaystatus RECORD STATUS...: the parent of the relay-status report, plain HTTP. Each request is answered
# with the next status of the list (the last repeats; none: 200) and an empty body, and is recorded as one
# JSON line in RECORD before it is answered: {"method": "POST", "target", "fields": [[name, value], ...] in
# order, "first" (the body's first byte, -1 for none), "text" (the body inflated, null when it is not zlib)}.
# Status "stall" reads nothing of that request, creates RECORD.held and holds the connection for two
# minutes; "hold" reads the request, creates RECORD.held and answers 200 once RECORD.go exists (at most two
# minutes on).
import hashlib, json, os, re, socket, ssl, struct, threading, time, urllib.parse, zlib

import peer_serving
import test_parent


def reset(sock):
    """Closes the connection with a reset rather than an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def framing_field(answer, body):
    """The field that frames a scripted body: its length, or chunks with "chunked": true."""
    if answer.get("chunked"):
        return "Transfer-Encoding: chunked\r\n"
    return "Content-Length: %d\r\n" % len(body)


def framed_body(answer, body):
    """The body as framing_field says: as it is, or in chunks of 64 KiB and the last chunk."""
    if not answer.get("chunked"):
        return body
    pieces = [b"%x\r\n%s\r\n" % (len(body[at:at + 65536]), body[at:at + 65536])
              for at in range(0, len(body), 65536)]
    return b"".join(pieces) + b"0\r\n\r\n"


def send_scripted(request, answer, reason="Scripted", fill=lambda text: text):
    """Sends an answer of "status", "headers", "body" (or "bodysize") and "chunked" as a script gives them, the
    body and the header values through fill; False when the connection failed."""
    body = fill(answer.get("body", "")).encode("latin-1")
    if "bodysize" in answer:
        body = b"x" * int(answer["bodysize"])
    head = "HTTP/1.1 %d %s\r\n%s" % (answer.get("status", 200), reason, framing_field(answer, body))
    for k, v in answer.get("headers", []):
        head += "%s: %s\r\n" % (k, fill(v))
    try:
        request.send(head.encode("latin-1") + b"\r\n" + framed_body(answer, body))
    except OSError:
        return False
    return True


def wait_for_file(path, stopping):
    """Until a file is at the path (the test lets the answer go), ten minutes at most or until the parent stops."""
    end = time.monotonic() + 600
    while not os.path.exists(path) and time.monotonic() < end and not stopping.wait(0.02):
        pass


class ScriptAndLog(test_parent.Script):
    """A script that answers from its SCRIPT file and records to its LOG."""

    def __init__(self, script, log):
        self.script = test_parent.ScriptFile(script)
        self.record = peer_serving.Record(log)


class Register(ScriptAndLog):

    def answer(self, request, stopping):
        request.read_body()
        self.record.write(json.dumps({"tls": int(request.tls), "method": request.method, "target": request.target,
                                      "headers": [[k, v] for k, v in request.fields]}))
        answer = self.script.read()
        if answer.get("stall"):
            time.sleep(float(answer["stall"]))
        if answer.get("until"):
            end = time.monotonic() + 600
            while not os.path.exists(answer["until"]) and time.monotonic() < end:
                time.sleep(0.02)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.target).query)

        def fill(text):
            return re.sub(r"\{query:([^}]*)\}", lambda m: query.get(m.group(1), [""])[0], text)

        return send_scripted(request, answer, answer.get("reason", "Scripted"), fill)


class Gather(ScriptAndLog):

    def answer(self, request, stopping):
        request.read_body()
        self.record.write(json.dumps({"tls": int(request.tls), "target": request.target,
                                      "headers": [[k, v] for k, v in request.fields]}))
        answers = self.script.read().get("answers", {})
        key = urllib.parse.urlsplit(request.target).path.rsplit("/", 1)[-1]
        answer = answers.get(key, answers.get("*", {}))
        if answer.get("until"):
            wait_for_file(answer["until"], stopping)
        body = answer.get("body", "").encode("latin-1")
        if "bodysize" in answer:
            body = b"x" * int(answer["bodysize"])
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                body = f.read()
        status = int(answer.get("status", 200))
        fields = [tuple(f) for f in answer.get("fields", [])]
        if "file" in answer and answer.get("range"):
            status, fields, body = test_parent.ranged(request, body, status, fields)
        head = "HTTP/1.1 %d Scripted\r\n" % status
        if not answer.get("nolength"):
            head += "Content-Length: %d\r\n" % len(body)
        for name, value in fields:
            head += "%s: %s\r\n" % (name, value)
        head += answer.get("head", "")
        sock = request.sock
        try:
            if "breakafter" in answer:
                request.send(head.encode("latin-1") + b"\r\n" + body[:int(answer["breakafter"])])
                return False
            if answer.get("stall") or answer.get("reset"):
                request.send(head.encode("latin-1") + b"\r\n" + body[:len(body) // 2])
                if answer.get("reset"):
                    reset(sock)
                    return False
                while not stopping.wait(0.05):
                    if test_parent.peer_gone(sock):
                        break
                return False
            request.send(head.encode("latin-1") + b"\r\n" + body)
        except OSError:
            return False
        # Without a length the body ends with the connection.
        return not answer.get("nolength")


class Mailbox(ScriptAndLog):
    def __init__(self, directory, script, log):
        super().__init__(script, log)
        self.directory = directory

    def answer(self, request, stopping):
        body = request.read_body()
        self.record.write(json.dumps({"method": request.method, "target": request.target,
                                      "headers": [[k, v] for k, v in request.fields], "body_hex": body.hex()}))
        path = urllib.parse.urlsplit(request.target).path
        answer = self.script.read().get("answers", {}).get(path.rsplit("/", 1)[-1], {})
        if answer.get("until"):
            wait_for_file(answer["until"], stopping)
        status, content = 200, b""
        if "status" in answer:
            status = int(answer["status"])
        elif "body" in answer:
            content = answer["body"].encode("latin-1")
        else:
            if request.method == "POST" and path == "/mailbox-request":
                name = "response.bin"
            elif path.startswith("/mailbox/") and ".." not in path:
                name = path[len("/mailbox/"):]
            else:
                name = None
            full = os.path.join(self.directory, name) if name else None
            if full and os.path.isfile(full):
                with open(full, "rb") as f:
                    content = f.read()
            else:
                status = 404
        head = "HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\n\r\n" % (status, len(content))
        try:
            if answer.get("stall"):
                request.send(head.encode("latin-1") + content[:len(content) // 2])
                while not stopping.wait(0.05):
                    if test_parent.peer_gone(request.sock):
                        break
                return False
            request.send(head.encode("latin-1") + content)
        except OSError:
            return False
        return True


class Reports(test_parent.Script):
    quiet = True

    def __init__(self, script, directory):
        self.script = test_parent.ScriptFile(script)
        self.directory = directory
        self.record = peer_serving.Record(os.path.join(directory, "requests.log"))
        self.lock = threading.Lock()
        self.count = 0

    def answer(self, request, stopping):
        if (request.field("expect") or "").lower() == "100-continue":
            request.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = request.read_body()
        with self.lock:
            self.count += 1
            n = self.count
        path = os.path.join(self.directory, "%d.body" % n)
        with open(path + ".new", "wb") as f:
            f.write(body)
        os.rename(path + ".new", path)
        self.record.write(json.dumps({"n": n, "method": request.method, "target": request.target,
                                      "headers": [[k, v] for k, v in request.fields], "length": len(body)}))
        answer = self.script.read()
        if answer.get("until"):
            end = time.monotonic() + 600
            while not os.path.exists(answer["until"]) and time.monotonic() < end and \
                    not test_parent.peer_gone(request.sock):
                time.sleep(0.02)
        if answer.get("close"):
            return False
        return send_scripted(request, answer)


class PostFile(ScriptAndLog):
    quiet = True

    def __init__(self, directory, script, log):
        super().__init__(script, log)
        self.directory = directory

    def answer(self, request, stopping):
        body = request.read_body()
        self.record.write(json.dumps({"target": request.target, "length": len(body)}))
        answer = self.script.read()
        if answer.get("until"):
            end = time.monotonic() + 600
            while not os.path.exists(answer["until"]) and time.monotonic() < end and not stopping.is_set():
                time.sleep(0.02)
        if any(k in answer for k in ("status", "fields", "body")):
            status = int(answer.get("status", 200))
            fields = [tuple(f) for f in answer.get("fields", [])]
            content = answer.get("body", "").encode("latin-1")
        else:
            status, fields, content = test_parent.postfile_answer(
                request.target, body, self.directory, int(answer.get("throttle", 0)), int(answer.get("chunk", 0)))
        head = "HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\n" % (status, len(content))
        for k, v in fields:
            head += "%s: %s\r\n" % (k, v)
        try:
            request.send(head.encode("latin-1") + b"\r\n" + content)
        except OSError:
            return False
        return True


def persistent_step_bytes(step):
    if step == "hb":
        return test_parent.heartbeat_frame()
    if step == "n":
        return test_parent.notification_frame({"relayid": 1, "notifications": []})
    if step == "bad":
        return test_parent.frame(0, b"not compressed")
    if step == "i2":
        return test_parent.frame(2, b"xx")
    if step == "im1":
        return test_parent.frame(-1, b"")
    if step == "big":
        return struct.pack("<iI", 0, 0x01000001) + b"\0" * 65536
    return None


class Persistent(test_parent.Script):
    def __init__(self, log):
        self.record = peer_serving.Record(log).write

    def answer(self, request, stopping):
        sock, target = request.sock, request.target
        self.record("request %s %s" % (target, "|".join(request.lines[1:])))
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
            data += persistent_step_bytes("hb")
        try:
            sock.sendall(data)
            if status != 200:
                return False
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
            self.record("end %s" % target)
            try:
                sock.close()
            except OSError:
                pass
        return False

    def run(self, sock, steps):
        for step in steps:
            if step.startswith("w"):
                time.sleep(float(step[1:]))
            elif step == "close":
                raise ValueError("close")
            elif step == "hb1":
                for b in persistent_step_bytes("hb"):
                    sock.sendall(bytes([b]))
                    time.sleep(0.01)
            else:
                sock.sendall(persistent_step_bytes(step))


class Requester(test_parent.Script):
    def __init__(self, log):
        self.record_file = peer_serving.Record(log)

    def record(self, request, length):
        self.record_file.write("tls=%d port=%d target=%s length=%d" % (request.tls, request.peer[1], request.target,
                                                                      length))

    def answer(self, request, stopping):
        sock, tls, target = request.sock, request.tls, request.target
        fields = [(k.lower(), v) for k, v in request.fields]
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        if tls and "tlscut" in query:
            request.read_body(int(query["tlscut"][0]))
            self.record(request, -1)
            reset(sock)
            return False
        body = request.read_body()
        self.record(request, len(body))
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
            request.peer[1], tls, version, client, dict(fields).get("user-agent", ""), request.method, target,
            len(body), hashlib.sha256(body).hexdigest())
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
            reset(sock)
            return False
        try:
            sock.sendall(b"HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\n%s\r\n" % (
                status, len(answer), extra.encode()) + answer)
        except OSError:
            return False
        return dict(fields).get("connection", "").lower() != "close"


class RelayStatus(test_parent.Script):
    def __init__(self, record, statuses):
        self.record_path = record
        self.record = peer_serving.Record(record)
        self.statuses = statuses or ["200"]
        self.lock = threading.Lock()
        self.answered = 0

    def next_status(self):
        with self.lock:
            status = self.statuses[min(self.answered, len(self.statuses) - 1)]
            self.answered += 1
            return status

    def answer(self, request, stopping):
        # As python3's http.server does before it hands a request on.
        if request.version == "HTTP/1.1" and (request.field("expect") or "").lower() == "100-continue":
            request.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        status = self.next_status()
        if status == "stall":
            open(self.record_path + ".held", "w").close()
            stopping.wait(120)
            return False
        body = request.read_body()
        if status == "hold":
            open(self.record_path + ".held", "w").close()
            end = time.monotonic() + 120
            while not os.path.exists(self.record_path + ".go") and time.monotonic() < end and \
                    not stopping.wait(0.1):
                pass
            status = "200"
        try:
            text = zlib.decompress(body).decode()
        except zlib.error:
            text = None
        self.record.write(json.dumps({"method": "POST", "target": request.target,
                                      "fields": [[k, v] for k, v in request.fields],
                                      "first": body[0] if body else -1, "text": text}))
        try:
            request.send((test_parent.status_line(int(status)) + "Content-Length: 0\r\n\r\n").encode("latin-1"))
        except OSError:
            return False
        return (request.field("connection") or "").lower() != "close"


def context_of(cert, key, client_root="-"):
    """The TLS context of a script that may serve plain HTTP only (CERT "-": None)."""
    return peer_serving.tls_context(cert, key, client_root) if cert != "-" else None


# Each script's arguments: the script, the TLS context (None: plain HTTP only), the port (0: any free one),
# how the port serves and its listen backlog.
def register(argv):
    cert, key, script, log = peer_serving.arguments(4, given=argv)
    return Register(script, log), context_of(cert, key), 0, "either", 128


def reports(argv):
    script, directory = peer_serving.arguments(2, given=argv)
    return Reports(script, directory), None, 0, "plain", 128


def postfile(argv):
    directory, script, log = peer_serving.arguments(3, given=argv)
    return PostFile(directory, script, log), None, 0, "plain", 128


def persistent(argv):
    cert, key, log, port = peer_serving.arguments(3, ["0"], argv)
    # socketserver's own listen backlog.
    return Persistent(log), peer_serving.tls_context(cert, key), int(port), "tls", 5


def gather(argv):
    cert, key, script, log = peer_serving.arguments(4, given=argv)
    return Gather(script, log), context_of(cert, key), 0, "either", 128


def mailbox(argv):
    directory, script, log = peer_serving.arguments(3, given=argv)
    return Mailbox(directory, script, log), None, 0, "plain", 128


def relaystatus(argv):
    record = peer_serving.arguments(1, given=argv)[0]
    # http.server's own listen backlog.
    return RelayStatus(record, argv[1:]), None, 0, "plain", 5


def requester(argv):
    cert, key, client_root, log = peer_serving.arguments(4, given=argv)
    return Requester(log), context_of(cert, key, client_root), 0, "either", 128


SCRIPTS = {"register": register, "persistent": persistent, "requester": requester, "reports": reports,
           "postfile": postfile, "gather": gather, "mailbox": mailbox, "relaystatus": relaystatus}
