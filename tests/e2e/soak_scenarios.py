"""A day of a relay's work in ten minutes, through its binary: every task at its shortest interval, the parent
pushing news, agents registering, reporting and downloading all along. The relay holds steady: no thread or
descriptor more at the end than in the first minutes, its resident size within a tenth of where it stood,
and every task thread and the periodic tasks' thread at work throughout."""

import hashlib
import os
import socket
import struct
import tempfile
import time

import harness
from harness import RELAY_PORT, Scenario, heartbeats, persistent_answer
from notify_scenarios import NotifyLimits
from registration_scenarios import NINE_LINES, REGISTER_PATH, Answer, sqlite
from report_archive import POST_RESULTS_PATH, post_results_answer, report_documents

# The soak's length; QRN_SOAK_SECONDS shortens it for a look by hand.
SOAK_SECONDS = int(os.environ.get("QRN_SOAK_SECONDS", "600"))
# The first part, in which pools and caches reach their working size: the measures start after it.
WARM_UP_SECONDS = min(90, SOAK_SECONDS // 4)
AGENTS = 20
PARENT_DOWNLOAD_REQUEST = REGISTER_PATH + "/DownloadRequest"
RELAY = "http://127.0.0.1:%d" % RELAY_PORT
MIRROR = RELAY + "/kvmirror/downloads/"
FILES = [bytes([n]) * 4096 + hashlib.sha256(b"%d" % n).digest() * 100 for n in range(3)]

# Each task at the shortest interval its setting takes (a count of the setting's units).
SHORTEST = [("Razedaredu Riraro", "ClientRegister", "RegistrationListWritePeriod"),
            ("Razedaredu Riraro", "ClientRegister", "ExpiredRegistrationCleanupPeriod"),
            ("QRNRelay", "PersistentConnection", "KeepAliveSeconds"),
            ("QRNRelay", "ClientNotifier", "HistoryCleanupIntervalMinutes"),
            ("QRNGather", "Download", "CacheSynchronizeIntervalSeconds"),
            ("QRNGather", "Download", "CacheCleanupIntervalMinutes"),
            ("QRNGather", "Download", "CacheCommitIntervalMinutes"),
            ("QRNGather", "Mirror", "SiteVersionPollingPeriod"),
            ("QRNRelay", "Mailbox", "CleanupIntervalMinutes"),
            ("QRNRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds"),
            ("QRNRelay", "PostFilePlugIn", "FailedUploadCleanupIntervalMinutes"),
            ("QRNRelay", "Query", "RemovalTask"),
            ("QRNRelay", "SiteClean", "IntervalHours"),
            ("QRNRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus"),
            ("QRNRelay", "HealthCheck", "HealthCheckIntervalMinutes"),
            ("QRNRelay", "LowFrequencyTasks", "IntervalHour")]
OTHER_SETTINGS = [("QRNRelay", "HealthCheck", "Enable", "1"),
                  ("QRNGather", "Download", "RetryMinutes", "0"),
                  ("QRNGather", "Download", "CheckInternetFlag", "0")]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def registration_target(agent):
    """What the relay asks the parent for agent's registration (its sequence number names it)."""
    return (REGISTER_PATH + "?RequestType=RegisterMe60&ClientVersion=10.0.1.2&Body=0&SequenceNumber=%d"
            "&ParentID=%d" % (agent, harness.COMPUTER_ID))


def accepted(computer_id):
    return {"status": 200, "body": NINE_LINES.replace("9001", str(computer_id)),
            "fields": [["x-kelvar-clientregister-status", "Success"],
                       ["x-kelvar-itclient-computerid", "%d,1,52311,3600" % computer_id]]}


def agent_address(agent):
    return "127.0.0.%d" % (2 + agent)


class Process:
    """What /proc shows of a running process."""

    def __init__(self, pid):
        self.pid = pid

    def status(self, name, task=None):
        path = "/proc/%d/task/%d/status" % (self.pid, task) if task else "/proc/%d/status" % self.pid
        with open(path) as f:
            return int([line for line in f if line.startswith(name + ":")][0].split()[1])

    def sample(self):
        # The resident size of what the process allocated: its file-backed pages (the program's own text
        # among them) come and go as the kernel reclaims the page cache for other processes.
        return {"threads": self.status("Threads"), "descriptors": len(os.listdir("/proc/%d/fd" % self.pid)),
                "resident": self.status("RssAnon")}

    def wakeups(self):
        """The voluntary context switches of each thread, by its name: a thread that waits for work and gets
        it switches once each time."""
        counts = {}
        for task in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (self.pid, task)) as f:
                    name = f.read().strip()
                counts[name] = counts.get(name, 0) + self.status("voluntary_ctxt_switches", int(task))
            except (OSError, IndexError):
                continue  # the thread ended meanwhile
        return counts


