"""The mirror-request endpoint through the relay's binary: the HTML report and the deflated XML report of an
empty download state, then of a state holding one failed download, which a DownloadRequest post made (the
parent answers Available but lacks the file, so the relay's attempt fails), and the retry of that action;
the HTML report of 5,000 actions streamed without the relay's memory growing with it."""

import glob
import hashlib
import sqlite3
import subprocess
import time
import urllib.parse
import zlib

import harness
from harness import RELAY_PORT, Scenario

PARENT_DOWNLOAD_REQUEST = "/cgi-bin/kventerprise/clientregister.exe/DownloadRequest"
PARENT_MIRROR = "/cgi-bin/kventerprise/clientregister.exe/kvmirror/downloads/"
BASE = "http://127.0.0.1:%d/" % RELAY_PORT
EXE = "cgi-bin/kventerprise/QRNMirrorRequest.exe"
CONTENT = b"a file the relay cannot get for action 3\n"
SHA1 = hashlib.sha1(CONTENT).hexdigest()
URL = "http://files.example/a.bin?x=1&y=2"
TARGET = "aid=3,index=null,sha1=%s,size=%d,url=%s" % (
    SHA1, len(CONTENT), urllib.parse.quote(URL, safe="").lower())
HEAD = ("<HTML><HEAD>\r\n<TITLE>Download Status Report</TITLE>\r\n</HEAD><BODY>\r\n"
        "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n<STYLE TYPE=\"text/css\">\r\n"
        "<!--\r\n.indented\r\n   {\r\n   padding-left: 20pt;\r\n   padding-right: 20pt;\r\n   }\r\n-->\r\n"
        "</STYLE>\r\n")


def section(title, content=""):
    return "<P><b>%s:</b><DIV CLASS=\"indented\">\r\n%s</DIV></P>\r\n" % (title, content)


