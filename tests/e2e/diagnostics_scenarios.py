"""The diagnostics pages of the relay's binary: switched off, then behind their password over https, followed
as a browser does by the python3 client of tests/support (cookies, the login form, the page's form token),
and in a real browser, headless chromium driven by selenium (skipped, saying why, where it cannot start)."""

import contextlib
import os
import shutil
import posixpath
import subprocess
import sys
import tempfile
import time
import urllib.parse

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


class DiagnosticsScenario(Scenario):
    @contextlib.contextmanager
    def browser_on_the_relay(self, relay_settings, documents, script_seconds=None):
        """A headless browser (the scenario skipped without one) and the relay serving below its parent with
        the documents (name: content) in its server root; the browser quits at the end."""
        self.prepare(relay_settings=relay_settings)
        for name, content in documents.items():
            self.write_document(name, content)
        browser, why = start_browser(self.work)
        if browser is None:
            self.skipTest(why)
        try:
            browser.set_page_load_timeout(harness.scaled(60))
            if script_seconds is not None:
                browser.set_script_timeout(harness.scaled(script_seconds))
            self.start_parent()
            self.start_serving()
            yield browser
        finally:
            browser.quit()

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


class Diagnostics(DiagnosticsScenario):
    DEADLINE_SECONDS = 90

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


SECTIONS = [("RelayControlSettingsSection", "Relay Control Settings", 6),
            ("HTTPServerSettingsSection", "HTTPServer Settings", 17),
            ("GatherSettingsSection", "Gather Settings", 32),
            ("PostResultsSettingsSection", "Post Results Settings", 8),
            ("ClientRegisterSettingsSection", "Client Register Settings", 13),
            ("UploadManagerSettingsSection", "Upload Manager Settings", 9),
            ("QuerySettingsSection", "Query Settings", 4)]


def section_rows(page, section_id):
    """The rows of the section as (label, value) pairs, in order."""
    start = page.index('<div class="settingsection" id="%s"' % section_id)
    end = page.index("</div></div>", page.index('class="settingsectionbody"', start))
    body = page[start:end]
    rows = []
    for item in body.split("<li>")[1:]:
        label, _, value = item.split("</li>", 1)[0].partition(": ")
        rows.append((label, value))
    return rows


def direct_answer(query_text):
    """The endpoint's own answer to a proxy query: the path of "RequestUrl" resolved below the root, its own
    query and the other fields but the token, fetched straight from the relay."""
    fields = urllib.parse.parse_qsl(query_text, keep_blank_values=True)
    request_url = [v for k, v in fields if k == "RequestUrl"][0]
    path, _, own = request_url.partition("?")
    path = posixpath.normpath("/" + path).replace("//", "/")
    rest = urllib.parse.urlencode([(k, v) for k, v in fields if k not in ("RequestUrl", "rdt")])
    query = "&".join(q for q in (own, rest) if q)
    return "http://127.0.0.1:%d%s%s" % (RELAY_PORT, path, "?" + query if query else "")


class SettingsAndActions(DiagnosticsScenario):
    DEADLINE_SECONDS = 90

    def test_the_page_shows_every_section_and_a_changed_setting_at_the_next_load(self):
        self.prepare(relay_settings=diagnostics(PASSWORD) +
                     harness.client_setting("QRNClient", "Relay", "NameOverride", "a<b&c") +
                     harness.client_setting("QRNRelay", "Query", "MinTime", "5"))
        self.start_parent()
        self.start_serving()
        (_, _, _), (status, _, body) = self.browse(["get:/rd", "login:" + PASSWORD])
        self.assertEqual(status, "200", self.details())
        page = body.decode()
        for section_id, title, rows in SECTIONS:
            self.assertIn('onclick="toggle_visibility(\'%s\')">+ %s</div>' % (section_id, title), page)
            self.assertEqual(len(section_rows(page, section_id)), rows, section_id)
        self.assertIn(("_QRNClient_Relay_NameOverride", "a&lt;b&amp;c"),
                      section_rows(page, "RelayControlSettingsSection"))
        self.assertIn(("_QRNRelay_HTTPServer_PortNumber", str(RELAY_PORT)),
                      section_rows(page, "HTTPServerSettingsSection"))
        self.assertIn(("_QRNRelay_Query_MinTime", "5"), section_rows(page, "QuerySettingsSection"))
        # No site is gathered yet in the test deployment: the site choice is there, empty.
        self.assertIn('<SELECT NAME="url"></SELECT>', page)

        # The relay writes its connectivity result into the same file at its start, and its change check
        # counts whole seconds: the edit comes once that write is in and its second is over.
        harness.wait_until(lambda: b"ConnectivityTestResult" in open(harness.RELAY_CONFIG, "rb").read(), 30,
                           "the relay's connectivity result in its configuration")
        harness.wait_until(lambda: int(time.time()) > int(os.stat(harness.RELAY_CONFIG).st_mtime), 5,
                           "a second after the relay's last write")
        with open(harness.RELAY_CONFIG, "a") as f:
            f.write(harness.client_setting("QRNRelay", "Query", "MinTime", "7"))
        (status, _, body), = self.browse(["get:/rd"])
        self.assertEqual(status, "200")
        self.assertIn(("_QRNRelay_Query_MinTime", "7"), section_rows(body.decode(), "QuerySettingsSection"))

        # A form's submission from another site's page is refused, token or not.
        (status, _, _), = self.browse(
            ["foreign:/rd-proxy?RequestUrl=" +
             urllib.parse.quote("../../cgi-bin/kventerprise/ClientRegister.exe?RequestType=GetComputerID")])
        self.assertEqual(status, "403")
        self.assertEqual(self.stop_relay(), 0, self.details())


