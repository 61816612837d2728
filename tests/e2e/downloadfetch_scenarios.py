"""The download fetch path through the relay's binary: a client's request for a file by its SHA-256 digest is
asked of the parent, fetched from the parent's download mirror (broken off once, resumed with a range) and
served on the relay's own mirror path; a miss on the relay's mirror path for an action's file is fetched the
same way, the action's download list first."""

import hashlib
import os
import select
import socket
import urllib.parse

import harness
from harness import RELAY_PORT, Scenario

PARENT = "/cgi-bin/kventerprise/clientregister.exe"
PARENT_DOWNLOAD_REQUEST = PARENT + "/DownloadRequest"
MIRROR = "http://127.0.0.1:%d/kvmirror/downloads/" % RELAY_PORT
DYNAMIC = bytes(range(256)) * 300
INDEXED = b"the first file of action 3\n" * 400
# Half of each file, then the connection closes.
BREAK = 5000


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def broken_then_resumed(path):
    """The answers of one mirror path: broken off once, then the rest as a file server gives it."""
    return [{"file": path, "break_after": BREAK}, {"file": path, "range": True}]


class DownloadFetch(Scenario):
    DEADLINE_SECONDS = 150

    def get(self, path):
        return self.curl_get(MIRROR + path)

    def mirror_gets(self, path):
        wanted = PARENT + "/kvmirror/downloads/" + path
        return [r for r in self.requests() if r["method"] == "GET" and r["target"] == wanted]

    def ranges(self, path):
        return [dict((k.lower(), v) for k, v in r["fields"]).get("range") for r in self.mirror_gets(path)]

    def prepare_fetch(self):
        # A failed attempt is retried at the next pass; only the parent is asked, never a file's own URL.
        settings = harness.client_setting("QRNGather", "Download", "CacheSynchronizeIntervalSeconds", "1")
        settings += harness.client_setting("QRNGather", "Download", "RetryMinutes", "0")
        settings += harness.client_setting("QRNGather", "Download", "CheckInternetFlag", "0")
        self.prepare(relay_settings=settings)

    def test_a_requested_file_is_fetched_from_the_parent_resumed_and_served(self):
        self.prepare_fetch()
        dynamic = os.path.join(self.work, "dynamic.bin")
        harness.write_file(dynamic, DYNAMIC)
        digest = sha256(DYNAMIC)
        url = urllib.parse.quote("http://files.example/d.bin", safe="").lower()
        target = "aid=3,index=null,sha1=null,size=%d,url=%s,sha256=%s" % (len(DYNAMIC), url, digest)
        self.start_parent(paths={
            PARENT_DOWNLOAD_REQUEST: [{"body": "0\naid=3,index=null,sha256=%s,status=Available\n" % digest}],
            PARENT + "/kvmirror/downloads/sha256/" + digest: broken_then_resumed(dynamic)})
        self.start_serving()

        asked = self.curl("--data-binary", "0\n" + target + "\n",
                          "http://127.0.0.1:%d/DownloadRequest" % RELAY_PORT)
        self.assertIn(b"status=InProcess", asked.stdout, self.details())
        harness.wait_until(lambda: self.get("sha256/" + digest) == (200, DYNAMIC), 60,
                           "the fetched file served on the relay's mirror path")
        self.assertEqual(self.ranges("sha256/" + digest), ["bytes=0-", "bytes=%d-" % BREAK], self.details())
        self.assertEqual(sha256(self.get("sha256/" + digest)[1]), digest)
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_miss_on_the_mirror_path_is_fetched_with_its_list(self):
        self.prepare_fetch()
        indexed = os.path.join(self.work, "indexed.bin")
        harness.write_file(indexed, INDEXED)
        listing = "+\r\n3\r\nhttp://files.example/1.bin\r\nsha1:%s\r\n" % sha1(INDEXED)
        self.start_parent(paths={PARENT + "/kvmirror/downloads/3/dl_3": [{"body": listing}],
                                 PARENT + "/kvmirror/downloads/3/1": broken_then_resumed(indexed)})
        self.start_serving()

        self.assertEqual(self.get("3/1")[0], 404)
        harness.wait_until(lambda: self.get("3/1") == (200, INDEXED), 60, "the missing file fetched and served")
        self.assertEqual(self.ranges("3/dl_3"), ["bytes=0-"], self.details())
        self.assertEqual(self.ranges("3/1"), ["bytes=0-", "bytes=%d-" % BREAK], self.details())
        self.assertEqual(self.get("3/0")[0], 200, "the action is complete")
        self.assertEqual(self.stop_relay(), 0, self.details())


class DownloadOwnURLOnThisHost(Scenario):
    """A client names a URL on the relay's own loopback: when the parent's mirror lacks the file, the relay
    does not fetch it (the download fails with the reason), unless the setting allows local addresses."""
    DEADLINE_SECONDS = 150
    REPORT = "http://127.0.0.1:%d/cgi-bin/kventerprise/QRNMirrorRequest.exe/-report" % RELAY_PORT

    def attack(self, allow):
        # The loopback service the URL points at; held for the whole scenario.
        service = socket.socket()
        self.addCleanup(service.close)
        service.bind(("127.0.0.1", 0))
        service.listen(8)
        url = "http://127.0.0.1:%d/internal/admin?delete=all" % service.getsockname()[1]
        content = b"whatever the client claims the file is\n"
        digest = sha1(content)
        settings = harness.client_setting("QRNGather", "Download", "RetryMinutes", "60")
        if allow:
            settings += harness.client_setting("QRNGather", "Download", "AllowLocalAddressesFlag", "1")
        self.prepare(relay_settings=settings)
        self.start_parent(paths={
            PARENT_DOWNLOAD_REQUEST: [{"body": "0\naid=3,index=null,sha1=%s,status=Available\n" % digest}],
            PARENT + "/kvmirror/downloads/sha1/" + digest: [{"status": 404}]})
        self.start_serving()
        target = "aid=3,index=null,sha1=%s,size=%d,url=%s" % (
            digest, len(content), urllib.parse.quote(url, safe="").lower())
        asked = self.curl("--data-binary", "0\n" + target + "\n",
                          "http://127.0.0.1:%d/DownloadRequest" % RELAY_PORT)
        self.assertIn(b"status=InProcess", asked.stdout, self.details())
        return service, url

    def test_a_url_on_loopback_is_refused(self):
        service, url = self.attack(allow=False)
        harness.wait_until(lambda: b"Refused to fetch" in self.curl(self.REPORT).stdout, 60,
                           "the download failed with its reason")
        page = self.curl(self.REPORT).stdout.decode(errors="replace")
        self.assertIn("Refused to fetch %s from 127.0.0.1 (loopback)" % url, page)
        self.assertEqual(select.select([service], [], [], 0)[0], [], "the relay connected to the service")
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_the_setting_lets_the_relay_fetch_from_loopback(self):
        service, _ = self.attack(allow=True)
        harness.wait_until(lambda: select.select([service], [], [], 0)[0], 60, "the relay's connection")
        self.assertEqual(self.stop_relay(), 0, self.details())
