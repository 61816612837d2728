"""The older gather-mirror endpoint and the site-file endpoint through the relay's binary: the version reply's
bytes on both paths (curl and a raw socket), the site and root version questions passed to the scripted
parent, "kvsites" files with its refusals, a prompt stop of the gather thread the endpoint owns, and a site
request that gathers the site from the parent and then serves its file list."""

import base64
import os
import socket
import struct
import time
import zlib

import harness
from gather_scenarios import ACTION_SITE, CONTENT, SITE, directory_archive, list_document, state_files
from harness import RELAY_PORT, Scenario

PATHS = ("/QRNGatherMirror", "/cgi-bin/kventerprise/QRNGatherMirror.exe")
# Where the relay asks its parent for a site's listing.
SITE_GATHER_PATH = "/cgi-bin/kventerprise/QRNGatherMirror.exe"
# The relay's questions go right after the agent's parent setting, path and all.
QUESTION = "/cgi-bin/kventerprise/clientregister.exe/cgi-bin/kventerprise/qrngathermirror.exe/"
VERSION_END = b"QRNGather version 10.0.5.50(1)\r\n</BODY></HTML>\r\n"
HEAD_NAMES = [b"Date", b"MIME-Version", b"Expires", b"Pragma", b"Cache-Control", b"Cache-Control",
              b"Content-Type", b"Strict-Transport-Security", b"Content-Length", b"x-qrn-gather-mirror-status"]


def raw_get(target, agent):
    """The answer's bytes to a GET written by hand that asks to close, read until the relay closes."""
    with socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=harness.scaled(10)) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\nConnection: close\r\n\r\n"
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


def wrapped(plain):
    """The compressed-file wrapper in which a parent serves a listing: signature, CRC-32 big-endian, zlib."""
    return b"##SC001\0" + struct.pack(">I", zlib.crc32(plain)) + zlib.compress(plain)


class SiteRequestOfAGatheredSite(Scenario):
    """The site request through the binary: a first request queues the gather of the action site, which the
    relay takes from the scripted parent (its listing and whole-site archive); then the file list with the
    mirror address under the "Hostname" setting, and nothing but an empty body for a client that is up to
    date."""

    DEADLINE_SECONDS = 120
    HOSTNAME = "http://relay.example:8052"

    def signed(self, document):
        """The document signed by the action site's owner."""
        source = os.path.join(self.work, "list.txt")
        signed = os.path.join(self.work, "list-signed.txt")
        harness.write_file(source, document)
        made = harness.run(["sh", harness.MAKER, "masthead", self.deployment.dir, "owner", source, signed,
                            "registrar"])
        self.assertEqual(made.returncode, 0, made.stderr)
        return open(signed, "rb").read()

    def site_request(self, *headers):
        options = ["-i", "-A", "Kelvar QRNGather"]
        for header in headers:
            options += ["-H", header]
        got = self.curl(*options, "http://127.0.0.1:%d%s?url=%s" % (RELAY_PORT, PATHS[1], ACTION_SITE))
        return split(got.stdout)

    def test_first_request_gathers_then_the_list_then_nothing_changed(self):
        self.prepare(relay_settings=harness.native_section("Razedaredu Riraro\\Installer",
                                                           [("Hostname", self.HOSTNAME)]))
        files = [("readme.txt", b"the action site's readme\n"), ("tool.bin", bytes(range(256)) * 3)]
        listing = self.signed(list_document(12, files))
        question = QUESTION + "-siteversion?url=%s&useCRC=" % ACTION_SITE
        self.start_parent(paths={
            question + "0": [{"fields": [["x-qrn-siteversion", "12"]]}],
            question + "1": [{"fields": [["x-qrn-siteversion", "0"]]}],
            SITE_GATHER_PATH: [{"body_base64": base64.b64encode(wrapped(listing)).decode(),
                                "fields": [["x-qrngather-single-fullsite-url", "/sites/full12"]]}],
            "/sites/full12": [{"body_base64": base64.b64encode(directory_archive(files)).decode()}],
            # The collected differences beside the archive: this site has none.
            "/sites/__alldiffs": [{"status": 404}]})
        self.start_serving()

        first, fields, _ = self.site_request()
        self.assertEqual(first, b"HTTP/1.1 404", fields)
        self.assertIn((b"x-qrn-gather-mirror-status", b"19"), fields, self.details())

        def committed():
            return [f for f in os.listdir(CONTENT) if f.endswith("_12")] if os.path.isdir(CONTENT) else []
        harness.wait_until(lambda: len(committed()) == 1, 60, "the gathered site's folder")
        folder = os.path.join(CONTENT, committed()[0])
        # The folder appears before the state commits it: ask until the relay serves it.
        harness.wait_until(lambda: self.site_request()[0] == b"HTTP/1.1 200", 30, "the committed site")

        first, fields, body = self.site_request("x-kelvar-client-site-version: 5")
        self.assertEqual(first, b"HTTP/1.1 200", self.details())
        values = dict(fields)
        self.assertEqual(values[b"x-qrn-gather-mirror-status"], b"1,12")
        self.assertEqual(values[b"x-qrn-http-local-addr"],
                         ("%s/kvmirror/kvsites/%s/" % (self.HOSTNAME, committed()[0])).encode())
        self.assertEqual(fields[-1], (b"content-length", str(len(body)).encode()))
        self.assertEqual(body, listing)
        self.assertEqual(body, open(os.path.join(folder, "__sdirlist"), "rb").read())

        _, fields, body = self.site_request("x-kelvar-client-site-version: 5", "x-kelvar-directory: signed")
        self.assertEqual(body, open(os.path.join(folder, "__sdirlistc"), "rb").read())
        self.assertEqual(zlib.decompress(body[12:]), listing)

        first, fields, body = self.site_request("x-kelvar-client-site-version: 12", "x-kelvar-client-valid: true")
        self.assertEqual(first, b"HTTP/1.1 200", self.details())
        self.assertEqual((fields[-1], body), ((b"content-length", b"0"), b""))
        self.assertEqual(len([r for r in self.requests() if r["target"] == "/sites/full12"]), 1, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


# ---- Made-up site URLs from one address, through the binary: the address introduces only its share of new
# sites, the others are answered as a full site-ID map is, the map file keeps no more of them, and the
# deployment's action site, asked for after the flood, is gathered at once. QRN_MADEUP_SITES sets the number
# of made-up URLs (66000 for the load figure); the relay's CPU time and resident size go to stderr.

import collections  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402

from gather_scenarios import INBOX  # noqa: E402

MADE_UP_COUNT = int(os.environ.get("QRN_MADEUP_SITES", "1000"))
# New sites one address may introduce in an hour.
MADE_UP_SHARE = 100
MADE_UP = "http://127.0.0.1:%d/cgi-bin/kvgather/madeup" % harness.PARENT_PLAIN_PORT


def ask_site(url, source):
    """The status line of the answer to a site request from the source address."""
    with socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=harness.scaled(30),
                                  source_address=(source, 0)) as sock:
        sock.sendall(("GET %s?url=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: Kelvar QRNGather\r\n"
                      "Connection: close\r\n\r\n" % (PATHS[0], url, RELAY_PORT)).encode())
        return harness.read_to_close(sock).split(b"\r\n", 1)[0]


