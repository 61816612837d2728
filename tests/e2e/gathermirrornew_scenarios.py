"""The newer gather-mirror endpoint through the relay's binary: a gather of the latest version asked for by
URL reaches the scripted parent as the site's gather request, the status report reads to its end and the
connection closes, and a foreign Referer is refused with nothing asked."""

import socket
import time

import harness
from gather_scenarios import SITE, state_files
from harness import RELAY_PORT, Scenario

ENDPOINT = "http://127.0.0.1:%d/QRNGatherMirrorNew" % RELAY_PORT
# What the gather asks of the parent: the site's version, then the site itself from its gather mirror.
QUESTION = "/cgi-bin/kventerprise/clientregister.exe/cgi-bin/kventerprise/qrngathermirror.exe/"
GATHER_PATH = "/cgi-bin/kventerprise/QRNGatherMirror.exe"


class GatherMirrorNewEndpoint(Scenario):
    DEADLINE_SECONDS = 90

    def gather_requests(self):
        return [r for r in self.requests() if r["target"].split("?", 1)[0].lower() == GATHER_PATH.lower() and
                r["target"].split("?", 1)[1].startswith("url=%s&" % SITE)]

    def test_gather_latest_reaches_the_parent_and_the_report_ends(self):
        self.prepare()
        state_files(1, SITE, 5, "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites/enterprisemirror_1_5", time.time())
        self.start_parent(paths={QUESTION + "-siteversion?url=%s&useCRC=0" % SITE:
                                 [{"fields": [["x-qrn-siteversion", "5"]]}],
                                 QUESTION + "-siteversion?url=%s&useCRC=1" % SITE:
                                 [{"fields": [["x-qrn-siteversion", "0"]]}],
                                 GATHER_PATH: [{"status": 404}]})
        self.start_serving()

        # A foreign page's link: refused, nothing queued.
        refused = self.curl("-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "Referer: http://other:%d/" % RELAY_PORT, ENDPOINT + "/-gatherlatest?url=" + SITE)
        self.assertEqual(refused.stdout, b"401", self.details())
        self.assertEqual(self.gather_requests(), [], self.details())

        got = self.curl("-i", ENDPOINT + "/-gatherlatest?url=" + SITE)
        self.assertIn(b"\r\nx-qrn-gather-mirror-status: 1,0\r\n", got.stdout, self.details())
        self.assertIn(b"Asked parent for latest version of site \"%s\"." % SITE.encode(), got.stdout)
        self.wait_for_requests(lambda r: r in self.gather_requests(), 1, 30, "the site's gather request")

        # The report has no length: the relay's close ends it, for a client that asked to keep the connection.
        with socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=harness.scaled(10)) as sock:
            sock.sendall(("GET /cgi-bin/kventerprise/QRNGatherMirrorNew.exe HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                          "Connection: keep-alive\r\n\r\n" % RELAY_PORT).encode())
            report = harness.read_to_close(sock)
        self.assertTrue(report.startswith(b"HTTP/1.1 200 OK\r\nDate: "), report)
        self.assertNotIn(b"Content-Length", report)
        self.assertTrue(report.endswith(b"</DIV></P>\r\n</BODY></HTML>\r\n"), report)
        self.assertIn(b"Url: " + SITE.encode(), report)

        started = time.monotonic()
        self.assertEqual(self.stop_relay(3), 0, self.details())
        self.assertLess(time.monotonic() - started, harness.scaled(3))
