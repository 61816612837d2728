# Modes:
#   slots PORT COUNT ROUNDS  COUNT throttled, non-reading downloads from 127.0.0.2; once the server has
#                         settled prints "held N closed M", then probes ROUNDS times with curl from
#                         127.0.0.1 and 127.0.0.3: "probe FROM STATUS SECONDS" each.
#   heads PORT SMALL LARGE  SMALL heads of 100 KiB, then LARGE heads of 700 KiB, none ended, from
#                         127.0.0.2; prints "small-held N" and "large-held N" once the server has settled,
#                         then "probe ..." lines as above while the heads are still held.
#   hosts PORT COUNT ROUNDS  COUNT throttled, non-reading downloads from each of 127.0.0.2 to 127.0.0.5;
#                         prints "held N closed M", then probes ROUNDS times from 127.0.0.1 and 127.0.0.6.
#   shapes PORT COUNT SHAPE  COUNT heads, none ended, from 127.0.0.2: "tiny" 1,500 fields of a few bytes,
#                         "line" a 30,000-byte request line and one byte more; prints "held N closed M",
#                         then probes as above.
#   raw PORT HEX          the bytes from 127.0.0.2; prints "state open|closed" and "response HEX".
#   urls PORT SECONDS     four clients sending kept-alive requests with 32,000-byte URLs for SECONDS;
#                         prints "answered N".
#   keyexchange PORT MIB  three posts of MIB MiB to "key-exchange" at once from 127.0.0.2, one with its
#                         length declared, two chunked; prints "post declared|chunked STATUS" for each, the
#                         connection closed once the answer came (000 for none).
#   relaystatus PORT POSTS ENTRIES  POSTS deflated posts to "relay-status" from 127.0.0.1 (trusted whole), each
#                         of ENTRIES new computers with a site; prints "posted N" with the number answered 200.
#   nonce PORT PASSWORD   over TLS from 127.0.0.2: the diagnostics login form, a wrong guess with its nonce,
#                         then the right password with that used nonce; prints "form S", "guess S",
#                         "reused S COOKIES", then "fresh S COOKIES" for the right password with the guess's
#                         new form.
#   uploadcap PORT        from 127.0.0.2 the first 1 MiB chunk of an upload declaring 10^12 bytes, then from
#                         127.0.0.3 a whole upload of 1 MiB; prints "huge S KIND" and "whole S KIND", KIND
#                         "overloaded", "success" or "other".
#   uploadstarts PORT COUNT  COUNT one-byte starts of different uploads on one kept-alive connection from
#                         127.0.0.2, then one whole small upload from 127.0.0.3; prints "taken N refused M
#                         other K" and "another S KIND".
#   madeup PORT COUNT     COUNT site requests to the gather mirror from 127.0.0.2, eight at a time, each naming
#                         a made-up site URL; prints "sites 404 N 500 M other K" with the answers' statuses.
#   ownurl PORT PARENT    a parent on PARENT whose mirror lacks a file, then a download request naming that
#                         file at a URL on a held loopback port; prints "asked KIND" (inprocess or other),
#                         "refused yes|no" once the report page names the refusal (or in time not) and
#                         "connected yes|no" for the held port.
import os, resource, socket, subprocess, sys, threading, time

import client_sockets

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
mode, port = sys.argv[1], int(sys.argv[2])
# The test's time scale: a loaded machine answers late.
scale = float(os.environ.get("QRN_TEST_TIME_SCALE", "1"))


def connect(source):
    return client_sockets.connect(port, source)


def is_closed(s):
    # A close shows as the end of the stream or a reset; an answer or nothing yet leaves it open.
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def read_all():
    # Whether the server has taken every connection and read every byte sent on them: nothing waits in its
    # accept queue (a connection not yet accepted has no inode; the listener's receive queue counts them),
    # none of its sockets holds unread bytes and none of their clients unsent ones. Every mode stays within
    # the server's connection limit, so the server takes them all.
    server, client = {}, {}
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            tx, rx = (int(q, 16) for q in fields[4].split(":"))
            if local == port:
                if rx or (remote and fields[9] == "0"):
                    return False
                server[remote] = True
            elif remote == port:
                client[local] = tx
    return not any(tx and local in server for local, tx in client.items())


