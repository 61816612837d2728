"""The relay's start through its binary: damaged agent credentials, the server's own TLS credentials kept
between starts, a stop signal that comes before the handlers, and the modes of what the relay makes."""

import os
import signal
import ssl
import stat
import time

import harness
from harness import AGENT_KEYS, RELAY_PORT, Scenario

STORAGE = "/var/opt/QRNRelay"
GENERATED = os.path.join(STORAGE, "GeneratedServerCredentials.pem")
GENERATED_LINE = "Generated the server's TLS credentials in "
READ_LINE = "Read the server's TLS credentials from " + GENERATED + "."
AGENT_FILES = ("__ClientCertificate.crt", "__ClientCACertificate.crt", "__ClientKey.pvk")


def remove_log():
    if os.path.exists(harness.LOG):
        os.unlink(harness.LOG)


class StartingRelay(Scenario):
    def wait_for_answer(self, scheme="http"):
        harness.wait_until(lambda: self.curl("-k", "-o", "/dev/null", "-w", "%{http_code}",
                                             "%s://127.0.0.1:%d/hello.txt" % (scheme, RELAY_PORT)).stdout == b"200"
                           or self.relay.poll() is not None, 30, "answer on the relay's port")
        self.assertIsNone(self.relay.poll(), "the relay ended at its start" + self.details())

    def served_certificate(self):
        return ssl.get_server_certificate(("127.0.0.1", RELAY_PORT))

    def remove_agent_files(self):
        for name in AGENT_FILES:
            os.unlink(os.path.join(AGENT_KEYS, name))


class DamagedAgentCredentials(StartingRelay):
    """A damaged credential file of the agent must not end the start: the requester goes without client
    credentials, the serving routine says why it has none, and the relay serves with its own TLS context;
    only an authenticating relay cannot start."""

    CASES = (("__ClientKey.pvk", "clientca.pem", "Error reading client private key file"),
             ("__ClientCACertificate.crt", None, "Error reading client CA certificate file"))

    def damage(self, name, source):
        data = open(self.deployment.path(source), "rb").read() if source else b"not a certificate\n"
        harness.write_file(os.path.join(AGENT_KEYS, name), data, 0o600)

    def test_a_damaged_key_or_ca_file_leaves_a_relay_that_serves(self):
        for name, source, what in self.CASES:
            with self.subTest(name):
                self.prepare()
                self.damage(name, source)
                remove_log()
                self.start_relay()
                self.wait_for_answer("https")
                self.assertEqual(self.curl("http://127.0.0.1:%d/hello.txt" % RELAY_PORT).stdout,
                                 b"hello from the relay\n")
                self.assertEqual(self.curl("-k", "https://127.0.0.1:%d/hello.txt" % RELAY_PORT).stdout,
                                 b"hello from the relay\n")
                # The log is written behind the relay's work.
                self.wait_for_log(what + ": ")
                texts = harness.log_texts()
                path = os.path.join(AGENT_KEYS, name)
                # The requester's line names the file (its per-connection reads may add theirs); the serving
                # routine's keeps its own text.
                self.assertGreaterEqual(len([t for t in texts if t.startswith("%s %s: " % (what, path))]), 1,
                                        self.details())
                self.assertEqual(len([t for t in texts if t.startswith(what + ": ")]), 1, self.details())
                self.assertFalse([t for t in texts if t.startswith("Error detected during RelayRun()")],
                                 self.details())
                self.assertEqual(self.stop_relay(), 0, self.details())
                self.relay = None

    def test_an_authenticating_relay_with_a_damaged_key_ends_as_it_says(self):
        for name, source, what in self.CASES:
            with self.subTest(name):
                self.prepare(relay_settings=harness.client_setting("QRNRelay", "Comm", "Authenticating", "1"))
                self.damage(name, source)
                remove_log()
                self.start_relay()
                status = self.wait_for_relay_end(30, "the authenticating relay did not end")
                self.assertEqual(status, 1, self.details())
                texts = harness.log_texts()
                self.assertEqual(len([t for t in texts if t.startswith("Cannot start in authenticating mode: ")]),
                                 1, self.details())
                self.assertFalse([t for t in texts if t.startswith("Error detected during RelayRun()")],
                                 self.details())
                self.relay = None


