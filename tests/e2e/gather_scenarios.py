"""The gather state through the relay's binary: a state holding a committed external site, whose expected
version the relay asks of the scripted parent when the command poll lists it, once per polling period."""

import hashlib
import os
import re
import struct
import time

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import fetch_commands

INBOX = "/var/opt/QRNRelay/Mirror Server/inbox"
SITE = "http://sites.example:80/cgi-bin/kvgather/ExternalSite"
# The version question's path goes right after the agent's parent setting, path and all.
SITE_VERSION_PATH = "/cgi-bin/kventerprise/clientregister.exe/cgi-bin/kventerprise/qrngathermirror.exe/-siteversion"


def state_files(site_id, url, version, folder, requested):
    """The site-ID map and the gather state of one committed site, as the relay writes them."""
    id_map = ('<?xml version="1.0"?>\r\n<URLtoID NextID="%d">\r\n\t<UrlToIdPair ID="%d">%s</UrlToIdPair>\r\n'
              '</URLtoID>' % (site_id + 1, site_id, url))
    when = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(requested))
    state = ('<?xml version="1.0"?>\r\n<GatherStatus ActionSiteEpoch="Thu, 01 Jan 1970 00:00:00 +0000">\r\n'
             '\t<SiteStatus SiteID="%d" CommittedLocation="%s" CommittedVersion="%d" CommittedManyVersion="" '
             'Status="GatherComplete" LastRequestedTime="%s"></SiteStatus>\r\n</GatherStatus>'
             % (site_id, folder, version, when))
    harness.write_file(os.path.join(INBOX, "kvemapfile.xml"), id_map)
    harness.write_file(os.path.join(INBOX, "GatherState.xml"), state)


