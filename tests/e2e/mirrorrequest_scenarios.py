"""The mirror-request endpoint through the relay's binary: the HTML report and the deflated XML report of an
empty download state, then of a state holding one failed download, which a DownloadRequest post made (the
parent answers Available and the relay's attempt fails), and the retry of that action."""

import hashlib
import subprocess
import urllib.parse
import zlib

import harness
from harness import RELAY_PORT, Scenario

PARENT_DOWNLOAD_REQUEST = "/cgi-bin/kventerprise/clientregister.exe/DownloadRequest"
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
        self.prepare()
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": answer}]})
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
