"""Uploads through the relay's binary: a file handed over in the upload buffer's "sha1" directory goes to the
test parent's upload endpoint in chunks, which the parent keeps by their ranges (test_parent.postfile_answer),
and is deleted once the parent holds all of it; a stop in the middle of an upload ends the relay at once."""

import hashlib
import os
import time

import harness
from harness import PARENT_PLAIN_PORT, Scenario, client_setting

POSTFILE_PATH = "/cgi-bin/kventerprise/postfile.exe"
HAND_OVER = "/var/opt/QRNRelay/UploadManagerData/BufferDir/sha1"


def is_chunk(record):
    return record.get("method") == "POST" and record.get("target", "").split("?")[0].lower() == POSTFILE_PATH


def chunk_range(record):
    return record["target"].split("&range=", 1)[1]


class Uploads(Scenario):
    DEADLINE_SECONDS = 90

    def hand_over(self, size):
        data = bytes((i * 131 + i // 251) & 0xFF for i in range(size))
        name = hashlib.sha1(data).hexdigest()
        harness.write_file(os.path.join(HAND_OVER, name), data)
        return name, data

    def start(self, *settings):
        host = client_setting("QRNRelay", "UploadManager", "ParentRelayHost",
                              "http://127.0.0.1:%d/" % PARENT_PLAIN_PORT)
        self.prepare(relay_settings=host + "".join(client_setting("QRNRelay", "UploadManager", n, v)
                                                   for n, v in settings))
        self.held = os.path.join(self.work, "held")
        os.makedirs(self.held)
        self.start_parent(paths={POSTFILE_PATH: [{"postfile": self.held}]})
        self.start_serving()

    def test_a_handed_over_file_reaches_the_parent_in_chunks(self):
        name, data = self.hand_over(300000)
        self.start()
        harness.wait_until(lambda: not os.path.exists(os.path.join(HAND_OVER, name)), 60,
                           "the uploaded file deleted")
        chunks = [r for r in self.requests() if is_chunk(r)]
        self.assertEqual([chunk_range(r) for r in chunks],
                         ["0,199,300000", "200,131271,300000", "131272,262343,300000", "262344,299999,300000"],
                         self.details())
        self.assertTrue(all(r["target"].startswith(POSTFILE_PATH + "?sha1=" + name + "&") for r in chunks))
        with open(os.path.join(self.held, name), "rb") as f:
            self.assertEqual(hashlib.sha1(f.read()).hexdigest(), name)
        self.wait_for_log("UploadManager: Successfully uploaded file '%s'" % os.path.join(HAND_OVER, name))
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_stop_in_the_middle_of_an_upload_ends_the_relay_at_once(self):
        # 1 KiB/s: after its second chunk the file waits the longest pause there is.
        name, _ = self.hand_over(200000)
        self.start(("ThrottleKBPS", "1"))
        self.wait_for_requests(is_chunk, 2, 30, "two chunks")
        begun = time.monotonic()
        self.assertEqual(self.stop_relay(seconds=3), 0, self.details())
        self.assertLess(time.monotonic() - begun, harness.scaled(3))
        # Unfinished: the file stays for the next start, the parent holds what it took.
        self.assertTrue(os.path.exists(os.path.join(HAND_OVER, name)))
        self.assertEqual(os.path.getsize(os.path.join(self.held, name)), 200 + 131072)
