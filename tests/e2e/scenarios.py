"""The end-to-end scenarios that run with the relay as it is built today."""

import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import zlib

import harness
from harness import PARENT_PLAIN_PORT, PARENT_TLS_PORT, RELAY_PORT, Scenario


def read_until_closed(sock, seconds):
    data = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLZeroReturnError, ConnectionResetError):
            break
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


def split_head(data):
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], rest


class ParentSelfTest(Scenario):
    """The test parent on its own, against python3 clients: what the relay scenarios rely on."""

    RECORDS_COUNT = False
    PERSISTENT = [("x-qrn-persistent-connection", "1"), ("x-qrn-persistent-header", "1"),
                  ("x-qrn-persistentrelay-header", "1"), ("x-kelvar-itclient-computerid", "4711")]

    def connect(self, certificate="computer"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.deployment.path("clientbundle.pem"))
        if certificate:
            context.load_cert_chain(self.deployment.pem(certificate), self.deployment.key(certificate))
        sock = socket.create_connection(("127.0.0.1", PARENT_TLS_PORT), timeout=5)
        return context.wrap_socket(sock, server_hostname="127.0.0.1")

    def persistent_get(self, sock):
        request = "GET /cgi-bin/kventerprise/clientregister.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        request += "".join("%s: %s\r\n" % field for field in self.PERSISTENT) + "\r\n"
        sock.sendall(request.encode())

    def test_a_frame_program_reaches_a_tls_client_byte_for_byte(self):
        notification = {"type": "news", "sites": ["ActionSite"], "n": 7}
        program = [{"heartbeat": True}, {"notification": notification}, {"pause": 0.3},
                   {"every": 0.1, "times": 2, "step": {"heartbeat": True}}, {"frame": [2, "other"]},
                   {"raw": "00ff"}, {"close": True}, {"heartbeat": True}]
        self.start_parent(persistent=[harness.persistent_answer(3, program)])
        sock = self.connect()
        self.persistent_get(sock)
        status, fields, rest = split_head(read_until_closed(sock, 10))
        sock.close()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("x-kelvar-persistent-hb-frequency: 3", fields)
        self.assertIn("Content-Length: 0", fields)
        # Made here from the frame layout, not by the parent's own code; nothing after the close.
        heartbeat = struct.pack("<iI", 1, 9) + b"HEARTBEAT"
        compressed = zlib.compress(json.dumps(notification).encode())
        expected = heartbeat + struct.pack("<iI", 0, len(compressed)) + compressed + heartbeat * 2 + \
            struct.pack("<iI", 2, 5) + b"other" + b"\x00\xff"
        self.assertEqual(rest, expected)
        self.assertEqual(json.loads(zlib.decompress(rest[17 + 8:17 + 8 + len(compressed)])), notification)

        [record] = self.requests()
        self.assertEqual(record["kind"], "persistent")
        self.assertEqual(record["method"], "GET")
        self.assertEqual(record["target"], "/cgi-bin/kventerprise/clientregister.exe")
        self.assertEqual(record["fields"], [["Host", "127.0.0.1"]] + [list(f) for f in self.PERSISTENT])
        self.assertEqual(record["peer"][0], "127.0.0.1")
        self.assertEqual(record["port"], PARENT_TLS_PORT)
        self.assertIn(record["tls"], ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(record["subject"], "/organizationName=QRN Test/commonName=QRN Test Computer"
                                            "/name=ComputerID:4711")

    def test_answers_come_in_their_order_and_the_last_repeats(self):
        self.start_parent(persistent=[harness.persistent_answer(None, status=503),
                                      harness.persistent_answer(1, [{"heartbeat": True}, {"close": True}])])
        statuses = []
        bodies = []
        for _ in range(3):
            sock = self.connect(certificate=None)
            self.persistent_get(sock)
            status, _, rest = split_head(read_until_closed(sock, 10))
            sock.close()
            statuses.append(status.split(" ")[1])
            bodies.append(rest)
        self.assertEqual(statuses, ["503", "200", "200"])
        heartbeat = struct.pack("<iI", 1, 9) + b"HEARTBEAT"
        self.assertEqual(bodies, [b"", heartbeat, heartbeat])
        self.assertEqual([r["subject"] for r in self.requests()], [None, None, None])

        # A new script starts the turns afresh.
        self.set_script(persistent=[harness.persistent_answer(None, status=503)])
        sock = self.connect(certificate=None)
        self.persistent_get(sock)
        self.assertTrue(read_until_closed(sock, 10).startswith(b"HTTP/1.1 503 "))
        sock.close()

    def test_every_upward_path_without_a_script_is_a_recorded_404(self):
        scripted = "/cgi-bin/kventerprise/postfile.exe"
        self.start_parent(paths={scripted: [{"status": 200, "fields": [["x-answer", "yes"]], "body": "ok"}]})
        stubs = ["/cgi-bin/kventerprise/clientregister.exe?RequestType=RegisterMe", "/notify",
                 "/mailbox-request", "/cgi-bin/kventerprise/PostResults.exe",
                 "/cgi-bin/kventerprise/QRNGatherMirror.exe/version",
                 "/cgi-bin/kvgather/actionsite", "/bfmirror/DownloadRequest", "/kvmirror/downloads/1/x",
                 "/key-exchange", "/update-client-certificate", "/relay-status"]
        base = "http://127.0.0.1:%d" % PARENT_PLAIN_PORT
        for path in stubs + ["/elsewhere"]:
            got = harness.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                               base + path])
            self.assertEqual(got.stdout, b"404", path)
        posted = harness.run(["curl", "-s", "-i", "--max-time", "5", "-H", "x-first: 1",
                              "--data-binary", "a=b", base + scripted])
        self.assertTrue(posted.stdout.startswith(b"HTTP/1.1 200 "), posted.stdout)
        self.assertIn(b"x-answer: yes\r\n", posted.stdout)
        self.assertTrue(posted.stdout.endswith(b"\r\n\r\nok"), posted.stdout)

        records = self.requests()
        self.assertEqual([r["target"] for r in records], stubs + ["/elsewhere", scripted])
        self.assertEqual([r["kind"] for r in records], ["stub"] * len(stubs) + ["unlisted", "scripted"])
        self.assertTrue(all(r["tls"] is None and r["port"] == PARENT_PLAIN_PORT for r in records))
        post = records[-1]
        self.assertEqual(post["method"], "POST")
        self.assertEqual(post["body"], "a=b")
        names = [name.lower() for name, _ in post["fields"]]
        self.assertLess(names.index("x-first"), names.index("content-length"))


