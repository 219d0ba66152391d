"""Pieces shared by the test world's fake HTTP(S) peers."""
import socket
import socketserver
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that reject the certificate or hang up are part of the tests

    def server_bind(self):
        # HTTPServer looks up its own host name here, which waits on DNS in a
        # namespace without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def serve(address, handler, cert=None, key=None, port=0):
    """Starts a threaded server on `port` of `address` (an ephemeral one when 0;
    TLS when a certificate is given) and returns the port."""
    server = QuietServer((address, port), handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        # The handshake runs in the request's own thread, so a stalled client
        # cannot hold up the others.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def closed_port(address):
    """A port that was free a moment ago and has no listener."""
    s = socket.socket()
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class ReplyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None, truncate=False):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if "Content-Type" not in (headers or {}):
            self.send_header("Content-Type", "application/json")
        # A truncated reply promises more than it sends, then hangs up.
        self.send_header("Content-Length", str(len(body) + (100 if truncate else 0)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if truncate:
            self.close_connection = True

    def flood(self, status, size, declare_length):
        """A reply of `size` bytes of filler made as it is sent, with its length
        declared or delimited by the close of the connection."""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if declare_length:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"x" * 65536
        try:
            while size > 0:
                piece = chunk[:min(size, len(chunk))]
                self.wfile.write(piece)
                size -= len(piece)
            self.wfile.flush()
        except OSError:
            pass  # the client gave up: that is what the tests look for
        self.close_connection = True
