"""Registrations through the relay's binary: the ClientRegister endpoint against the scripted parent, a
registration put into the database beforehand admitting a child's certificate, and registrations answered once
the bodies another host trickles are cut at their deadline."""

import os
import select
import socket
import time

import harness
from harness import PARENT_PLAIN_PORT, PARENT_TLS_PORT, RELAY_PORT, Scenario

REGISTER_PATH = "/cgi-bin/kventerprise/clientregister.exe"
RELAY_REGISTER = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % RELAY_PORT
DATABASE = "/var/opt/QRNRelay/ClientRegisterData/registrationlist.db"
VERSION = "10.0.5.50"
NINE_LINES = "Success\r\n9001\r\n1\r\n52311\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nNo WakeOnLAN adapter selected.\r\n"
RELAYED_NINE_LINES = "Success\r\n9001\r\n1\r\n52320\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nNo WakeOnLAN adapter selected."


def accepted(computer_id):
    """The parent's answer to a registration it assigns the ID."""
    return {"status": 200, "body": NINE_LINES.replace("9001", str(computer_id)),
            "fields": [["x-kelvar-clientregister-status", "Success"],
                       ["x-kelvar-itclient-computerid", "%d,1,52311,3600" % computer_id],
                       ["x-kelvar-itclient-relay-chain", "s:1(root)"]]}


ACCEPTED = accepted(9001)
CHILD = "computer9001chain"
# Curl's ends for a connection closed without an answer.
RESET = (52, 56)


class Answer:
    def __init__(self, completed):
        self.code = completed.returncode
        head, _, self.body = completed.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1]) if self.code == 0 else None
        self.fields = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]

    def field(self, name):
        values = [v for n, v in self.fields if n.lower() == name.lower()]
        return values[0] if len(values) == 1 else values or None


def fetch_commands(scenario):
    """The relay's answer to its own agent's poll for commands."""
    return Answer(scenario.curl("-i", RELAY_REGISTER + "?RequestType=FetchCommands&ComputerID=%d" %
                                harness.COMPUTER_ID))


def sqlite(statement):
    # The relay may be writing the file at that moment: wait for its lock rather than fail.
    done = harness.run(["sqlite3", "-cmd", ".timeout 10000", DATABASE, statement])
    if done.returncode != 0:
        raise AssertionError("sqlite3 %r: %s" % (statement, done.stderr.decode()))
    return done.stdout.decode()


