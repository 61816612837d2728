#!/usr/bin/env python3
"""The test parent: a parent relay on loopback for the tests, run with a script that decides its answers.

  test_parent.py scripted --tls-port P --plain-port P --certificate C --key K [--client-ca CA]
                          --script S --record R --ready F      the relay's parent in the end-to-end suite
  test_parent.py register CERT KEY SCRIPT LOG                  the registration endpoint's tests
  test_parent.py persistent CERT KEY LOG [PORT]                the persistent-connection tests
  test_parent.py requester CERT KEY CLIENT_ROOT LOG            the parent requester's tests

Whatever the script, the parent takes the connections (TLS, plain HTTP, or either on one port by the first
byte), reads each request head, hands the request to the script and appends what the script records to the
record file. A parent of one port prints the port on the first line of standard output (the C++ tests'
PeerProcess waits for that line); the scripted parent writes its ready file. SIGTERM stops it.

The scripted parent (the model the others grew from) answers from a script file (JSON) that is read again
for each request, so the runner can change the answers while the relay runs:

  {"generation": 1,
   "paths": {"/some/path": [answer, ...]},   # answers in turn, the last one repeats; "/path?query" answers
                                             # only that target (the query as the relay sends it)
   "persistent": [answer, ...]}               # the same for the relay's persistent GET

An answer is {"status": 200, "fields": [[name, value], ...], "head": "text", "body": "text"} ("body_base64":
bytes in base64 in place of "body"; "head": lines put
into the head as they stand after the fields, for the listing and version answers whose names, case, repeats
and blanks matter) and, for the persistent GET, a "program": steps run on the open connection once the head is
out:

  {"heartbeat": true}                   a heartbeat frame
  {"notification": {...}}               a notification frame (zlib of the JSON text)
  {"frame": [index, "text"]}            a frame with any index and body
  {"raw": "hex"}                        bytes as they are
  {"every": seconds, "times": n, "step": step}   the step n times, one each period
  {"until": name, "every": seconds, "step": step} the step each period until the runner releases the name
                                        (a file "released-<name>" beside the script): the program goes on
                                        only once the runner has seen what it waits for
  {"pause": seconds}                    nothing for a while, the connection open
  {"silence": true}                     nothing until the peer goes or the parent stops
  {"close": true}                       end the connection

A file answer {"file": PATH} sends that file's bytes; with "range": true a request's "Range: bytes=N-" is
honoured as a file server does (206 with "Content-Range: bytes N-LAST/TOTAL" and the bytes from N on; 416 past
the end). "break_after": N sends the head as for the whole answer, then only its first N body bytes, and closes
the connection: a transfer broken off.

An answer {"postfile": DIR} is the upload endpoint's: the chunk is kept by its query's "range" as
postfile_answer below does, the files in DIR.

A new "generation" starts the turns afresh. A scripted path (clientregister.exe among them) answers by its
script, the record says "scripted"; every other path the relay may ask its parent for answers 404, the record
says "stub". The other scripts are in parent_scripts.py.
"""

import argparse
import base64
import email.utils
import http.server
import json
import os
import signal
import socketserver
import ssl
import struct
import sys
import threading
import re
import time
import urllib.parse
import zlib

# Nothing is written into the source tree.
sys.dont_write_bytecode = True

import peer_serving  # noqa: E402


class Request:
    """One request head read from a connection: its method, target, version and fields (names as they came,
    values without the blanks around them); the body is read when asked for."""

    def __init__(self, connection, head, listener_port, peer):
        self.connection = connection
        self.sock = connection.sock
        self.tls = connection.tls
        self.file = connection.file
        self.listener_port = listener_port
        self.peer = peer
        self.lines = [line.rstrip(b"\r\n").decode("latin-1") for line in head[:-1]]
        first = self.lines[0].split(" ") if self.lines else [""]
        self.method = first[0]
        self.target = first[1] if len(first) > 1 else ""
        self.version = first[2] if len(first) > 2 else ""
        self.fields = []
        for line in self.lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                self.fields.append((name.strip(), value.strip()))

    def field(self, name, default=None):
        """The first field of the name (any case)."""
        wanted = name.lower()
        return next((v for k, v in self.fields if k.lower() == wanted), default)

    def length(self):
        return int(self.field("content-length", "0") or "0")

    def read_body(self, most=None):
        """The body by its Content-Length (at most most bytes of it)."""
        n = self.length()
        if most is not None:
            n = min(n, most)
        return self.file.read(n) if n > 0 else b""

    def send(self, data):
        self.sock.sendall(data)


