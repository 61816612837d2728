"""Kept-open connections of clients and child relays through the relay's binary: a client registered with the
persistent headers is told it may keep one, its TLS connection is taken over under its own certificate only,
and the relay then pings, heartbeats and stops cleanly with connections held."""

import socket
import struct
import threading
import time

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import ACCEPTED, REGISTER_PATH, RELAY_REGISTER, Answer, accepted

ENABLED = harness.client_setting("QRNRelay", "PersistentConnection", "Enabled", "1")
PERSISTENT_FIELDS = ("X-Kelvar-ITClient-Register-Signature: sig", "x-kelvar-itclient-relay-chain: 1",
                     "x-qrn-persistent-connection: 1", "x-qrn-persistent-address: 127.0.0.2",
                     "x-qrn-persistent-subnet: 127.0.0.0/8")
REGISTER_ME = "?RequestType=RegisterMe&Body=0&SequenceNumber=3&ClientVersion=10.0.1.2"
# The UDP port of client commands ("UDPMessagePort"), left at its default.
UDP_PORT = 52311
IS_REACHABLE = 25
PERSISTENT_HEARTBEAT = 27
HEARTBEAT_FRAME = b"\x01\x00\x00\x00\x09\x00\x00\x00HEARTBEAT"


def client_command(data):
    """(sequence, command, argument) of a client message "QRN10" seq command argument "DONE", or None."""
    if len(data) != 21 or data[:5] != b"QRN10" or data[17:] != b"DONE":
        return None
    return struct.unpack(">III", data[5:17])


class Kept:
    """A python3 TLS connection that asked to be kept: its answer head, then what the relay pushes."""

    def __init__(self, tls, headers):
        self.tls = tls
        request = "GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
        tls.sendall(request.encode())
        self.buffered = b""
        while b"\r\n\r\n" not in self.buffered:
            piece = tls.recv(65536)
            if not piece:
                break
            self.buffered += piece
        head, _, self.buffered = self.buffered.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1]) if lines[0] else None
        self.fields = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]

    def field(self, name):
        values = [v for n, v in self.fields if n.lower() == name.lower()]
        return values[0] if len(values) == 1 else values or None

    def read(self, count, seconds):
        """Exactly count more bytes, within seconds; with the time the last of them came."""
        self.tls.settimeout(harness.scaled(seconds))
        while len(self.buffered) < count:
            piece = self.tls.recv(65536)
            if not piece:
                raise AssertionError("the relay closed the kept connection after %r" % self.buffered)
            self.buffered += piece
        data, self.buffered = self.buffered[:count], self.buffered[count:]
        return data, time.monotonic()

    def close(self):
        self.tls.close()


class PersistentScenario(Scenario):
    DEADLINE_SECONDS = 75

    def make_computer(self, computer_id):
        """A certificate of the computer under the agent's CA, presented with its CA; its base name."""
        base = "computer%d" % computer_id
        chain = base + "chain"
        made = harness.run(["sh", harness.MAKER, "leaf", self.deployment.dir, "clientca", base,
                            "/O=QRN Test/CN=QRN Test Computer/name=ComputerID:%d" % computer_id], timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(self.deployment.pem(chain), "w") as f:
            for part in (base, "clientca"):
                f.write(open(self.deployment.pem(part)).read())
        harness.write_file(self.deployment.key(chain), open(self.deployment.key(base)).read(), 0o600)
        return chain

    def register(self, query=REGISTER_ME, fields=PERSISTENT_FIELDS, source="127.0.0.2"):
        arguments = ["-i"] + [a for f in fields for a in ("-H", f)]
        return Answer(self.curl(*(arguments + [RELAY_REGISTER + query]), source=source))

    def keep(self, certificate, computer_id, relay=False, source="127.0.0.2"):
        headers = ["x-qrn-persistent-header: 1", "x-kelvar-itclient-computerid: %d" % computer_id]
        if relay:
            headers.append("x-qrn-persistentrelay-header: 1")
        return Kept(self.tls_client(certificate, source=source), headers)


class TakeOver(PersistentScenario):
    """Issue 93: eligibility at registration and the take-over bound to the client's certificate."""

    def test_a_registered_client_keeps_its_connection_under_its_own_certificate_only(self):
        own = self.make_computer(9001)
        other = self.make_computer(9002)
        self.prepare(relay_settings=ENABLED)
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED, accepted(9002)]})
        self.start_serving()
        # Lines reach the log file once a second, not by the time the port answers.
        self.wait_for_log("Persistent Connection Registration enabled.")

        a = self.register()
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertEqual(a.field("x-qrn-persistent-connection"), "0", a.fields)
        # A second descendant, without the persistent headers: no answer about them.
        a = self.register(fields=PERSISTENT_FIELDS[:2])
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertIsNone(a.field("x-qrn-persistent-connection"), a.fields)

        kept = self.keep(own, 9001)
        self.assertEqual(kept.status, 200, self.details())
        self.assertEqual(kept.field("x-kelvar-persistent-hb-frequency"), "600", kept.fields)
        self.wait_for_log("Added persistent connection to 9001 is relay 0")

        # 9002's valid certificate naming 9001: refused, and 9001's connection stays.
        refused = self.keep(other, 9001)
        self.assertEqual(refused.status, 500, self.details())
        refused.close()
        texts = harness.log_texts()
        self.assertEqual([t for t in texts if t.startswith("Added persistent connection to ")],
                         ["Added persistent connection to 9001 is relay 0"], self.details())
        self.assertEqual([t for t in texts if t.startswith("Removed ")], [], self.details())
        kept.close()
        self.assertEqual(self.stop_relay(), 0, self.details())