class ClientRegister(Scenario):
    """One relay: answers of its own, a registration forwarded and recorded, refusals, the local agent."""

    DEADLINE_SECONDS = 60

    def ask(self, query, source="127.0.0.1", fields=(), path=RELAY_REGISTER, data=None):
        arguments = ["-i"] + [a for f in fields for a in ("-H", f)]
        if data is not None:
            arguments += ["--data-binary", data]
        return Answer(self.curl(*arguments, path + query, source=source))

    def register_requests(self):
        return [r for r in self.requests() if r["kind"] != "persistent" and
                r["target"].split("?", 1)[0].lower() == REGISTER_PATH]

    def test_answers_forwarding_refusals_and_the_agents_own_parent(self):
        settings = "".join(harness.client_setting("Razedaredu Riraro", "ClientRegister", n, v)
                           for n, v in (("UDPMessagePort", "52320"), ("MinHopEstimateLimit", "3"),
                                        ("MaxChildCount", "50"), ("RegistrationListWritePeriod", "1")))
        self.prepare(relay_settings=settings)
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED]})
        self.start_serving()

        # The relay's own answers.
        for path in (RELAY_REGISTER, RELAY_REGISTER.replace("clientregister", "ClientRegister")):
            a = self.ask("?RequestType=version", path=path)
            self.assertEqual((a.status, a.body), (200, ("\r\nClientRegister\r\nVersion %s\r\n" % VERSION).encode()),
                             path)
            expected = {"x-kelvar-itclient-status": "1", "Server": "KelvarHTTPServer/" + VERSION,
                        "x-kelvar-localrelay-version": VERSION, "x-kelvar-authenticating": "false",
                        "x-vendik-site-gather-url":
                            "http://127.0.0.1:%d/cgi-bin/kvgather/actionsite" % PARENT_PLAIN_PORT}
            for name, value in expected.items():
                self.assertEqual(a.field(name), value, "%s %s: %s" % (path, name, a.fields))
            self.assertIsInstance(a.field("Date"), str, a.fields)
            versions = [n for n, _ in a.fields if n.lower().endswith("-version")]
            self.assertEqual(len(versions), 2, a.fields)
        a = self.ask("?RequestType=GetComputerID")
        self.assertEqual((a.status, a.body), (200, b"Success\r\n4711\r\n"))

        # A remote agent forwarded, answered for this relay and recorded.
        register = "?RequestType=RegisterMe&Body=0&SequenceNumber=3&ClientVersion=10.0.1.2"
        a = self.ask(register, source="127.0.0.2",
                     fields=("X-Kelvar-ITClient-Register-Signature: sig", "x-kelvar-itclient-relay-chain: 1",
                             "Cookie: c=1", "x-qrn-persistent-connection: 1"))
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertEqual(a.body, RELAYED_NINE_LINES.encode())
        self.assertEqual(a.field("x-kelvar-itclient-computerid"), "9001,1,52320,3600")
        self.assertEqual(a.field("x-kelvar-itclient-relay-chain"),
                         "s:1(root) - r:%d(%s)" % (harness.COMPUTER_ID, socket.gethostname()))
        [up] = self.register_requests()
        self.assertEqual(up["target"], REGISTER_PATH + "?RequestType=RegisterMe60&ClientVersion=10.0.1.2"
                         "&Body=0&SequenceNumber=3&ParentID=4711&MaxChildren=50")
        names = [n for n, _ in up["fields"]]
        self.assertIn("X-Kelvar-ITClient-Register-Signature", names)
        self.assertIn("x-kelvar-itclient-relay-chain", names)
        for name in names:
            self.assertNotIn(name.lower(), ("cookie", "x-qrn-persistent-connection"), names)
        harness.wait_until(lambda: os.path.exists(DATABASE) and
                           sqlite("select ComputerID, IPAddress from COMPUTER_REGISTRATIONS") == "9001|127.0.0.2\n",
                           10, "9001 at 127.0.0.2 in the database")
        a = self.ask("?RequestType=IsDescendant&ComputerID=9001")
        self.assertEqual(a.body, b"Success\r\ntrue\r\n")

        # The hop limit: 3 passes (forwarded), 4 is refused here, byte for byte.
        a = self.ask(register + "&MinHops=3", source="127.0.0.2")
        self.assertEqual(a.body, RELAYED_NINE_LINES.encode())
        a = self.ask(register + "&MinHops=4", source="127.0.0.2")
        self.assertEqual((a.status, a.body), (200, b"RelayRejectClient\r\nThis relay only accepts clients with "
                                                   b"minhop counts <= 3 and maxhop counts <= 0\r\n"))
        self.assertEqual(len(self.register_requests()), 2)

        # The local agent: a header naming another parent is ignored, the agent's setting is asked.
        elsewhere = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % PARENT_PLAIN_PORT
        before = len(self.records())
        self.ask(register, fields=("__Relay_Control_Server1: " + elsewhere,))
        self.wait_for_log("Ignoring __Relay_Control_Server1 header " + elsewhere)
        # The setting names the parent's TLS port, the header its plain one.
        later = [r for r in self.records()[before:] if r["kind"] != "persistent"]
        self.assertEqual([(r["port"], r["kind"]) for r in later], [(PARENT_TLS_PORT, "scripted")], later)
        self.assertIn("IsRelay=1&RelayVersion=%s" % VERSION, later[0]["target"])
        self.assertNotIn("ParentID=", later[0]["target"])
        self.assertEqual(self.stop_relay(), 0, self.details())


