"""Scenarios of the relay's persistent connection to its parent, its authenticating server and its reaction to
deployment changes.
"""

import os
import time

import harness
from harness import PARENT_TLS_PORT, RELAY_PORT, Scenario, heartbeats, held, persistent_answer

PARENT_URL = "https://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % PARENT_TLS_PORT
OPENED = "Relay persistent connection with " + PARENT_URL + " opened (heartbeat frequency to 1 seconds)"
PERSISTENT_FIELDS = {"x-qrn-persistent-connection": "1", "x-qrn-persistent-header": "1",
                     "x-qrn-persistentrelay-header": "1",
                     "x-kelvar-itclient-computerid": str(harness.COMPUTER_ID)}
COMPUTER_SUBJECT = "/organizationName=QRN Test/commonName=QRN Test Computer/name=ComputerID:4711"
NOTIFICATION = {"type": 1, "sites": ["ActionSite"], "version": 2}


def persistent_gets(scenario):
    return [r for r in scenario.requests() if r["kind"] == "persistent"]


class PersistentConnection(Scenario):
    def test_heartbeats_keep_it_a_notification_is_read_and_a_bad_index_asks_again(self):
        # Each part of the program waits for the scenario to have seen the part before: a loaded machine may
        # show the log line of the connection's opening after the whole of a timed program has run.
        program = [held("opened"), heartbeats(6), {"notification": NOTIFICATION}, held("notified"),
                   {"frame": [2, "what"]}, {"silence": True}]
        self.prepare()
        self.start_parent(persistent=[persistent_answer(1, program), persistent_answer(1, [heartbeats(60)])])
        self.start_serving()
        self.wait_for_log(OPENED)
        [get] = persistent_gets(self)
        self.assertEqual(get["method"], "GET")
        self.assertEqual(get["tls"] is not None, True, get)
        self.assertEqual(get["port"], PARENT_TLS_PORT)
        self.assertEqual(get["target"], "/cgi-bin/kventerprise/clientregister.exe")
        fields = {name.lower(): value for name, value in get["fields"]}
        for name, value in PERSISTENT_FIELDS.items():
            self.assertEqual(fields.get(name), value, name)
        names = [name.lower() for name, _ in get["fields"]]
        self.assertEqual([n for n in names if n in PERSISTENT_FIELDS], list(PERSISTENT_FIELDS))
        self.assertEqual(get["subject"], COMPUTER_SUBJECT)
        self.release("opened")

        # Six heartbeats, a second apart, keep the connection: the notification after them comes on the same
        # one (the parent's second connection sends heartbeats only). Counted from the log rather than timed
        # from here, since the server's start may take seconds after the connection opened.
        self.wait_for_log("Notification received on persistent connection", seconds=20)
        self.assertEqual(len(persistent_gets(self)), 1, self.details())
        texts = harness.log_texts()
        before = texts[:texts.index("Notification received on persistent connection")]
        self.assertGreaterEqual(before.count("Heartbeat received on persistent connection"), 6, self.details())
        self.release("notified")
        # Index 2 is no message: the connection ends and the relay asks again.
        self.wait_for_requests(lambda r: r["kind"] == "persistent", 2, 15, "second persistent GET")
        self.wait_for_log(OPENED, count=2)
        self.assertEqual(self.stop_relay(), 0, self.details())


class SilentParent(Scenario):
    def test_a_parent_that_stops_sending_is_dropped_and_asked_again(self):
        self.prepare()
        self.start_parent(persistent=[persistent_answer(1, [{"heartbeat": True}, {"silence": True}]),
                                      persistent_answer(1, [heartbeats(60)])])
        self.start_serving()
        self.wait_for_log(OPENED)
        started = time.monotonic()
        self.wait_for_log("Missing heartbeat on persistent connection", seconds=30)
        left = max(1, 30 - (time.monotonic() - started))
        self.wait_for_requests(lambda r: r["kind"] == "persistent", 2, left, "new persistent GET within 30 s")
        self.assertEqual(self.stop_relay(), 0, self.details())


