"""Download plug-ins through the relay's binary: an "add" message in the inbox registers a python3 plug-in
for the scheme "qrntest"; an agent's request for a "qrntest://h/f" target is fetched by that plug-in instead
of being asked of the parent, and the verified file is then served by its sha256 path. A plug-in that
ignores SIGTERM outlives the relay holding none of its descriptors, so the relay's port binds again at once."""

import hashlib
import json
import os
import signal
import socket
import urllib.parse

import harness
from harness import RELAY_PORT, Scenario

PARENT_DOWNLOAD_REQUEST = "/cgi-bin/kventerprise/clientregister.exe/DownloadRequest"
INBOX = "/var/opt/QRNRelay/Mirror Server/inbox"
PLUGINS = "/var/opt/QRNRelay/plug ins"
PLUGIN = PLUGINS + "/qrntest-plugin"
RECORD = PLUGINS + "/record"
BASE = "http://127.0.0.1:%d/kvmirror/downloads/" % RELAY_PORT
CONTENT = b"what the plug-in fetched for qrntest\n" * 8
SHA1 = hashlib.sha1(CONTENT).hexdigest()
SHA256 = hashlib.sha256(CONTENT).hexdigest()


def target(url):
    return "aid=3,index=null,sha1=%s,size=%d,url=%s" % (SHA1, len(CONTENT), urllib.parse.quote(url, safe="").lower())


TARGET = target("qrntest://h/f")

# Writes every download of its argument file and reports them, the message moved complete into the inbox.
PLUGIN_TEXT = """#!/usr/bin/python3
import json, os, sys
doc = json.load(open(sys.argv[1][len("--downloads="):]))
with open(%r, "a") as f:
    f.write(json.dumps({"argv": sys.argv, "doc": doc}) + "\\n")
statuses = []
for d in doc["downloads"]:
    with open(d["file"], "wb") as out:
        out.write(%r)
    statuses.append({"id": d["id"], "success": True, "error": None})
part = os.path.join(doc["inbox"], ".part%%d" %% doc["id"])
with open(part, "w") as out:
    json.dump({"message": "status", "id": doc["id"], "status": statuses}, out)
os.rename(part, os.path.join(doc["inbox"], "plugin_%%d" %% doc["id"]))
""" % (RECORD, CONTENT)


def put_message(name, document):
    # Written beside its final name and moved: the relay deletes whatever "plugin_*" it finds, complete or not.
    part = os.path.join(INBOX, ".part-" + name)
    with open(part, "w") as f:
        json.dump(document, f)
    os.chmod(part, 0o644)
    os.rename(part, os.path.join(INBOX, name))


class DownloadPlugin(Scenario):
    DEADLINE_SECONDS = 120

    def ask(self, asked=TARGET):
        return self.curl("--data-binary", "0\n" + asked + "\n",
                         "http://127.0.0.1:%d/DownloadRequest" % RELAY_PORT).stdout.decode()

    def get(self, path):
        return self.curl_get(BASE + path)

    def test_a_registered_plugin_fetches_its_schemes_target_which_is_then_served(self):
        self.prepare(relay_settings=harness.client_setting("QRNGather", "Download",
                                                           "CacheSynchronizeIntervalSeconds", "1"))
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": "0\n"}]})
        self.start_serving()
        os.makedirs(PLUGINS, exist_ok=True)
        os.chmod(PLUGINS, 0o755)
        harness.write_file(PLUGIN, PLUGIN_TEXT, mode=0o755)

        put_message("plugin_add", {"message": "add", "protocol": "qrntest", "location": PLUGIN})
        added = 'DownloadPluginManager: Adding plugin for protocol: "qrntest" Plugin file: ' + PLUGIN
        harness.wait_until(lambda: added in harness.log_texts(), 30, "the plug-in registered")

        self.assertEqual(self.ask(), "0\naid=3,index=null,sha1=%s,status=InProcess\n" % SHA1, self.details())
        harness.wait_until(lambda: self.get("sha256/" + SHA256) == (200, CONTENT), 60,
                           "the plug-in's file served by its sha256 path")
        self.assertEqual(self.get("sha1/" + SHA1), (200, CONTENT))

        with open(RECORD) as f:
            runs = [json.loads(line) for line in f.read().splitlines()]
        self.assertEqual(len(runs), 1, runs)
        argv = runs[0]["argv"]
        self.assertEqual(argv[0], PLUGIN)
        self.assertEqual(len(argv), 2, argv)
        self.assertTrue(argv[1].startswith("--downloads=/var/tmp/kelvar"), argv)
        self.assertEqual([d["url"] for d in runs[0]["doc"]["downloads"]], ["qrntest://h/f"])
        # The relay took the messages and the run's argument file went with its batch.
        harness.wait_until(lambda: not [n for n in os.listdir(INBOX) if n.startswith("plugin_")], 30,
                           "the inbox emptied")
        harness.wait_until(lambda: not os.path.exists(argv[1][len("--downloads="):]), 30,
                           "the argument file removed")
        # A plug-in's scheme is never asked of the parent.
        self.assertEqual([r for r in self.requests() if r["target"] == PARENT_DOWNLOAD_REQUEST], [])
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_plugin_that_outlives_the_relay_holds_none_of_its_descriptors(self):
        self.prepare()
        self.start_parent(paths={PARENT_DOWNLOAD_REQUEST: [{"body": "0\n"}]})
        self.start_serving()
        os.makedirs(PLUGINS, exist_ok=True)
        os.chmod(PLUGINS, 0o755)
        stubborn = PLUGINS + "/stubborn"
        # SIGTERM stays ignored through the exec: the relay's kill at its stop does not end it.
        harness.write_file(stubborn, "#!/bin/sh\ntrap '' TERM\nexec /bin/sleep 1000\n", mode=0o755)
        put_message("plugin_add", {"message": "add", "protocol": "qrnsleep", "location": stubborn})
        harness.wait_until(lambda: any(t.startswith("DownloadPluginManager: Adding plugin for protocol: "
                                                    '"qrnsleep"') for t in harness.log_texts()), 30,
                           "the plug-in registered")
        self.ask(target("qrnsleep://h/f"))

        def sleepers():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if f.read() == b"/bin/sleep\x001000\x00":
                            found.append(int(pid))
                except OSError:
                    pass
            return found

        harness.wait_until(lambda: sleepers(), 30, "the plug-in running")
        sleeper = sleepers()[0]
        try:
            self.assertEqual(self.stop_relay(), 0, self.details())
            self.assertEqual(sleepers(), [sleeper], "the plug-in outlives the relay")
            self.assertEqual(sorted(os.listdir("/proc/%d/fd" % sleeper)), ["0", "1", "2"])
            # Any listening socket left on the port would refuse this bind, SO_REUSEADDR or not.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("0.0.0.0", RELAY_PORT))
                s.listen(1)
        finally:
            os.kill(sleeper, signal.SIGKILL)
        harness.wait_until(lambda: not sleepers(), 30, "the plug-in gone")
