"""Raw HTTP/1.1 exchanges over a socket, for what a client library would normalise
(dot segments, oversize headers, chunked bodies, Expect, pipelined keep-alive)."""
import socket


class Conn:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def send(self, data: bytes):
        self.sock.sendall(data)

    def response(self, method="GET"):
        """Reads one response from the connection, leaving the connection open."""
        line = self.file.readline()
        if not line:
            raise ConnectionError("connection closed before a response")
        parts = line.decode("latin-1").split(" ", 2)
        status = int(parts[1])
        raw = []
        while True:
            h = self.file.readline()
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            raw.append((name.strip(), value.strip()))
        headers = {k.lower(): v for k, v in raw}
        body = b""
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            pass
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.file.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.file.readline()
                    break
                body += self.file.read(size)
                self.file.readline()
        elif "content-length" in headers:
            body = self.file.read(int(headers["content-length"]))
        else:
            body = self.file.read()
        return status, headers, raw, body

    def read_status_line(self):
        return self.file.readline()

    def close(self):
        try:
            self.file.close()
        finally:
            self.sock.close()


def request(port, method, target, headers=None, body=b"", version="HTTP/1.1"):
    """One request on a new connection; returns (status, headers-lower, raw headers, body)."""
    c = Conn(port)
    try:
        lines = [f"{method} {target} {version}", "Host: 127.0.0.1"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        if body and not any(k.lower() in ("content-length", "transfer-encoding") for k in (headers or {})):
            lines.append(f"Content-Length: {len(body)}")
        lines.append("Connection: close")
        c.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return c.response(method)
    finally:
        c.close()
