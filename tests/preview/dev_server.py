"""A small development server for the preview tests: HTTP/1.1 with
keep-alive on 127.0.0.1 at a port the system picks (printed on the first
line of standard output), a redirect to its own localhost address, a
streamed answer of unknown length, a chunked one, an answer after which the
connection is dropped unannounced, a slow one, the port of the connection a
request came on (/peer), early hints before an answer (/hints), uploads
with a length or chunked, a way to close its listener and go on running (/unlisten), a request
never answered (/never) and how many of
those the client side gave up (/hangups) or still wait (/waiting), and a WebSocket echo at /ws."""
import base64
import hashlib
import http.server
import select
import socket
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HANGUPS = [0]
WAITING = [0]
HANGUPS_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            self.close_connection = True
            return self.websocket()
        if self.path == "/redirect":
            port = self.server.server_address[1]
            return self.reply(302, b"", [("Location", "http://localhost:%d/login?x=1" % port)])
        if self.path == "/stream":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            for part in (b"one ", b"two ", b"three"):
                self.wfile.write(part)
                self.wfile.flush()
            self.close_connection = True
            return
        if self.path == "/peer":
            # Which connection of the proxy's carried the request.
            return self.reply(200, str(self.client_address[1]).encode())
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"one ", b"two ", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        if self.path == "/endless":
            # An event stream that never ends, a few bytes at a time.
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"6\r\ntick\n\n\r\n")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                self.close_connection = True
                return
        if self.path == "/drop":
            # Answers as if the connection stayed open, then closes it.
            self.reply(200, b"dropped")
            self.close_connection = True
            return
        if self.path == "/hints":
            # 103 Early Hints, then the answer itself a moment later.
            self.send_response_only(103)
            self.send_header("Link", "</style.css>; rel=preload")
            self.end_headers()
            self.wfile.flush()
            time.sleep(0.2)
            return self.reply(200, b"final")
        if self.path == "/unlisten":
            self.close_connection = True
            self.reply(200, b"closing")
            threading.Thread(target=self.server.shutdown).start()
            return
        if self.path == "/never":
            # No answer; the connection ends when the other side closes it.
            self.close_connection = True
            with HANGUPS_LOCK:
                WAITING[0] += 1
            while self.connection.recv(1024):
                pass
            with HANGUPS_LOCK:
                WAITING[0] -= 1
                HANGUPS[0] += 1
            return
        if self.path == "/waiting":
            with HANGUPS_LOCK:
                count = WAITING[0]
            return self.reply(200, str(count).encode())
        if self.path == "/hangups":
            with HANGUPS_LOCK:
                count = HANGUPS[0]
            return self.reply(200, str(count).encode())
        if self.path.startswith("/slow/"):
            time.sleep(0.3)
            return self.reply(200, self.path.encode())
        seen = "host=%s fwd=%s proto=%s trace=%s" % (
            self.headers.get("Host"), self.headers.get("X-Forwarded-Host"),
            self.headers.get("X-Forwarded-Proto"), self.headers.get("X-Trace"))
        self.reply(200, ("hello " + self.path + " " + seen).encode())

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self.read_chunked()
            # Whatever follows the last chunk at once is not a request of
            # the client's; it is named in the answer.
            if self.more_waiting():
                body += b" and more"
        else:
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
        self.reply(200, b"got " + body)

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def more_waiting(self):
        # Bytes sent along with the body arrive with it or just after.
        select.select([self.connection], [], [], 0.5)
        self.connection.setblocking(False)
        try:
            return len(self.rfile.peek(1)) > 0
        finally:
            self.connection.setblocking(True)

    def websocket(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            opcode = head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if opcode == 8:
                self.wfile.write(b"\x88\x00")
                self.wfile.flush()
                return
            out = bytes([0x80 | opcode])
            if len(data) < 126:
                out += bytes([len(data)])
            else:
                out += bytes([126]) + struct.pack(">H", len(data))
            self.wfile.write(out + data)
            self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # As deep a queue of connections waiting to be accepted as a development
    # server's (Node's is 511), not the library's 5: a test that opens every
    # connection the proxy allows at once would otherwise wait on the
    # kernel's retried handshakes, seconds apart, whenever this server
    # accepts slowly.
    request_queue_size = 511


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
    # Asked to stop listening: the process stays.
    server.socket.close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