class ExpectedSiteVersions(Scenario):
    DEADLINE_SECONDS = 60

    def poll(self):
        return fetch_commands(self)

    def version_questions(self):
        return [r for r in self.requests() if r["target"].split("?", 1)[0].lower() == SITE_VERSION_PATH]

    def test_the_command_poll_lists_the_expected_version_the_parent_gave(self):
        self.prepare()
        state_files(1, SITE, 5, "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites/enterprisemirror_1_5", time.time())
        # The version, and the checksum of the many-part version (a site of one version has none); the head
        # field in a case of its own.
        question = SITE_VERSION_PATH + "?url=" + SITE + "&useCRC="
        self.start_parent(paths={question + "0": [{"fields": [["X-QRN-SITEVERSION", "12"]]}],
                                 question + "1": [{"head": "x-qrn-siteversion: 0\r\n"}]})
        self.start_serving()

        first = self.poll()
        self.assertEqual((first.code, first.status), (0, 200), self.details())
        line = b"x-qrn-command-hasiteversion: " + SITE.encode() + b" 0 12\r\n"
        self.assertIn(line, first.body, self.details())
        asked = self.version_questions()
        self.assertEqual(len(asked), 2, self.details())
        self.assertEqual([r["target"].split("?", 1)[1] for r in asked],
                         ["url=%s&useCRC=0" % SITE, "url=%s&useCRC=1" % SITE])

        # Within the polling period the stored values answer.
        second = self.poll()
        self.assertEqual(second.status, 200, self.details())
        self.assertIn(line, second.body)
        self.assertEqual(len(self.version_questions()), 2, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


MIRROR_PATH = "/mirror"
CONNECTIVITY_PATH = MIRROR_PATH + "/ConnectivityTest"
CONTENT = "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites"
# The masthead's gather URL (harness.Deployment.masthead): the test deployment's action site.
ACTION_SITE = "http://127.0.0.1:%d/cgi-bin/kvgather/actionsite" % harness.PARENT_PLAIN_PORT


def list_document(version, files):
    """The single-version file list of the named files, each hashed with SHA-256."""
    text = 'Content-Type: multipart/x-directory2; boundary="EB"\nversion: %d\n\n' % version
    for name, content in files:
        text += ("--EB\n\nname: %s\nurl: http://host/files/%s\ntype: FILE\n"
                 "modified: Tue, 01 Dec 2026 10:00:00 +0000\nsize: %d\nhashinfo: sha256, %s\n"
                 % (name, name, len(content), hashlib.sha256(content).hexdigest()))
    return text + "--EB--\n"


def directory_archive(entries):
    """The relay's plain directory archive of (name, bytes) entries: per record "_", the name's length with
    its zero byte, the name and the zero, the date's length and text, the 4-byte size little-endian, the
    content; "_" and a zero length end it."""
    date = b"Tue, 01 Dec 2026 10:00:00 +0000"
    out = b""
    for name, content in entries:
        raw = name.encode()
        out += b"_" + bytes([len(raw) + 1]) + raw + b"\0" + bytes([len(date)]) + date
        out += struct.pack("<I", len(content)) + content
    return out + b"_\0"


class GatherMainLoop(Scenario):
    """The gather main loop in the binary: the parent's connectivity test through the download mirror URL,
    a signed archive of the action site dropped into the inbox and then served, and a prompt stop."""

    DEADLINE_SECONDS = 90

    def signed(self, document):
        source = os.path.join(self.work, "list.txt")
        signed = os.path.join(self.work, "list-signed.txt")
        harness.write_file(source, document)
        made = harness.run(["sh", harness.MAKER, "masthead", self.deployment.dir, "owner",
                            source, signed, "registrar"])
        self.assertEqual(made.returncode, 0, made.stderr)
        return open(signed, "rb").read()

    def stored_result(self):
        found = re.search(rb"(?m)^ConnectivityTestResult\s*=\s*(.*)$", open(harness.RELAY_CONFIG, "rb").read())
        return found.group(1).strip().decode() if found else None

    def test_connectivity_test_archive_served_and_stop(self):
        mirror = "http://127.0.0.1:%d%s" % (harness.PARENT_PLAIN_PORT, MIRROR_PATH)
        self.prepare(relay_settings=harness.native_section("Razedaredu Riraro\\GatherService",
                                                           [("DownloadMirror URL", mirror)]) +
                     harness.client_setting("QRNGather", "Download", "CheckInternetFlag", "0"))
        self.start_parent(paths={CONNECTIVITY_PATH: [{"status": 200}]})
        self.start_serving()

        self.wait_for_requests(lambda r: r["target"] == CONNECTIVITY_PATH and r["method"] == "GET", 1, 30,
                               "the connectivity test")
        harness.wait_until(lambda: self.stored_result() is not None, 30, "the stored result word")
        self.assertEqual(self.stored_result(), "7", self.details())

        files = [("readme.txt", b"the action site's readme\n"), ("tool.bin", bytes(range(256)) * 3)]
        manifest = ("7\n12\n%s\n" % ACTION_SITE).encode()
        archive = directory_archive([("Manifest", manifest), ("__sdirlist", self.signed(list_document(12, files)))]
                                    + files)
        # Whole before the loop can see it: written beside, then renamed to its pattern.
        harness.write_file(os.path.join(INBOX, "incoming.tmp"), archive)
        os.rename(os.path.join(INBOX, "incoming.tmp"), os.path.join(INBOX, "archive_actionsite"))
        harness.wait_until(lambda: not os.path.exists(os.path.join(INBOX, "archive_actionsite")), 30,
                           "the archive taken")
        folders = [f for f in os.listdir(CONTENT) if f.endswith("_12")]
        self.assertEqual(len(folders), 1, "%s%s" % (os.listdir(CONTENT), self.details()))
        self.assertRegex(folders[0], r"^enterprisemirror_\d+_12$")
        for name, content in files:
            got = self.curl("-o", "-", "-w", "\n%{http_code}",
                            "http://127.0.0.1:%d/kvmirror/kvsites/%s/%s" % (RELAY_PORT, folders[0], name))
            body, _, code = got.stdout.rpartition(b"\n")
            self.assertEqual((code, body), (b"200", content), self.details())

        started = time.monotonic()
        self.assertEqual(self.stop_relay(3), 0, self.details())
        self.assertLess(time.monotonic() - started, harness.scaled(3))
