# Arguments: PORT N SECONDS. N downloads, every other one throttled to 2048 bytes per second, each over a
# socket with a small receive buffer that is never read; all held open for SECONDS, then closed.
import socket, sys, time
port, n, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = []
for i in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', port))
    field = b'' if i % 2 == 0 else b'x-qrn-download-bytespersecond: 2048\r\n'
    s.sendall(b'GET /' + (b'big' if i % 2 == 0 else b'slow') + b' HTTP/1.1\r\nHost: x\r\n' + field + b'\r\n')
    held.append(s)
time.sleep(hold)
for s in held:
    s.close()