class Retries(Scenario):
    def test_two_refusals_then_a_connection(self):
        self.prepare()
        refused = persistent_answer(None, status=503)
        self.start_parent(persistent=[refused, refused, persistent_answer(1, [heartbeats(60)])])
        self.start_serving()
        self.wait_for_log(OPENED, seconds=20)
        self.assertEqual([r["status"] for r in persistent_gets(self)], [503, 503, 200])
        texts = harness.log_texts()
        request = "Request Relay persistent connection to " + PARENT_URL
        lines = [request, request + " - Attempt 1", request + " - Attempt 2", OPENED]
        self.assertIsNotNone(harness.ordered(texts, lines), self.details())
        self.assertEqual(texts.count(request + " - Attempt 1"), 1, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_parent_certificate_of_a_foreign_ca_gets_no_connection(self):
        self.prepare()
        self.start_parent(certificate="foreignparent")
        self.start_serving()
        self.wait_for_log("An error occurred while opening a relay persistent connection to " + PARENT_URL)
        self.assertEqual(persistent_gets(self), [], self.details())
        self.assertFalse(any(t.startswith("Relay persistent connection with ") for t in harness.log_texts()))
        self.assertEqual(self.stop_relay(), 0, self.details())


class Authenticating(Scenario):
    def get(self, sock):
        return harness.closing_get(sock).split(b" ", 2)[1].decode()

    def post_news(self, sock):
        """The status of an empty notification batch posted to "notify", which asks for no descendant."""
        body = b"{}"
        sock.sendall(b"POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        return harness.read_to_close(sock).split(b" ", 2)[1].decode()

    def test_admission_by_address_scheme_and_certificate(self):
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "Comm", "Authenticating", "1"))
        self.start_parent()
        self.start_relay()
        self.wait_for_log(harness.SERVING)
        url = "http://127.0.0.1:%d/hello.txt" % RELAY_PORT
        harness.wait_until(lambda: self.curl("-o", "/dev/null", url).returncode == 0, 20, "the relay's port")
        cases = [
            ("plain HTTP from 127.0.0.2", lambda: self.curl("-o", "/dev/null", "-w", "%{http_code}", url,
                                                           source="127.0.0.2").stdout.decode(), "403"),
            ("TLS from 127.0.0.1 without certificate", lambda: self.get(self.tls_client()), "200"),
            ("server signing certificate from 127.0.0.2",
             lambda: self.get(self.tls_client("signing", source="127.0.0.2")), "200"),
            ("computer certificate from 127.0.0.2 for a file",
             lambda: self.get(self.tls_client("computer", source="127.0.0.2")), "403"),
            # Only this deployment's owner or the relay's client CA vouches: the root and the registrar are
            # shared with other deployments.
            ("this deployment's computer posts news",
             lambda: self.post_news(self.tls_client("computer", source="127.0.0.2")), "200"),
            ("another deployment's computer posts news",
             lambda: self.post_news(self.tls_client("othercomputer", source="127.0.0.2")), "403"),
            ("another deployment's server signing certificate",
             lambda: self.get(self.tls_client("othersigning", source="127.0.0.2")), "403"),
            ("a computer of a CA under the root posts news",
             lambda: self.post_news(self.tls_client("rootcomputer", source="127.0.0.2")), "403"),
        ]
        # Every row asked before any is judged, so that a failure shows them all.
        self.maxDiff = None
        got = [(name, ask()) for name, ask, _ in cases]
        self.assertEqual(got, [(name, status) for name, _, status in cases], self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


class DeploymentChanges(Scenario):
    def test_a_new_cipher_header_takes_effect_after_the_next_request(self):
        self.prepare()
        self.start_parent()
        self.start_serving()
        harness.write_file(harness.MASTHEAD,
                           self.deployment.masthead("x-qrn-tls-ciphers: ECDHE-RSA-AES256-GCM-SHA384\r\n"))
        later = time.time() + 2
        os.utime(harness.MASTHEAD, (later, later))
        self.assertEqual(self.curl("http://127.0.0.1:%d/hello.txt" % RELAY_PORT).returncode, 0)
        self.wait_for_log("TLS Cipher List: ECDHE-RSA-AES256-GCM-SHA384", seconds=10)
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_new_epoch_deletes_actions_and_mailboxes(self):
        self.prepare(epoch="1")
        self.start_parent()
        self.start_serving()
        self.assertEqual(self.curl("http://127.0.0.1:%d/hello.txt" % RELAY_PORT).returncode, 0)
        agent = open(harness.AGENT_CONFIG).read()
        self.assertIn("ActionSiteEpoch = 1\n", agent)
        agent = agent.replace("ActionSiteEpoch = 1\n", "ActionSiteEpoch = 2\n")
        harness.write_file(harness.AGENT_CONFIG, agent)
        # A later modification time than the file's last reading: a reload goes by the time.
        later = time.time() + 2
        os.utime(harness.AGENT_CONFIG, (later, later))
        changed = "The action site epoch changed. Deleting all actions and mailboxes."
        url = "http://127.0.0.1:%d/hello.txt" % RELAY_PORT
        harness.wait_until(lambda: self.curl(url).returncode == 0 and changed in harness.log_texts(), 10,
                           "the epoch change")
        self.assertEqual(self.stop_relay(), 0, self.details())
