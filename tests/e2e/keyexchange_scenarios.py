"""The key exchange and the masthead of the relay's binary: on an authenticating relay a client without a
certificate exchanges manually from another address with a one-time password, which the relay then strikes
from its file, and the exchange reaches the parent once; the masthead is the deployment's file."""

import base64
import os

import harness
from harness import MASTHEAD, RELAY_PORT, Scenario
from registration_scenarios import Answer

PASSWORDS = "/var/opt/QRNRelay/KeyExchangePasswords"
EXCHANGE = b"key exchange \x00\x01\xfe bytes"


class KeyExchange(Scenario):
    DEADLINE_SECONDS = 60

    def exchange(self, password):
        body = os.path.join(self.work, "exchange.bin")
        with open(body, "wb") as f:
            f.write(EXCHANGE)
        return Answer(self.curl("-i", "-k", "-u", "rover:" + password, "--data-binary", "@" + body,
                                "https://127.0.0.1:%d/manual-key-exchange" % RELAY_PORT, source="127.0.0.2"))

    def test_a_one_time_password_exchanges_once_and_the_masthead_is_served(self):
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "Comm", "Authenticating", "1"))
        harness.write_file(PASSWORDS, "first-0ne\nsecond-tw0\n", 0o600)
        self.start_parent(paths={"/key-exchange": [{"status": 200, "body": "exchanged"}]})
        self.start_relay()
        self.wait_for_log(harness.SERVING)
        harness.wait_until(lambda: self.curl("-o", "/dev/null", "-k",
                                             "https://127.0.0.1:%d/hello.txt" % RELAY_PORT).returncode == 0, 20,
                           "the relay's port")

        done = self.exchange("first-0ne")
        self.assertEqual((done.status, done.body), (200, b"exchanged"), self.details())
        self.assertEqual(done.field("x-kelvar-itclient-status"), "1")
        with open(PASSWORDS, "rb") as f:
            self.assertEqual(f.read(), b"second-tw0\n")
        again = self.exchange("first-0ne")
        self.assertEqual(again.status, 401, self.details())
        self.assertEqual(again.body, b"Invalid manual-key-exchange authentication")
        self.assertEqual(again.field("WWW-Authenticate"), 'Basic realm="Manual Key Exchange"')

        exchanges = [r for r in self.requests() if r["target"] == "/key-exchange"]
        self.assertEqual(len(exchanges), 1, self.details())
        self.assertEqual((exchanges[0]["method"], exchanges[0]["kind"]), ("POST", "scripted"))
        # Not UTF-8: the parent keeps it as Base64.
        self.assertEqual(base64.b64decode(exchanges[0]["body_base64"]), EXCHANGE)
        self.assertNotIn("authorization", [k.lower() for k, _ in exchanges[0]["fields"]])

        # No gather has run: the deployment masthead is the one.
        masthead = self.curl("-k", "https://127.0.0.1:%d/masthead" % RELAY_PORT)
        with open(MASTHEAD, "rb") as f:
            self.assertEqual(masthead.stdout, f.read(), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


class KeyExchangeBodies(Scenario):
    DEADLINE_SECONDS = 60

    def test_a_body_over_one_mib_is_refused_and_never_reaches_the_parent(self):
        self.prepare()
        self.start_parent(paths={"/key-exchange": [{"status": 200, "body": "exchanged"}]})
        self.start_serving()
        body = os.path.join(self.work, "exchange.bin")
        answers = []
        for length, chunked in ((1 << 20, False), ((1 << 20) + 1, False), ((1 << 20) + 1, True)):
            with open(body, "wb") as f:
                f.write(b"k" * length)
            options = ["-H", "Transfer-Encoding: chunked"] if chunked else []
            answers.append(Answer(self.curl("-i", "-H", "Expect:", *options, "--data-binary", "@" + body,
                                            "http://127.0.0.1:%d/key-exchange" % RELAY_PORT, source="127.0.0.2")))
        self.assertEqual([a.status for a in answers], [200, 413, 413], self.details())
        self.assertEqual(answers[1].body, b"The key exchange is too large")
        exchanges = [r for r in self.requests() if r["target"] == "/key-exchange"]
        self.assertEqual(len(exchanges), 1, self.details())
        self.assertEqual(exchanges[0]["body"], "k" * (1 << 20))
        self.assertEqual(self.stop_relay(), 0, self.details())
