# slow clients send a head that never ends, a byte every 100 ms, while a probe GETs /f1 on a new
# connection every 20 ms for seconds. Prints the probes, the good ones and the slowest in milliseconds.
import socket, sys, threading, time

import client_sockets

port, slow, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
clients = [socket.create_connection(('127.0.0.1', port)) for _ in range(slow)]
stop = False
def trickle():
    for c in clients:
        c.sendall(b'GET /f1 HTTP/1.1\r\n')
    while not stop:
        for c in clients:
            try:
                c.send(b'a')
            except OSError:
                pass
        time.sleep(0.1)
t = threading.Thread(target=trickle); t.start()
time.sleep(0.3)
probes, good, slowest = 0, 0, 0.0
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    p = socket.create_connection(('127.0.0.1', port)); p.settimeout(5)
    p.sendall(b'GET /f1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    data, error = client_sockets.receive_until_close(p)
    if error is not None:
        raise error
    took = (time.monotonic() - start) * 1000
    p.close()
    probes += 1
    good += data.startswith(b'HTTP/1.1 200') and data.endswith(b'body-1')
    slowest = max(slowest, took)
    time.sleep(0.02)
stop = True; t.join()
print(probes, good, '%.1f' % slowest)
