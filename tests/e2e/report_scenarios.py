"""Reports through the relay's binary: posted to its "PostResults" endpoint with curl, refused where they
must be, and forwarded to the test parent as a report file, whose archive is read back here."""

import os
import tempfile

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import Answer
from report_archive import POST_RESULTS_PATH, post_results_answer, report_documents

POST_RESULTS = "http://127.0.0.1:%d/PostResults" % RELAY_PORT
POST_RESULTS_EXE = "http://127.0.0.1:%d/cgi-bin/kventerprise/PostResults.exe" % RELAY_PORT
QUERY_CONTENT = "http://127.0.0.1:%d/retrieve-query-content" % RELAY_PORT
REPORT = b"<Report>\r\nthe relay's e2e report, forwarded to the parent\r\n</Report>\r\n"


def is_forwarded(record):
    return record.get("method") == "POST" and record.get("target", "").lower() == POST_RESULTS_PATH.lower()


class Reports(Scenario):
    DEADLINE_SECONDS = 90

    def post(self, body, url=POST_RESULTS, fields=(), source="127.0.0.1"):
        with tempfile.NamedTemporaryFile(delete=False, dir=self.work) as f:
            f.write(body)
        try:
            arguments = ["-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@" + f.name]
            arguments += [a for field in fields for a in ("-H", field)]
            return Answer(self.curl(*arguments, url, source=source, seconds=30))
        finally:
            os.unlink(f.name)

    def forwarded(self):
        return [r for r in self.requests() if is_forwarded(r)]

    def test_a_posted_report_reaches_the_parent(self):
        self.prepare()
        self.start_parent(paths={POST_RESULTS_PATH: [post_results_answer()]})
        self.start_serving()

        a = self.post(REPORT)
        self.assertEqual((a.status, a.body), (200, b""), self.details())
        self.assertEqual(a.field("x-kelvar-itclient-status"), "1")
        got = Answer(self.curl("-i", POST_RESULTS_EXE))
        self.assertEqual((got.status, got.body), (405, b"Only HTTP POSTs are allowed."))
        self.assertEqual(got.field("x-kelvar-itclient-status"), "0")
        # The fast query endpoint beside it holds no query 5.
        q = Answer(self.curl("-i", QUERY_CONTENT + "?query-id=5"))
        self.assertEqual(q.status, 503, self.details())

        self.wait_for_requests(is_forwarded, 1, 30, "the forwarded report")
        documents = [d for r in self.forwarded() for d in report_documents(r)]
        self.assertIn(REPORT, documents, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_bad_body_is_refused_and_the_relay_goes_on(self):
        self.prepare()
        self.start_parent(paths={POST_RESULTS_PATH: [post_results_answer()]})
        self.start_serving()
        bad = self.post(b"PRFILE:cut")
        self.assertEqual(bad.status, 500, self.details())
        self.assertEqual(bad.field("x-kelvar-itclient-status"), "0")
        self.wait_for_log("PostResults error: ")
        good = self.post(REPORT, url=POST_RESULTS_EXE, source="127.0.0.2")
        self.assertEqual(good.status, 200, self.details())
        self.wait_for_requests(is_forwarded, 1, 30, "the forwarded report")
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_report_waits_while_the_parent_is_busy(self):
        self.prepare()
        self.start_parent(paths={POST_RESULTS_PATH: [post_results_answer(False)]})
        self.start_serving()
        self.assertEqual(self.post(REPORT).status, 200, self.details())
        self.wait_for_log("PostResultsForwarder ( HTTP Error 503 ): Parent relay is busy, backing off.")
        # The batch stays where the forwarder packed it until the parent takes it.
        self.assertEqual(len(self.forwarding_files()), 1, self.details())
        self.set_script(paths={POST_RESULTS_PATH: [post_results_answer()]},
                        persistent=[harness.persistent_answer(1, [harness.heartbeats(120)])])
        self.wait_for_requests(lambda r: is_forwarded(r) and r.get("status") == 200, 1, 60,
                               "the report taken once the parent is no longer busy")
        taken = [r for r in self.forwarded() if r.get("status") == 200]
        self.assertIn(REPORT, report_documents(taken[0]), self.details())
        harness.wait_until(lambda: not self.forwarding_files(), 30, "an empty forwarding directory")
        self.assertEqual(self.stop_relay(), 0, self.details())

    @staticmethod
    def forwarding_files():
        directory = "/var/opt/QRNRelay/PackDBData/BufferDir/ForwardingBufferDir"
        return [n for n in os.listdir(directory) if os.path.isfile(os.path.join(directory, n))]
