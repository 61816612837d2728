# Arguments: PORT. A TLS client that sends the head and the 5000-byte body of a POST in one write, then reads
# until the answer ends with "read" and prints its status line.
import socket, ssl, sys
c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
body = bytes((i * 31) % 256 for i in range(5000))
s.sendall(b'POST /tls HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n' + body)
out = b''
while not out.endswith(b'read'):
    out += s.recv(4096)
print(out.split(b'\r\n')[0].decode())