class Soak(Scenario):
    DEADLINE_SECONDS = SOAK_SECONDS + 240
    # The length is the point: a loaded machine does less work in it, not more time.
    DEADLINE_SCALES = True

    def test_a_day_of_work_leaves_the_relay_where_it_was(self):
        agent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        agent.bind((agent_address(0), 0))
        agent.setblocking(False)
        self.addCleanup(agent.close)
        settings = "".join(harness.client_setting(a, s, n, "1") for a, s, n in SHORTEST)
        settings += "".join(harness.client_setting(*s) for s in OTHER_SETTINGS)
        settings += harness.client_setting("Razedaredu Riraro", "ClientRegister", "UDPMessagePort",
                                           str(agent.getsockname()[1]))
        self.prepare(relay_settings=settings)

        paths = {registration_target(n): [accepted(9000 + n)] for n in range(AGENTS)}
        paths[POST_RESULTS_PATH] = [post_results_answer()]
        # The relay's status, sent up every minute.
        paths["/relay-status"] = [{"status": 200}]
        answer = "0\n" + "".join("aid=%d,index=null,sha256=%s,status=Available\n" % (10 + n, sha256(f))
                                 for n, f in enumerate(FILES))
        paths[PARENT_DOWNLOAD_REQUEST] = [{"body": answer}]
        for n, data in enumerate(FILES):
            path = os.path.join(self.work, "file%d" % n)
            harness.write_file(path, data)
            paths[REGISTER_PATH + "/kvmirror/downloads/sha256/" + sha256(data)] = [{"file": path, "range": True}]
        # News for the first agent all day long, one every two seconds between heartbeats.
        news = {"notification": {"forwarded": [{"command": 12, "dest": 9000}]}}
        program = [{"every": 2, "times": SOAK_SECONDS, "step": news}, heartbeats(600)]
        self.start_parent(paths=paths, persistent=[persistent_answer(1, program)])
        NotifyLimits.start_lean(self)
        relay = Process(self.relay.pid)
        started = relay.wakeups()

        samples = []
        commands = 0
        rounds = 0
        soak_start = time.monotonic()
        while time.monotonic() - soak_start < SOAK_SECONDS:
            n = rounds % AGENTS
            source = agent_address(n)
            a = Answer(self.curl("-i", RELAY + REGISTER_PATH + "?RequestType=RegisterMe&Body=0&SequenceNumber=%d"
                                 "&ClientVersion=10.0.1.2" % n, source=source))
            self.assertEqual((a.status, a.body[:len("Success\r\n9000")]),
                             (200, ("Success\r\n%d" % (9000 + n)).encode()), self.details())
            report = b"<Report>\r\nround %d from agent %d\r\n</Report>\r\n" % (rounds, n)
            self.assertEqual(self.post(report, source).status, 200, self.details())
            lines = "".join("aid=%d,index=null,sha1=null,size=%d,url=%s,sha256=%s\n"
                            % (10 + k, len(f), "http%3a%2f%2ffiles.example%2f" + str(k), sha256(f))
                            for k, f in enumerate(FILES))
            asked = self.curl("--data-binary", "0\n" + lines, RELAY + "/DownloadRequest", source=source)
            self.assertIn(b"aid=10", asked.stdout, self.details())
            if rounds >= AGENTS:
                # Fetched once through the parent in the first rounds, then served from the relay's cache.
                k = rounds % len(FILES)
                got = self.curl("-o", "-", MIRROR + "sha256/" + sha256(FILES[k]), source=source).stdout
                self.assertEqual(sha256(got), sha256(FILES[k]), "file %d in round %d%s" % (k, rounds, self.details()))
            commands += self.commands(agent)
            rounds += 1
            elapsed = time.monotonic() - soak_start
            if elapsed >= WARM_UP_SECONDS:
                samples.append(dict(relay.sample(), at=elapsed))
            time.sleep(1)

        ended = relay.wakeups()
        commands += self.commands(agent)
        early = [s for s in samples if s["at"] < WARM_UP_SECONDS + (SOAK_SECONDS - WARM_UP_SECONDS) / 3]
        late = [s for s in samples if s["at"] >= SOAK_SECONDS - (SOAK_SECONDS - WARM_UP_SECONDS) / 3]
        self.assertTrue(early and late, samples)
        shown = "\n".join("%(at)6.1f s: %(threads)d threads, %(descriptors)d descriptors, "
                          "%(resident)d KiB anonymous" % s for s in samples)
        # A connection open at the moment of a sample is no growth: the late third's median stays within
        # what the early third reached.
        for measure in ("threads", "descriptors"):
            self.assertLessEqual(sorted(s[measure] for s in late)[len(late) // 2], max(s[measure] for s in early),
                                 "%s grew:\n%s" % (measure, shown))
        before = sorted(s["resident"] for s in early)[len(early) // 2]
        after = sorted(s["resident"] for s in late)[len(late) // 2]
        self.assertLessEqual(abs(after - before), before / 10, "resident size moved:\n" + shown)

        # The work arrived: every agent registered, reports at the parent, news at the agent.
        self.assertGreaterEqual(rounds, AGENTS * 2, "only %d rounds" % rounds)
        registered = [r for r in self.requests() if r["target"].startswith(REGISTER_PATH + "?RequestType=RegisterMe60")]
        self.assertEqual(len({r["target"] for r in registered}), AGENTS)
        reports = [d for r in self.requests() if r.get("method") == "POST" and
                   r.get("target", "").lower() == POST_RESULTS_PATH.lower() for d in report_documents(r)]
        self.assertIn(b"<Report>\r\nround 0 from agent 0\r\n</Report>\r\n", reports)
        self.assertGreater(len(reports), rounds // 2, "%d reports of %d rounds" % (len(reports), rounds))
        self.assertGreater(commands, 10, "news reached the agent %d times" % commands)
        fetched = [r for r in self.requests() if "/kvmirror/downloads/sha256/" in r.get("target", "")]
        self.assertEqual(len({r["target"] for r in fetched}), len(FILES), self.details())

        # Some periodic tasks show their runs: the status goes up each minute, the registrations reach the
        # database.
        statuses = [r for r in self.requests() if (r.get("method"), r.get("target")) == ("POST", "/relay-status")]
        self.assertGreaterEqual(len(statuses), SOAK_SECONDS // 60 - 1, "%d status posts" % len(statuses))
        harness.wait_until(lambda: sqlite("select count(*) from COMPUTER_REGISTRATIONS") == "%d\n" % AGENTS, 10,
                           "every agent in the registration database")

        # Every task's thread woke during the soak; the periodic tasks run one after another on theirs. The
        # relay notifiers carry news to child relays, and this relay has none.
        idle = [name for name, count in ended.items() if count <= started.get(name, 0) and
                name in started and self.is_task_thread(name) and not name.startswith("RelayNotifier")]
        self.assertIn("PeriodicTasks", started)
        self.assertEqual(idle, [], "%s\n%s" % (started, ended))
        self.assertEqual(self.stop_relay(), 0, self.details())

    @staticmethod
    def is_task_thread(name):
        """Whether the thread runs a scheduled task (its name is the task's, cut to 15 bytes, numbered
        when the task has several)."""
        tasks = [t for t in harness.log_texts() if t.startswith("Tasks scheduled: ")]
        names = tasks[0][len("Tasks scheduled: "):].split(", ") if tasks else []
        return name == "PeriodicTasks" or any(name.rstrip("0123456789") == t[:15] or name == t[:15]
                                              for t in names)

    @staticmethod
    def commands(sock):
        """The forwarded commands that reached the agent since the last look."""
        count = 0
        while True:
            try:
                message = sock.recv(65536)
            except BlockingIOError:
                return count
            tag, _, command = struct.unpack(">5sII", message[:13])
            if tag == b"QRN10" and command == 12:
                count += 1

    def post(self, body, source):
        with tempfile.NamedTemporaryFile(delete=False, dir=self.work) as f:
            f.write(body)
        try:
            return Answer(self.curl("-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@" + f.name,
                                    RELAY + "/PostResults", source=source, seconds=30))
        finally:
            os.unlink(f.name)
