"""The gather state through the relay's binary: a state holding a committed external site, whose expected
version the relay asks of the scripted parent when the command poll lists it, once per polling period."""

import os
import time

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import Answer

RELAY_REGISTER = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % RELAY_PORT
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
        return Answer(self.curl("-i", RELAY_REGISTER + "?RequestType=FetchCommands&ComputerID=%d" %
                                harness.COMPUTER_ID))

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
