# Holds COUNT posts of one body to PATH on 127.0.0.1:PORT in the middle of their bodies (all but the last
# byte sent), waits until the file GO exists, sends one more whole post, then the last byte of each held one,
# and prints "answered A busy B other C" for the 200 answers, the 503 answers with the text "Server too busy"
# and anything else.
import os, socket, sys, time
port, count, path, body_file, go = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
body = open(body_file, 'rb').read()
head = ('POST /%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n' % (path, len(body))).encode()

def answer(s):
    data = b''
    s.settimeout(600)
    while True:
        b = s.recv(65536)
        if not b:
            return data
        data += b

held = []
for _ in range(count):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(head + body[:-1])
    held.append(s)
deadline = time.monotonic() + 600
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.01)
extra = socket.create_connection(('127.0.0.1', port))
extra.sendall(head + body)
results = [answer(extra)]
for s in held:
    s.sendall(body[-1:])
for s in held:
    results.append(answer(s))
answered = sum(1 for r in results if r.startswith(b'HTTP/1.1 200'))
busy = sum(1 for r in results if r.startswith(b'HTTP/1.1 503') and r.endswith(b'Server too busy'))
print('answered %d busy %d other %d' % (answered, busy, len(results) - answered - busy))
