"""Scenarios of the mailbox tree in the relay's document root: children fetch its files, never its database;
the mailbox store made at the start answers the command poll and is emptied by an epoch change; an agent's
mailbox site asked of the gather-mirror endpoint."""

import base64
import hashlib
import json
import os
import sqlite3
import stat
import struct
import time
import sys
import zlib

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import fetch_commands, sqlite

sys.path.insert(0, harness.SUPPORT)
import mailbox_response  # noqa: E402

FILE = "3f9a" + "0c41d2e6b7a8091f2e3d4c5b6a798877665544"
# The database and the files SQLite keeps beside it, each under a spelling that names it.
REFUSED = ["/mailbox/Mailboxes.db", "/mailbox/mailboxes.DB-journal", "/mailbox/%4Dailboxes.db",
           "/mailbox/Mailboxes.db-wal", "/mailbox//Mailboxes.db", "/mailbox/Mailboxes.db;x"]


class MailboxTree(Scenario):
    def place_files(self):
        path = harness.DOCUMENT_ROOT + "/mailbox/Mailboxes.db"
        harness.write_file(path, b"")
        with sqlite3.connect(path) as db:
            db.execute("create table COMPUTERS(ComputerID integer)")
        for name in ("Mailboxes.db-journal", "Mailboxes.db-wal"):
            harness.write_file(harness.DOCUMENT_ROOT + "/mailbox/" + name, b"beside the database")
        self.write_document("mailbox/files/3f/9a/" + FILE, "a mailbox file\n")

    def statuses(self, ask):
        return [(path, ask(path)) for path in REFUSED + ["/mailbox/files/3f/9a/" + FILE]]

    def expected(self):
        return [(path, "404") for path in REFUSED] + [("/mailbox/files/3f/9a/" + FILE, "200")]

    def test_plain_http_gets_the_files_and_not_the_database(self):
        self.prepare()
        self.place_files()
        self.start_parent()
        self.start_serving()

        def ask(path):
            return self.curl("-g", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                             "http://127.0.0.1:%d%s" % (RELAY_PORT, path)).stdout.decode()

        self.maxDiff = None
        self.assertEqual(self.statuses(ask), self.expected(), self.details())
        body = self.curl("http://127.0.0.1:%d/mailbox/files/3f/9a/%s" % (RELAY_PORT, FILE)).stdout
        self.assertEqual(body, b"a mailbox file\n")
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_an_admitted_certificate_in_authenticating_mode_gets_no_database_either(self):
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "Comm", "Authenticating", "1"))
        self.place_files()
        self.start_parent()
        self.start_relay()
        self.wait_for_log(harness.SERVING)
        url = "http://127.0.0.1:%d/hello.txt" % RELAY_PORT
        harness.wait_until(lambda: self.curl("-o", "/dev/null", url).returncode == 0, 20, "the relay's port")

        def ask(path):
            sock = self.tls_client("signing", source="127.0.0.2")
            return harness.closing_get(sock, path).split(b" ", 2)[1].decode()

        self.maxDiff = None
        self.assertEqual(self.statuses(ask), self.expected(), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


def version_crc(parts):
    """CRC-32/BZIP2 of the parts without trailing zeroes, each 4 bytes least significant first, bit by bit."""
    while parts and parts[-1] == 0:
        parts = parts[:-1]
    register = 0xFFFFFFFF
    for byte in b"".join(struct.pack("<I", p) for p in parts):
        register ^= byte << 24
        for _ in range(8):
            register = ((register << 1) ^ 0x04C11DB7 if register & 0x80000000 else register << 1) & 0xFFFFFFFF
    return register ^ 0xFFFFFFFF


class MailboxStore(Scenario):
    DATABASE = harness.DOCUMENT_ROOT + "/mailbox/Mailboxes.db"

    def mailbox_line(self):
        a = fetch_commands(self)
        self.assertEqual(a.status, 200, self.details())
        return [line for line in a.body.split(b"\r\n") if b"mailboxsite" in line][-1]

    def rows(self):
        with sqlite3.connect(self.DATABASE, timeout=10) as db:
            return db.execute("select ComputerID from COMPUTERS").fetchall()

    def test_the_store_answers_the_command_poll_until_a_new_epoch_empties_it(self):
        self.prepare(epoch="1")
        self.start_parent()
        self.start_serving()
        mode = os.stat(harness.DOCUMENT_ROOT + "/mailbox").st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o755)
        self.wait_for_log("Initializing empty mailbox database")
        self.assertTrue(self.mailbox_line().endswith(b" 1 0"), self.details())

        # A mailbox as a gather commits it: version 3,1 (a count byte, then each part little-endian).
        with sqlite3.connect(self.DATABASE, timeout=10) as db:
            db.execute("insert into COMPUTERS (ComputerID, Version, Timestamp, Signature, Certificate) "
                       "values (?, ?, 0, x'01', 9)", (harness.COMPUTER_ID, struct.pack("<BII", 2, 3, 1)))
        self.assertTrue(self.mailbox_line().endswith(b" 1 %d" % version_crc([3, 1])), self.details())

        agent = open(harness.AGENT_CONFIG).read()
        harness.write_file(harness.AGENT_CONFIG, agent.replace("ActionSiteEpoch = 1\n", "ActionSiteEpoch = 2\n"))
        later = time.time() + 2
        os.utime(harness.AGENT_CONFIG, (later, later))
        url = "http://127.0.0.1:%d/hello.txt" % RELAY_PORT
        harness.wait_until(lambda: self.curl(url).returncode == 0 and self.rows() == [], 10, "the emptied store")
        self.wait_for_log("The action site epoch changed. Deleting all actions and mailboxes.")
        self.assertTrue(self.mailbox_line().endswith(b" 1 0"), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


def sent_computers(record):
    """The computer IDs of a mailbox request the relay posted upward (deflated JSON)."""
    body = base64.b64decode(record["body_base64"]) if record["body"] is None else record["body"].encode()
    return [m["computerID"] for m in json.loads(zlib.decompress(body))["mailboxVersions"]]


FILE_BYTES = b"the mailbox file of 9002\n"


def serve_with_a_child_and_its_agent(scenario):
    """Serving below a parent that has no mailboxes to give (each gather fails and is tried again on the next
    request), the child relay 9001 and its agent 9002 registered below the relay."""
    scenario.prepare()
    scenario.start_parent(paths={"/mailbox-request": [{"status": 503}]})
    # The first start makes the registration database; the child and its agent then join.
    scenario.start_serving()
    scenario.assertEqual(scenario.stop_relay(), 0, scenario.details())
    now = int(time.time())
    insert = ("insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, "
              "IsWakeOnLANForwarder, IPAddress, RegistrationTime) values (%d, %d, %d, 0, 0, '%s', %d)")
    sqlite(insert % (9001, harness.COMPUTER_ID, 1, "127.0.0.2", now))
    sqlite(insert % (9002, 9001, 0, "127.0.0.3", now))
    scenario.start_serving()


def mailbox_posts(scenario):
    """The relay's mailbox requests to its parent so far."""
    return [r for r in scenario.requests() if r["method"] == "POST" and r["target"] == "/mailbox-request"]


class MailboxRequests(Scenario):
    REQUEST = "http://127.0.0.1:%d/mailbox-request" % RELAY_PORT

    def test_a_child_relays_request_is_answered_and_its_unknown_agent_gathered_from_the_parent(self):
        serve_with_a_child_and_its_agent(self)

        def posts():
            return mailbox_posts(self)

        # Built below a parent, the service polls every descendant once; the parent has nothing yet.
        harness.wait_until(lambda: any(9002 in sent_computers(r) for r in posts()), 10, "the start-up poll")
        before = len(posts())
        # From now on the parent has 9002's mailbox: one file and certificate 9.
        digest = hashlib.sha1(FILE_BYTES).digest()
        hexed = digest.hex()
        self.file_path = "/mailbox/files/%s/%s/%s" % (hexed[0:2], hexed[2:4], hexed)
        response = (2, 1600000000 * 1000000,
                    [(1, 1, (None, digest), [(b"Name", b"f"), (b"Size", b"%d" % len(FILE_BYTES))])],
                    [(9002, [1], int(time.time()) * 1000000, b"signature", 64, 9, [(1, b"data")])])
        certificate = open(self.deployment.pem("parent"), "rb").read()
        self.set_script({
            "/mailbox-request": [{"fields": [["Content-Type", "application/octet-stream"]],
                                  "body_base64": base64.b64encode(mailbox_response.write(response)).decode()}],
            self.file_path: [{"body_base64": base64.b64encode(FILE_BYTES).decode()}],
            "/mailbox/certificates/9.crt": [{"body_base64": base64.b64encode(certificate).decode()}],
        }, [harness.persistent_answer(1, [harness.heartbeats(120)])])

        for method in ("GET", "PUT", "DELETE"):
            a = self.curl("-i", "-X", method, self.REQUEST, source="127.0.0.2")
            self.assertTrue(a.stdout.startswith(b"HTTP/1.1 405 "), a.stdout + self.details().encode())

        request = json.dumps({"version": 1, "actionSiteEpoch": None,
                              "mailboxVersions": [{"computerID": 9002, "version": ""}]}).encode()
        body = os.path.join(self.work, "req.z")
        harness.write_file(body, zlib.compress(request))
        head = os.path.join(self.work, "head")
        a = self.curl("-D", head, "--data-binary", "@" + body, "-H", "Content-Encoding: DEFLATE", self.REQUEST,
                      source="127.0.0.2")
        self.assertEqual(a.returncode, 0, self.details())
        fields = open(head, "rb").read()
        self.assertTrue(fields.startswith(b"HTTP/1.1 200 "), fields + self.details().encode())
        self.assertIn(b"\r\nContent-Type: application/octet-stream\r\n", fields)
        self.assertTrue(a.stdout, self.details())

        self.assertEqual(mailbox_response.read(a.stdout)[3], [], self.details())

        # No mailbox yet: the agent is queued and the consumer asks the parent for it alone, then fetches
        # the file and the certificate its record names.
        harness.wait_until(lambda: len(posts()) > before, 5, "the gather of 9002")
        latest = posts()[before]
        self.assertEqual(sent_computers(latest), [9002], self.details())
        self.assertIn(["Content-Encoding", "deflate"], latest["fields"])
        self.wait_for_requests(lambda r: r["target"] in (self.file_path, "/mailbox/certificates/9.crt"), 2, 10,
                               "the file and certificate GETs")

        # Committed: the next request gets 9002's record, and the file is served from the document root.
        def answered():
            b = self.curl("--data-binary", "@" + body, "-H", "Content-Encoding: deflate", self.REQUEST,
                          source="127.0.0.2").stdout
            return [c[0] for c in mailbox_response.read(b)[3]] == [9002] if b else False

        harness.wait_until(answered, 10, "9002's mailbox in the answer")
        got = self.curl("http://127.0.0.1:%d%s" % (RELAY_PORT, self.file_path), source="127.0.0.2")
        self.assertEqual(got.stdout, FILE_BYTES, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


class MailboxSite(Scenario):
    """The gather-mirror site request for an agent's mailbox site: a first request queues the gather of the
    mailbox from the parent, the next one gets the agent's signed list in the compressed wrapper."""

    def test_first_request_gathers_then_the_wrapped_list(self):
        serve_with_a_child_and_its_agent(self)

        def posts():
            return mailbox_posts(self)

        # The start-up poll finds nothing at the parent; from then on the parent has 9002's mailbox.
        harness.wait_until(lambda: any(9002 in sent_computers(r) for r in posts()), 10, "the start-up poll")
        digest = hashlib.sha1(FILE_BYTES).digest()
        hexed = digest.hex()
        file_path = "/mailbox/files/%s/%s/%s" % (hexed[0:2], hexed[2:4], hexed)
        response = (2, 1600000000 * 1000000,
                    [(1, 1, (None, digest), [(b"Name", b"f"), (b"Size", b"%d" % len(FILE_BYTES))])],
                    [(9002, [3, 1], int(time.time()) * 1000000, b"signature", 64, 9, [(1, b"data")])])
        certificate = open(self.deployment.pem("parent"), "rb").read()
        self.set_script({
            "/mailbox-request": [{"fields": [["Content-Type", "application/octet-stream"]],
                                  "body_base64": base64.b64encode(mailbox_response.write(response)).decode()}],
            file_path: [{"body_base64": base64.b64encode(FILE_BYTES).decode()}],
            "/mailbox/certificates/9.crt": [{"body_base64": base64.b64encode(certificate).decode()}],
        }, [harness.persistent_answer(1, [harness.heartbeats(120)])])
        before = len(posts())

        site = "http://127.0.0.1:%d/cgi-bin/kvgather/mailboxsite9002" % harness.PARENT_PLAIN_PORT
        url = "http://127.0.0.1:%d/cgi-bin/kventerprise/QRNGatherMirror.exe?url=%s" % (RELAY_PORT, site)
        first = self.curl("-i", url)
        self.assertTrue(first.stdout.startswith(b"HTTP/1.1 404\r\n"), first.stdout + self.details().encode())
        self.assertIn(b"\r\nx-qrn-gather-mirror-status: 19\r\n", first.stdout)
        harness.wait_until(lambda: any(9002 in sent_computers(r) for r in posts()[before:]), 10,
                           "the gather the request queued")

        def served():
            got = self.curl("-i", "-H", "x-kelvar-directory: signed", url).stdout
            return got if got.startswith(b"HTTP/1.1 200 ") else None

        harness.wait_until(served, 10, "the committed mailbox served")
        head, _, body = served().partition(b"\r\n\r\n")
        head += b"\r\n"
        self.assertIn(b"\r\nContent-type: application/octet-stream\r\n", head)
        self.assertIn(b"\r\nContent-Length: %d\r\n" % len(body), head)
        self.assertIn(b"\r\nx-qrn-http-local-addr: http://127.0.0.1:52311/mailbox/files/\r\n", head)
        self.assertEqual(body[:12], b"##SC001\0\0\0\0\0")
        listing = zlib.decompress(body[12:])
        self.assertTrue(listing.startswith(b"MIME-Version: 1.0\r\n"), listing[:200])
        self.assertIn(b"multipart/signed", listing)
        # The agent's record as the parent gave it: its version and its one file.
        self.assertIn(b"\r\nSource-versions: 3,1\r\n", listing)
        self.assertIn(b"\r\nName: f\r\nSize: %d\r\n" % len(FILE_BYTES), listing)
        self.assertEqual(self.stop_relay(), 0, self.details())
