"""News from the parent through the relay's binary: the "notify" endpoint with plain and deflated batches,
and notifications in query form on the registration endpoint."""

import gzip
import json
import os
import socket
import struct
import tempfile
import time
import zlib

import harness
from gather_scenarios import SITE, state_files
from harness import RELAY_PORT, Scenario, heartbeats, held, persistent_answer
from outgoing_scenarios import OWN_ACCEPTED, datagrams
from registration_scenarios import REGISTER_PATH, RESET, Answer, sqlite

NOTIFY = "http://127.0.0.1:%d/notify" % RELAY_PORT
REGISTER = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % RELAY_PORT
BATCH = json.dumps({"indexedDownloads": [1, 2], "forwarded": [{"command": 4, "dest": 17}]}).encode()
UNCAUGHT = "Uncaught exception in plugin notify with client 127.0.0.1: "


class Notify(Scenario):
    DEADLINE_SECONDS = 60

    def post(self, body, fields=(), source="127.0.0.1", chunked=False, seconds=60):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(body)
        try:
            arguments = ["-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@" + f.name]
            arguments += [a for field in fields for a in ("-H", field)]
            if chunked:
                arguments += ["-H", "Transfer-Encoding: chunked"]
            return Answer(self.curl(*arguments, NOTIFY, source=source, seconds=seconds))
        finally:
            os.unlink(f.name)

    def test_batches_are_answered_and_bad_bodies_reset(self):
        self.prepare()
        self.start_parent()
        self.start_serving()

        got = Answer(self.curl("-i", NOTIFY))
        self.assertEqual((got.status, got.body), (405, b""))

        deflated = zlib.compress(BATCH)
        for body, fields, chunked in ((BATCH, (), False),
                                      (deflated, ("Content-Encoding: DEFLATE",), False),
                                      (deflated, ("Content-Encoding: deflate",), True)):
            a = self.post(body, fields, chunked=chunked)
            self.assertEqual((a.status, a.body), (200, b""), (fields, chunked, self.details()))

        bad = ((deflated, ()), (b"", ()), (b"[1,", ()), (b"[1,2]", ()),
               (gzip.compress(BATCH), ("Content-Encoding: gzip",)))
        for count, (body, fields) in enumerate(bad, 1):
            a = self.post(body, fields)
            self.assertIn(a.code, RESET, (body[:20], fields))
            self.wait_for_log(UNCAUGHT, count=count)
        # From another address, without a certificate: the parent need not be a descendant.
        a = self.post(BATCH, source="127.0.0.2")
        self.assertEqual(a.status, 200, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_notifications_in_query_form(self):
        # The relay's log file takes no audit lines, even when the settings name them.
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "Log", "EnabledLogs", "all;audit"))
        self.start_parent()
        self.start_serving()
        for _ in range(2):
            a = Answer(self.curl("-i", REGISTER + "?RequestType=NotifyAllClients&Body=ForceRefresh"))
            self.assertEqual((a.status, a.body), (200, b"Success\r\n1\r\n"), self.details())
        wake = "?RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLPayload=ABEiM0RV&WOLSubnet=10.0.0.0%2F"
        queries = ("?RequestType=NotifyClient&Body=ForceRefresh", "?RequestType=NotifyAllClients&Body=Nope",
                   "?RequestType=NotifyAllClients&Body=ForceRefresh&Body=ForceRefresh",
                   wake + "0" * 51 + "8")
        for query in queries:
            a = Answer(self.curl("-i", REGISTER + query))
            self.assertIn(a.code, RESET, query)
        self.wait_for_log("Uncaught exception in plugin ClientRegister with client 127.0.0.1: ",
                          count=len(queries))
        # One byte shorter (a subnet text of 60 bytes), the command is taken.
        a = Answer(self.curl("-i", REGISTER + wake + "0" * 50 + "8"))
        self.assertEqual((a.status, a.body), (200, b"Success\r\n1\r\n"), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
        self.assertEqual([t for t in harness.log_texts() if "sent a refresh" in t], [])


REFUSED = "Notification from 127.0.0.1 refused: "
DROPPED = "Incoming notification queue holds 16384 forwarded commands: dropped the "


def deflated(first, piece, count, last):
    """first + piece * count + last, deflated as it is made, so that not even python holds it whole."""
    packer = zlib.compressobj()
    pieces = [packer.compress(first)]
    block = piece * (1048576 // len(piece))
    whole, rest = divmod(count * len(piece), len(block))
    for _ in range(whole):
        pieces.append(packer.compress(block))
    pieces.append(packer.compress(piece * (rest // len(piece)) + last) + packer.flush())
    return b"".join(pieces)


class NotifyLimits(Scenario):
    """The body as sent is held to "BodySizeLimit"; its text, nesting and number of values to the limits of
    notifications, so that a small body cannot become a large tree; the incoming queue to its bounds."""

    DEADLINE_SECONDS = 120

    def resident_kib(self):
        with open("/proc/%d/status" % self.relay.pid) as f:
            return int([line for line in f if line.startswith("VmRSS:")][0].split()[1])

    def start_lean(self):
        """Serving, with the address sanitizer (when built with it) keeping no freed memory in quarantine:
        that memory is none the program holds."""
        with harness.lean_allocator():
            self.start_serving()

    def assert_resident_near(self, before, what):
        """Within 64 MiB of where it started, once the relay has given back what it freed."""
        first = self.resident_kib()
        try:
            harness.wait_until(lambda: self.resident_kib() - before < 64 * 1024, 30, "resident size near %d KiB"
                               % before)
            print("resident after %s: %d KiB, then %d KiB; %d KiB at the start" % (
                what, first, self.resident_kib(), before))
        except AssertionError:
            raise AssertionError("%s: resident %d KiB, %d KiB at the start%s" % (
                what, self.resident_kib(), before, self.details())) from None

    def test_bodies_sent_over_the_limit_reset_and_inflated_past_it_are_refused(self):
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "HTTPServer", "BodySizeLimit", "1"))
        self.start_parent()
        self.start_serving()
        exact = b"{" + b" " * (1048576 - 2) + b"}"
        a = Notify.post(self, exact)
        self.assertEqual(a.status, 200, (a.code, self.details()))
        self.assertIn(Notify.post(self, exact + b" ").code, RESET)
        self.wait_for_log(UNCAUGHT)

        # Inflated, the text is held to the smaller of the body limit and the notifications' own.
        bomb = deflated(b"[", b" ", 128 << 20, b"]")
        before = self.resident_kib()
        a = Notify.post(self, bomb, ("Content-Encoding: deflate",))
        self.assertEqual((a.status, a.body), (400, b""), (a.code, self.details()))
        self.wait_for_log(REFUSED + "more than 1048576 bytes inflated")
        self.assertLess(self.resident_kib() - before, 16 * 1024)
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_news_that_would_eat_the_memory_is_refused_or_bounded(self):
        self.prepare()
        self.start_parent()
        self.start_lean()
        before = self.resident_kib()
        deflate = ("Content-Encoding: deflate",)
        bombs = ((deflated(b"[", b"0,", 50 << 20, b"0]"), deflate, "more than 1000000 values"),
                 (deflated(b"[", b" ", 100 << 20, b"]"), deflate, "more than 16777216 bytes inflated"),
                 (zlib.compress(b"[" * 65 + b"]" * 65), deflate, "more than 64 nested arrays and objects"),
                 (b"[" + b" " * (16 << 20) + b"]", (), "more than 16777216 bytes of text"))
        for count, (bomb, fields, limit) in enumerate(bombs, 1):
            a = Notify.post(self, bomb, fields)
            self.assertEqual((a.status, a.body), (400, b""), (limit, a.code, self.details()))
            self.wait_for_log(REFUSED + limit)
            self.assertEqual(len([t for t in harness.log_texts() if t.startswith(REFUSED)]), count)
            # The next request is answered as if nothing had come before.
            a = Notify.post(self, BATCH)
            self.assertEqual((a.status, a.body), (200, b""), (limit, self.details()))
            self.assert_resident_near(before, limit)

        # 400,000 distinct forwarded commands in sixteen batches, one more from the batches above: the queue
        # keeps the newest 16,384 of what waits. The notification task takes what waits meanwhile, so each
        # batch loses at least what is over the bound, and all together at most what an untaken queue would.
        for batch in range(16):
            commands = [{"command": 2, "dest": batch * 25000 + i + 1} for i in range(25000)]
            a = Notify.post(self, json.dumps({"forwarded": commands}).encode())
            self.assertEqual((a.status, a.body), (200, b""), (batch, a.code, self.details()))
        self.wait_for_log(DROPPED, count=16)
        dropped = [int(t[len(DROPPED):].split()[0]) for t in harness.log_texts() if t.startswith(DROPPED)]
        self.assertTrue(all(d >= 25000 - 16384 for d in dropped), dropped)
        self.assertLessEqual(sum(dropped), 400001 - 16384, dropped)
        a = Notify.post(self, BATCH)
        self.assertEqual((a.status, a.body), (200, b""), self.details())
        self.assert_resident_near(before, "400,000 forwarded commands")
        self.assertEqual(self.stop_relay(), 0, self.details())


class PersistentNotifications(Scenario):
    """Notifications on the persistent connection go to the incoming queue; a bad one is logged and the
    connection reads on."""

    DEADLINE_SECONDS = 60

    def test_a_good_frame_is_queued_and_a_bad_one_logged(self):
        error = "An error occurred handling notification message: "
        received = "Notification received on persistent connection"
        program = [heartbeats(2), {"notification": {"indexedDownloads": [3]}}, heartbeats(2),
                   {"notification": [1, 2]}, heartbeats(60)]
        self.prepare()
        self.start_parent(persistent=[persistent_answer(1, program)])
        self.start_serving()
        self.wait_for_log(received, seconds=15)
        self.wait_for_log(received, count=2, seconds=15)
        self.wait_for_log(error, seconds=10)
        count = len([t for t in harness.log_texts() if t == "Heartbeat received on persistent connection"])
        self.wait_for_log("Heartbeat received on persistent connection", count=count + 1, seconds=10)
        self.assertEqual(len([t for t in harness.log_texts() if t.startswith(error)]), 1, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


def site_checksum(text):
    """The CRC-32 by which news names a site: polynomial 0x04C11DB7, most significant bit first, the register
    starting at all ones and complemented at the end."""
    register = 0xFFFFFFFF
    for byte in text.encode():
        register ^= byte << 24
        for _ in range(8):
            register = ((register << 1) ^ 0x04C11DB7 if register & 0x80000000 else register << 1) & 0xFFFFFFFF
    return register ^ 0xFFFFFFFF


# Where the relay asks its parent for a site's listing.
PARENT_GATHER = "/cgi-bin/kventerprise/QRNGatherMirror.exe"


class NewsActedOn(Scenario):
    """News from the parent acted on: a new version of a mirrored site, pushed on the persistent connection
    and posted to "notify", makes the relay ask the parent for the site's listing; a forwarded command reaches
    the agent's UDP port."""

    DEADLINE_SECONDS = 120

    def listings(self, version):
        wanted = "url=%s&" % SITE
        return lambda r: (r["target"].split("?", 1)[0] == PARENT_GATHER and wanted in r["target"] and
                          ("&ExpectedVersion=%d&" % version) in r["target"])

    def test_pushed_and_posted_news_gather_the_site_and_a_command_reaches_the_agent(self):
        self.assertEqual(site_checksum("123456789"), 0xFC891918)
        agent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        agent.bind(("127.0.0.1", 0))
        self.addCleanup(agent.close)
        self.prepare(relay_settings=harness.client_setting("Razedaredu Riraro", "ClientRegister", "UDPMessagePort",
                                                           str(agent.getsockname()[1])))
        # A mirrored site asked for a moment ago: news of it is gathered at once.
        state_files(1, SITE, 5, "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites/enterprisemirror_1_5", time.time())
        pushed = {"notification": {"externalSites": [{"url": SITE, "version": 6}]}}
        # The listing is not there: asking is what counts here.
        self.start_parent(paths={REGISTER_PATH: [OWN_ACCEPTED], PARENT_GATHER: [{"status": 404}]},
                          persistent=[persistent_answer(1, [held("push"), pushed, heartbeats(120)])])
        self.start_serving()
        # The relay's own agent registered: the route of the command below.
        a = Answer(self.curl("-i", "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe"
                                   "?RequestType=RegisterMe&Body=0&SequenceNumber=1&ClientVersion=10.0.1.2"
                             % RELAY_PORT))
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        harness.wait_until(lambda: sqlite("select ComputerID from COMPUTER_REGISTRATIONS") ==
                           "%d\n" % harness.COMPUTER_ID, 10, "the own agent in the database")
        self.assertEqual(self.requests_matching(self.listings(6)) + self.requests_matching(self.listings(7)), 0)

        self.release("push")
        self.wait_for_requests(self.listings(6), 1, 60, "the listing asked after the pushed news")
        datagrams(agent, 0.2)
        news = {"forwarded": [{"command": 9, "arg1": 7, "arg2": site_checksum(SITE)},
                              {"command": 12, "dest": harness.COMPUTER_ID}]}
        a = Notify.post(self, json.dumps(news).encode())
        self.assertEqual((a.status, a.body), (200, b""), self.details())
        self.wait_for_requests(self.listings(7), 1, 60, "the listing asked after the posted news")
        commands = []
        end = time.monotonic() + harness.scaled(20)
        while 12 not in commands and time.monotonic() < end:
            for message in datagrams(agent, 1):
                tag, _, command = struct.unpack(">5sII", message[:13])
                self.assertEqual(tag, b"QRN10", message)
                commands.append(command)
        self.assertIn(12, commands, self.details())
        # The gather command acted here and went no further.
        self.assertNotIn(9, commands)
        self.assertEqual(self.stop_relay(), 0, self.details())

    def requests_matching(self, condition):
        return len([r for r in self.requests() if condition(r)])
