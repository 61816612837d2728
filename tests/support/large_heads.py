# Clients each sending a large head they never end: past the budget of head bytes for all connections, the
# largest heads are closed, and other clients are still answered.
import socket, sys, time
port, count, fields = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = b'GET /f1 HTTP/1.1\r\n' + b''.join(b'X-%d: ' % i + b'a' * 1000 + b'\r\n' for i in range(fields))
clients, closed = [], 0
for i in range(count):
    s = socket.socket()
    s.bind(('127.0.0.2', 0))
    s.connect(('127.0.0.1', port))
    try:
        s.sendall(head[:len(head) - 3 * (i % 3) * 1000])
    except OSError:
        closed += 1
        continue
    clients.append(s)
# The kernel may hold every head unread for a while when the server runs slowly: count until the first
# closes have come and the count has stood still for a second.
open_clients = clients
deadline, stable_since, last = time.time() + 30, time.time(), -1
while time.time() < deadline:
    still = []
    for s in open_clients:
        s.setblocking(False)
        try:
            if s.recv(1) == b'':
                closed += 1
                continue
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
            continue
        still.append(s)
    open_clients = still
    if closed != last:
        last, stable_since = closed, time.time()
    elif closed > 0 and time.time() - stable_since >= 1:
        break
    time.sleep(0.1)
print(closed)