# The page's script and style as an operator's document root would hold them: enough to show that the
# page's links load, that its sections open and close, and that its action reaches "cleanQC" with the
# form token.
SCRIPT = """function toggle_visibility(id) {
  var body = document.getElementById(id).getElementsByClassName('settingsectionbody')[0];
  body.style.display = body.style.display == 'none' ? 'block' : 'none';
}
function allComputerClientRegisterRequest(form) {
  var chosen = document.querySelector('#AllComputerRequestsForm input[name=Body]:checked');
  var commands = {GatherAction: 2, ForceRefresh: 4, Register: 7, DownloadAvailable: 8};
  form.Body.value = chosen ? commands[chosen.value] : '';
  // A command without arguments sends none.
  form.Argument.disabled = !form.Argument.value;
  form.Argument2.disabled = !form.Argument2.value;
}
function queryChannelEmptyQueues(done) {
  var token = document.getElementById('rdt');
  var request = new XMLHttpRequest();
  request.open('GET', '../../cleanQC' + (token ? '?rdt=' + encodeURIComponent(token.value) : ''));
  request.onload = function () { if (done) done(request.status + ' ' + request.responseText); };
  request.send();
}
"""
STYLE = ".titletext { font-weight: 700; }\n"
PAGE_DOCUMENTS = {"Diagnostics/RelayDiagnostics.js": SCRIPT, "Diagnostics/RelayDiagnostics.css": STYLE}


