"""The download request endpoint through the relay's binary: a target the relay lacks is answered InProcess
and asked of the parent in one post, and once its file is in the download cache it is answered Available."""

import hashlib
import os
import urllib.parse

import harness
from harness import RELAY_PORT, Scenario

# The agent's parent setting, path and all, with the endpoint's name added.
PARENT_DOWNLOAD_REQUEST = "/cgi-bin/kventerprise/clientregister.exe/DownloadRequest"
CACHE = "/var/opt/QRNRelay/wwwrootqrn/kvmirror/downloads/sha1"
CONTENT = b"a file the relay downloads for action 3\n"
SHA1 = hashlib.sha1(CONTENT).hexdigest()
TARGET = "aid=3,index=null,sha1=%s,size=%d,url=%s" % (
    SHA1, len(CONTENT), urllib.parse.quote("http://files.example/a.bin", safe="").lower())


def answer(status):
    return "0\naid=3,index=null,sha1=%s,status=%s\n" % (SHA1, status)


class DownloadRequestEndpoint(Scenario):
    DEADLINE_SECONDS = 90

    def ask(self):
        return self.curl("--data-binary", "0\n" + TARGET + "\n",
                         "http://127.0.0.1:%d/DownloadRequest" % RELAY_PORT).stdout.decode()

    def posts(self):
        return [r for r in self.requests() if r["target"] == PARENT_DOWNLOAD_REQUEST]

    def test_a_missing_target_is_asked_of_the_parent_and_a_cached_one_is_available(self):
        # The cache looks at its directory every second.
        self.prepare(relay_settings=harness.client_setting("QRNGather", "Download",
                                                           "CacheSynchronizeIntervalSeconds", "1"))
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": answer("InProcess")}]})
        self.start_serving()

        self.assertEqual(self.ask(), answer("InProcess"), self.details())
        self.wait_for_requests(lambda r: r["target"] == PARENT_DOWNLOAD_REQUEST, 1, 30, "the parent asked")
        posted = self.posts()
        self.assertEqual([(r["method"], r["body"]) for r in posted], [("POST", "0\n" + TARGET + "\n")])

        harness.write_file(os.path.join(CACHE, SHA1), CONTENT)
        harness.wait_until(lambda: self.ask() == answer("Available"), 30, "the cached file available")
        # Still submitted: not asked again within the retry interval.
        self.assertEqual(len(self.posts()), 1, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
