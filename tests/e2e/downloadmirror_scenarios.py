"""The download mirror endpoint through the relay's binary: a file in the download cache is fetched by its
digest, an action's indexed file and completeness by the rows of its list, and a miss answers 404 and
queues its target, which the state then shows."""

import glob
import http.client
import hashlib
import os
import sqlite3
import time

import harness
from harness import RELAY_PORT, Scenario

PARENT_DOWNLOAD_REQUEST = "/cgi-bin/kventerprise/clientregister.exe/DownloadRequest"
PARENT_MIRROR = "/cgi-bin/kventerprise/clientregister.exe/kvmirror/downloads/"
CACHE = "/var/opt/QRNRelay/wwwrootqrn/kvmirror/downloads/sha1"
BASE = "http://127.0.0.1:%d/kvmirror/downloads/" % RELAY_PORT
DYNAMIC = b"a file fetched by its digest\n" * 20
INDEXED = b"the first file of action 3\n" * 10
MISSING = b"the second file of action 3, not here\n"
COMPLETED = 3
FAILED = 4


def sha1(data):
    return hashlib.sha1(data).hexdigest()


class DownloadMirrorEndpoint(Scenario):
    DEADLINE_SECONDS = 120

    def get(self, path):
        return self.curl_get(BASE + path)

    def state(self):
        found = glob.glob("/var/opt/QRNRelay/**/DownloadState.db", recursive=True)
        self.assertEqual(len(found), 1, found)
        return found[0]

    def write_rows(self, db):
        now = int(time.time())
        c = sqlite3.connect(db, isolation_level=None)
        c.execute("insert into URL_REQUESTS values (3, ?, ?, 0, null, null)", (COMPLETED, now))
        for index, data in ((1, INDEXED), (2, MISSING)):
            c.execute("insert into INDEXED_DOWNLOADS values (3, ?, ?, 'sha1', ?, ?, null, ?, ?, 0, null, null)",
                      (index, "http://files.example/%d.bin" % index, sha1(data).encode(), len(data),
                       COMPLETED, now))
        c.close()

    def indexed_status(self, db, index):
        c = sqlite3.connect(db)
        try:
            row = c.execute("select Status from INDEXED_DOWNLOADS where ActionID=3 and DownloadIndex=?",
                            (index,)).fetchone()
        finally:
            c.close()
        return row[0] if row else None

    def test_cached_files_are_served_and_a_miss_is_queued(self):
        # The queued miss is fetched from the parent only, which has it neither: it stays FAILED.
        settings = harness.client_setting("QRNGather", "Download", "CacheSynchronizeIntervalSeconds", "1")
        settings += harness.client_setting("QRNGather", "Download", "CheckInternetFlag", "0")
        self.prepare(relay_settings=settings)
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": "0\n"}],
                                 PARENT_MIRROR + "3/2": [{"status": 404}]})
        # A first start makes the state; its rows are written while the relay is down.
        self.start_serving()
        self.assertEqual(self.stop_relay(), 0, self.details())
        db = self.state()
        self.write_rows(db)
        harness.write_file(os.path.join(CACHE, sha1(DYNAMIC)), DYNAMIC)
        harness.write_file(os.path.join(CACHE, sha1(INDEXED)), INDEXED)
        self.start_serving()

        harness.wait_until(lambda: self.get("sha1/" + sha1(DYNAMIC)) == (200, DYNAMIC), 30,
                           "the cached file served by its digest")
        self.assertEqual(self.get("SHA1/" + sha1(DYNAMIC).upper()), (200, DYNAMIC))
        self.assertEqual(self.get("3/1"), (200, INDEXED))
        self.assertEqual(self.get("3/0")[0], 404, "one file of the action is missing")
        self.assertEqual(self.get("3/2")[0], 404)
        # The miss was queued: the manager took the completed record up again.
        harness.wait_until(lambda: self.indexed_status(db, 2) != COMPLETED, 30, "the missing file queued")
        harness.wait_until(lambda: self.indexed_status(db, 2) == FAILED, 30, "the parent asked and the miss failed")
        self.assertEqual(self.indexed_status(db, 1), COMPLETED)
        self.assertEqual(self.get("3/dl_3")[1],
                         ("+\r\n3\r\nhttp://files.example/1.bin\r\nsha1:%s\r\nhttp://files.example/2.bin\r\n"
                          "sha1:%s\r\n" % (sha1(INDEXED), sha1(MISSING))).encode())
        # Not a download path: a file of the document root, or 404.
        self.assertEqual(self.get("3")[0], 404)
        self.assertEqual(self.stop_relay(), 0, self.details())


