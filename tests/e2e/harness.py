"""What the end-to-end scenarios share: the private namespace, the test deployment, the configuration of the
relay and its agent, the test parent and the relay's process, and waits that each have a deadline.

The runner enters one private mount, network and PID namespace for the whole suite through the launcher the
process tests use too (tests/support/private-root.sh puts temporary directories over /var/opt, /var/log and
/var/tmp); the parent, the relay and every client run inside it. When the runner's first process in there
ends, however it ends, the kernel kills everything else in the namespace and the mounts go with it.
"""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QRN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BINARY = os.environ.get("QRN_RELAY_BINARY", "")
TEST_DEPLOYMENT = os.environ.get("QRN_MASTHEAD_TEST_DEPLOYMENT", "")
# The test parent and the launcher are the C++ tests' too.
SUPPORT = os.environ.get("QRN_TEST_SUPPORT_DIR") or os.path.join(SOURCE, "tests", "support")
LAUNCHER = os.path.join(SUPPORT, "private-root.sh")
MAKER = os.path.join(SOURCE, "scripts", "masthead-certificates.sh")
PARENT = os.path.join(SUPPORT, "test_parent.py")

SKIP_MESSAGE = "needs a private mount and network namespace (unshare, as root)"
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE
INSIDE = "QRN_E2E_INSIDE"
TIME_SCALE = "QRN_TEST_TIME_SCALE"

# A network and a PID namespace of its own besides the mounts.
NAMESPACES = ["--net", "--pid"]

PARENT_TLS_PORT = 52443
PARENT_PLAIN_PORT = 52480
RELAY_PORT = 52311
COMPUTER_ID = 4711

LOG = "/var/log/QRNRelay.log"
RELAY_CONFIG = "/var/opt/QRNRelay/qrnrelay.config"
AGENT_CONFIG = "/var/opt/QRNClient/qrnclient.config"
AGENT_KEYS = "/var/opt/QRNClient/KeyStorage"
MASTHEAD = "/var/opt/QRNRelay/ActionSite.avdm"
DOCUMENT_ROOT = "/var/opt/QRNRelay/wwwrootqrn"

# The relay's first line once its crypto library is set up; its server listens soon after.
SERVING = "Using OpenSSL crypto library "


class Deadline(Exception):
    """A scenario ran past its deadline."""


def inside():
    return os.environ.get(INSIDE) == "1"


