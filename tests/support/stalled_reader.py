# GETs path and reads its answer (64 KiB every 2 ms, so that the buffers between never hold a second's
# worth) for read seconds, then stops reading, sends a
# byte the server never reads (its close then resets the connection) and waits. Prints the status line,
# the bytes read and the seconds from the stop to the reset, or "open" after 10 s; a transfer done before
# the stop prints "done" and its bytes.
import signal, socket, ssl, sys, time
signal.alarm(60)
port, tls, path, read = int(sys.argv[1]), sys.argv[2] == '1', sys.argv[3], float(sys.argv[4])
s = socket.create_connection(('127.0.0.1', port))
if tls:
    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
    s = c.wrap_socket(s)
s.settimeout(30)
s.sendall(('GET %s HTTP/1.1\r\nHost: x\r\n\r\n' % path).encode())
head, body, length = b'', 0, None
end = time.monotonic() + read
while time.monotonic() < end:
    b = s.recv(65536)
    if not b:
        print('done', body); sys.exit(0)
    if length is None:
        head += b
        if b'\r\n\r\n' in head:
            head, _, rest = head.partition(b'\r\n\r\n')
            length = [int(l.split(b':')[1]) for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')][0]
            body = len(rest)
    else:
        body += len(b)
    if length is not None and body >= length:
        print('done', body); sys.exit(0)
    time.sleep(0.002)
status = head.split(b'\r\n')[0].decode().replace(' ', '-')
s.send(b'x')
stop = time.monotonic()
while time.monotonic() < stop + 10:
    # The state of the connection: 7 is closed.
    if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == 7:
        print(status, body, '%.2f' % (time.monotonic() - stop)); sys.exit(0)
    time.sleep(0.02)
print(status, body, 'open')
