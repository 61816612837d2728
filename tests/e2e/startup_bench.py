"""Not a test: the relay's warm start, from the start of its process to the first successful curl of its
port, ten times with the agent's credentials and ten times with the server's stored own ones. Run through
bench/warm_start.sh (run.py startup_bench.WarmStart)."""

import os
import statistics

from harness import AGENT_KEYS, Scenario

STARTS = 10


class WarmStart(Scenario):
    DEADLINE_SECONDS = 170
    RECORDS_COUNT = False

    def first_answer(self):
        """Seconds from the process start to the first 200 on the port; the relay is stopped again."""
        elapsed = self.start_until_answer(30)
        self.assertEqual(self.stop_relay(), 0, self.details())
        return elapsed

    def measure(self, what):
        self.first_answer()  # the cold start: databases, and the generated pair where it is used
        times = [self.first_answer() for _ in range(STARTS)]
        print("%s: median %.0f ms, min %.0f ms, max %.0f ms over %d warm starts" % (
            what, statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000, STARTS), flush=True)

    def test_warm_start(self):
        self.prepare()
        self.start_parent()
        self.measure("with the agent's credentials")
        for name in ("__ClientCertificate.crt", "__ClientCACertificate.crt", "__ClientKey.pvk"):
            os.unlink(os.path.join(AGENT_KEYS, name))
        self.measure("with the server's stored own credentials")
