#!/usr/bin/env python3
"""Runs the end-to-end scenarios: the relay against the test parent, in a private namespace.

  run.py              the scenarios of scenarios.py, connection_scenarios.py, registration_scenarios.py,
                      notify_scenarios.py, outgoing_scenarios.py, startup_scenarios.py, report_scenarios.py,
                      persistent_scenarios.py, postfile_scenarios.py, upload_scenarios.py,
                      diagnostics_scenarios.py, gather_scenarios.py, gathermirror_scenarios.py,
                      mailbox_scenarios.py, keyexchange_scenarios.py, relaystatus_scenarios.py,
                      download_scenarios.py, gathermirrornew_scenarios.py, downloadmirror_scenarios.py,
                      mirrorrequest_scenarios.py, downloadplugin_scenarios.py, downloadfetch_scenarios.py and
                      tree_scenarios.py, then the check over all of them (not the soak: soak_scenarios.py runs
                      only as --group=soak, about 12 minutes)
  run.py --hang       only the scenario that waits for its deadline (for the clean-up scenario)
  run.py --group G    one group (base, connection, registration, notify, outgoing, startup, report, persistent,
                      postfile, upload, diagnostics, gather, gathermirror, mailbox, keyexchange, relaystatus,
                      download, gathermirrornew, downloadmirror, mirrorrequest, downloadplugin, downloadfetch,
                      tree, soak), then the check over that group: CTest runs the groups side by side, each in a
                      namespace of its own
  run.py NAME...      only the named scenarios (unittest names, e.g. scenarios.StartAndStop)

Outside the namespace it enters one and runs itself again in there; without the rights to do so it prints
why and ends with the status CTest reads as skipped.
"""

import sys
import unittest

# Nothing is written into the source tree.
sys.dont_write_bytecode = True

import harness  # noqa: E402

# The suite ends here at the latest on an idle machine, and at most LONGEST_SUITE_SECONDS on a loaded one;
# CTest's own limit is a little above that. The longest group (relay status: three reports a minute apart)
# takes about 190 s on an idle machine.
SUITE_SECONDS = 300
LONGEST_SUITE_SECONDS = 590
# The soak's ten minutes and what comes before and after them; never part of a run of all groups.
SOAK_SUITE_SECONDS = 900
LONGEST_SOAK_SUITE_SECONDS = 1400


class OverAllScenarios(unittest.TestCase):
    """Run last: what the parent saw from the relay over every scenario before."""

    def test_the_parent_saw_only_persistent_gets_and_scripted_requests(self):
        if not harness.inside():
            self.skipTest(harness.SKIP_MESSAGE)
        # A refused handshake is no request, and an answer a scenario scripted is no stub. The relay probes
        # the download mirror its registration named with a GET of ".../ConnectivityTest" at every start, and
        # a relay with descendants asks for their mailboxes once it starts, whatever the scenario is about.
        unexpected = [(scenario, r) for scenario, r in harness.ALL_RECORDS
                      if r.get("kind") not in ("handshake", "scripted") and
                      (r.get("kind") != "persistent" or r.get("method") != "GET") and
                      (r.get("method") != "GET" or not r.get("target", "").endswith("/ConnectivityTest")) and
                      (r.get("method"), r.get("target")) != ("POST", "/mailbox-request")]
        self.assertEqual(unexpected, [], "requests other than persistent GETs:\n" +
                         "\n".join("%s: %s %s (%s)" % (s, r.get("method"), r.get("target"), r.get("kind"))
                                   for s, r in unexpected))


GROUPS = ("base", "connection", "registration", "notify", "outgoing", "startup", "report", "persistent",
          "postfile", "upload", "diagnostics", "gather", "gathermirror", "mailbox", "keyexchange", "relaystatus",
          "download", "gathermirrornew", "downloadmirror", "mirrorrequest", "downloadplugin", "downloadfetch",
          "tree")
# Run only when named: CTest gives it a test of its own.
LONG_GROUPS = ("soak",)


def group_tests(loader, group):
    import scenarios
    if group == "base":
        tests = unittest.TestSuite()
        for case in (scenarios.ParentSelfTest, scenarios.StartAndStop, scenarios.KilledScenario):
            tests.addTests(loader.loadTestsFromTestCase(case))
        return tests
    return loader.loadTestsFromModule(__import__(group + "_scenarios"))


def suite(arguments):
    loader = unittest.TestLoader()
    import scenarios
    if "--hang" in arguments:
        return loader.loadTestsFromTestCase(scenarios.Hanging)
    groups = [a.split("=", 1)[1] for a in arguments if a.startswith("--group=")]
    unknown = [g for g in groups if g not in GROUPS + LONG_GROUPS]
    if unknown:
        raise SystemExit("unknown group %s (groups: %s)" % (", ".join(unknown), ", ".join(GROUPS + LONG_GROUPS)))
    names = [a for a in arguments if not a.startswith("--")]
    if names:
        return loader.loadTestsFromNames(names)
    tests = unittest.TestSuite()
    for group in groups or GROUPS:
        tests.addTests(group_tests(loader, group))
    tests.addTest(OverAllScenarios("test_the_parent_saw_only_persistent_gets_and_scripted_requests"))
    return tests


def main():
    arguments = sys.argv[1:]
    if not harness.BINARY:
        print("QRN_RELAY_BINARY names the program under test (CTest sets it)", file=sys.stderr)
        return 2
    if not harness.TEST_DEPLOYMENT:
        # Built with the deployment's own masthead certificates: no keys to sign a masthead it trusts.
        print("needs the build's masthead test deployment (QRN_MASTHEAD_TEST_DEPLOYMENT)")
        return harness.SKIP_STATUS
    if not harness.inside():
        if any(a == "--group=" + g for a in arguments for g in LONG_GROUPS):
            limit = min(harness.scaled(SOAK_SUITE_SECONDS), LONGEST_SOAK_SUITE_SECONDS)
        else:
            limit = min(harness.scaled(SUITE_SECONDS), LONGEST_SUITE_SECONDS)
        return harness.enter([__file__] + arguments, limit)
    try:
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite(arguments))
    finally:
        harness.Deployment.remove()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