class SwitchedOff(PersistentScenario):
    """"Enabled" 0 (the default): no tasks, every client told so, and a request to be kept served by its path."""

    DEADLINE_SECONDS = 60

    def test_clients_are_told_and_requests_to_be_kept_are_served_by_their_path(self):
        own = self.make_computer(9001)
        self.prepare()
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED]})
        self.start_serving()
        a = self.register()
        self.assertEqual(a.field("x-qrn-persistent-connection"), "1", (a.fields, self.details()))
        kept = self.keep(own, 9001)
        # No endpoint and no file of that name.
        self.assertEqual(kept.status, 404, self.details())
        kept.close()
        texts = harness.log_texts()
        self.assertNotIn("Persistent Connection Registration enabled.", texts)
        self.assertEqual([t for t in texts if "persistent connection to 9001" in t], [], self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


class PingsAndHeartbeats(PersistentScenario):
    """Issue 94: the reachability pings of a registration, the heartbeats of a kept client and of a kept child
    relay every "KeepAliveSeconds", and a clean stop with both held."""

    DEADLINE_SECONDS = 90

    def test_pings_then_heartbeats_every_keep_alive_interval_and_a_clean_stop(self):
        client = self.make_computer(9001)
        child = self.make_computer(9100)
        settings = ENABLED + harness.client_setting("QRNRelay", "PersistentConnection", "KeepAliveSeconds", "2")
        self.prepare(relay_settings=settings)
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED]})
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.2", UDP_PORT))
        try:
            self.start_serving()
            a = self.register()
            self.assertEqual(a.field("x-qrn-persistent-connection"), "0", (a.fields, self.details()))
            # Asked by address: three datagrams with one sequence number.
            udp.settimeout(harness.scaled(10))
            pings = [client_command(udp.recv(2048)) for _ in range(3)]
            self.assertEqual([p[1:] for p in pings], [(IS_REACHABLE, 0)] * 3, pings)
            self.assertEqual(len({p[0] for p in pings}), 1, pings)
            # The child relay from an address of its own; the parent's turns go by the request's target.
            self.set_script(paths={REGISTER_PATH: [accepted(9100)]},
                            persistent=[harness.persistent_answer(1, [harness.heartbeats(120)])])
            a = self.register(REGISTER_ME + "&IsRelay=1", PERSISTENT_FIELDS[:2], source="127.0.0.3")
            self.assertEqual((a.code, a.status), (0, 200), self.details())

            kept = self.keep(client, 9001)
            self.assertEqual(kept.field("x-kelvar-persistent-hb-frequency"), "2", (kept.fields, self.details()))
            relay = self.keep(child, 9100, relay=True, source="127.0.0.3")
            self.assertEqual(relay.status, 200, self.details())
            self.wait_for_log("Added persistent connection to 9100 is relay 1")

            # Three heartbeats each, through TLS, about one interval apart (a loaded machine runs late, never
            # early); both connections are read at once, so that each arrival is timed when it comes.
            readers = {"client": (kept, 21), "relay": (relay, len(HEARTBEAT_FRAME))}
            got = {name: [] for name in readers}

            def read_three(name):
                connection, size = readers[name]
                try:
                    for _ in range(3):
                        got[name].append(connection.read(size, 10))
                except (OSError, AssertionError) as error:
                    got[name].append((repr(error), None))

            threads = [threading.Thread(target=read_three, args=(name,)) for name in readers]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual([client_command(d)[1:] if client_command(d) else d for d, _ in got["client"]],
                             [(PERSISTENT_HEARTBEAT, 2)] * 3, self.details())
            self.assertEqual([d for d, _ in got["relay"]], [HEARTBEAT_FRAME] * 3, self.details())
            for name, arrivals in got.items():
                gaps = [b[1] - a[1] for a, b in zip(arrivals, arrivals[1:])]
                for gap in gaps:
                    self.assertGreater(gap, 1.0, (name, gaps))
                    self.assertLess(gap, harness.scaled(6), (name, gaps))

            started = time.monotonic()
            status = self.stop_relay()
            self.assertEqual(status, 0, self.details())
            self.assertLess(time.monotonic() - started, harness.scaled(3), self.details())
            kept.close()
            relay.close()
        finally:
            udp.close()


