"""Uploads through the relay's binary: a file sent to its "PostFile" endpoint in chunks with curl, each answer
naming the size held, verified against sha1sum's digest; a wrong digest refused; and a console upload over
TLS published under the document root, where the relay serves it."""

import hashlib
import http.client
import os
import subprocess
import tempfile

import harness
from harness import DOCUMENT_ROOT, RELAY_PORT, Scenario
from registration_scenarios import Answer

POST_FILE = "http://127.0.0.1:%d/PostFile" % RELAY_PORT
POST_FILE_TLS = "https://127.0.0.1:%d/cgi-bin/kventerprise/PostFile.exe" % RELAY_PORT
TEMP = "/var/opt/QRNRelay/UploadManagerData/BufferDir/Temp"
CHUNK = 131072


def tool_digest(tool, path):
    return subprocess.run([tool, path], stdout=subprocess.PIPE, check=True).stdout.split()[0].decode()


class Uploads(Scenario):
    DEADLINE_SECONDS = 90

    def prepare_relay(self, *settings):
        # No parent for uploads: the relay is the root of its uploads, so no upload manager takes them.
        # The empty text is written '""': a bare "value =" reads as no value, and the default has a parent.
        relay = harness.client_setting("QRNRelay", "UploadManager", "ParentURL", '""')
        relay += "".join(harness.client_setting("QRNRelay", *s) for s in settings)
        self.prepare(relay_settings=relay)
        self.start_parent()
        self.start_serving()

    def post(self, url, query, body, *options, source="127.0.0.1"):
        with tempfile.NamedTemporaryFile(delete=False, dir=self.work) as f:
            f.write(body)
        try:
            return Answer(self.curl("-i", "-k", "-H", "Expect:", "--data-binary", "@" + f.name, *options,
                                    url + "?" + query, source=source, seconds=30))
        finally:
            os.unlink(f.name)

    def test_a_file_in_chunks_is_held_whole_and_a_wrong_digest_refused(self):
        self.prepare_relay()
        data = os.urandom(1048576)
        path = os.path.join(self.work, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        sha1 = tool_digest("sha1sum", path)
        for start in range(0, len(data), CHUNK):
            query = "sha1=%s&range=%d,%d,%d" % (sha1, start, start + CHUNK - 1, len(data))
            a = self.post(POST_FILE, query, data[start:start + CHUNK])
            result = "%d,0,0\r\n" % (start + CHUNK)
            self.assertEqual((a.status, a.body), (200, b"Success: " + result.encode()), self.details())
            self.assertEqual(a.field("x-qrn-upload-result"), "Success=" + result.rstrip("\r\n"))
        held = os.path.join(TEMP, "_" + sha1)
        self.assertEqual(tool_digest("sha1sum", held), sha1)

        wrong = hashlib.sha1(b"something else").hexdigest()
        bad = self.post(POST_FILE, "sha1=%s&range=0,99,100" % wrong, data[:100])
        self.assertEqual((bad.status, bad.body),
                         (200, b"\r\nError: Hash mismatch.  File may have been corrupted.\r\n"))
        self.assertIsNone(bad.field("x-qrn-upload-result"))
        self.assertFalse(os.path.exists(os.path.join(TEMP, "_" + wrong)))
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_console_upload_is_published_and_served(self):
        self.prepare_relay(("UploadManager", "AllowConsoleUploads", "1"))
        data = b"a file for every client\n" * 100
        path = os.path.join(self.work, "notice.txt")
        with open(path, "wb") as f:
            f.write(data)
        sha1, sha256 = tool_digest("sha1sum", path), tool_digest("sha256sum", path)
        half = len(data) // 2
        for start, end in ((0, half - 1), (half, len(data) - 1)):
            query = "sha256=%s&range=%d,%d,%d&wwwname=notice.txt" % (sha256, start, end, len(data))
            a = self.post(POST_FILE_TLS, query, data[start:end + 1])
            self.assertEqual((a.status, a.body), (200, b"Success: %d,0,0\r\n" % (end + 1)), self.details())
        published = os.path.join(DOCUMENT_ROOT, "Uploads", sha1, "notice.txt")
        self.assertEqual(open(published, "rb").read(), data)
        served = self.curl("http://127.0.0.1:%d/Uploads/%s/notice.txt" % (RELAY_PORT, sha1))
        self.assertEqual(served.stdout, data)
        # The same over plain HTTP, or from another address, is refused.
        query = "sha256=%s&range=0,%d,%d&wwwname=other.txt" % (sha256, len(data) - 1, len(data))
        plain = self.post(POST_FILE, query, data)
        self.assertEqual(plain.body, b"\r\nError: Invalid operation\r\n")
        other = self.post(POST_FILE_TLS, query, data, source="127.0.0.2")
        self.assertEqual(other.body, b"\r\nError: Invalid operation\r\n")
        self.assertFalse(os.path.exists(os.path.join(DOCUMENT_ROOT, "Uploads", sha1, "other.txt")))
        self.assertEqual(self.stop_relay(), 0, self.details())


OVERLOADED = b"\r\nError: Overloaded buffer directory. Try again later.\r\n"
BUFFER = "/var/opt/QRNRelay/UploadManagerData/BufferDir"
MIB = 1048576


def tree_bytes(top):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(top) for f in files)


