# Arguments: PORT. GET /big, then a reset once 100,000 bytes of the answer came.
import socket, struct, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /big HTTP/1.1\r\nHost: x\r\n\r\n')
n = 0
while n < 100000: n += len(s.recv(65536))
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); s.close()
