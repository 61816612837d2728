# Sends head one byte every interval seconds from its first byte on (over TLS after the handshake when tls
# is 1; the clock starts before the handshake) and reads the answer. Prints the status line (or "closed")
# and the seconds from the first byte to the end.
import socket, ssl, sys, time
port, tls, interval, head = int(sys.argv[1]), sys.argv[2] == '1', float(sys.argv[3]), bytes.fromhex(sys.argv[4])
s = socket.create_connection(('127.0.0.1', port))
start = time.monotonic()
if tls:
    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
    s = c.wrap_socket(s)
s.settimeout(30)
status = 'closed'
try:
    for i in range(len(head)):
        s.sendall(head[i:i + 1])
        if i + 1 < len(head):
            time.sleep(interval)
    b = s.recv(65536)
    if b:
        status = b.split(b'\r\n')[0].decode()
        s.settimeout(10)
        # The kept connection, silent, is closed after ReadTimeOut.
        idle = time.monotonic()
        while s.recv(65536):
            pass
        print(status, 'idle-closed-after %.2f' % (time.monotonic() - idle))
        sys.exit(0)
except (ConnectionError, ssl.SSLError, BrokenPipeError, OSError):
    pass
print(status, '%.2f' % (time.monotonic() - start))