class Parent:
    """Serves the script on its listeners until stopped: each listener is (port, mode) with mode "tls", "plain"
    or "either"; a script without a certificate serves "either" as plain HTTP only and refuses a TLS start."""

    def __init__(self, script, context):
        self.script = script
        self.context = context
        self.stopping = threading.Event()
        self.servers = []

    def listen(self, port, mode, backlog=128, host="127.0.0.1"):
        parent = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                parent.serve_connection(self.request, self.client_address, self.server.server_address[1], mode)

        server = peer_serving.listen(Handler, port, backlog, quiet=self.script.quiet, host=host)
        self.servers.append(server)
        return server.server_address[1]

    def serve_connection(self, sock, peer, port, mode):
        if mode == "tls":
            sock.settimeout(self.script.handshake_seconds)
            try:
                sock = self.context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.script.refused(peer, port, error)
                return
            sock.settimeout(None)
            connection = peer_serving.Connection(sock, True)
        elif mode == "plain":
            connection = peer_serving.Connection(sock, False)
        else:
            connection = peer_serving.accept(sock, self.context, self.context is not None)
            if connection is None:
                return
        try:
            for head in connection.heads():
                if not self.script.answer(Request(connection, head, port, peer), self.stopping):
                    return
        finally:
            if connection.tls:
                try:
                    connection.sock.close()
                except OSError:
                    pass

    def run(self):
        """Serves until SIGTERM or SIGINT."""
        threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
                   for s in self.servers]
        for t in threads:
            t.start()
        done = threading.Event()
        signal.signal(signal.SIGTERM, lambda signum, frame: done.set())
        signal.signal(signal.SIGINT, lambda signum, frame: done.set())
        while not done.wait(0.5):
            pass
        self.stopping.set()
        for s in self.servers:
            s.shutdown()
            s.server_close()


class Script:
    """What a script may decide besides its answers."""

    # How long a TLS handshake may take on a TLS-only listener (None: no limit).
    handshake_seconds = None
    # Whether an error of the script goes unreported (clients that give up are part of some tests).
    quiet = False

    def refused(self, peer, port, error):
        """A TLS handshake on a TLS-only listener failed."""

    def answer(self, request, stopping):
        """Answers the request; False ends the connection."""
        raise NotImplementedError


class ScriptFile:
    """A JSON file read again for each request; {} while it is missing or half written."""

    def __init__(self, path):
        self.path = path

    def read(self):
        try:
            with open(self.path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}


def frame(index, body):
    """A frame of the persistent connection: <int32 LE index><uint32 LE length><body>."""
    return struct.pack("<iI", index, len(body)) + body


def heartbeat_frame():
    return frame(1, b"HEARTBEAT")


def notification_frame(notification):
    return frame(0, zlib.compress(json.dumps(notification).encode()))


def peer_gone(sock):
    """Whether the peer closed its side (readable with nothing to read)."""
    try:
        sock.setblocking(False)
        try:
            data = sock.recv(1)
        finally:
            sock.setblocking(True)
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except OSError:
        return True
    return data == b""


# ---- the upload endpoint's answer

POSTFILE_ZERO = "total size of file cannot be 0 (possibly invalid or missing range value)"


def postfile_answer(target, body, directory, throttle=0, chunk=0):
    """The upload endpoint as the uploader sees it: "{name}={digest}&range=START,END,TOTAL" names a file of
    DIRECTORY/<digest>; a chunk that starts where the held bytes end is appended (any other is dropped), and
    the answer names the bytes held: (status, fields, body). Errors are answered with 200, no result field and
    the error text, as the endpoint answers them."""
    query = urllib.parse.urlsplit(target).query
    pairs = [p.split("=", 1) for p in query.split("&") if "=" in p]
    ranges = [v for k, v in pairs if k == "range"]
    names = [v for k, v in pairs if k != "range"]

    def error(text):
        return 200, [], ("\r\nError: %s\r\n" % text).encode()

    if not names or not re.fullmatch(r"[0-9a-f]{1,64}", names[0]):
        return error("no hash value specified")
    numbers = ranges[0].split(",") if ranges else []
    if len(numbers) != 3 or not all(n.isdigit() for n in numbers):
        return error("invalid range specification")
    start, end, total = (int(n) for n in numbers)
    if total == 0:
        return error(POSTFILE_ZERO)
    if start > end:
        return error("invalid range value (start > end)")
    path = os.path.join(directory, names[0])
    held = os.path.getsize(path) if os.path.exists(path) else 0
    if start == held and held < total:
        with open(path, "ab") as f:
            f.write(body[:min(end + 1 - start, total - held)])
        held = os.path.getsize(path)
    result = "%d,%d,%d" % (held, throttle, chunk)
    return 200, [("x-qrn-upload-result", "Success=" + result)], ("Success: %s\r\n" % result).encode()


# ---- the scripted parent