class ServerCredentials(StartingRelay):
    """The base server's own credentials are made only where they are used, and only once."""

    DEADLINE_SECONDS = 90

    def test_with_the_agents_credentials_nothing_is_made(self):
        self.prepare()
        self.start_serving()
        self.assertEqual(self.stop_relay(), 0, self.details())
        texts = harness.log_texts()
        self.assertFalse([t for t in texts if t.startswith(GENERATED_LINE)], self.details())
        self.assertNotIn(READ_LINE, texts, self.details())
        self.assertFalse(os.path.exists(GENERATED))

    def test_without_them_the_first_start_makes_the_pair_and_the_next_reads_it(self):
        self.prepare()
        self.remove_agent_files()
        certificates = []
        for start in range(3):
            if start == 2:
                # A pair others could read is no secret: made again.
                os.chmod(GENERATED, 0o644)
            remove_log()
            self.start_relay()
            self.wait_for_answer("https")
            certificates.append(self.served_certificate())
            self.assertEqual(self.stop_relay(), 0, self.details())
            self.relay = None
            texts = harness.log_texts()
            made = len([t for t in texts if t.startswith(GENERATED_LINE)])
            self.assertEqual((made, texts.count(READ_LINE)), (0, 1) if start == 1 else (1, 0), self.details())
            status = os.lstat(GENERATED)
            self.assertTrue(stat.S_ISREG(status.st_mode))
            self.assertEqual(stat.S_IMODE(status.st_mode), 0o600)
        self.assertEqual(certificates[1], certificates[0])
        self.assertNotEqual(certificates[2], certificates[1])


class EarlyStopSignal(StartingRelay):
    """A SIGTERM that came before the relay's handlers (held here from before the program starts) is a stop
    request, not the end of the process, and the relay still stops on the next one."""

    def test_a_stop_signal_held_from_the_start_stops_the_relay(self):
        self.prepare()

        def held_sigterm():
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
            os.kill(os.getpid(), signal.SIGTERM)

        self.start_relay(prepare_child=held_sigterm)
        status = self.wait_for_relay_end(30, "the relay did not take the early stop signal")
        self.assertEqual(status, 0, self.details())
        texts = harness.log_texts()
        stop = ["QRN Relay received stop request", "QRN Relay shutting down"]
        self.assertIsNotNone(harness.ordered(texts, stop), self.details())

        # Started with the signal blocked but none held: it serves and still stops on SIGTERM.
        self.relay = None
        self.start_relay(prepare_child=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]))
        self.wait_for_answer()
        self.assertEqual(self.stop_relay(), 0, self.details())


class FileModes(StartingRelay):
    """Started under umask 000, nothing the relay makes is writable by others; its own state is not readable by
    them either, while what it serves stays readable."""

    def test_nothing_the_relay_makes_under_umask_000_is_open_to_others(self):
        self.prepare()
        # Two directories that the relay must make itself.
        self.remove_agent_files()
        before = set()
        for top in ("/var/opt", "/var/log"):
            for directory, names, files in os.walk(top):
                before.update(os.path.join(directory, n) for n in names + files)
        self.start_relay(prepare_child=lambda: os.umask(0))
        self.wait_for_answer("https")
        self.assertEqual(self.stop_relay(), 0, self.details())
        self.relay = None
        made = {}
        for top in ("/var/opt", "/var/log"):
            for directory, names, files in os.walk(top):
                for n in names + files:
                    path = os.path.join(directory, n)
                    if path not in before:
                        made[path] = stat.S_IMODE(os.lstat(path).st_mode)
        open_to_others = {p: oct(m) for p, m in made.items() if m & 0o002}
        self.assertEqual(open_to_others, {}, self.details())
        # The relay's own state: no one else reads it.
        own = [harness.LOG, GENERATED, os.path.join(STORAGE, "ClientRegisterData"),
               os.path.join(STORAGE, "ClientRegisterData", "registrationlist.db")]
        for path in own:
            self.assertIn(path, made)
            self.assertEqual(made[path] & 0o007, 0, "%s %o" % (path, made[path]))
        for path, mode in made.items():
            if path.startswith(os.path.join(STORAGE, "ClientRegisterData") + "/") and os.path.isfile(path):
                self.assertEqual(mode & 0o037, 0, "%s %o" % (path, mode))
        # What the relay serves stays readable.
        connectivity = [p for p in made if os.path.basename(p) == "ConnectivityTest"]
        self.assertEqual(len(connectivity), 1, sorted(made))
        self.assertEqual(made[connectivity[0]], 0o644)
        levels = {p: oct(m) for p, m in made.items()
                  if p.startswith(harness.DOCUMENT_ROOT + "/") and os.path.isdir(p)}
        self.assertTrue(levels, sorted(made))
        self.assertEqual(levels, {p: oct(0o755) for p in levels})