OPEN_PATH = "/OpenPersistentConnection"
SERVER_403_PAGE = b"<!DOCTYPE html><html><head><title>Error</title></head><body><h1>403 -- Forbidden</h1></body></html>"


class OpenPersistentConnection(PersistentScenario):
    """Issue 95: a caller asks the relay to open its own persistent connection to its parent; the identity
    sent upward is always the relay's own."""

    DEADLINE_SECONDS = 90

    def open(self, query, *arguments, certificate="computer", scheme="https", source="127.0.0.1"):
        if certificate:
            arguments = ("--cert", self.deployment.pem(certificate), "--key", self.deployment.key(certificate)) + \
                arguments
        return Answer(self.curl("-i", "-k", *arguments, "%s://127.0.0.1:%d%s%s" % (scheme, RELAY_PORT, OPEN_PATH,
                                                                                     query), source=source))

    def persistent_gets(self):
        return [r for r in self.requests() if r["kind"] == "persistent"]

    def test_the_relay_reopens_under_its_own_id_and_refuses_what_it_must(self):
        descendant = self.make_computer(9001)
        self.prepare()
        self.start_parent(paths={REGISTER_PATH: [ACCEPTED]},
                          persistent=[harness.persistent_answer(1, [harness.heartbeats(120)])] * 2)
        self.start_serving()
        self.wait_for_requests(lambda r: r["kind"] == "persistent", 1, 20, "the first persistent GET")

        # The agent's certificate from this host, naming another computer: answered at once, and the parent
        # sees a new persistent GET that carries the relay's own ID.
        a = self.open("?computer-id=77")
        self.assertEqual((a.code, a.status, a.body), (0, 200, b""), self.details())
        self.assertIsNone(a.field("x-kelvar-itclient-status"), a.fields)
        self.wait_for_requests(lambda r: r["kind"] == "persistent", 2, 20, "the second persistent GET")
        second = self.persistent_gets()[1]
        self.assertEqual(second["method"], "GET", second)
        fields = {name.lower(): value for name, value in second["fields"]}
        self.assertEqual(fields.get("x-kelvar-itclient-computerid"), str(harness.COMPUTER_ID), second)
        self.wait_for_log("OpenPersistentConnection: ignoring computer ID 77")
        self.wait_for_log("OpenPersistentConnection request received from client ID = %d" % harness.COMPUTER_ID)

        # Refusals of the server's admission (its error page) and of the endpoint.
        a = self.open("?computer-id=4711", certificate=None, scheme="http")
        self.assertEqual((a.status, a.body), (403, SERVER_403_PAGE), self.details())
        a = self.open("?computer-id=4711", "-X", "POST", "--data-binary", "x")
        self.assertEqual((a.status, a.body), (405, b""), self.details())
        a = self.open("?computer-id=4711", certificate=None)
        self.assertEqual((a.status, a.field("x-kelvar-itclient-status"), a.body), (403, "0", b"Invalid certificate"),
                         self.details())
        a = self.open("")
        self.assertEqual((a.status, a.field("x-kelvar-itclient-status"), a.body),
                         (400, "0", b"\r\nError: no computer ID specified\r\n"), self.details())
        a = self.open("?computer-id=1&computer-id=2")
        self.assertIsNone(a.status, self.details())
        self.assertIn(a.code, (52, 56), self.details())
        self.wait_for_log("Uncaught exception in plugin OpenPersistentConnection with client 127.0.0.1: ")

        # Off this host a valid certificate is not enough: its computer must be a descendant.
        a = self.open("?computer-id=9001", certificate=descendant, source="127.0.0.2")
        self.assertEqual((a.status, a.body), (403, SERVER_403_PAGE), self.details())
        r = self.register()
        self.assertEqual((r.code, r.status), (0, 200), self.details())
        a = self.open("?computer-id=9001", certificate=descendant, source="127.0.0.2")
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.wait_for_log("OpenPersistentConnection: ignoring computer ID 9001")

        # With the parent away the answer does not wait for it.
        self.stop_parent()
        a = self.open("?computer-id=x")
        self.assertEqual((a.code, a.status, a.body), (0, 200, b""), self.details())
        self.wait_for_log("OpenPersistentConnection: ignoring computer ID 0")
        self.assertEqual(self.stop_relay(), 0, self.details())
