# The python3 peer: sends the bytes in pieces (a short pause between them), then prints the first line of
# whatever the server answered before closing, or NO-ANSWER.
import socket, sys, time
port, data, piece = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(('127.0.0.1', port))
for i in range(0, len(data), piece):
    s.sendall(data[i:i + piece])
    if piece < len(data):
        time.sleep(0.002)
s.settimeout(10)
out = b''
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
except OSError:
    pass
print(out.split(b'\r\n')[0].decode() if out else 'NO-ANSWER')
