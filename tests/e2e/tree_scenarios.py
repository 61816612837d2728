"""A two-level tree through the relay's binary: the test parent, relay A in the suite's namespace, relay B in a
mount and network namespace of its own (its parent is A, over a veth pair), and B's agent there (curl and a
python3 UDP socket). A registration, a report and news each cross both relays."""

import hashlib
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

import harness
from harness import RELAY_PORT, Scenario, heartbeats, held, persistent_answer
from registration_scenarios import REGISTER_PATH, Answer, accepted
from report_archive import POST_RESULTS_PATH, post_results_answer, report_documents

# Relay A's end of the link and relay B's.
A_ADDRESS = "10.91.0.1"
B_ADDRESS = "10.91.0.2"
B_COMPUTER_ID = 4712
B_CERTIFICATE = "relayb"
AGENT_ID = 9001
# B's agent, beside B in B's network.
AGENT_ADDRESS = "127.0.0.2"
A_REGISTER = "http://%s:%d/cgi-bin/kventerprise/clientregister.exe" % (A_ADDRESS, RELAY_PORT)
B_LOCAL = "http://127.0.0.1:%d" % RELAY_PORT
VERSION = "10.0.5.50"
REPORT = b"<Report>\r\nB's agent reports, through B and A\r\n</Report>\r\n"


# Holds the namespace open until its standard input closes.
HOLDER = "import sys\nprint('ready', flush=True)\nsys.stdin.read()\n"

# B's agent: its UDP socket at the agent's address, the port on the first line, then each datagram's bytes
# in hex, a line each, as they come.
AGENT = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
print(s.getsockname()[1], flush=True)
while True:
    print(s.recv(65536).hex(), flush=True)
