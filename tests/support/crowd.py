# count connections each GET /f1 and keep their connection; once limit of them are answered, and then for
# quiet seconds more, the number answered is printed, the answered ones close, and the rest are waited for.
# Prints "held N later M twice T refused R".
import resource, selectors, socket, sys, time
port, count, limit, quiet = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
sel = selectors.DefaultSelector()
data, answered, refused = {}, {}, 0
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(('127.0.0.1', port))
    data[s] = b''
    sel.register(s, selectors.EVENT_WRITE)
def answers(b):
    return b.count(b'HTTP/1.1 200')
def pump(until, stop):
    global refused
    while time.monotonic() < until and not stop():
        for key, ev in sel.select(0.05):
            s = key.fileobj
            if ev & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    refused += 1; sel.unregister(s); del data[s]; s.close(); continue
                s.send(b'GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n')
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                b = s.recv(65536)
            except ConnectionError:
                b = b''
            if not b:
                sel.unregister(s); refused += s not in answered; del data[s]; s.close(); continue
            data[s] += b
            if data[s].endswith(b'body-1'):
                answered[s] = answers(data[s])
# The limit reached is the event; the quiet time after it shows that no more are let in.
pump(time.monotonic() + 120, lambda: len(answered) >= limit)
pump(time.monotonic() + quiet, lambda: False)
held = list(answered)
print('held', len(held), end=' ')
for s in held:
    sel.unregister(s); del data[s]; s.close()
pump(time.monotonic() + 60, lambda: len(answered) + refused >= count)
# Anything more on the later ones would be a second answer.
pump(time.monotonic() + 0.5, lambda: False)
twice = sum(1 for s in answered if s in data and answers(data[s]) != 1) + sum(1 for s in held if answered[s] != 1)
print('later', len(answered) - len(held), 'twice', twice, 'refused', refused)