def settle(sockets, closed, least=1.0, longest=120.0):
    # Counts closes until the server has read what it was sent and the count has stood still for a while: a
    # slow server takes a while to catch up.
    deadline, since, last = time.time() + longest, time.time(), -1
    while time.time() < deadline:
        for i, s in enumerate(sockets):
            if not closed[i] and is_closed(s):
                closed[i] = True
        n = sum(closed)
        if n != last or not read_all():
            last, since = n, time.time()
        elif time.time() - since >= least:
            break
        time.sleep(0.2)


def hold(sources, payload, sockets, closed):
    # One connection per source, sent the payload and kept open; a send that fails means the server closed.
    for source in sources:
        s = connect(source)
        try:
            s.sendall(payload)
            closed.append(False)
        except OSError:
            closed.append(True)
        sockets.append(s)


def probe(rounds=5, sources=("127.0.0.1", "127.0.0.3")):
    for _ in range(rounds):
        for source in sources:
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "%g" % (5 * scale), "--interface", source,
                                  "-w", "%{http_code} %{time_total}",
                                  "http://127.0.0.1:%d/small.txt" % port],
                                 capture_output=True, text=True).stdout
            print("probe", source, out or "000 %g" % (5 * scale), flush=True)
        time.sleep(0.5)


def hold_and_probe(holds, rounds, sources=("127.0.0.1", "127.0.0.3")):
    # Each (sources, payload) held, then "held N closed M" once the server has settled, then the probes.
    sockets, closed = [], []
    for held_sources, payload in holds:
        hold(held_sources, payload, sockets, closed)
    settle(sockets, closed, least=2.0)
    print("held %d closed %d" % (closed.count(False), closed.count(True)), flush=True)
    probe(rounds, sources)


def exchange(source, data, seconds):
    # Sends the bytes from the source and reads until the server closes, fails or is silent for the seconds.
    s = connect(source)
    s.sendall(data)
    s.settimeout(seconds)
    received, _ = client_sockets.receive_until_close(s)
    s.close()
    return received


def status_of(answer):
    return answer[9:12].decode() if answer.startswith(b"HTTP/1.1 ") else "000"


# A throttled download that the client never reads.
THROTTLED_DOWNLOAD = b"GET /big.bin HTTP/1.1\r\nHost: relay\r\nx-qrn-download-bytespersecond: 1\r\n\r\n"

if mode == "slots":
    hold_and_probe([(["127.0.0.2"] * int(sys.argv[3]), THROTTLED_DOWNLOAD)], int(sys.argv[4]))
elif mode == "hosts":
    count = int(sys.argv[3])
    hold_and_probe([(["127.0.0.%d" % host] * count, THROTTLED_DOWNLOAD) for host in range(2, 6)],
                   int(sys.argv[4]), ("127.0.0.1", "127.0.0.6"))
elif mode == "shapes":
    count, shape = int(sys.argv[3]), sys.argv[4]
    if shape == "tiny":
        text = b"GET /small.txt HTTP/1.1\r\n" + b"".join(b"%d:b\r\n" % i for i in range(1500))
    else:
        text = b"GET /" + b"a" * 30000 + b" HTTP/1.1\r\nX"
    hold_and_probe([(["127.0.0.2"] * count, text)], 2)