def start_browser(work):
    """A headless chromium driven by selenium, or the reason why there is none."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        # Debian's package, for a python3 of another installation (a version manager's) first on PATH.
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None, "python3-selenium is not installed"
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        return None, "chromium and chromedriver are not installed"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-sync",
                 "--disable-background-networking", "--disable-component-update",
                 "--user-data-dir=" + tempfile.mkdtemp(dir=work)):
        options.add_argument(flag)
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The relay's certificate is the test deployment's, which no browser trusts.
    options.accept_insecure_certs = True
    try:
        return webdriver.Chrome(service=Service(driver), options=options), None
    except Exception as e:  # noqa: BLE001: any failure to start is a reason to skip
        return None, "chromium cannot start: %s" % str(e).splitlines()[0]


class InABrowser(DiagnosticsScenario):
    DEADLINE_SECONDS = 150

    def test_a_browser_logs_in_and_keeps_its_session_while_another_address_is_locked_out(self):
        with self.browser_on_the_relay(diagnostics(PASSWORD), PAGE_DOCUMENTS, script_seconds=30) as browser:
            from selenium.webdriver.common.by import By
            base = "https://127.0.0.1:%d" % RELAY_PORT
            browser.get(base + "/RelayDiagnostics")
            self.assertEqual(browser.title, "Relay Diagnostics Login page")
            browser.find_element(By.NAME, "password").send_keys(PASSWORD)
            browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            harness.wait_until(lambda: browser.title == "Relay Diagnostics", 30, "the diagnostics page")
            self.assertEqual(browser.current_url, base + "/rd")
            self.assertIn("(Version: 10.0.5.50)", browser.find_element(By.CLASS_NAME, "versioninfo").text)
            # Both links loaded: the style applies, the script's function is there.
            title = browser.find_element(By.CLASS_NAME, "titletext")
            self.assertEqual(title.value_of_css_property("font-weight"), "700")
            self.assertTrue(browser.execute_script("return typeof queryChannelEmptyQueues === 'function'"))
            cookies = {c["name"]: c for c in browser.get_cookies()}
            session = cookies.get("QRNRelayDiagnosticsSession")
            self.assertIsNotNone(session, cookies)
            self.assertTrue(session["httpOnly"] and session["secure"], session)
            self.assertEqual(session.get("sameSite"), "Strict", session)
            self.assertEqual(browser.execute_script("return document.cookie"), "")
            # The page's own action, with its token and the browser's own Referer.
            cleaned = browser.execute_async_script(
                "queryChannelEmptyQueues(arguments[arguments.length - 1]);")
            self.assertEqual(cleaned, "200 Query Queues correctly cleaned up.")

            guesses = self.browse(["get:/rd"] + ["login:guess"] * 5, source="127.0.0.2")
            self.assertEqual([s for s, _, _ in guesses], ["200"] * 5 + ["401"], self.details())
            # Not a reload: that would post the used login form again.
            browser.get(base + "/RelayDiagnostics")
            self.assertEqual(browser.title, "Relay Diagnostics")
            self.assertEqual(self.stop_relay(), 0, self.details())


class FormsInABrowser(DiagnosticsScenario):
    DEADLINE_SECONDS = 150

    def test_sections_open_and_close_and_every_form_reaches_its_endpoint_through_the_proxy(self):
        with self.browser_on_the_relay(diagnostics(PASSWORD), PAGE_DOCUMENTS, script_seconds=30) as browser:
            from selenium.webdriver.common.by import By
            base = "https://127.0.0.1:%d" % RELAY_PORT
            browser.get(base + "/rd")
            browser.find_element(By.NAME, "password").send_keys(PASSWORD)
            browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
            harness.wait_until(lambda: browser.title == "Relay Diagnostics", 30, "the diagnostics page")
            for section_id, _, _ in SECTIONS:
                body = browser.find_element(By.CSS_SELECTOR, "#%s .settingsectionbody" % section_id)
                toggle = browser.find_element(By.CSS_SELECTOR, "#%s .togglecontrol" % section_id)
                self.assertFalse(body.is_displayed(), section_id)
                toggle.click()
                self.assertTrue(body.is_displayed(), section_id)
                toggle.click()
                self.assertFalse(body.is_displayed(), section_id)

            page_url = browser.current_url
            token = browser.execute_script("return document.getElementById('rdt').value")
            forms = browser.execute_script(
                "return Array.prototype.map.call(document.forms, function (f) {"
                " return f.getAttribute('action'); });")
            proxied = [n for n, action in enumerate(forms) if action and action.endswith("rd-proxy")]
            self.assertEqual(len(proxied), 5, forms)
            for n in proxied:
                browser.get(page_url)
                form = browser.find_elements(By.TAG_NAME, "form")[n]
                if form.find_elements(By.CSS_SELECTOR, "input[name=RequestType][value=NotifyAllClients]"):
                    # As an operator would: a request type chosen first, copied over by the script.
                    browser.find_element(By.CSS_SELECTOR,
                                         "#AllComputerRequestsForm input[value=Register]").click()
                form.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
                harness.wait_until(lambda: "/rd-proxy?" in browser.current_url, 30, "the proxied answer")
                target = urllib.parse.urlsplit(browser.current_url)
                self.assertEqual((target.scheme, target.netloc, target.path),
                                 ("https", "127.0.0.1:%d" % RELAY_PORT, "/rd-proxy"), n)
                fields = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
                self.assertEqual(fields.get("rdt"), token, fields)
                status, text = browser.execute_script(
                    "var r = new XMLHttpRequest(); r.open('GET', location.href, false); r.send();"
                    " return [r.status, r.responseText];")
                direct = Answer(self.curl("-i", direct_answer(target.query)))
                # An endpoint that closes without an answer (NotifyAllClients from a browser) leaves the
                # proxy nothing to relay: its own 500 then.
                expected = (direct.status, direct.body) if direct.code == 0 else (500, b"Internal error")
                self.assertEqual((status, text.encode()), expected, (n, fields))
                if "GetComputerID" in fields["RequestUrl"]:
                    self.assertEqual(text, "Success\r\n4711\r\n")
            self.assertEqual(self.stop_relay(), 0, self.details())


SHIPPED_SCRIPT = os.path.join(harness.SOURCE, "scripts", "wwwroot", "Diagnostics", "RelayDiagnostics.js")


class TheShippedScript(DiagnosticsScenario):
    """The page's script the run command puts into its default server root: a click on a section's toggle
    opens the section, a second one closes it again."""

    DEADLINE_SECONDS = 150

    def test_a_click_opens_a_section_and_another_closes_it(self):
        with self.browser_on_the_relay(diagnostics(), {"Diagnostics/RelayDiagnostics.js":
                                                       open(SHIPPED_SCRIPT, "rb").read()}) as browser:
            from selenium.webdriver.common.by import By
            browser.get("http://127.0.0.1:%d/rd" % RELAY_PORT)
            self.assertEqual(browser.title, "Relay Diagnostics")
            sections = browser.find_elements(By.CLASS_NAME, "settingsection")
            self.assertGreater(len(sections), 1, browser.page_source[:2000])
            for section in sections[:2]:
                toggle = section.find_element(By.CLASS_NAME, "togglecontrol")
                body = section.find_element(By.CLASS_NAME, "settingsectionbody")
                self.assertFalse(body.is_displayed())
                self.assertTrue(toggle.text.startswith("+ "), toggle.text)
                toggle.click()
                self.assertTrue(body.is_displayed(), section.get_attribute("id"))
                self.assertTrue(toggle.text.startswith("- "), toggle.text)
                toggle.click()
                self.assertFalse(body.is_displayed(), section.get_attribute("id"))
                self.assertTrue(toggle.text.startswith("+ "), toggle.text)
            # The page's own action goes through with its token.
            cleaned = browser.execute_async_script("queryChannelEmptyQueues(arguments[arguments.length - 1]);")
            self.assertEqual(cleaned, "200 Query Queues correctly cleaned up.")
        self.assertEqual(self.stop_relay(), 0, self.details())