# The relay's requests to its parent, by path (matched without case): each answers 404 unless scripted.
STUB_PATHS = (
    ("equals", "/cgi-bin/kventerprise/clientregister.exe"),
    ("equals", "/notify"),
    ("equals", "/mailbox-request"),
    ("endswith", "/postresults.exe"),
    ("equals", "/cgi-bin/kventerprise/postfile.exe"),
    ("startswith", "/cgi-bin/kventerprise/qrngathermirror.exe"),
    ("startswith", "/cgi-bin/kvgather/"),
    ("contains", "downloadrequest"),
    ("contains", "/kvmirror/downloads"),
    ("equals", "/key-exchange"),
    ("equals", "/update-client-certificate"),
    ("equals", "/relay-status"),
)

# The head of every answer begins as python3's http.server writes it.
SERVER_FIELD = "TestParent "


def is_stub_path(path):
    p = path.split("?", 1)[0].lower()
    for how, text in STUB_PATHS:
        if (how == "equals" and p == text) or (how == "endswith" and p.endswith(text)) or \
                (how == "startswith" and p.startswith(text)) or (how == "contains" and text in p):
            return True
    return False


def step_bytes(step):
    """The bytes one step writes, or None for a step that writes nothing."""
    if "heartbeat" in step:
        return heartbeat_frame()
    if "notification" in step:
        return notification_frame(step["notification"])
    if "frame" in step:
        index, text = step["frame"]
        return frame(index, text.encode())
    if "raw" in step:
        return bytes.fromhex(step["raw"])
    return None


def subject_text(certificate):
    if not certificate:
        return None
    return "".join("/%s=%s" % (name, value) for rdn in certificate.get("subject", ()) for name, value in rdn)


def ranged(request, content, status, fields):
    """A file server's answer to "Range: bytes=N-" (the only form the relay asks): status, fields, content."""
    wanted = re.fullmatch(r"bytes=(\d+)-", (request.field("range") or "").strip())
    if not wanted:
        return status, fields, content
    first = int(wanted.group(1))
    if first >= len(content):
        return 416, fields + [("Content-Range", "bytes */%d" % len(content))], b""
    return 206, fields + [("Content-Range", "bytes %d-%d/%d" % (first, len(content) - 1, len(content)))], \
        content[first:]


def status_line(status):
    known = http.server.BaseHTTPRequestHandler.responses.get(status)
    return "HTTP/1.1 %d %s\r\n" % (status, known[0] if known else "")