elif mode == "heads":
    small, large = int(sys.argv[3]), int(sys.argv[4])

    def head(kib):
        # Fields of 10 KiB: few names, so that the fields' bytes are what the per-request limit counts.
        return b"GET /small.txt HTTP/1.1\r\n" + b"".join(
            b"X-%04d: " % i + b"a" * 10232 + b"\r\n" for i in range(kib // 10))

    sockets, closed = [], []
    for n, kib in ((small, 100), (large, 700)):
        hold(["127.0.0.2"] * n, head(kib), sockets, closed)
    settle(sockets, closed, least=2.0)
    print("small-held", closed[:small].count(False), flush=True)
    print("large-held", closed[small:].count(False), flush=True)
    probe(rounds=2)
elif mode == "raw":
    # The bytes (hex) from 127.0.0.2; prints what came back (hex) and whether the server closed.
    s = connect("127.0.0.2")
    s.sendall(bytes.fromhex(sys.argv[3]))
    s.settimeout(1.5)
    data, error = client_sockets.receive_until_close(s)
    print("state", "open" if isinstance(error, socket.timeout) else "closed")
    print("response", data.hex() or "-", flush=True)
elif mode == "urls":
    seconds = float(sys.argv[3])
    request = ("GET /small.txt?" + "a" * 32000 + " HTTP/1.1\r\nHost: relay\r\n\r\n").encode()
    answered = [0]
    lock = threading.Lock()

    def client():
        s = connect("127.0.0.1")
        s.settimeout(10)
        end = time.time() + seconds
        while time.time() < end:
            s.sendall(request)
            data = b""
            while b"\r\n\r\nsmall" not in data:
                piece = s.recv(65536)
                if not piece:
                    return
                data += piece
            with lock:
                answered[0] += 1

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("answered", answered[0], flush=True)
elif mode == "keyexchange":
    mib = int(sys.argv[3])
    piece = b"k" * (1 << 20)

    def post(kind, results):
        s = connect("127.0.0.2")
        head = b"POST /key-exchange HTTP/1.1\r\nHost: relay\r\n"
        head += (b"Content-Length: %d\r\n\r\n" % (mib << 20)) if kind == "declared" else \
            b"Transfer-Encoding: chunked\r\n\r\n"
        chunk = piece if kind == "declared" else b"%x\r\n" % len(piece) + piece + b"\r\n"

        def send():
            try:
                s.sendall(head)
                for _ in range(mib):
                    s.sendall(chunk)
                if kind != "declared":
                    s.sendall(b"0\r\n\r\n")
            except OSError:
                pass

        sender = threading.Thread(target=send)
        sender.start()
        s.settimeout(120 * scale)
        data, _ = client_sockets.receive_head(s)
        s.shutdown(socket.SHUT_RDWR)
        s.close()
        sender.join()
        results.append((kind, status_of(data)))

    results = []
    threads = [threading.Thread(target=post, args=(k, results)) for k in ("declared", "chunked", "chunked")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for kind, status in results:
        print("post", kind, status, flush=True)
elif mode == "relaystatus":
    import zlib
    posts, entries = int(sys.argv[3]), int(sys.argv[4])
    answered = 0
    for n in range(posts):
        first = 1 + n * entries
        text = "[" + ",".join('{"ComputerID":%d,"Status":[{"SiteURL":"http://s/%d","SiteVersion":1}]}' % (i, i)
                              for i in range(first, first + entries)) + "]"
        body = zlib.compress(text.encode())
        data = exchange("127.0.0.1", b"POST /relay-status HTTP/1.1\r\nHost: relay\r\nContent-Encoding: deflate\r\n"
                        b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body, 120 * scale)
        answered += data.startswith(b"HTTP/1.1 200")
    print("posted", answered, flush=True)
elif mode == "nonce":
    import html, http.client, re, urllib.parse
    password = sys.argv[3]
    context = client_sockets.unchecked_tls_context()

    def fetch(method, body=None):
        c = http.client.HTTPSConnection("127.0.0.1", port, context=context, source_address=("127.0.0.2", 0),
                                        timeout=60 * scale)
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
        c.request(method, "/rd", body=body, headers=headers)
        r = c.getresponse()
        data = r.read().decode("utf-8", "replace")
        cookies = sum(1 for k, _ in r.getheaders() if k.lower() == "set-cookie")
        c.close()
        found = re.search(r'name="rnd" value="([^"]*)"', data)
        return r.status, cookies, html.unescape(found.group(1)) if found else ""

    def login(secret, rnd):
        return fetch("POST", urllib.parse.urlencode([("password", secret), ("rnd", rnd)]))

    status, _, nonce = fetch("GET")
    print("form", status, flush=True)
    status, _, fresh = login(password + "-guess", nonce)
    print("guess", status, flush=True)
    status, cookies, _ = login(password, nonce)
    print("reused", status, cookies, flush=True)
    status, cookies, _ = login(password, fresh)
    print("fresh", status, cookies, flush=True)


OVERLOADED = b"\r\nError: Overloaded buffer directory. Try again later.\r\n"


def upload_kind(body):
    return "overloaded" if body == OVERLOADED else "success" if body.startswith(b"Success: ") else "other"


def post_chunk(connection, digest, first, last, total, data):
    connection.request("POST", "/PostFile?sha1=%s&range=%d,%d,%d" % (digest, first, last, total), body=data)
    r = connection.getresponse()
    return r.status, r.read()


def upload_connection(source):
    import http.client
    return http.client.HTTPConnection("127.0.0.1", port, timeout=60 * scale, source_address=(source, 0))


def post_alone(source, digest, data, total):
    # The data as the chunk from the first byte on, on a connection of its own from the source.
    c = upload_connection(source)
    status, body = post_chunk(c, digest, 0, len(data) - 1, total, data)
    c.close()
    return status, body


if mode == "uploadcap":
    import hashlib
    data = os.urandom(1 << 20)
    status, body = post_alone("127.0.0.2", hashlib.sha1(data + b"more").hexdigest(), data, 10 ** 12)
    print("huge", status, upload_kind(body), flush=True)
    status, body = post_alone("127.0.0.3", hashlib.sha1(data).hexdigest(), data, len(data))
    print("whole", status, upload_kind(body), flush=True)
elif mode == "uploadstarts":
    import hashlib
    count = int(sys.argv[3])
    kinds = {"success": 0, "overloaded": 0, "other": 0}
    c = upload_connection("127.0.0.2")
    for n in range(count):
        _, body = post_chunk(c, "%040x" % n, 0, 0, 2, b"a")
        kinds[upload_kind(body)] += 1
    c.close()
    print("taken %d refused %d other %d" % (kinds["success"], kinds["overloaded"], kinds["other"]), flush=True)
    data = b"another host's file"
    status, body = post_alone("127.0.0.3", hashlib.sha1(data).hexdigest(), data, len(data))
    print("another", status, upload_kind(body), flush=True)
elif mode == "madeup":
    count = int(sys.argv[3])
    statuses = {"404": 0, "500": 0, "other": 0}
    lock = threading.Lock()

    def ask(first):
        for i in range(first, count, 8):
            status = status_of(exchange(
                "127.0.0.2", b"GET /QRNGatherMirror?url=http://127.0.0.1:1/cgi-bin/kvgather/madeup%d HTTP/1.1\r\n"
                b"Host: relay\r\nUser-Agent: Kelvar QRNGather\r\nConnection: close\r\n\r\n" % i, 60 * scale))
            with lock:
                statuses[status if status in statuses else "other"] += 1

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("sites 404 %d 500 %d other %d" % (statuses["404"], statuses["500"], statuses["other"]), flush=True)
elif mode == "ownurl":
    import hashlib, http.server, select, urllib.parse, urllib.request
    content = b"whatever the client claims the file is\n"
    digest = hashlib.sha1(content).hexdigest()

    class Parent(http.server.BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            found = self.path.split("?")[0].endswith("/DownloadRequest")
            print("parent", self.command, self.path, flush=True)
            body = ("0\naid=3,index=null,sha1=%s,status=Available\n" % digest).encode() if found else b""
            self.send_response(200 if found else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = answer

        def log_message(self, *args):
            pass

    parent = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[3])), Parent)
    threading.Thread(target=parent.serve_forever, daemon=True).start()
    service = socket.socket()
    service.bind(("127.0.0.1", 0))
    service.listen(8)
    url = "http://127.0.0.1:%d/internal/admin?delete=all" % service.getsockname()[1]
    target = "aid=3,index=null,sha1=%s,size=%d,url=%s" % (digest, len(content),
                                                          urllib.parse.quote(url, safe="").lower())
    relay = "http://127.0.0.1:%d" % port
    asked = urllib.request.urlopen(relay + "/DownloadRequest", data=("0\n" + target + "\n").encode(),
                                   timeout=60 * scale).read()
    print("asked", "inprocess" if b"status=InProcess" in asked else "other " + asked.decode()[:200], flush=True)
    report = relay + "/cgi-bin/kventerprise/QRNMirrorRequest.exe/-report"
    refused, page = "no", ""
    deadline = time.time() + 60 * scale
    while time.time() < deadline:
        page = urllib.request.urlopen(report, timeout=60 * scale).read().decode(errors="replace")
        if "Refused to fetch %s from 127.0.0.1 (loopback)" % url in page:
            refused = "yes"
            break
        time.sleep(0.2)
    print("refused", refused, flush=True)
    print("connected", "yes" if select.select([service], [], [], 0)[0] else "no", flush=True)
    parent.shutdown()
