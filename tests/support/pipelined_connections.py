# Six waves of 40 connections, each sending 1 to 4 pipelined GET /f1 at once; prints the answers that came
# and the number sent.
import selectors, socket, sys, time
port = int(sys.argv[1])
good = 0
for wave in range(6):
    want = {}
    for c in range(40):
        s = socket.create_connection(('127.0.0.1', port))
        want[s] = [1 + (c * 7 + wave) % 4, b'']
    for s, (n, _) in want.items():
        s.sendall(b'GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n' * n)
    sel = selectors.DefaultSelector()
    for s in want:
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + 5
    open_ = len(want)
    while open_ and time.monotonic() < deadline:
        for key, _ in sel.select(0.2):
            s = key.fileobj
            b = s.recv(65536)
            want[s][1] += b
            if not b or want[s][1].count(b'body-1') >= want[s][0]:
                sel.unregister(s)
                open_ -= 1
    for s, (n, got) in want.items():
        good += min(got.count(b'body-1'), n)
        s.close()
total = sum(1 + (c * 7 + w) % 4 for w in range(6) for c in range(40))
print(good, total)