class SiteCleanTask(StartingRelay):
    """The site clean-up is registered at the start with the interval as configured, and not at all when it
    is disabled."""

    ENABLED = "RelaySiteClean enabled every: "

    def test_the_clean_up_is_registered_unless_disabled(self):
        for settings, expected in (((("IntervalHours", "3"),), "3 hours"), ((("Enable", "0"),), None)):
            with self.subTest(settings=settings):
                remove_log()
                relay = "".join(harness.client_setting("QRNRelay", "SiteClean", *s) for s in settings)
                self.prepare(relay_settings=relay)
                self.start_parent()
                self.start_serving()
                if expected is not None:
                    self.wait_for_log(self.ENABLED + expected)
                self.assertEqual(self.stop_relay(), 0, self.details())
                self.relay = None
                self.stop_parent()
                lines = [t for t in harness.log_texts() if t.startswith(self.ENABLED)]
                self.assertEqual(lines, [self.ENABLED + expected] if expected else [], self.details())


class PromptStartAndStop(StartingRelay):
    """Nothing in the start or the stop waits for a clock: a warm start answers soon after its process
    began, a line is in the log soon after its event, and a stop signal to an idle relay ends it at once."""

    # A Release build answers within 0.1 s of its start, logs within a few milliseconds and ends within 0.1 s
    # of the signal; the bounds leave room for the sanitizers and scale with the machine's load. A wait for a
    # clock tick of a second (a fixed time, whatever the load) stays above them.
    START_SECONDS = 0.35
    STOP_SECONDS = 0.25
    LOG_SECONDS = 0.15

    def test_a_warm_start_answers_and_a_stop_ends_without_waiting(self):
        self.prepare()
        self.start_parent()
        self.start_until_answer(harness.scaled(30))  # the cold start makes the databases
        self.assertEqual(self.stop_relay(), 0, self.details())
        remove_log()
        elapsed = self.start_until_answer(harness.scaled(30))
        self.assertLess(elapsed, harness.scaled(self.START_SECONDS), self.details())
        # Each request's line is in the file while the relay idles on.
        for n in range(3):
            path = "/cgi-bin/kventerprise/clientregister.exe?RequestType=version&line=%d" % n
            got = self.curl("-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d%s" % (RELAY_PORT, path))
            answered = time.monotonic()
            self.assertEqual(got.stdout, b"200")
            line = "Running plugin %s with client 127.0.0.1" % path
            harness.wait_until(lambda: line in harness.log_texts(), 10, "the line of " + path)
            self.assertLess(time.monotonic() - answered, harness.scaled(self.LOG_SECONDS), self.details())
        signalled = time.monotonic()
        self.relay.send_signal(signal.SIGTERM)
        self.assertEqual(self.relay.wait(timeout=harness.scaled(20)), 0, self.details())
        self.assertLess(time.monotonic() - signalled, harness.scaled(self.STOP_SECONDS), self.details())
        # The last lines are in the file: the stop wrote them before the process ended.
        self.assertEqual(harness.log_texts()[-1], "QRN Relay shutting down", self.details())