class StartAndStop(Scenario):
    def test_the_relay_starts_serves_both_schemes_and_stops_on_sigterm(self):
        self.prepare()
        self.start_parent(persistent=[harness.persistent_answer(1, [harness.heartbeats(60)])])
        self.start_serving()
        self.assertEqual(self.curl("http://127.0.0.1:%d/hello.txt" % RELAY_PORT).stdout,
                         b"hello from the relay\n")
        self.assertEqual(self.curl("-k", "https://127.0.0.1:%d/hello.txt" % RELAY_PORT).stdout,
                         b"hello from the relay\n")
        answer = self.s_client("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nhello from the relay\n"), answer)
        self.wait_for_log("Relay persistent connection with ")
        self.assertEqual(self.stop_relay(), 0, self.details())
        texts = harness.log_texts()
        crypto = harness.run([sys.executable, "-c", "import ssl; print(ssl.OPENSSL_VERSION)"]).stdout
        start = ["Kelvar Relay version ", "VDF character set is ", "Soft Limit for Max Open Files: ",
                 "Using cURL library - ", "OpenSSL Initialized (Non-FIPS Mode)",
                 harness.SERVING + "libQRNcrypto - " + crypto.decode().strip(),
                 "Signature Algorithms: sha256, sha1", "Download Algorithms: sha256, sha1",
                 "TLS Cipher List: HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP", "Relay persistent connection with "]
        stop = ["QRN Relay received stop request", "QRN Relay shutting down"]
        self.assertIsNotNone(harness.ordered(texts, start + stop), self.details())
        self.assertEqual(texts.count("QRN Relay shutting down"), 1, self.details())
        self.assertEqual(texts[-1], "QRN Relay shutting down", self.details())


