# Downloads path from the source address and prints the bytes received and the seconds the body took.
import socket, sys, time
port, source, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.bind((source, 0))
s.connect(('127.0.0.1', port))
s.settimeout(60)
start = time.monotonic()
s.sendall(b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
data = b''
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
head, body = data.split(b'\r\n\r\n', 1)
print(len(body), time.monotonic() - start)
