"""Scenarios of the mailbox tree in the relay's document root: children fetch its files, never its database;
the mailbox store made at the start answers the command poll and is emptied by an epoch change."""

import os
import sqlite3
import stat
import struct
import time

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import RELAY_REGISTER, Answer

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
        a = Answer(self.curl("-i", RELAY_REGISTER + "?RequestType=FetchCommands&ComputerID=%d" % harness.COMPUTER_ID))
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