class Hanging(Scenario):
    """Not in the suite: started by KilledScenario, it waits for its deadline with a relay and parent up."""

    DEADLINE_SECONDS = int(os.environ.get("QRN_E2E_HANG_SECONDS", "4"))
    DEADLINE_SCALES = False  # reaching it is the point
    RECORDS_COUNT = False

    def test_hang(self):
        self.prepare()
        self.start_parent()
        self.start_relay(os.environ["QRN_E2E_MARKER"])
        self.wait_for_log(harness.SERVING)
        harness.write_file(os.environ["QRN_E2E_READY"], json.dumps(
            {"relay": self.relay.pid, "parent": self.parent.pid,
             "namespace": os.readlink("/proc/self/ns/mnt")}))
        while True:
            time.sleep(0.1)


def marked(marker):
    """The processes of this machine's view whose command line holds the marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def in_namespace(namespace):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/ns/mnt" % entry) == namespace:
                    found.append(int(entry))
            except OSError:
                pass
    return found


class KilledScenario(Scenario):
    """A run of the runner in a namespace of its own: whether its scenario reaches its own deadline or the
    runner is killed from outside, no relay, parent or mount outlives it."""

    RECORDS_COUNT = False

    def test_nothing_outlives_a_scenario_at_its_deadline_or_a_killed_runner(self):
        # The nested runs make their temporary directories in one of this scenario's own, so that runs of
        # other suites on the machine do not count.
        scratch = os.path.join(self.work, "tmp")
        os.mkdir(scratch)

        def ours():
            return sorted(name for name in os.listdir(scratch) if name.startswith("qrn-e2e-"))

        left = ours()
        for how in ("deadline", "killed"):
            marker = "qrn-e2e-marker-%d-%s" % (os.getpid(), how)
            ready = os.path.join(self.work, how + ".ready")
            root = os.path.join(self.work, how + "-root")
            env = dict(os.environ, QRN_E2E_MARKER=marker, QRN_E2E_READY=ready, QRN_E2E_ROOT=root, TMPDIR=scratch,
                       QRN_E2E_HANG_SECONDS="15" if how == "deadline" else "60")
            env.pop(harness.INSIDE)
            # Its own namespace inside this one: marked processes there show in this /proc.
            output_path = os.path.join(self.work, how + ".out")
            with open(output_path, "wb") as output:
                runner = subprocess.Popen([sys.executable, os.path.join(harness.HERE, "run.py"), "--hang"],
                                          env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=output)
            try:
                harness.wait_until(lambda: os.path.exists(ready) or runner.poll() is not None, 25,
                                   how + ": the hanging scenario up")
                self.assertTrue(os.path.exists(ready), how + ": " + open(output_path).read())
                started = json.load(open(ready))
                namespace = started["namespace"]
                self.assertEqual(len(marked(marker)), 1, how)  # the relay, seen from here
                self.assertNotEqual(in_namespace(namespace), [], how)
                if how == "killed":
                    runner.kill()
                status = runner.wait(timeout=harness.scaled(20))
                output = open(output_path).read()
                if how == "deadline":
                    self.assertEqual(status, 1, output)
                    self.assertIn("ran past its deadline of 15 s", output)
                harness.wait_until(lambda: not marked(marker) and not in_namespace(namespace), 10,
                                   how + ": relay, parent and namespace gone")
                if how == "deadline":
                    self.assertFalse(os.path.exists(root), how)
                self.assertEqual(ours(), left, how)
            finally:
                if runner.poll() is None:
                    runner.kill()
                    runner.wait()
