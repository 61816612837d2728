# What the python3 clients of the wire tests share (the counterpart of peer_serving.py): a connection from a
# chosen loopback address, reading what the peer sends, and a TLS client that checks no certificate.
import socket, ssl


def connect(port, source, host="127.0.0.1"):
    """A TCP connection to host:port from the source address (127.0.0.x: tests place clients apart)."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect((host, port))
    return s


def receive_until_close(sock):
    """What the peer sends until it closes: (the bytes, None), or what came before a receive failed and its
    error (socket.timeout: nothing came within the socket's timeout)."""
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except OSError as error:
            return data, error
        if not piece:
            return data, None
        data += piece


def receive_head(sock):
    """What the peer sends until a head's empty line is in it or the peer closes: (the bytes, None), or what
    came before a receive failed and its error."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            piece = sock.recv(65536)
        except OSError as error:
            return data, error
        if not piece:
            break
        data += piece
    return data, None


def unchecked_tls_context():
    """A TLS client context that takes any server certificate: the test servers' own are made up."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context
