"""Relay status through the relay's binary: a child's post to "relay-status" goes up, deflated, with the
relay's own entry at the next run of the report task (set to one minute)."""

import base64
import json
import os
import tempfile
import zlib

import harness
from harness import COMPUTER_ID, RELAY_PORT, Scenario
from registration_scenarios import Answer

STATUS = "http://127.0.0.1:%d/relay-status" % RELAY_PORT
CHILD = [{"ComputerID": 7, "Status": [{"SiteURL": "http://h/s", "SiteVersion": 3}]}]


class RelayStatus(Scenario):
    DEADLINE_SECONDS = 150

    def post(self, body, fields=()):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(body)
        try:
            arguments = ["-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@" + f.name]
            arguments += [a for field in fields for a in ("-H", field)]
            return Answer(self.curl(*arguments, STATUS))
        finally:
            os.unlink(f.name)

    def test_a_childs_post_goes_up_deflated_at_the_next_report(self):
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "IncomingRelayStatusPlugIn",
                                                           "UpdateAndSendRelayStatus", "1"))
        self.start_parent(paths={"/relay-status": [{"status": 200}]})
        self.start_serving()

        a = self.post(zlib.compress(json.dumps(CHILD).encode()), ("Content-Encoding: deflate",))
        self.assertEqual((a.status, a.body), (200, b""), self.details())
        got = Answer(self.curl("-i", STATUS))
        self.assertEqual((got.status, got.body), (405, b""))

        def report(r):
            return r.get("target") == "/relay-status"

        self.wait_for_requests(report, 1, 75, "the relay status report")
        sent = [r for r in self.requests() if report(r)][0]
        self.assertEqual(sent["method"], "POST")
        names = [name.lower() for name, _ in sent["fields"]]
        self.assertLess(names.index("content-encoding"), names.index("content-type"))
        fields = {name.lower(): value for name, value in sent["fields"]}
        self.assertEqual((fields["content-encoding"], fields["content-type"]), ("deflate", "application/json"))
        body = base64.b64decode(sent["body_base64"])
        self.assertEqual(body[0], 0x78)
        document = json.loads(zlib.decompress(body))
        ids = [entry["ComputerID"] for entry in document]
        self.assertEqual(ids, sorted(ids))
        self.assertIn(CHILD[0], document)
        self.assertIn(COMPUTER_ID, ids)
        self.assertEqual(self.stop_relay(), 0, self.details())