"""


class Namespace:
    """A mount and network namespace of its own under the suite's: its /var/opt, /var/log and /var/tmp are
    directories of root here (private-root.sh), its network reaches the suite's over a veth pair."""

    def __init__(self, root, address, peer_address):
        self.root = root
        self.processes = []
        self.holder = subprocess.Popen(["sh", harness.LAUNCHER, "--net", root, sys.executable, "-c", HOLDER],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = self.holder.stdout.readline()
        if ready != b"ready\n":
            raise AssertionError("the namespace did not start: %r" % ready)
        # The holder is the launcher's process: without --pid every stage execs the next.
        pid = str(self.holder.pid)
        self.enter = ["nsenter", "-t", pid, "-m", "-n", "--wd=" + os.path.join(root, "cwd")]
        try:
            self.link(pid, address, peer_address)
        except BaseException:
            self.close()
            raise

    def link(self, pid, address, peer_address):
        for command in (["ip", "link", "add", "tree0", "type", "veth", "peer", "name", "tree1", "netns", pid],
                        ["ip", "addr", "add", peer_address + "/24", "dev", "tree0"],
                        ["ip", "link", "set", "tree0", "up"],
                        self.enter + ["ip", "addr", "add", address + "/24", "dev", "tree1"],
                        self.enter + ["ip", "link", "set", "tree1", "up"]):
            done = harness.run(command)
            if done.returncode != 0:
                raise AssertionError("%s: %s" % (" ".join(command), done.stderr.decode()))

    def path(self, inside):
        """Where a path of the namespace's /var/opt, /var/log or /var/tmp is from here."""
        for top, mine in (("/var/opt", "opt"), ("/var/log", "log"), ("/var/tmp", "tmp")):
            if inside == top or inside.startswith(top + "/"):
                return os.path.join(self.root, mine) + inside[len(top):]
        raise ValueError(inside)

    def run(self, command, **kwargs):
        return harness.run(self.enter + command, **kwargs)

    def start(self, command, **kwargs):
        process = subprocess.Popen(self.enter + command, **kwargs)
        self.processes.append(process)
        return process

    def close(self):
        if self.holder.stdin.closed:
            return
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        # Both ends at once, before the next scenario makes its own: the kernel drops a namespace's links
        # only some time after its last process.
        harness.run(["ip", "link", "del", "tree0"])
        self.holder.stdin.close()
        self.holder.wait()
        self.holder.stdout.close()


class Lines:
    """A child's output lines, each waited for with a deadline."""

    def __init__(self, process):
        self.process = process
        self.buffer = b""

    def waiting(self):
        """The lines already there, without waiting."""
        while select.select([self.process.stdout], [], [], 0)[0]:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                break
            self.buffer += chunk
        lines = self.buffer.split(b"\n")
        self.buffer = lines.pop()
        return [line.decode() for line in lines]

    def next(self, seconds, what):
        end = time.monotonic() + harness.scaled(seconds)
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %g s" % (what, harness.scaled(seconds)))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("the child ended before %s" % what)
                self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()


def sqlite_at(database, statement):
    done = harness.run(["sqlite3", "-cmd", ".timeout 10000", database, statement])
    if done.returncode != 0:
        return None
    return done.stdout.decode()


DATABASE = "/var/opt/QRNRelay/ClientRegisterData/registrationlist.db"
REGISTRATIONS = "select ComputerID, IsRelay from COMPUTER_REGISTRATIONS order by ComputerID"


class TwoLevelTree(Scenario):
    """The parent ← A ← B ← B's agent."""

    DEADLINE_SECONDS = 180

    def setUp(self):
        super().setUp()
        self.b_relay = None
        self.b = Namespace(tempfile.mkdtemp(prefix="relay-b-", dir=self.work), B_ADDRESS, A_ADDRESS)

    def tearDown(self):
        # B's processes end before the scenario's files go; its log stays for what a failure shows.
        self.b.close()
        super().tearDown()

    def details(self, lines=60):
        out = [super().details(lines), "==== relay B: the last %d lines of its log" % lines]
        out += harness.log_texts(self.b.path(harness.LOG))[-lines:]
        out += harness.output_tails(self.work, ("relay-b.out", "relay-b.err"))
        return "\n".join(out) + "\n"

    def write_b(self, agent_port, extra=(), open_parent=True):
        """B's configuration: its parent A for registrations, reports and gathering; its agent's port."""
        relay = harness.native_section("Razedaredu Riraro\\GlobalOptions", [("StoragePath", "/var/opt/QRNRelay")])
        settings = [("QRNRelay", "Log", "Verbose", "1"),
                    ("QRNRelay", "PersistentConnection", "OpenParent", "1" if open_parent else "0"),
                    ("QRNRelay", "PersistentConnection", "RetryIntervalSeconds", "1"),
                    ("Razedaredu Riraro", "ClientRegister", "ParentRelayURL", A_REGISTER),
                    ("Razedaredu Riraro", "ClientRegister", "UDPMessagePort", str(agent_port)),
                    ("Razedaredu Riraro", "ClientRegister", "RegistrationListWritePeriod", "1"),
                    ("QRNRelay", "PostResults", "ParentRelayURL",
                     "http://%s:%d%s" % (A_ADDRESS, RELAY_PORT, POST_RESULTS_PATH)),
                    ("QRNGather", "Comm", "ParentRelayURL",
                     "http://%s:%d/cgi-bin/kventerprise/QRNGatherMirror.exe" % (A_ADDRESS, RELAY_PORT))]
        relay += "".join(harness.client_setting(*s) for s in settings + list(extra))
        harness.write_file(self.b.path(harness.RELAY_CONFIG), relay)
        agent = harness.native_section("ZuzederidoZaziza\\GlobalOptions",
                                       [("StoragePath", "/var/opt/QRNClient"), ("ComputerId", str(B_COMPUTER_ID))])
        # The agent's parent setting is A's address: what is asked of A (its registration endpoint, kept
        # connection, download request and mirror) goes under it by its own path.
        agent += harness.agent_setting("Relay_Control_Server1", "http://%s:%d" % (A_ADDRESS, RELAY_PORT))
        harness.write_file(self.b.path(harness.AGENT_CONFIG), agent)
        # B's agent certificate names B: A binds B's kept connection to the computer it names.
        if not os.path.exists(self.deployment.pem(B_CERTIFICATE)):
            made = harness.run(["sh", harness.MAKER, "leaf", self.deployment.dir, "clientca", B_CERTIFICATE,
                                "/O=QRN Test/CN=QRN Test Relay B/name=ComputerID:%d" % B_COMPUTER_ID])
            if made.returncode != 0:
                raise AssertionError("cannot make B's certificate: " + made.stderr.decode())
        for name, source in {"__ClientCertificate.crt": B_CERTIFICATE + ".pem",
                             "__ClientCACertificate.crt": "clientca.pem",
                             "__ClientKey.pvk": B_CERTIFICATE + ".key"}.items():
            harness.write_file(self.b.path(os.path.join(harness.AGENT_KEYS, name)),
                               open(self.deployment.path(source), "rb").read(), 0o600)
        harness.write_file(self.b.path(harness.MASTHEAD), open(harness.MASTHEAD, "rb").read())
        harness.write_file(self.b.path(os.path.join(harness.DOCUMENT_ROOT, "hello.txt")), "hello from B\n")

    def start_b(self):
        env = harness.relay_environment(QRNClientActionMastheadPath=harness.MASTHEAD)
        with open(os.path.join(self.work, "relay-b.out"), "wb") as out, \
                open(os.path.join(self.work, "relay-b.err"), "wb") as err:
            self.b_relay = self.b.start([harness.BINARY, "-noservice"], stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=err, env=env)
        harness.wait_until(lambda: self.b_curl("-o", "/dev/null", "-w", "%{http_code}",
                                               B_LOCAL + "/hello.txt").stdout == b"200" or
                           self.b_relay.poll() is not None, 30, "relay B answering")
        if self.b_relay.poll() is not None:
            raise AssertionError("relay B ended at its start" + self.details())

    def stop_b(self, seconds=20):
        """SIGTERM to relay B; its exit status."""
        self.b_relay.send_signal(signal.SIGTERM)
        try:
            return self.b_relay.wait(timeout=harness.scaled(seconds))
        except subprocess.TimeoutExpired:
            raise AssertionError("relay B did not end within %g s of SIGTERM%s" % (harness.scaled(seconds),
                                                                                 self.details())) from None

    def b_curl(self, *arguments, source="127.0.0.1", seconds=30):
        limit = harness.scaled(seconds)
        return self.b.run(["curl", "-s", "--max-time", "%g" % limit, "--interface", source] + list(arguments),
                          timeout=limit + 5)

    def b_register(self, source, extra=""):
        return Answer(self.b_curl("-i", B_LOCAL + "/cgi-bin/kventerprise/clientregister.exe?RequestType=RegisterMe"
                                        "&Body=0&SequenceNumber=1&ClientVersion=10.0.1.2" + extra, source=source))

    def register_requests(self):
        return [r for r in self.requests() if r["kind"] != "persistent" and
                r["target"].split("?", 1)[0].lower() == REGISTER_PATH]

    def test_registration_report_and_news_cross_both_relays(self):
        self.prepare(relay_settings="".join(
            harness.client_setting("Razedaredu Riraro", "ClientRegister", n, v)
            for n, v in (("RegistrationListWritePeriod", "1"), ("MinHopEstimateLimit", "3"))) +
            # A keeps its children's connections open: B's carries the news down.
            harness.client_setting("QRNRelay", "PersistentConnection", "Enabled", "1"))
        agent = self.b.start([sys.executable, "-c", AGENT, AGENT_ADDRESS], stdout=subprocess.PIPE)
        datagrams = Lines(agent)
        agent_port = int(datagrams.next(15, "the agent's port"))
        self.write_b(agent_port)
        news = {"notification": {"forwarded": [{"command": 12, "dest": AGENT_ID}]}}
        persistent = [persistent_answer(1, [held("news"), news, heartbeats(120)])]
        self.start_parent(paths={REGISTER_PATH: [accepted(B_COMPUTER_ID)], POST_RESULTS_PATH: [post_results_answer()]},
                          persistent=persistent)
        self.start_serving()
        self.start_b()

        # B's own agent registers B at A as a relay; then B's remote agent registers through both.
        a = self.b_register("127.0.0.1")
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertTrue(a.body.startswith(b"Success\r\n%d\r\n" % B_COMPUTER_ID), a.body + self.details().encode())
        self.set_script({REGISTER_PATH: [accepted(AGENT_ID)], POST_RESULTS_PATH: [post_results_answer()]},
                        persistent)
        a = self.b_register(AGENT_ADDRESS)
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertTrue(a.body.startswith(b"Success\r\n%d\r\n" % AGENT_ID), a.body + self.details().encode())
        # The answer names the way down: the parent, then A, then B.
        chain = a.field("x-kelvar-itclient-relay-chain") or ""
        self.assertRegex(chain, r"^s:1\(root\) - r:%d\([^)]*\) - r:%d\(" % (harness.COMPUTER_ID, B_COMPUTER_ID))
        ups = self.register_requests()
        self.assertEqual(len(ups), 2, self.details())
        # The parent saw B's registration as a relay's, and the agent's with A as the parent of B.
        self.assertIn("&ParentID=%d&IsRelay=1&RelayVersion=%s" % (harness.COMPUTER_ID, VERSION), ups[0]["target"])
        self.assertTrue(ups[1]["target"].endswith("&ParentID=%d" % B_COMPUTER_ID), ups[1])
        harness.wait_until(lambda: sqlite_at(self.b.path(DATABASE), REGISTRATIONS) == "%d|0\n" % AGENT_ID or
                           sqlite_at(self.b.path(DATABASE), REGISTRATIONS) == "%d|1\n%d|0\n" % (B_COMPUTER_ID,
                                                                                               AGENT_ID),
                           20, "the agent recorded at B")
        self.assertEqual(sqlite_at(self.b.path(DATABASE), "select IPAddress from COMPUTER_REGISTRATIONS "
                                                          "where ComputerID = %d" % AGENT_ID), AGENT_ADDRESS + "\n")
        harness.wait_until(lambda: sqlite_at(DATABASE, REGISTRATIONS) == "%d|1\n%d|0\n" % (B_COMPUTER_ID, AGENT_ID),
                           20, "B and the agent recorded at A")
        self.assertEqual(sqlite_at(DATABASE, "select ComputerID, IPAddress from COMPUTER_REGISTRATIONS "
                                             "order by ComputerID"),
                         "%d|%s\n%d|%s\n" % (B_COMPUTER_ID, B_ADDRESS, AGENT_ID, B_ADDRESS))

        # A report posted to B reaches the parent as A forwards it.
        body = os.path.join(self.b.path("/var/tmp"), "report")
        harness.write_file(body, REPORT)
        posted = Answer(self.b_curl("-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@/var/tmp/report",
                                    B_LOCAL + "/PostResults", source=AGENT_ADDRESS))
        self.assertEqual(posted.status, 200, self.details())
        forwarded = lambda r: (r.get("method") == "POST" and
                               r.get("target", "").lower() == POST_RESULTS_PATH.lower())
        harness.wait_until(lambda: any(REPORT in report_documents(r) for r in self.requests() if forwarded(r)),
                           60, "B's report at the parent")

        # News for the agent, pushed to A, goes on to B over B's kept connection and reaches the agent's port.
        self.wait_for_log("Added persistent connection to %d is relay 1" % B_COMPUTER_ID, seconds=30)
        self.assertEqual(datagrams.waiting(), [], "datagrams before the news")
        self.release("news")
        commands = []
        while 12 not in commands:
            message = bytes.fromhex(datagrams.next(60, "the command at B's agent"))
            tag, _, command = struct.unpack(">5sII", message[:13])
            self.assertEqual(tag, b"QRN10", message)
            commands.append(command)
        # A wrote it on B's kept connection, and B was not posted to.
        self.wait_for_log("Persistent connection found with client Id %d" % B_COMPUTER_ID, seconds=20)
        b_log = harness.log_texts(self.b.path(harness.LOG))
        self.assertEqual([t for t in b_log if t.startswith("/notify - ") or "REQUIREMENT FAILURE" in t], [],
                         self.details())

        self.assertEqual(self.stop_relay(), 0, self.details())
        self.assertEqual(self.stop_b(), 0, self.details())

    def test_a_download_asked_of_b_is_fetched_through_a_and_cached_at_both(self):
        # Each relay retries a failed attempt at its next pass and asks only its parent.
        downloads = [("QRNGather", "Download", "CacheSynchronizeIntervalSeconds", "1"),
                     ("QRNGather", "Download", "RetryMinutes", "0"),
                     ("QRNGather", "Download", "CheckInternetFlag", "0")]
        self.prepare(relay_settings="".join(harness.client_setting(*s) for s in downloads))
        # No news here: B keeps no connection to A.
        self.write_b(52399, downloads, open_parent=False)
        data = bytes(range(256)) * 257
        digest = hashlib.sha256(data).hexdigest()
        origin = os.path.join(self.work, "file.bin")
        harness.write_file(origin, data)
        mirror_path = REGISTER_PATH + "/kvmirror/downloads/sha256/" + digest
        self.start_parent(paths={
            REGISTER_PATH + "/DownloadRequest": [{"body": "0\naid=3,index=null,sha256=%s,status=Available\n" % digest}],
            mirror_path: [{"file": origin, "range": True}]})
        self.start_serving()
        self.start_b()

        url = "http%3a%2f%2ffiles.example%2ffile.bin"
        asked = self.b_curl("--data-binary", "0\naid=3,index=null,sha1=null,size=%d,url=%s,sha256=%s\n"
                            % (len(data), url, digest), B_LOCAL + "/DownloadRequest", source=AGENT_ADDRESS)
        self.assertIn(b"aid=3,", asked.stdout, self.details())
        served = "/kvmirror/downloads/sha256/" + digest

        def from_b():
            got = self.b_curl("-o", "-", "-w", "\n%{http_code}", B_LOCAL + served, source=AGENT_ADDRESS).stdout
            body, _, status = got.rpartition(b"\n")
            return status == b"200" and body

        body = harness.wait_until(from_b, 90, "the file served by B")
        self.assertEqual(hashlib.sha256(body).hexdigest(), digest)
        # A fetched it from the parent once and keeps it: A serves it too, and B never asked the parent.
        at_a = self.curl("-o", "-", "http://127.0.0.1:%d%s" % (RELAY_PORT, served)).stdout
        self.assertEqual(hashlib.sha256(at_a).hexdigest(), digest, self.details())
        parent_gets = [r for r in self.requests() if r["target"] == mirror_path]
        self.assertEqual([r["peer"][0] for r in parent_gets], ["127.0.0.1"], self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
        self.assertEqual(self.stop_b(), 0, self.details())

    def test_b_goes_on_without_a_kept_connection_when_a_keeps_none(self):
        """A keeps no connections (its default) and B asks for one at A's registration endpoint,
        which answers 200 with a body: B says why at each attempt, stops after its retries at its interval,
        and registers through A all the same."""
        self.prepare()
        self.write_b(52399)
        agent_config = self.b.path(harness.AGENT_CONFIG)
        agent = open(agent_config).read()
        named = "value = http://%s:%d\n" % (A_ADDRESS, RELAY_PORT)
        self.assertIn(named, agent)
        harness.write_file(agent_config, agent.replace(named, "value = %s\n" % A_REGISTER))
        self.start_parent(paths={REGISTER_PATH: [accepted(B_COMPUTER_ID)]})
        self.start_serving()
        self.start_b()

        b_log = lambda: harness.log_texts(self.b.path(harness.LOG))
        harness.wait_until(lambda: "Stopping to request Relay persistent connection" in b_log(), 30,
                           "B giving up its kept connection")
        https = "https://%s:%d/cgi-bin/kventerprise/clientregister.exe" % (A_ADDRESS, RELAY_PORT)
        texts = b_log()
        asked = [t for t in texts if t.startswith("Request Relay persistent connection to " + https)]
        refused = [t for t in texts if t.startswith("Failed to open Relay persistent connection with " + https +
                                                     " - Error: the parent keeps no persistent connections")]
        # "RetryLimit" 4: five attempts, a second apart, each with its one line naming A's setting.
        self.assertEqual(len(asked), 5, self.details())
        self.assertEqual(len(refused), 5, self.details())
        self.assertTrue(all('"PersistentConnection" "Enabled" is off' in t for t in refused), refused)
        self.assertEqual([t for t in texts if "REQUIREMENT FAILURE" in t or "Persistent Handler error" in t], [],
                         self.details())

        # B's own registration crosses A as ever.
        a = self.b_register("127.0.0.1")
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertTrue(a.body.startswith(b"Success\r\n%d\r\n" % B_COMPUTER_ID), a.body + self.details().encode())
        self.assertEqual(len(self.register_requests()), 1, self.details())
        self.assertEqual(len([t for t in b_log() if t.startswith("Request Relay persistent connection to ")]), 5,
                         self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
        self.assertEqual(self.stop_b(), 0, self.details())


MAILBOX_FILES = harness.DOCUMENT_ROOT + "/mailbox"
INBOX = "/var/opt/QRNRelay/Mirror Server/inbox"


class LeftoversOfAKilledRun(Scenario):
    """A relay killed mid-write leaves its temporary files ("kelvar" and six characters) beside what it was
    writing; the next start removes them, and nothing else."""

    def test_the_next_start_removes_the_temporary_files_of_a_killed_run(self):
        self.prepare()
        self.start_serving()
        # What a mailbox download and an inbox write leave when the process dies under them.
        digest_dir = os.path.join(MAILBOX_FILES, "3f")
        gone = [os.path.join(digest_dir, "kelvarQ1w2E3"), os.path.join(MAILBOX_FILES, "kelvar000aaa"),
                os.path.join(INBOX, "kelvarZz09Yx")]
        kept = [os.path.join(digest_dir, "3f9a0c41d2e6b7a8091f2e3d4c5b6a7988776655"),
                os.path.join(INBOX, "kelvar-notes"), os.path.join(INBOX, "kelvar12345"),
                os.path.join(harness.DOCUMENT_ROOT, "kelvar123456")]
        for path in gone + kept:
            harness.write_file(path, "part of a file\n")
        self.relay.kill()
        self.relay.wait()
        self.start_serving()
        self.wait_for_log("Removed 2 temporary files an earlier run left in " + MAILBOX_FILES)
        self.wait_for_log("Removed 1 temporary file an earlier run left in " + INBOX)
        self.assertEqual([p for p in gone if os.path.exists(p)], [], self.details())
        # The served tree outside the mailboxes is the operator's: a name alike stays there.
        self.assertEqual([p for p in kept if not os.path.exists(p)], [], self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())


RUN_SCRIPT = os.path.join(harness.SOURCE, "scripts", "run_relay.sh")
A_PARENT = "127.0.0.1:%d" % harness.PARENT_PLAIN_PORT


class ChildrenStartedByTheRunCommand(TwoLevelTree):
    """The parent ← A ← B, each relay started by `run_relay.sh --parent HOST:PORT` with no configuration of its
    own: the five parent settings the command writes carry a registration, a report and a download."""

    DEADLINE_SECONDS = 300
    # Only the scenario below: the tree's own ones run in their class.
    test_registration_report_and_news_cross_both_relays = None
    test_a_download_asked_of_b_is_fetched_through_a_and_cached_at_both = None
    test_b_goes_on_without_a_kept_connection_when_a_keeps_none = None

    def run_command(self, start, parent, tag):
        """The run command as a newcomer types it, in a process group of its own (Ctrl-C reaches it all)."""
        env = harness.relay_environment(HOME=self.work, BUILD_DIR=os.path.dirname(harness.BINARY))
        with open(os.path.join(self.work, tag + ".out"), "wb") as out, \
                open(os.path.join(self.work, tag + ".err"), "wb") as err:
            return start(["bash", RUN_SCRIPT, "--parent", parent], stdin=subprocess.DEVNULL, stdout=out,
                         stderr=err, env=env, start_new_session=True)

    def interrupt(self, command, tag):
        os.killpg(command.pid, signal.SIGINT)
        try:
            return command.wait(timeout=harness.scaled(60))
        except subprocess.TimeoutExpired:
            os.killpg(command.pid, signal.SIGKILL)
            raise AssertionError("%s did not end within %g s of Ctrl-C%s" % (tag, harness.scaled(60),
                                                                             self.details())) from None

    def agent(self, path, computer_id):
        """The relay's own agent: its computer ID only, so that the relay's own settings name the parent."""
        harness.write_file(path, harness.native_section(
            "ZuzederidoZaziza\\GlobalOptions", [("StoragePath", "/var/opt/QRNClient"),
                                                ("ComputerId", str(computer_id))]))

    def test_two_relays_started_with_their_parent_carry_a_registration_a_report_and_a_download(self):
        # A below the test parent, in the suite's namespace; B below A, in its own.
        self.write_masthead()
        self.write_document("hello.txt", "hello from A\n")
        self.agent(harness.AGENT_CONFIG, harness.COMPUTER_ID)
        harness.write_file(self.b.path(harness.MASTHEAD), open(harness.MASTHEAD, "rb").read())
        harness.write_file(self.b.path(os.path.join(harness.DOCUMENT_ROOT, "hello.txt")), "hello from B\n")
        self.agent(self.b.path(harness.AGENT_CONFIG), B_COMPUTER_ID)

        data = bytes(range(256)) * 131
        digest = hashlib.sha256(data).hexdigest()
        origin = os.path.join(self.work, "file.bin")
        harness.write_file(origin, data)
        # The parent's paths as a base URL without a path reaches them: none below the registration endpoint.
        mirror_path = "/kvmirror/downloads/sha256/" + digest
        paths = {POST_RESULTS_PATH: [post_results_answer()],
                 "/DownloadRequest": [{"body": "0\naid=3,index=null,sha256=%s,status=Available\n" % digest}],
                 mirror_path: [{"file": origin, "range": True}]}
        persistent = [persistent_answer(1, [heartbeats(120)])]
        self.start_parent(paths=dict(paths, **{REGISTER_PATH: [accepted(B_COMPUTER_ID)]}), persistent=persistent)

        a = self.run_command(subprocess.Popen, A_PARENT, "run-a")
        try:
            harness.wait_until(lambda: self.curl("-o", "/dev/null", "-w", "%{http_code}",
                                                 "http://127.0.0.1:%d/hello.txt" % RELAY_PORT).stdout == b"200"
                               or a.poll() is not None, 120, "relay A answering")
            self.assertIsNone(a.poll(), self.details())
            b = self.run_command(self.b.start, "%s:%d" % (A_ADDRESS, RELAY_PORT), "run-b")
            harness.wait_until(lambda: self.b_curl("-o", "/dev/null", "-w", "%{http_code}",
                                                   B_LOCAL + "/hello.txt").stdout == b"200" or
                               b.poll() is not None, 120, "relay B answering")
            self.assertIsNone(b.poll(), self.details())
            # Each wrote its configuration with its parent in all five places, and says nothing of them.
            for config in (harness.RELAY_CONFIG, self.b.path(harness.RELAY_CONFIG)):
                text = open(config).read()
                self.assertEqual(len(re.findall(r"^value\s*= http://", text, re.M)), 5, text)
            for texts in (harness.log_texts(), harness.log_texts(self.b.path(harness.LOG))):
                self.assertEqual([t for t in texts if t.startswith("The parent relay settings disagree")], [])

            # B's own agent registers B at A as a relay, then B's remote agent registers through both.
            answer = self.b_register("127.0.0.1")
            self.assertEqual((answer.code, answer.status), (0, 200), self.details())
            self.assertTrue(answer.body.startswith(b"Success\r\n%d\r\n" % B_COMPUTER_ID),
                            answer.body + self.details().encode())
            self.set_script(dict(paths, **{REGISTER_PATH: [accepted(AGENT_ID)]}), persistent)
            answer = self.b_register(AGENT_ADDRESS)
            self.assertTrue(answer.body.startswith(b"Success\r\n%d\r\n" % AGENT_ID),
                            answer.body + self.details().encode())
            ups = self.register_requests()
            self.assertEqual(len(ups), 2, self.details())
            self.assertIn("&ParentID=%d&IsRelay=1&" % harness.COMPUTER_ID, ups[0]["target"])
            self.assertTrue(ups[1]["target"].endswith("&ParentID=%d" % B_COMPUTER_ID), ups[1])

            # A report posted to B reaches the parent.
            harness.write_file(os.path.join(self.b.path("/var/tmp"), "report"), REPORT)
            posted = Answer(self.b_curl("-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@/var/tmp/report",
                                        B_LOCAL + "/PostResults", source=AGENT_ADDRESS))
            self.assertEqual(posted.status, 200, self.details())
            harness.wait_until(lambda: any(REPORT in report_documents(r) for r in self.requests()
                                           if r.get("method") == "POST" and
                                           r.get("target", "").lower() == POST_RESULTS_PATH.lower()),
                               60, "B's report at the parent")

            # A download asked of B comes from the parent's mirror through A.
            url = "http%3a%2f%2ffiles.example%2ffile.bin"
            asked = self.b_curl("--data-binary", "0\naid=3,index=null,sha1=null,size=%d,url=%s,sha256=%s\n"
                                % (len(data), url, digest), B_LOCAL + "/DownloadRequest", source=AGENT_ADDRESS)
            self.assertIn(b"aid=3,", asked.stdout, self.details())

            def from_b():
                got = self.b_curl("-o", "-", "-w", "\n%{http_code}", B_LOCAL + mirror_path,
                                  source=AGENT_ADDRESS).stdout
                body, _, status = got.rpartition(b"\n")
                return status == b"200" and body

            body = harness.wait_until(from_b, 180, "the file served by B")
            self.assertEqual(hashlib.sha256(body).hexdigest(), digest)
            self.assertEqual([r["peer"][0] for r in self.requests() if r["target"] == mirror_path],
                             ["127.0.0.1"], self.details())
            self.assertEqual(self.interrupt(b, "run-b"), 0, self.details())
        finally:
            self.assertEqual(self.interrupt(a, "run-a"), 0, self.details())