class MirrorRequestEndpoint(Scenario):
    DEADLINE_SECONDS = 120

    def get(self, path, *arguments):
        got = self.curl("-o", "-", "-D", "/dev/stderr", *arguments, BASE + path)
        self.assertEqual(got.returncode, 0, "curl %s: %s" % (path, got.stderr.decode(errors="replace")))
        return got.stderr.decode(errors="replace"), got.stdout

    def text_report(self):
        return self.get(EXE + "/-textreport")[1]

    def deflated_report(self):
        head, body = self.get("QRNMirrorRequest/-compressedtextreport")
        self.assertIn("Content-Encoding: deflate\r\n", head)
        return zlib.decompress(body)

    def well_formed(self, document):
        lint = subprocess.run(["xmllint", "--noout", "-"], input=document, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(lint.returncode, 0, lint.stderr.decode(errors="replace"))

    def test_reports_of_an_empty_state_and_of_a_failed_download(self):
        answer = "0\naid=3,index=null,sha1=%s,status=Available\n" % SHA1
        # The parent lacks the file and its own URL is not tried: the attempt fails.
        self.prepare(relay_settings=harness.client_setting("QRNGather", "Download", "CheckInternetFlag", "0"))
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": answer}],
                                 PARENT_MIRROR + "sha1/" + SHA1: [{"status": 404}]})
        self.start_serving()

        head, page = self.get("QRNMirrorRequest")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("Content-Type: text/html\r\n", head)
        self.assertEqual(page.decode(), HEAD + section("Failed") + section("Ready") + section("In process") +
                         section("Pending") + "</BODY></HTML>")
        self.assertEqual(self.deflated_report(),
                         b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DownloadReport></DownloadReport>")

        posted = self.curl("--data-binary", "0\n" + TARGET + "\n", BASE + "DownloadRequest").stdout.decode()
        self.assertIn("status=InProcess", posted, self.details())
        self.wait_for_requests(lambda r: r["target"] == PARENT_DOWNLOAD_REQUEST, 1, 30, "the parent asked")
        harness.wait_until(lambda: b"<State>FAILED</State>" in self.text_report(), 30, "the download failed")

        # Two reports are the same bytes unless the minutes to the retry changed between them.
        harness.wait_until(lambda: self.deflated_report() == self.text_report(), 30,
                           "the deflated report inflating to the text report")
        document = self.text_report()
        self.well_formed(document)
        self.assertIn(b"<URL><![CDATA[" + URL.encode() + b"]]></URL>", document)
        self.assertIn(b"\t\t<State>Failed</State>\n", document)

        page = self.get(EXE + "/-report")[1].decode()
        failed = page[page.index("<b>Failed:</b>"):page.index("<b>Ready:</b>")]
        self.assertIn("<P>Action: 3 <A HREF=\"/%s/-retry?id=3\">Retry Mirror Request</A>" % EXE, failed)
        self.assertIn(": " + URL.replace("&", "&amp;"), failed)
        self.assertIn("<br>Error Status: Error downloading {%s}: " % TARGET, failed)
        self.assertTrue(page.endswith("</BODY></HTML>"))

        head, body = self.get(EXE + "/-retry?id=3")
        self.assertIn("x-qrn-download-mirror-status: 1\r\n", head)
        self.assertIn(b"Request retry started.", body)
        head, body = self.get(EXE + "/-retry?id=4")
        self.assertIn(b"That download has not failed.", body)
        self.assertEqual(self.stop_relay(), 0, self.details())


class MirrorRequestLargeReport(Scenario):
    DEADLINE_SECONDS = 180
    ACTIONS = 5000

    def status_kib(self, field):
        with open("/proc/%d/status" % self.relay.pid) as f:
            return int([line for line in f if line.startswith(field + ":")][0].split()[1])

    def write_rows(self, db):
        now = int(time.time()) - 90
        c = sqlite3.connect(db, isolation_level=None)
        c.execute("begin")
        for action in range(1, self.ACTIONS + 1):
            c.execute("insert into URL_REQUESTS values (?, 3, ?, 0, null, null)", (action, now))
            for index in (1, 2):
                url = "http://files.example/actions/%d/%s/%d.bin" % (action, "p" * 160, index)
                c.execute("insert into INDEXED_DOWNLOADS values (?, ?, ?, 'sha1', ?, 1000, null, 4, ?, 1, 2, ?)",
                          (action, index, url, hashlib.sha1(url.encode()).hexdigest().encode(), now,
                           "http failure code 404 for %s & more" % url))
        c.execute("commit")
        c.close()

    def test_the_html_report_of_many_actions_streams(self):
        self.prepare()
        self.start_parent(paths={})
        self.start_serving()
        self.assertEqual(self.stop_relay(), 0, self.details())
        found = glob.glob("/var/opt/QRNRelay/**/DownloadState.db", recursive=True)
        self.assertEqual(len(found), 1, found)
        self.write_rows(found[0])
        # The address sanitizer (when built with it) keeps no freed memory: only what the relay holds counts.
        with harness.lean_allocator():
            self.start_serving()
        # A first small answer, so that the serving threads and their buffers exist before the measure.
        self.curl("-o", "/dev/null", BASE + "QRNMirrorRequest/-version")
        before = self.status_kib("VmHWM")
        got = self.curl("-o", "-", BASE + EXE, seconds=120)
        self.assertEqual(got.returncode, 0, got.stderr)
        page = got.stdout
        self.assertGreater(len(page), 6 << 20)
        self.assertEqual(page.count(b"<P>Action: "), self.ACTIONS)
        self.assertTrue(page.endswith(b"</BODY></HTML>"))
        grown = self.status_kib("VmHWM") - before
        self.assertLess(grown, 64 * 1024, "the relay's peak grew by %d KiB for a page of %d bytes" %
                        (grown, len(page)))
        self.assertEqual(self.stop_relay(), 0, self.details())
