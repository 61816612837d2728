# Arguments: PORT. A TLS client that sends part of a request line and closes its socket without close_notify;
# prints "done".
import socket, ssl, sys
c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
s = c.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
s.sendall(b"GET /f1 HTTP/1.1")
socket.socket.close(s)
print("done")