class ParentIsThisRelay(Scenario):
    def test_the_default_parent_is_this_relay_and_is_never_asked(self):
        self.prepare(register_url="")
        self.start_parent()
        self.start_serving()
        a = Answer(self.curl("-i", RELAY_REGISTER + "?RequestType=RegisterMe&Body=0&SequenceNumber=1",
                             source="127.0.0.2"))
        self.assertIn(a.code, RESET, a.body)
        uncaught = "Uncaught exception in plugin ClientRegister with client 127.0.0.2: "
        text = "Registration not forwarded: http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe" \
               "?RequestType=RegisterMe60&"
        self.wait_for_log(uncaught + text)
        time.sleep(1)
        # Asked itself, it would have logged the same for a client at its own address.
        refused = [t for t in harness.log_texts() if "Registration not forwarded: " in t]
        self.assertEqual(len(refused), 1, self.details())
        self.assertTrue(refused[0].endswith(" names this relay"), refused)
        self.assertEqual([t for t in harness.log_texts() if t.startswith("Running plugin ")], [
            "Running plugin /cgi-bin/kventerprise/clientregister.exe?RequestType=RegisterMe&Body=0&SequenceNumber=1"
            " with client 127.0.0.2"])
        self.assertEqual(self.stop_relay(), 0, self.details())


class AdmittedByRegistration(Scenario):
    """Authenticating: a child's certificate gets a file only while its registration, put in beforehand with
    sqlite3, lives."""

    DEADLINE_SECONDS = 75

    def get(self, certificate):
        return harness.closing_get(self.tls_client(certificate, source="127.0.0.2"))

    def serve(self):
        self.start_relay()
        self.wait_for_log(harness.SERVING)
        harness.wait_until(lambda: self.curl("-o", "/dev/null", "http://127.0.0.1:%d/hello.txt" % RELAY_PORT)
                           .returncode == 0, 20, "the relay's port")

    def test_a_registered_child_certificate_gets_a_file_until_its_registration_expires(self):
        made = harness.run(["sh", harness.MAKER, "leaf", self.deployment.dir, "clientca", "computer9001",
                            "/O=QRN Test/CN=QRN Test Computer/name=ComputerID:9001"], timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        # The child presents its CA too: the relay trusts only the deployment's root.
        with open(self.deployment.pem(CHILD), "w") as chain:
            for base in ("computer9001", "clientca"):
                chain.write(open(self.deployment.pem(base)).read())
        harness.write_file(self.deployment.key(CHILD), open(self.deployment.key("computer9001")).read(), 0o600)
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "Comm", "Authenticating", "1"))
        self.start_parent()
        # Unregistered; the first start also makes the database.
        self.serve()
        self.assertTrue(self.get(CHILD).startswith(b"HTTP/1.1 403 "), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())

        insert = ("insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, "
                  "IsWakeOnLANForwarder, IPAddress, RegistrationTime) values (9001, %d, 0, 0, 0, '127.0.0.2', %d)")
        sqlite(insert % (harness.COMPUTER_ID, int(time.time())))
        self.serve()
        answer = self.get(CHILD)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), repr(answer) + self.details())
        self.assertTrue(answer.endswith(b"\r\n\r\nhello from the relay\n"), answer)
        version = Answer(self.curl("-k", "-i", RELAY_REGISTER.replace("http:", "https:") + "?RequestType=version"))
        self.assertEqual(version.field("x-kelvar-authenticating"), "true", version.fields)
        self.assertEqual(self.stop_relay(), 0, self.details())

        # Past "ClientRegistrationExpirationPeriod" (a day by default).
        sqlite("update COMPUTER_REGISTRATIONS set RegistrationTime = %d where ComputerID = 9001" %
               (int(time.time()) - 2 * 86400))
        self.serve()
        self.assertTrue(self.get(CHILD).startswith(b"HTTP/1.1 403 "), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


class SlowBodies(Scenario):
    """One host trickling request bodies keeps request threads only until each body's deadline."""

    DEADLINE_SECONDS = 100
    CONNECTIONS = 510
    # Far below 1 KiB/s, yet often enough for the 60 s of inactivity.
    TRICKLE_SECONDS = 20
    # A body of more than the loop's 64 KiB to pass over: a connection refused for lack of threads closes.
    HEAD = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n["

    def test_trickled_bodies_are_cut_and_registration_answers_the_host_itself(self):
        self.prepare()
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED]})
        self.start_serving()
        targets = (REGISTER_PATH + "?RequestType=version", "/notify")
        started = time.monotonic()
        sockets = []
        try:
            for i in range(self.CONNECTIONS):
                s = socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=30,
                                             source_address=("127.0.0.2", 0))
                sockets.append(s)
                s.sendall((self.HEAD % targets[i % 2]).encode())
            # Every connection trickles until the relay closes it.
            open_ = set(sockets)
            last_byte = time.monotonic()
            end = started + 60
            while open_ and time.monotonic() < end:
                if time.monotonic() - last_byte >= self.TRICKLE_SECONDS:
                    for s in list(open_):
                        try:
                            s.sendall(b" ")
                        except OSError:
                            open_.discard(s)
                    last_byte = time.monotonic()
                poller = select.poll()
                by_descriptor = {s.fileno(): s for s in open_}
                for descriptor in by_descriptor:
                    poller.register(descriptor, select.POLLIN)
                for descriptor, _ in poller.poll(500):
                    s = by_descriptor[descriptor]
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    # An answer (503 for those past the thread limit) comes before the close.
                    if not data:
                        open_.discard(s)
            self.assertEqual(len(open_), 0, "%d of %d trickling connections still open after %.0f s%s" % (
                len(open_), self.CONNECTIONS, time.monotonic() - started, self.details()))
            cut = time.monotonic() - started
        finally:
            for s in sockets:
                s.close()

        def count(texts):
            ran = sum(1 for t in texts if t.startswith("Running plugin ") and t.endswith(" with client 127.0.0.2"))
            return ran, texts.count("Closing HTTP connection on 127.0.0.2: the request body came too slowly")

        # One line for each body an endpoint read or drained (the log is written on a thread of its own).
        try:
            harness.wait_until(lambda: count(harness.log_texts())[1] >= count(harness.log_texts())[0] > 0, 20,
                               "a line for every slow body")
        except AssertionError as error:
            raise AssertionError("%s: %s%s" % (error, count(harness.log_texts()), self.details())) from None
        texts = harness.log_texts()
        self.assertEqual(count(texts)[0], count(texts)[1], self.details())
        self.assertEqual([t for t in texts if t.startswith("Uncaught exception in plugin")], [], self.details())

        # The threads given back, the host's own agent registers and news comes in.
        asked = time.monotonic()
        register = "?RequestType=RegisterMe&Body=0&SequenceNumber=1"
        harness.wait_until(lambda: self.ask(register).status == 200, 15, "a registration from 127.0.0.1")
        registered = time.monotonic() - asked
        news = ["-i", "-X", "POST", "-H", "Expect:", "--data-binary", '{"indexedDownloads": [1]}',
                "http://127.0.0.1:%d/notify" % RELAY_PORT]
        self.assertEqual(Answer(self.curl(*news)).status, 200, self.details())
        print("\n%d trickling connections closed within %.1f s; registered %.2f s later" % (
            self.CONNECTIONS, cut, registered))
        self.assertEqual(self.stop_relay(), 0, self.details())

    def ask(self, query):
        return Answer(self.curl("-i", RELAY_REGISTER + query))