class Scripted(Script):
    handshake_seconds = 10
    quiet = True

    def __init__(self, script_path, record_path):
        self.script_path = script_path
        self.script_file = ScriptFile(script_path)
        self.record_file = peer_serving.Record(record_path)
        self.lock = threading.Lock()
        self.generation = None
        self.turns = {}

    def next_answer(self, key, answers):
        """The answer of this turn; the caller holds the lock."""
        turn = self.turns.get(key, 0)
        self.turns[key] = turn + 1
        return answers[min(turn, len(answers) - 1)]

    def choose(self, persistent, path):
        script = self.script_file.read()
        with self.lock:
            if script.get("generation") != self.generation:
                self.generation = script.get("generation")
                self.turns = {}
            if persistent and script.get("persistent"):
                return "persistent", self.next_answer("\0persistent", script["persistent"])
            # Paths are matched without case, as the relay's own server matches them; a key with a query
            # answers only that very target, before its path's own key.
            paths = script.get("paths", {})
            answers = next((a for p, a in paths.items() if "?" in p and p.lower() == path.lower()), None)
            if not answers:
                wanted = path.split("?", 1)[0].lower()
                answers = next((a for p, a in paths.items() if p.lower() == wanted), None)
            if answers:
                return "scripted", self.next_answer(path, answers)
        if persistent:
            return "persistent", {"status": 404}
        return ("stub" if is_stub_path(path) else "unlisted"), {"status": 404}

    def record(self, entry):
        self.record_file.write(json.dumps(entry, sort_keys=True))

    def refused(self, peer, port, error):
        self.record({"time": time.time(), "kind": "handshake", "peer": list(peer[:2]), "port": port,
                     "error": str(error)})

    def answer(self, request, stopping):
        if request.version == "HTTP/1.1" and (request.field("expect") or "").lower() == "100-continue":
            request.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = request.read_body()
        persistent = request.field("x-qrn-persistentrelay-header") is not None
        kind, answer = self.choose(persistent, request.target)
        tls = None
        subject = None
        if request.tls:
            tls = request.sock.version()
            subject = subject_text(request.sock.getpeercert())
        try:
            body_text = body.decode()
        except UnicodeDecodeError:
            body_text = None
        status = int(answer.get("status", 200))
        self.record({
            "time": time.time(),
            "method": request.method,
            "target": request.target,
            "version": request.version,
            "fields": [[k, v] for k, v in request.fields],
            "body": body_text,
            "body_base64": None if body_text is not None else base64.b64encode(body).decode(),
            "peer": list(request.peer[:2]),
            "port": request.listener_port,
            "tls": tls,
            "subject": subject,
            "kind": kind,
            "status": status,
        })
        content = base64.b64decode(answer["body_base64"]) if "body_base64" in answer else \
            answer.get("body", "").encode()
        fields = [tuple(f) for f in answer.get("fields", [])]
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                content = f.read()
            if answer.get("range"):
                status, fields, content = ranged(request, content, status, fields)
        if "postfile" in answer:
            status, fields, content = postfile_answer(request.target, body, answer["postfile"])
        head = status_line(status) + "Server: %s\r\nDate: %s\r\n" % (SERVER_FIELD, email.utils.formatdate(
            time.time(), usegmt=True))
        names = {name.lower() for name, _ in fields}
        for name, value in fields:
            head += "%s: %s\r\n" % (name, value)
        head += answer.get("head", "")
        if "content-length" not in names:
            head += "Content-Length: %d\r\n" % len(content)
        program = answer.get("program") if kind == "persistent" and status == 200 else None
        if program is None and "connection" not in names:
            head += "Connection: close\r\n"
        try:
            if "break_after" in answer:
                request.send(head.encode("latin-1") + b"\r\n" + content[:int(answer["break_after"])])
                return False
            request.send(head.encode("latin-1") + b"\r\n" + content)
            if program is not None:
                self.run_program(request.sock, program, stopping)
        except OSError:
            pass
        return False

    def run_program(self, sock, program, stopping):
        for step in program:
            if not self.run_step(sock, step, stopping):
                return

    def run_step(self, sock, step, stopping):
        """Runs one step; False ends the program."""
        if stopping.is_set():
            return False
        data = step_bytes(step)
        if data is not None:
            sock.sendall(data)
            return True
        if "until" in step:
            released = os.path.join(os.path.dirname(self.script_path), "released-" + step["until"])
            while not os.path.exists(released):
                if "step" in step and not self.run_step(sock, step["step"], stopping):
                    return False
                if stopping.wait(float(step.get("every", 0.2))) or peer_gone(sock):
                    return False
            return True
        if "every" in step:
            for _ in range(int(step.get("times", 1))):
                if not self.run_step(sock, step["step"], stopping):
                    return False
                if stopping.wait(float(step["every"])) or peer_gone(sock):
                    return False
            return True
        if "pause" in step:
            return not stopping.wait(float(step["pause"]))
        if "silence" in step:
            while not stopping.wait(0.2):
                if peer_gone(sock):
                    return False
            return False
        if "close" in step:
            return False
        raise ValueError("unknown step %r" % (step,))


def run_scripted(argv):
    arguments = argparse.ArgumentParser(prog="test_parent.py scripted")
    arguments.add_argument("--host", default="127.0.0.1")
    arguments.add_argument("--tls-port", type=int, required=True)
    arguments.add_argument("--plain-port", type=int, required=True)
    arguments.add_argument("--certificate", required=True)
    arguments.add_argument("--key", required=True)
    arguments.add_argument("--client-ca", default="-")
    arguments.add_argument("--script", required=True)
    arguments.add_argument("--record", required=True)
    arguments.add_argument("--ready", required=True, help="written with the two ports once both listen")
    options = arguments.parse_args(argv)
    # A client certificate is asked for and checked when sent; a client without one is let in.
    context = peer_serving.tls_context(options.certificate, options.key, options.client_ca or "-")
    parent = Parent(Scripted(options.script, options.record), context)
    # socketserver's own listen backlog, as the suite has always had.
    ports = {"tls": parent.listen(options.tls_port, "tls", 5, options.host),
             "plain": parent.listen(options.plain_port, "plain", 5, options.host)}
    ready = options.ready + ".new"
    with open(ready, "w") as f:
        json.dump(dict(ports, pid=os.getpid()), f)
    os.rename(ready, options.ready)
    parent.run()
    return 0


def main(argv):
    if argv and argv[0] == "scripted":
        return run_scripted(argv[1:])
    import parent_scripts
    if not argv or argv[0] not in parent_scripts.SCRIPTS:
        sys.exit("usage: test_parent.py scripted|%s ARGUMENTS" % "|".join(parent_scripts.SCRIPTS))
    script, context, port, mode, backlog = parent_scripts.SCRIPTS[argv[0]](argv[1:])
    parent = Parent(script, context)
    print(parent.listen(port, mode, backlog), flush=True)
    parent.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
