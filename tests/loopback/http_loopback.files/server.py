# Test server for the LaunchControl HTTP operations: listens on 127.1.0.1 on
# a free port (written to the file "port"), answers each request by path and
# stops on a request for /quit or after 60 seconds. Every request line is
# appended to the file "requests".
import http.server
import os
import threading


# Redirects by path: status code and Location ("{port}": the server's port).
REDIRECTS = {
    "/chain": (301, "http://127.1.0.1:{port}/redirect"),
    "/post-303": (303, "/echo"),
    "/post-307": (307, "/echo"),
    "/put-302": (302, "/echo"),
    "/download-302": (302, "/download"),
    "/loop": (302, "/loop"),
    "/to-loopback": (302, "http://127.0.0.1:{port}/hello"),
    "/to-name": (307, "http://localhost:{port}/hello"),
    "/to-metadata": (301, "http://169.254.169.254/latest/meta-data/"),
    "/to-private": (303, "http://192.168.1.1/"),
    "/to-file": (302, "file:///etc/hostname"),
    "/to-ftp": (302, "ftp://files.example/x"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def __getattr__(self, name):
        # Every method name, in any case, is served by answer().
        if name.startswith("do_"):
            return self.answer
        raise AttributeError(name)

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        with open("requests", "a") as log:
            log.write(f"{self.command} {self.path}\n")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        path = self.path
        if path == "/hello":
            self.reply(200, b"hello from the server")
        elif path == "/redirect":
            self.reply(302, b"", [("Location", "/hello")])
        elif path in REDIRECTS:
            code, location = REDIRECTS[path]
            port = self.server.server_address[1]
            self.reply(code, b"moved", [("Location", location.format(port=port))])
        elif path == "/missing":
            self.reply(404, b"missing")
        elif path == "/evil":
            self.reply(200, b"<p>ok</p><script>alert(1)</script>")
        elif path == "/latin1":
            self.reply(200, b"caf\xe9")
        elif path == "/download":
            self.reply(200, b"downloaded bytes\n")
        elif path == "/upload":
            text = body.decode("utf-8", "replace")
            named = 'name="file"; filename="upload.txt"' in text
            self.reply(200, f"multipart={named} content={'uploaded text' in text}".encode())
        elif path == "/quit":
            self.reply(200, b"bye")
            threading.Thread(target=self.server.shutdown).start()
        else:
            kind = self.headers.get("Content-Type")
            self.reply(200, f"{self.command} {path} type={kind} body={body.decode()}".encode())

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.1.0.1", 0), Handler)
threading.Timer(60, server.shutdown).start()
with open("port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename("port.tmp", "port")
server.serve_forever()
os._exit(0)