class LocalAgentAnswer(Scenario):
    """The relay's own agent is answered as soon as the parent's answer came: recording the parent for the
    uploads holds nothing up."""

    DEADLINE_SECONDS = 60
    # The parent answers at once; the relay only passes the answer on.
    ANSWER_SECONDS = 0.3

    def test_the_agents_registration_is_answered_when_the_parent_answered(self):
        self.prepare()
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED, ACCEPTED]})
        self.start_serving()
        query = "?RequestType=RegisterMe&Body=0&SequenceNumber=%d&ClientVersion=10.0.1.2"
        # The first names a parent the uploads did not have yet, the second the same again.
        for sequence in (1, 2):
            completed = self.curl("-i", RELAY_REGISTER + query % sequence)
            answered = time.time()
            a = Answer(completed)
            self.assertEqual((a.code, a.status), (0, 200), self.details())
            # The parent's lines as the relay passes them on, for its own machine unchanged.
            self.assertEqual(a.body, NINE_LINES[:-2].encode(), self.details())
            self.assertEqual(a.field("x-kelvar-itclient-computerid"), "9001,1,52311,3600")
            up = [r for r in self.requests() if r["kind"] == "scripted"]
            self.assertEqual(len(up), sequence, up)
            self.assertIn("RequestType=RegisterMe60&", up[-1]["target"])
            self.assertIn("IsRelay=1", up[-1]["target"])
            self.assertLess(answered - up[-1]["time"], harness.scaled(self.ANSWER_SECONDS), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