def can_enter():
    try:
        return subprocess.run(["sh", LAUNCHER, "--check"] + NAMESPACES, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def _die_with_parent():
    # A runner killed from outside takes the namespace with it: the launcher's unshare gets SIGKILL, and
    # passes that on to the namespace's first process.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def enter(arguments, limit_seconds):
    """Runs this program again inside a new namespace over a temporary root; returns its exit status."""
    if not can_enter():
        print(SKIP_MESSAGE)
        return SKIP_STATUS
    root = os.environ.get("QRN_E2E_ROOT") or tempfile.mkdtemp(prefix="qrn-e2e-")
    try:
        # R: the root, for temporary_directory in there.
        env = dict(os.environ, R=root)
        env[INSIDE] = "1"
        command = ["sh", LAUNCHER] + NAMESPACES + [root, sys.executable] + arguments
        child = subprocess.Popen(command, env=env, preexec_fn=_die_with_parent)
        try:
            return child.wait(timeout=limit_seconds)
        except subprocess.TimeoutExpired:
            print("the suite ran past %d s: stopped" % limit_seconds, file=sys.stderr)
            child.kill()
            child.wait()
            return 1
    finally:
        # The namespace is gone, and its mounts with it: only plain files are left here.
        shutil.rmtree(root, ignore_errors=True)


def temporary_directory(prefix):
    """A new directory under the namespace's root, which goes with the root whatever ends the run."""
    root = os.environ.get("R")
    return tempfile.mkdtemp(prefix=prefix, dir=os.path.join(root, "cwd") if inside() and root else None)


def time_scale():
    """How many times longer than on an idle machine a deadline is: QRN_TEST_TIME_SCALE when set, else the
    machine's load per core (1 at least, 4 at most). A loaded machine runs everything late, the relay, its
    parent and the clients alike; a deadline waits for an event, so a later event is no fault."""
    given = os.environ.get(TIME_SCALE)
    if given:
        try:
            return max(1.0, float(given))
        except ValueError:
            pass
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return min(4.0, max(1.0, load / (os.cpu_count() or 1)))


def scaled(seconds):
    """The deadline of seconds on an idle machine, on this one now."""
    return seconds * time_scale()


def wait_until(condition, seconds, what):
    """Polls condition until it returns something true; raises AssertionError at the deadline (seconds on
    an idle machine, scaled to this one)."""
    seconds = scaled(seconds)
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("no %s within %g s" % (what, seconds))
        time.sleep(0.05)


def log_texts(path=LOG):
    """The texts of the log's lines ("<time> - <thread> - <text>")."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").split("\n")
    except OSError:
        return []
    texts = []
    for line in lines:
        if not line:
            continue
        first = line.find(" - ")
        second = line.find(" - ", first + 3) if first >= 0 else -1
        texts.append(line[second + 3:] if second >= 0 else line)
    return texts


def client_setting(application, section, name, value):
    return "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_%s_%s_%s]\nvalue = %s\n\n" % (
        application, section, name, value)


def agent_setting(name, value):
    """A setting the agent keeps for its relay ("__Relay_Control_Server1" and the like)."""
    return "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\__%s]\nvalue = %s\n\n" % (name, value)


def native_section(path, values):
    return "[Software\\Kelvar\\%s]\n%s\n" % (path, "".join("%s = %s\n" % kv for kv in values))


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".new"
    with open(temporary, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(temporary, mode)
    os.rename(temporary, path)


def run(command, timeout=30, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=scaled(timeout),
                          **kwargs)


class Deployment:
    """The build's test deployment with the agent's and the parent's files, made once per run."""

    _made = None

    def __init__(self):
        self.dir = temporary_directory("deployment-")
        self.serial = 0
        for base in ("root", "root4096", "registrar", "registrarEval", "registrar4096"):
            for suffix in (".pem", ".key"):
                shutil.copy(os.path.join(TEST_DEPLOYMENT, base + suffix), self.dir)
        made = run(["sh", MAKER, "agent", self.dir], timeout=120)
        if made.returncode != 0:
            raise RuntimeError("cannot make the test deployment: " + made.stderr.decode())
        # The agent's CA is not self-signed: the parent checks client certificates against it and its root.
        with open(self.path("clientbundle.pem"), "w") as bundle:
            for base in ("clientca", "root"):
                bundle.write(open(self.path(base + ".pem")).read())

    def path(self, name):
        return os.path.join(self.dir, name)

    def pem(self, base):
        return self.path(base + ".pem")

    def key(self, base):
        return self.path(base + ".key")

    def masthead(self, headers="", parent_url=None):
        """A deployment masthead signed by the action-site owner under the test registrar; each one a later
        serial number."""
        self.serial += 1
        gather = parent_url or "http://127.0.0.1:%d/cgi-bin/kvgather/actionsite" % PARENT_PLAIN_PORT
        content = ("x-vendik-site-gather-url: %s\r\nx-vendik-site-name: ActionSite\r\n"
                   "x-vendik-site-serial-number: %d\r\n%s"
                   "Content-Type: multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; "
                   "boundary=\"PARTS\"\r\n\r\n--PARTS\r\nContent-Type: text/plain\r\n\r\nThe deployment.\r\n"
                   "--PARTS--\r\n") % (gather, self.serial, headers)
        source = self.path("masthead-content.txt")
        signed = self.path("masthead-signed.txt")
        write_file(source, content)
        made = run(["sh", MAKER, "masthead", self.dir, "owner", source, signed, "registrar"])
        if made.returncode != 0:
            raise RuntimeError("cannot sign the masthead: " + made.stderr.decode())
        return open(signed, "rb").read()

    @classmethod
    def the(cls):
        if cls._made is None:
            cls._made = Deployment()
        return cls._made

    @classmethod
    def remove(cls):
        if cls._made is not None:
            shutil.rmtree(cls._made.dir, ignore_errors=True)
            cls._made = None


def persistent_answer(frequency=1, program=None, status=200):
    fields = [["x-kelvar-persistent-hb-frequency", str(frequency)]] if frequency is not None else []
    answer = {"status": status, "fields": fields}
    if program is not None:
        answer["program"] = program
    return answer


def heartbeats(seconds, every=1):
    return {"every": every, "times": int(seconds / every), "step": {"heartbeat": True}}


def held(name, every=1):
    """Heartbeats until the scenario releases the name (Scenario.release): the program goes on from there
    only once the scenario has seen what it waits for, however late a loaded machine shows it."""
    return {"until": name, "every": every, "step": {"heartbeat": True}}


# Every request the parent saw from a relay, over all scenarios.
ALL_RECORDS = []


class Scenario(unittest.TestCase):
    """One relay and its parent in the namespace, cleaned up whatever happens."""

    # Each scenario ends here at the latest on an idle machine (the suite's own limit is three minutes).
    DEADLINE_SECONDS = 45
    # Whether the deadline grows with the machine's load (time_scale); one that a scenario means to reach
    # does not.
    DEADLINE_SCALES = True
    # The records of this scenario's parent count toward the suite's closing check.
    RECORDS_COUNT = True

    def setUp(self):
        if not inside():
            self.skipTest(SKIP_MESSAGE)
        for d in ("/var/opt", "/var/log", "/var/tmp"):
            for entry in os.listdir(d):
                full = os.path.join(d, entry)
                if os.path.isdir(full) and not os.path.islink(full):
                    shutil.rmtree(full)
                else:
                    os.unlink(full)
        self.work = temporary_directory("scenario-")
        self.relay = None
        self.parent = None
        self.generation = 0
        self.deployment = Deployment.the()
        self.started = time.monotonic()
        self.deadline_seconds = int(scaled(self.DEADLINE_SECONDS) if self.DEADLINE_SCALES else
                                    self.DEADLINE_SECONDS)
        signal.signal(signal.SIGALRM, self._deadline)
        signal.alarm(self.deadline_seconds)

    def _deadline(self, signum, frame):
        raise Deadline("%s ran past its deadline of %d s" % (self.id(), self.deadline_seconds))

    def tearDown(self):
        signal.alarm(0)
        try:
            if self._failed():
                sys.stderr.write(self.details())
        finally:
            self.kill_relay()
            self.stop_parent()
            if self.RECORDS_COUNT:
                ALL_RECORDS.extend((self.id(), r) for r in self.records())
            shutil.rmtree(self.work, ignore_errors=True)

    def _failed(self):
        result = getattr(self._outcome, "result", None)
        if result is None:
            return True
        return any(test is self for test, _ in list(result.failures) + list(result.errors))

    # ---- what a failure shows
    def details(self, lines=60):
        texts = log_texts()
        out = ["", "==== %s: the last %d lines of %s" % (self.id(), lines, LOG)]
        out += texts[-lines:]
        out += output_tails(self.work, ("relay.out", "relay.err"))
        out.append("==== the parent's record")
        for r in self.records():
            out.append(json.dumps(r, sort_keys=True))
        return "\n".join(out) + "\n"

    # ---- the deployment's files
    def write_configuration(self, relay_settings="", agent_settings="", epoch=None, register_url=None):
        """register_url: where the relay forwards registrations; "" leaves the setting at its default."""
        parent_plain = "http://127.0.0.1:%d" % PARENT_PLAIN_PORT
        if register_url is None:
            register_url = parent_plain + "/cgi-bin/kventerprise/clientregister.exe"
        relay = native_section("Razedaredu Riraro\\GlobalOptions", [("StoragePath", "/var/opt/QRNRelay")])
        relay += client_setting("QRNRelay", "Log", "Verbose", "1")
        relay += client_setting("QRNRelay", "PersistentConnection", "OpenParent", "1")
        relay += client_setting("QRNRelay", "PersistentConnection", "RetryIntervalSeconds", "1")
        if register_url:
            relay += client_setting("Razedaredu Riraro", "ClientRegister", "ParentRelayURL", register_url)
        relay += client_setting("QRNRelay", "PostResults", "ParentRelayURL",
                                parent_plain + "/cgi-bin/kventerprise/PostResults.exe")
        relay += client_setting("QRNGather", "Comm", "ParentRelayURL",
                                parent_plain + "/cgi-bin/kventerprise/QRNGatherMirror.exe")
        write_file(RELAY_CONFIG, relay + relay_settings)
        values = [("StoragePath", "/var/opt/QRNClient"), ("ComputerId", str(COMPUTER_ID))]
        if epoch is not None:
            values.append(("ActionSiteEpoch", epoch))
        agent = native_section("ZuzederidoZaziza\\GlobalOptions", values)
        # The persistent connection goes over https to the parent's TLS port.
        parent_tls = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % PARENT_TLS_PORT
        agent += agent_setting("Relay_Control_Server1", parent_tls)
        write_file(AGENT_CONFIG, agent + agent_settings)
        keys = {"__ClientCertificate.crt": "computer.pem", "__ClientCACertificate.crt": "clientca.pem",
                "__ClientKey.pvk": "computer.key"}
        for name, source in keys.items():
            write_file(os.path.join(AGENT_KEYS, name), open(self.deployment.path(source), "rb").read(),
                       0o600)

    def write_masthead(self, headers=""):
        write_file(MASTHEAD, self.deployment.masthead(headers))

    def write_document(self, name, text):
        write_file(os.path.join(DOCUMENT_ROOT, name), text)

    def prepare(self, **configuration):
        """Configuration, agent files, masthead and a file to serve: what every relay scenario starts with."""
        self.write_configuration(**configuration)
        self.write_masthead()
        self.write_document("hello.txt", "hello from the relay\n")

    # ---- the parent
    def set_script(self, paths=None, persistent=None):
        self.generation += 1
        write_file(os.path.join(self.work, "script.json"),
                   json.dumps({"generation": self.generation, "paths": paths or {},
                               "persistent": persistent or []}))

    def release(self, name):
        """Lets the parent's persistent programs go on past their step {"until": name} (held())."""
        write_file(os.path.join(self.work, "released-" + name), "")

    def start_parent(self, certificate="parent", persistent=None, paths=None):
        if persistent is None:
            persistent = [persistent_answer(1, [heartbeats(120)])]
        self.set_script(paths, persistent)
        ready = os.path.join(self.work, "parent.ready")
        command = [sys.executable, PARENT, "scripted", "--tls-port", str(PARENT_TLS_PORT),
                   "--plain-port", str(PARENT_PLAIN_PORT), "--certificate", self.deployment.pem(certificate),
                   "--key", self.deployment.key(certificate),
                   "--client-ca", self.deployment.path("clientbundle.pem"),
                   "--script", os.path.join(self.work, "script.json"),
                   "--record", os.path.join(self.work, "record.jsonl"), "--ready", ready]
        with open(os.path.join(self.work, "parent.err"), "wb") as errors:
            self.parent = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
        wait_until(lambda: os.path.exists(ready) or self.parent.poll() is not None, 15, "parent listening")
        if self.parent.poll() is not None:
            raise AssertionError("the parent ended at its start: " +
                                 open(os.path.join(self.work, "parent.err")).read())

    def stop_parent(self):
        if self.parent is None:
            return
        if self.parent.poll() is None:
            self.parent.terminate()
            try:
                self.parent.wait(timeout=scaled(5))
            except subprocess.TimeoutExpired:
                self.parent.kill()
                self.parent.wait()
        self.parent = None

    def records(self):
        try:
            with open(os.path.join(self.work, "record.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except (OSError, AttributeError):
            return []

    def requests(self):
        """The records of requests (not of failed handshakes)."""
        return [r for r in self.records() if "method" in r]

    # ---- the relay
    def start_relay(self, *arguments, prepare_child=None):
        """Starts the relay; prepare_child, when given, runs in the relay's process before the program."""
        out = open(os.path.join(self.work, "relay.out"), "wb")
        err = open(os.path.join(self.work, "relay.err"), "wb")
        env = relay_environment(QRNClientActionMastheadPath=MASTHEAD)
        self.relay = subprocess.Popen([BINARY, "-noservice"] + list(arguments), stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=err, env=env, preexec_fn=prepare_child)
        out.close()
        err.close()
        return self.relay

    def start_until_answer(self, seconds):
        """Starts the relay; the seconds from its start to the first 200 on its port (an AssertionError once
        it ended or the seconds passed without one)."""
        url = "http://127.0.0.1:%d/hello.txt" % RELAY_PORT
        started = time.monotonic()
        self.start_relay()
        while True:
            got = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if got.stdout == b"200":
                return time.monotonic() - started
            if self.relay.poll() is not None or time.monotonic() - started > seconds:
                raise AssertionError("no answer" + self.details())

    def wait_for_relay_end(self, seconds, what):
        """The relay's exit status once it ended by itself; an AssertionError saying what did not happen when it
        runs on after the seconds."""
        try:
            return self.relay.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError(what + self.details()) from None

    def wait_for_log(self, prefix, count=1, seconds=30):
        def seen():
            return sum(1 for t in log_texts() if t.startswith(prefix)) >= count

        try:
            wait_until(lambda: seen() or (self.relay is not None and self.relay.poll() is not None), seconds,
                       "log line %r" % prefix)
        except AssertionError as error:
            raise AssertionError(str(error) + self.details()) from None
        if not seen():
            raise AssertionError("the relay ended (status %s) before %r%s" % (self.relay.returncode, prefix,
                                                                              self.details()))

    def wait_for_requests(self, condition, count, seconds, what):
        try:
            return wait_until(lambda: len([r for r in self.requests() if condition(r)]) >= count, seconds,
                              what)
        except AssertionError as error:
            raise AssertionError(str(error) + self.details()) from None

    def start_serving(self):
        """Starts the relay and waits until its port answers."""
        self.start_relay()
        self.wait_for_log(SERVING)
        wait_until(lambda: self.curl("-o", "/dev/null", "-w", "%{http_code}",
                                     "http://127.0.0.1:%d/hello.txt" % RELAY_PORT).stdout == b"200", 20,
                   "answer on the relay's port")

    def stop_relay(self, seconds=20):
        """SIGTERM; the exit status."""
        seconds = scaled(seconds)
        self.relay.send_signal(signal.SIGTERM)
        try:
            return self.relay.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the relay did not end within %g s of SIGTERM%s" % (seconds, self.details()))

    def kill_relay(self):
        if self.relay is not None and self.relay.poll() is None:
            self.relay.kill()
            self.relay.wait()

    # ---- clients
    @staticmethod
    def curl(*arguments, source="127.0.0.1", seconds=10):
        limit = scaled(seconds)
        return subprocess.run(["curl", "-s", "--max-time", "%g" % limit, "--interface", source] + list(arguments),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit + 5)

    def curl_get(self, url):
        """The status (0 for none) and body of a GET of the url."""
        got = self.curl("-o", "-", "-w", "\n%{http_code}", url)
        body, _, status = got.stdout.rpartition(b"\n")
        return int(status or b"0"), body

    def s_client(self, request, certificate=None, seconds=10):
        """openssl s_client from 127.0.0.1 with the request text, the certificate when named; its output."""
        command = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % RELAY_PORT, "-quiet", "-ign_eof"]
        if certificate:
            command += ["-cert", self.deployment.pem(certificate), "-key", self.deployment.key(certificate)]
        return run(command, timeout=seconds, input=request.encode()).stdout

    def tls_client(self, certificate=None, source="127.0.0.1"):
        """A python3 TLS socket to the relay from the source address, with the certificate when named."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if certificate:
            context.load_cert_chain(self.deployment.pem(certificate), self.deployment.key(certificate))
        sock = socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=scaled(10),
                                        source_address=(source, 0))
        return context.wrap_socket(sock)


def relay_environment(**extra):
    """The environment a relay process (or a command that starts one) runs with: the sanitizers' options
    passed on, the extra variables added."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    env.update(extra)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def output_tails(work, tags):
    """For what a failure shows: the end of each of the work directory's output files that has anything."""
    out = []
    for tag in tags:
        try:
            data = open(os.path.join(work, tag), errors="replace").read()
        except OSError:
            continue
        if data:
            out += ["==== " + tag, data[-4000:]]
    return out


@contextlib.contextmanager
def lean_allocator():
    """The address sanitizer (when built with it) of a relay started meanwhile keeps no freed memory in
    quarantine: that memory is none the program holds."""
    saved = os.environ.get("ASAN_OPTIONS")
    lean = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0"
    os.environ["ASAN_OPTIONS"] = lean if saved is None else saved + ":" + lean
    try:
        yield
    finally:
        if saved is None:
            del os.environ["ASAN_OPTIONS"]
        else:
            os.environ["ASAN_OPTIONS"] = saved


def read_to_close(sock):
    """All the bytes until the peer closes; the socket is then closed."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    return data


def closing_get(sock, path="/hello.txt"):
    """Sends a GET of the path that asks to close, and returns all the answer; the socket is closed."""
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
    return read_to_close(sock)


def ordered(texts, prefixes):
    """The positions of the prefixes found in this order in texts; None for the first one missing."""
    at = 0
    positions = []
    for prefix in prefixes:
        while at < len(texts) and not texts[at].startswith(prefix):
            at += 1
        if at == len(texts):
            return None
        positions.append(at)
        at += 1
    return positions
