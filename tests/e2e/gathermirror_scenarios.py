"""The older gather-mirror endpoint and the site-file endpoint through the relay's binary: the version reply's
bytes on both paths (curl and a raw socket), the site and root version questions passed to the scripted
parent, "kvsites" files with its refusals, and a prompt stop of the gather thread the endpoint owns."""

import os
import socket
import time

import harness
from gather_scenarios import SITE, state_files
from harness import RELAY_PORT, Scenario

PATHS = ("/QRNGatherMirror", "/cgi-bin/kventerprise/QRNGatherMirror.exe")
# The relay's questions go right after the agent's parent setting, path and all.
QUESTION = "/cgi-bin/kventerprise/clientregister.exe/cgi-bin/kventerprise/qrngathermirror.exe/"
VERSION_END = b"QRNGather version 10.0.5.50(1)\r\n</BODY></HTML>\r\n"
HEAD_NAMES = [b"Date", b"MIME-Version", b"Expires", b"Pragma", b"Cache-Control", b"Cache-Control",
              b"Content-Type", b"Strict-Transport-Security", b"Content-Length", b"x-qrn-gather-mirror-status"]


def raw_get(target, agent):
    """The answer's bytes to a GET written by hand, read until the relay closes."""
    with socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=harness.scaled(10)) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\n\r\n"
                      % (target, RELAY_PORT, agent)).encode())
        return harness.read_to_close(sock)


def split(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0], [tuple(line.split(b": ", 1)) for line in lines[1:]], body


class GatherMirrorEndpoint(Scenario):
    DEADLINE_SECONDS = 90

    def check_version_reply(self, answer, status_line):
        first, fields, body = split(answer)
        self.assertEqual(first, status_line, answer)
        self.assertEqual([name for name, _ in fields], HEAD_NAMES, answer)
        values = dict(fields)
        self.assertEqual(values[b"Content-Length"], str(len(body)).encode(), answer)
        self.assertEqual(values[b"x-qrn-gather-mirror-status"], b"1", answer)
        self.assertTrue(body.endswith(VERSION_END), answer)

    def test_versions_site_files_and_stop(self):
        self.prepare()
        state_files(1, SITE, 5, "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites/enterprisemirror_1_5", time.time())
        self.start_parent(paths={QUESTION + "-siteversion?url=%s&useCRC=0" % SITE:
                                 [{"fields": [["x-qrn-siteversion", "12"]]}],
                                 QUESTION + "-rootversion?url=%s&useCRC=0" % SITE:
                                 [{"fields": [["x-qrn-rootserver-siteversion", "33"]]}]})
        site_file = os.path.join(harness.DOCUMENT_ROOT, "kvsites", "a", "b.txt")
        harness.write_file(site_file, b"a site file\n" * 400)
        harness.write_file(os.path.join(harness.DOCUMENT_ROOT, "outside.txt"), b"not a site file")
        self.start_serving()

        for path in PATHS:
            for agent in ("Kelvar QRNGather", "curl"):
                self.check_version_reply(raw_get(path + "/-version", agent), b"HTTP/1.1 200")
            got = self.curl("-i", "-A", "Kelvar QRNGather", "http://127.0.0.1:%d%s/-version" % (RELAY_PORT, path))
            self.check_version_reply(got.stdout, b"HTTP/1.1 200")
        unknown = raw_get(PATHS[0] + "/-VERSION", "Kelvar QRNGather")
        self.assertEqual(split(unknown)[0], b"HTTP/1.1 404", unknown)
        self.assertTrue(split(unknown)[2].endswith(b"Unknown command.(6)\r\n</BODY></HTML>\r\n"), unknown)

        site = self.curl("-i", "http://127.0.0.1:%d%s/-siteversion?url=%s" % (RELAY_PORT, PATHS[0], SITE))
        self.assertEqual(split(site.stdout)[2], b"x-qrn-siteversion: 12\r\n", repr(site.stdout) + self.details())
        root = self.curl("-i", "http://127.0.0.1:%d%s/-rootversion?url=%s&useCRC=0" % (RELAY_PORT, PATHS[1], SITE))
        self.assertEqual(split(root.stdout)[2], b"x-qrn-rootserver-siteversion: 33\r\n",
                         repr(root.stdout) + self.details())
        self.assertEqual(len([r for r in self.requests() if "-rootversion" in r["target"]]), 1, self.details())

        got = self.curl("-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d/kvsites/a/b.txt" % RELAY_PORT)
        self.assertEqual(got.stdout, b"a site file\n" * 400 + b"\n200", self.details())
        for options, target, code in ((["-X", "POST", "--data-binary", "x"], "/kvsites/a/b.txt", b"405"),
                                      (["-X", "PUT", "--data-binary", "x"], "/kvsites/a/b.txt", b"405"),
                                      (["--path-as-is"], "/kvsites/a/%2e%2e/%2e%2e/outside.txt", b"400"),
                                      (["--path-as-is"], "/kvsites/a/b.txt%00", b"400")):
            got = self.curl(*options, "-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d%s" % (RELAY_PORT, target))
            body, _, status = got.stdout.rpartition(b"\n")
            self.assertEqual(status, code, target + self.details())
            self.assertNotIn(b"not a site file", body)

        started = time.monotonic()
        self.assertEqual(self.stop_relay(3), 0, self.details())
        self.assertLess(time.monotonic() - started, harness.scaled(3))