class UploadLimits(Scenario):
    """The buffer directory's limits against uploads from elsewhere than this host: every chunk is counted
    against the byte limit, and one host holds a bounded share of the unfinished uploads."""
    DEADLINE_SECONDS = 120

    prepare_relay = Uploads.prepare_relay
    post = Uploads.post

    def chunks(self, total, data, size, source):
        """The data's chunks of size as one upload declaring total; the answers' bodies, up to the first
        that is not a success."""
        sha1 = hashlib.sha1(data).hexdigest()
        bodies = []
        for start in range(0, len(data), size):
            query = "sha1=%s&range=%d,%d,%d" % (sha1, start, min(start + size, len(data)) - 1, total)
            a = self.post(POST_FILE, query, data[start:start + size], source=source)
            self.assertEqual(a.status, 200, self.details())
            bodies.append(a.body)
            if not a.body.startswith(b"Success: "):
                break
        return bodies

    def test_every_chunk_is_counted_against_the_byte_limit(self):
        self.prepare_relay(("UploadManager", "BufferDirectoryMaxSize", str(10 * MIB)))
        # A total beyond the limit is refused at its first chunk, before a byte is stored.
        huge = self.chunks(10 ** 12, os.urandom(12 * MIB), MIB, "127.0.0.2")
        self.assertEqual(huge, [OVERLOADED], self.details())
        # Two uploads of 8 MiB: the second is refused the chunk that would pass the limit.
        first = os.urandom(8 * MIB)
        self.assertEqual(self.chunks(len(first), first, MIB, "127.0.0.2")[-1],
                         b"Success: %d,0,0\r\n" % len(first))
        second = self.chunks(8 * MIB, os.urandom(8 * MIB), MIB, "127.0.0.3")
        self.assertEqual(second, [b"Success: %d,0,0\r\n" % (n * MIB) for n in (1, 2)] + [OVERLOADED],
                         self.details())
        self.assertLessEqual(tree_bytes(BUFFER), 10 * MIB)
        self.wait_for_log("Overloaded buffer directory reached, maxsize=10485760 bytes, maxcount=10000")
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_one_host_holds_a_bounded_share_of_the_unfinished_uploads(self):
        self.prepare_relay(("UploadManager", "BufferDirectoryMaxCount", "300"),
                           ("PostFile", "MaxUploadsPerAddress", "100"))
        # More one-byte starts than the whole count limit, on one kept-alive connection.
        connection = http.client.HTTPConnection("127.0.0.1", RELAY_PORT, timeout=harness.scaled(30),
                                                source_address=("127.0.0.2", 0))
        taken = refused = 0
        for n in range(305):
            connection.request("POST", "/PostFile?sha1=%040x&range=0,0,2" % n, body=b"a")
            body = connection.getresponse().read()
            if body == b"Success: 1,0,0\r\n":
                taken += 1
            else:
                self.assertEqual(body, OVERLOADED)
                refused += 1
        connection.close()
        self.assertEqual((taken, refused), (100, 205), self.details())
        self.assertEqual(len(os.listdir(TEMP)), 100)
        # Another host's uploads go on.
        data = b"another host's file"
        other = self.post(POST_FILE, "sha1=%s&range=0,%d,%d" % (hashlib.sha1(data).hexdigest(), len(data) - 1,
                                                                 len(data)), data, source="127.0.0.3")
        self.assertEqual(other.body, b"Success: %d,0,0\r\n" % len(data), self.details())
        self.wait_for_log("Overloaded buffer directory reached for 127.0.0.2, maxuploadsperaddress=100")
        self.assertEqual(self.stop_relay(), 0, self.details())
