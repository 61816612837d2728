"""Not a test: the relay's warm start, from the start of its process to the first successful curl of its
port, ten times with the agent's credentials and ten times with the server's stored own ones; and the time
from SIGTERM to the end of the process, just after the first answer and of a relay idle for a few seconds.
Run through bench/warm_start.sh (run.py startup_bench.WarmStart)."""

import os
import signal
import statistics
import time

from harness import AGENT_KEYS, Scenario

STARTS = 10
# Before the stop of an idle relay.
IDLE_SETTLE_SECONDS = 3


class WarmStart(Scenario):
    DEADLINE_SECONDS = 170
    RECORDS_COUNT = False

    def first_answer(self, settle=0.0):
        """Seconds from the process start to the first 200 on the port; the relay is stopped again, after
        settle seconds, and the seconds from its SIGTERM to its end are kept in self.stops."""
        elapsed = self.start_until_answer(30)
        time.sleep(settle)
        # A blocking wait: the timed wait of subprocess polls in steps of up to 50 ms.
        stopping = time.monotonic()
        self.relay.send_signal(signal.SIGTERM)
        status = self.relay.wait()
        self.stops.append(time.monotonic() - stopping)
        self.assertEqual(status, 0, self.details())
        return elapsed

    def measure(self, what):
        self.first_answer()  # the cold start: databases, and the generated pair where it is used
        self.report(what, [self.first_answer() for _ in range(STARTS)], "warm starts")

    @staticmethod
    def report(what, times, count):
        print("%s: median %.0f ms, min %.0f ms, max %.0f ms over %d %s" % (
            what, statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000, len(times), count),
            flush=True)

    def test_warm_start(self):
        self.stops = []
        self.prepare()
        self.start_parent()
        self.measure("with the agent's credentials")
        self.report("stop just after the first answer", self.stops[1:], "stops")
        # An idle relay: its start-up work done, its workers asleep.
        self.stops = []
        for _ in range(STARTS):
            self.first_answer(settle=IDLE_SETTLE_SECONDS)
        self.report("stop of an idle relay (SIGTERM to its end)", self.stops, "stops")
        for name in ("__ClientCertificate.crt", "__ClientCACertificate.crt", "__ClientKey.pvk"):
            os.unlink(os.path.join(AGENT_KEYS, name))
        self.measure("with the server's stored own credentials")
