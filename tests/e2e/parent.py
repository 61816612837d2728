#!/usr/bin/env python3
"""A parent for the relay under test, on loopback: TLS on one port, plain HTTP on another.

Every request becomes one JSON line of the record file. The answers come from a script file (JSON) that is
read again for each request, so the runner can change them while the relay runs:

  {"generation": 1,
   "paths": {"/some/path": [answer, ...]},   # answers in turn, the last one repeats
   "persistent": [answer, ...]}               # the same for the relay's persistent GET

An answer is {"status": 200, "fields": [[name, value], ...], "body": "text"} and, for the persistent GET, a
"program": steps run on the open connection once the head is out:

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

A new "generation" starts the turns afresh. A scripted path (clientregister.exe among them) answers by its
script, the record says "scripted"; every other path the relay may ask its parent for answers 404, the record
says "stub".
"""

import argparse
import base64
import http.server
import json
import os
import signal
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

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

PERSISTENT_FIELDS = (
    "x-qrn-persistent-connection",
    "x-qrn-persistent-header",
    "x-qrn-persistentrelay-header",
    "x-kelvar-itclient-computerid",
)


def is_stub_path(path):
    p = path.split("?", 1)[0].lower()
    for how, text in STUB_PATHS:
        if (how == "equals" and p == text) or (how == "endswith" and p.endswith(text)) or \
                (how == "startswith" and p.startswith(text)) or (how == "contains" and text in p):
            return True
    return False


def frame(index, body):
    return struct.pack("<iI", index, len(body)) + body


def heartbeat_frame():
    return frame(1, b"HEARTBEAT")


def notification_frame(notification):
    return frame(0, zlib.compress(json.dumps(notification).encode()))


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


class Parent:
    def __init__(self, script_path, record_path):
        self.script_path = script_path
        self.record_path = record_path
        self.lock = threading.Lock()
        self.generation = None
        self.turns = {}
        self.stopping = threading.Event()

    def script(self):
        try:
            with open(self.script_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def next_answer(self, key, answers):
        """The answer of this turn; the caller holds the lock."""
        turn = self.turns.get(key, 0)
        self.turns[key] = turn + 1
        return answers[min(turn, len(answers) - 1)]

    def choose(self, persistent, path):
        script = self.script()
        with self.lock:
            if script.get("generation") != self.generation:
                self.generation = script.get("generation")
                self.turns = {}
            if persistent and script.get("persistent"):
                return "persistent", self.next_answer("\0persistent", script["persistent"])
            # Paths are matched without case, as the relay's own server matches them.
            wanted = path.split("?", 1)[0].lower()
            answers = next((a for p, a in script.get("paths", {}).items() if p.lower() == wanted), None)
            if answers:
                return "scripted", self.next_answer(path, answers)
        if persistent:
            return "persistent", {"status": 404}
        return ("stub" if is_stub_path(path) else "unlisted"), {"status": 404}

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.lock:
            with open(self.record_path, "a") as f:
                f.write(line)
                f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestParent"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def handle_one(self):
        parent = self.server.parent
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        persistent = self.headers.get("x-qrn-persistentrelay-header") is not None
        kind, answer = parent.choose(persistent, self.path)
        tls = None
        subject = None
        if isinstance(self.connection, ssl.SSLSocket):
            tls = self.connection.version()
            subject = subject_text(self.connection.getpeercert())
        try:
            body_text = body.decode()
        except UnicodeDecodeError:
            body_text = None
        status = int(answer.get("status", 200))
        parent.record({
            "time": time.time(),
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "fields": [[k, v] for k, v in self.headers.items()],
            "body": body_text,
            "body_base64": None if body_text is not None else base64.b64encode(body).decode(),
            "peer": list(self.client_address[:2]),
            "port": self.server.server_address[1],
            "tls": tls,
            "subject": subject,
            "kind": kind,
            "status": status,
        })
        content = answer.get("body", "").encode()
        fields = [tuple(f) for f in answer.get("fields", [])]
        self.send_response(status)
        names = {name.lower() for name, _ in fields}
        for name, value in fields:
            self.send_header(name, value)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(content)))
        program = answer.get("program") if kind == "persistent" and status == 200 else None
        if program is None and "connection" not in names:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(content)
        self.wfile.flush()
        if program is not None:
            self.run_program(program)
        self.close_connection = True

    def do_GET(self):
        self.handle_one()

    do_POST = do_GET
    do_PUT = do_GET
    do_HEAD = do_GET

    def run_program(self, program):
        stopping = self.server.parent.stopping
        try:
            for step in program:
                if not self.run_step(step, stopping):
                    return
        except OSError:
            pass

    def run_step(self, step, stopping):
        """Runs one step; False ends the program."""
        if stopping.is_set():
            return False
        data = step_bytes(step)
        if data is not None:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        if "until" in step:
            released = os.path.join(os.path.dirname(self.server.parent.script_path), "released-" + step["until"])
            while not os.path.exists(released):
                if "step" in step and not self.run_step(step["step"], stopping):
                    return False
                if stopping.wait(float(step.get("every", 0.2))) or self.peer_gone():
                    return False
            return True
        if "every" in step:
            for _ in range(int(step.get("times", 1))):
                if not self.run_step(step["step"], stopping):
                    return False
                if stopping.wait(float(step["every"])) or self.peer_gone():
                    return False
            return True
        if "pause" in step:
            return not stopping.wait(float(step["pause"]))
        if "silence" in step:
            while not stopping.wait(0.2):
                if self.peer_gone():
                    return False
            return False
        if "close" in step:
            return False
        raise ValueError("unknown step %r" % (step,))

    def peer_gone(self):
        """Whether the peer closed its side (readable with nothing to read)."""
        sock = self.connection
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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, parent, context=None):
        self.parent = parent
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so that a slow client holds up no other.
        if self.context is None:
            return super().finish_request(request, client_address)
        request.settimeout(10)
        try:
            wrapped = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.parent.record({"time": time.time(), "kind": "handshake", "peer": list(client_address[:2]),
                                "port": self.server_address[1], "error": str(error)})
            return None
        try:
            wrapped.settimeout(None)
            return super().finish_request(wrapped, client_address)
        finally:
            wrapped.close()

    def handle_error(self, request, client_address):
        pass


def tls_context(certificate, key, client_ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    if client_ca:
        # A client certificate is asked for and checked when sent; a client without one is let in.
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(client_ca)
    return context


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--host", default="127.0.0.1")
    arguments.add_argument("--tls-port", type=int, required=True)
    arguments.add_argument("--plain-port", type=int, required=True)
    arguments.add_argument("--certificate", required=True)
    arguments.add_argument("--key", required=True)
    arguments.add_argument("--client-ca", default="")
    arguments.add_argument("--script", required=True)
    arguments.add_argument("--record", required=True)
    arguments.add_argument("--ready", required=True, help="written with the two ports once both listen")
    options = arguments.parse_args(argv)

    parent = Parent(options.script, options.record)
    context = tls_context(options.certificate, options.key, options.client_ca)
    servers = [Server((options.host, options.tls_port), parent, context),
               Server((options.host, options.plain_port), parent)]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()
    ready = options.ready + ".new"
    with open(ready, "w") as f:
        json.dump({"tls": servers[0].server_address[1], "plain": servers[1].server_address[1],
                   "pid": os.getpid()}, f)
    os.rename(ready, options.ready)

    done = threading.Event()

    def stop(signum, frame_):
        done.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    while not done.wait(0.5):
        pass
    parent.stopping.set()
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
