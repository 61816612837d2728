"""Scenarios of the mailbox tree in the relay's document root: children fetch its files, never its database."""

import sqlite3

import harness
from harness import RELAY_PORT, Scenario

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