class DownloadMirrorAtStart(Scenario):
    """Just after the ready line the download manager takes up the records the last run left; the mirror's
    short wait for the state's lock must not lose to that work."""
    DEADLINE_SECONDS = 180
    # The left-over downloads go up to the parent as the manager takes them up: no stray requests.
    RECORDS_COUNT = False
    LEFT_OVER = 400
    REQUESTS = 50

    def write_rows(self, db):
        now = int(time.time())
        c = sqlite3.connect(db, isolation_level=None)
        c.execute("begin")
        c.execute("insert into INDEXED_DOWNLOADS values (3, 1, ?, 'sha1', ?, ?, null, ?, ?, 0, null, null)",
                  ("http://files.example/1.bin", sha1(INDEXED).encode(), len(INDEXED), COMPLETED, now))
        # NEW, QUEUED and SUSPENDED records of files nobody has: taken up again at the start.
        for n in range(self.LEFT_OVER):
            data = b"a file left over %d\n" % n
            c.execute("insert into INDEXED_DOWNLOADS values (?, 1, ?, 'sha1', ?, ?, null, ?, ?, 0, null, null)",
                      (100 + n, "http://files.example/left%d.bin" % n, sha1(data).encode(), len(data),
                       (0, 5, 6)[n % 3], now))
        c.execute("commit")
        c.close()

    def fetch(self, connection):
        connection.request("GET", "/kvmirror/downloads/3/1")
        answer = connection.getresponse()
        return answer.status, answer.read()

    def test_cached_file_served_while_left_over_records_are_taken_up(self):
        settings = harness.client_setting("QRNGather", "Download", "CacheSynchronizeIntervalSeconds", "1")
        settings += harness.client_setting("QRNGather", "Download", "CheckInternetFlag", "0")
        self.prepare(relay_settings=settings)
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": "0\n"}]})
        # A first run takes the file into its cache; the records are written while the relay is down.
        self.start_serving()
        harness.write_file(os.path.join(CACHE, sha1(INDEXED)), INDEXED)
        harness.wait_until(lambda: self.curl("-o", "-", BASE + "sha1/" + sha1(INDEXED)).stdout == INDEXED, 30,
                           "the cached file served by its digest")
        self.assertEqual(self.stop_relay(), 0, self.details())
        db = glob.glob("/var/opt/QRNRelay/**/DownloadState.db", recursive=True)[0]
        self.write_rows(db)

        self.start_relay()
        self.wait_for_log(harness.SERVING)
        ready = time.monotonic()
        answers = []
        while len(answers) < self.REQUESTS:
            connection = http.client.HTTPConnection("127.0.0.1", RELAY_PORT, timeout=harness.scaled(10))
            try:
                answers.append(self.fetch(connection))
            except ConnectionRefusedError:
                pass  # the line can come just before the port listens
            finally:
                connection.close()
            # Spread over the first second.
            time.sleep(max(0.0, ready + len(answers) / self.REQUESTS - time.monotonic()))
        busy = [status for status, _ in answers if status == 503]
        self.assertEqual(busy, [], "%d of %d answers were 503%s" % (len(busy), len(answers), self.details()))
        self.assertEqual([a for a in answers if a != (200, INDEXED)], [])
        self.assertEqual(self.stop_relay(), 0, self.details())