def process_usage(pid):
    """CPU seconds and resident MB of the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return cpu, rss / 1024.0


class MadeUpSitesFromOneAddress(Scenario):
    DEADLINE_SECONDS = 120 + MADE_UP_COUNT // 20

    def test_one_address_fills_only_its_share_and_the_action_site_goes_first(self):
        self.prepare()
        # The parent has none of the made-up sites.
        self.start_parent(paths={SITE_GATHER_PATH: [{"status": 404}]})
        self.start_serving()
        cpu_before, rss_before = process_usage(self.relay.pid)

        statuses = collections.Counter()
        lock = threading.Lock()

        def flood(first):
            for i in range(first, MADE_UP_COUNT, 8):
                status = ask_site(MADE_UP + str(i), "127.0.0.2")
                with lock:
                    statuses[status] += 1
        started = time.monotonic()
        threads = [threading.Thread(target=flood, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        flood_seconds = time.monotonic() - started
        cpu_after, rss_after = process_usage(self.relay.pid)

        asked = time.monotonic()
        waited = "not within 60 s"
        try:
            self.assertEqual(ask_site(ACTION_SITE, "127.0.0.1"), b"HTTP/1.1 404", self.details())
            self.wait_for_requests(lambda r: r["target"].startswith(SITE_GATHER_PATH) and
                                   "actionsite" in r["target"], 1, 60, "the action site's gather")
            waited = "after %.2f s" % (time.monotonic() - asked)
        finally:
            with open(os.path.join(INBOX, "kvemapfile.xml")) as f:
                mapped = f.read().count("/madeup")
            sys.stderr.write("\n%d made-up URLs in %.1f s: %s; map holds %d of them; action site gathered %s; "
                             "relay CPU %.1f s -> %.1f s, resident %.0f MB -> %.0f MB\n"
                             % (MADE_UP_COUNT, flood_seconds, dict(statuses), mapped, waited, cpu_before,
                                cpu_after, rss_before, rss_after))
        self.assertLessEqual(mapped, MADE_UP_SHARE)
        self.assertEqual(statuses[b"HTTP/1.1 404"], MADE_UP_SHARE, statuses)
        self.assertEqual(statuses[b"HTTP/1.1 500 Internal Error"], MADE_UP_COUNT - MADE_UP_SHARE, statuses)
        self.assertEqual(self.stop_relay(), 0, self.details())
