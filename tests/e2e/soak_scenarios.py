"""A long run of the relay's binary with its intervals at their minimum: the parent announces news on the
persistent connection, news is posted to "notify", agents register, report and ask for downloads. What must
hold: the threads and descriptors do not grow, the resident size stays within 10 % of where it settled, and
the relay stops as usual."""

import json
import os
import time

import harness
# Names only, no scenario classes: the loader would run every class it finds here.
import notify_scenarios
from download_scenarios import PARENT_DOWNLOAD_REQUEST, TARGET, answer
from gather_scenarios import SITE, state_files
from harness import RELAY_PORT, Scenario, persistent_answer
from notify_scenarios import PARENT_GATHER, site_checksum
from outgoing_scenarios import OWN_ACCEPTED
from registration_scenarios import REGISTER_PATH, Answer
from report_archive import POST_RESULTS_PATH, post_results_answer
from report_scenarios import REPORT

# Ten minutes; a shorter run for trying the scenario out by hand.
SOAK_SECONDS = int(os.environ.get("QRN_SOAK_SECONDS", "600"))
# Left out of the measures: the start, while the components settle.
SETTLE_SECONDS = 60
AGENTS = ["127.0.0.%d" % n for n in range(2, 10)]
# Every interval a setting gives, at its least.
MINIMUM_INTERVALS = [
    ("Razedaredu Riraro", "ClientRegister", "RegistrationListWritePeriod", "1"),
    ("QRNRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds", "1"),
    ("QRNRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "1"),
    ("QRNGather", "Download", "CacheSynchronizeIntervalSeconds", "1"),
    ("QRNRelay", "HealthCheck", "Enable", "1"),
    ("QRNRelay", "HealthCheck", "HealthCheckIntervalMinutes", "5"),
    ("QRNRelay", "SiteClean", "IntervalHours", "1"),
    ("QRNRelay", "LowFrequencyTasks", "IntervalHour", "1"),
]


class Soak(Scenario):
    DEADLINE_SECONDS = SOAK_SECONDS + 240

    def counts(self):
        pid = self.relay.pid
        with open("/proc/%d/status" % pid) as f:
            rss = int([line for line in f if line.startswith("VmRSS:")][0].split()[1])
        return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)), rss)

    def quiet_counts(self):
        """Threads and descriptors once the requests of a round are over: the least of a few samples, so that
        a request thread or a pooled connection on its way out does not count."""
        samples = []
        for _ in range(5):
            samples.append(self.counts())
            time.sleep(0.2)
        return tuple(min(s[i] for s in samples) for i in range(3))

    def round(self, number):
        agent = AGENTS[number % len(AGENTS)]
        a = Answer(self.curl("-i", "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe"
                                   "?RequestType=RegisterMe&Body=0&SequenceNumber=%d&ClientVersion=10.0.1.2"
                             % (RELAY_PORT, number + 1), source=agent))
        self.assertEqual(a.status, 200, self.details())
        posted = Answer(self.curl("-i", "-X", "POST", "-H", "Expect:", "--data-binary", REPORT,
                                  "http://127.0.0.1:%d/PostResults" % RELAY_PORT, source=agent))
        self.assertEqual(posted.status, 200, self.details())
        asked = self.curl("--data-binary", "0\n" + TARGET + "\n", "http://127.0.0.1:%d/DownloadRequest" % RELAY_PORT,
                          source=agent).stdout.decode()
        self.assertTrue(asked.startswith("0\n"), asked)
        news = {"forwarded": [{"command": 9, "arg1": 100 + number, "arg2": site_checksum(SITE)},
                              {"command": 12}]}
        a = notify_scenarios.Notify.post(self, json.dumps(news).encode())
        self.assertEqual(a.status, 200, self.details())

    def test_a_compressed_day_leaves_threads_descriptors_and_memory_as_they_settled(self):
        settings = "".join(harness.client_setting(*s) for s in MINIMUM_INTERVALS)
        self.prepare(relay_settings=settings)
        state_files(1, SITE, 5, "/var/opt/QRNRelay/wwwrootqrn/kvmirror/kvsites/enterprisemirror_1_5", time.time())
        # News every two seconds on the persistent connection, for longer than the run.
        pushed = {"every": 2, "times": (SOAK_SECONDS + 240) // 2,
                  "step": {"notification": {"indexedDownloads": [3], "forwarded": [{"command": 7}]}}}
        self.start_parent(paths={REGISTER_PATH: [OWN_ACCEPTED], PARENT_GATHER: [{"status": 404}],
                                 POST_RESULTS_PATH: [post_results_answer()],
                                 PARENT_DOWNLOAD_REQUEST: [{"body": answer("InProcess")}],
                                 # The report of the relay's status, every minute.
                                 "/relay-status": [{"status": 200}]},
                          persistent=[persistent_answer(1, [pushed])])
        notify_scenarios.NotifyLimits.start_lean(self)

        start = time.monotonic()
        number = 0
        settled = None
        peaks = [0, 0]
        while time.monotonic() - start < SOAK_SECONDS:
            self.round(number)
            number += 1
            if settled is None and time.monotonic() - start >= SETTLE_SECONDS:
                settled = self.quiet_counts()
                print("settled after %d rounds: %d threads, %d descriptors, %d KiB" % ((number,) + settled))
            elif settled is not None and number % 20 == 0:
                now = self.quiet_counts()
                peaks = [max(peaks[0], now[0]), max(peaks[1], now[1])]
            time.sleep(0.5)
        self.assertIsNotNone(settled)
        end = self.quiet_counts()
        print("after %d rounds: %d threads, %d descriptors, %d KiB; quiet peaks %d threads, %d descriptors"
              % ((number,) + end + tuple(peaks)))
        self.assertLessEqual(end[0], settled[0], "threads grew%s" % self.details())
        self.assertLessEqual(end[1], settled[1], "descriptors grew%s" % self.details())
        self.assertLessEqual(end[2], settled[2] * 1.1, "resident size grew by more than 10 %%%s" % self.details())
        # Each kind of traffic went on to the parent throughout.
        for path in (PARENT_GATHER, POST_RESULTS_PATH, PARENT_DOWNLOAD_REQUEST):
            self.assertTrue([r for r in self.requests() if r["target"].split("?", 1)[0] == path], path)
        self.assertEqual(self.stop_relay(), 0, self.details())
