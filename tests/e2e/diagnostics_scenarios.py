"""The diagnostics pages of the relay's binary: switched off, then behind their password over https, followed
as a browser does by the python3 client of tests/support (cookies, the login form, the page's form token)."""

import os
import subprocess
import tempfile

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import Answer

BROWSER = os.path.join(harness.SUPPORT, "diagnostics_browser.py")
PASSWORD = "e2e pass & more"


def diagnostics(password=None):
    settings = harness.client_setting("QRNRelay", "Diagnostics", "Enable", "1")
    if password is not None:
        settings += harness.client_setting("QRNRelay", "Diagnostics", "Password", password)
    return settings


class Diagnostics(Scenario):
    DEADLINE_SECONDS = 90

    def browse(self, steps, source="127.0.0.1", state=None):
        """The browser's answers to the steps: (status, fields, body) each."""
        out = tempfile.mkdtemp(dir=self.work)
        state = state or os.path.join(self.work, "browser-" + source)
        done = subprocess.run(["python3", BROWSER, "127.0.0.1", str(RELAY_PORT), source, out, state] + steps,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=harness.scaled(60))
        self.assertEqual((done.returncode, done.stdout), (0, b""), self.details())
        answers = []
        for n in range(len(steps)):
            def read(suffix):
                with open(os.path.join(out, "%d.%s" % (n, suffix)), "rb") as f:
                    return f.read()
            fields = [tuple(line.split(": ", 1)) for line in read("headers").decode().splitlines()]
            answers.append((read("status").decode(), dict(fields), read("body")))
        return answers

    def test_switched_off_every_page_says_so(self):
        self.prepare()
        self.start_parent()
        self.start_serving()
        a = Answer(self.curl("-i", "http://127.0.0.1:%d/RelayDiagnostics" % RELAY_PORT))
        self.assertEqual(a.status, 200, self.details())
        self.assertTrue(a.body.startswith(b"<html>\t<head><title>RelayDiagnostics page is not enabled"), a.body)
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_log_in_act_and_lock_a_guessing_address_out(self):
        self.prepare(relay_settings=diagnostics(PASSWORD))
        self.start_parent()
        self.start_serving()
        plain = Answer(self.curl("-i", "http://127.0.0.1:%d/rd" % RELAY_PORT))
        self.assertEqual(plain.status, 301, self.details())
        self.assertEqual(plain.field("Location"), "https://127.0.0.1:%d/rd" % RELAY_PORT)

        steps = self.browse(["get:/rd", "login:" + PASSWORD, "action:/cleanQC",
                             "action:/rd-proxy?RequestUrl=hello.txt"])
        (form, _, _), (page, fields, body), (clean, _, cleaned), (proxy, proxied_fields, proxied) = steps
        self.assertEqual((form, page), ("200", "200"), self.details())
        self.assertTrue(body.startswith(b"<HTML><HEAD><TITLE>Relay Diagnostics</TITLE>"), body[:200])
        self.assertIn(b"(Version: 10.0.5.50)", body)
        self.assertIn("HttpOnly;", fields.get("set-cookie", ""))
        self.assertIn("SameSite=Strict;", fields.get("set-cookie", ""))
        self.assertEqual((clean, cleaned), ("200", b"Query Queues correctly cleaned up."))
        self.assertEqual((proxy, proxied), ("200", b"hello from the relay\n"), self.details())
        self.assertEqual(proxied_fields.get("x-frame-options"), "SAMEORIGIN")

        # Five guesses from another address lock it; the first address keeps its session.
        guesses = self.browse(["get:/rd"] + ["login:guess"] * 5, source="127.0.0.2")
        self.assertEqual([s for s, _, _ in guesses], ["200"] * 5 + ["401"], self.details())
        again = self.browse(["get:/RelayDiagnostics"])
        self.assertEqual(again[0][0], "200")
        self.assertTrue(again[0][2].startswith(b"<HTML>"), again[0][2][:200])
        self.assertEqual(self.stop_relay(), 0, self.details())
