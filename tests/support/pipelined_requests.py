# count GETs of /f0 ... /f9 in turn, all sent before the answers are read, on one connection; prints the
# number of answers that came in order with the right body.
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(30)
def send():
    s.sendall(b''.join(b'GET /f%d HTTP/1.1\r\nHost: x\r\n\r\n' % (i % 10) for i in range(count)))
threading.Thread(target=send, daemon=True).start()
buf, good = b'', 0
try:
    for i in range(count):
        while b'\r\n\r\n' not in buf:
            b = s.recv(1 << 20)
            if not b:
                raise EOFError
            buf += b
        head, buf = buf.split(b'\r\n\r\n', 1)
        length = 0
        for line in head.split(b'\r\n')[1:]:
            name, value = line.split(b':', 1)
            if name.strip().lower() == b'content-length':
                length = int(value)
        while len(buf) < length:
            b = s.recv(1 << 20)
            if not b:
                raise EOFError
            buf += b
        body, buf = buf[:length], buf[length:]
        if not head.startswith(b'HTTP/1.1 200') or body != b'body-%d' % (i % 10):
            break
        good += 1
except Exception as e:
    print('failed', type(e).__name__)
print(good)
