#!/usr/bin/env python3
"""A throwaway HTTPS server on 127.0.0.1 for the model download tests.

Usage: https_server.py WORKDIR BODYFILE
Makes a throwaway CA and a server certificate for 127.0.0.1 with openssl in
WORKDIR, prints "PORT <n> CA <path>" on one line, then serves:
  /good/<anything>     the bytes of BODYFILE
  /redirect/<anything> a 302 to /good/<anything>
  /broken/<anything>   a Content-Length larger than what is sent, then a close
  /html/<anything>     an HTML page with status 200
  /huge/<anything>     8 MiB of zeros with status 200
  /endless/<anything>  zeros with status 200 and no Content-Length, until the client stops
  anything else        404
Each request path is appended to WORKDIR/requests.log. Ends on SIGTERM or
after ten minutes.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading

workdir, body_file = sys.argv[1], sys.argv[2]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


ca_key = os.path.join(workdir, "ca.key")
ca_crt = os.path.join(workdir, "ca.crt")
key = os.path.join(workdir, "server.key")
csr = os.path.join(workdir, "server.csr")
crt = os.path.join(workdir, "server.crt")
ext = os.path.join(workdir, "server.ext")
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
        "-days", "1", "-subj", "/CN=Kelvadrin test CA")
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
with open(ext, "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "1", "-extfile", ext)

with open(body_file, "rb") as f:
    body = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(workdir, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/good/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/good/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/broken/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) * 2))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif self.path.startswith("/html/"):
            page = b"<html><body>Too many requests, try again later.</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
        elif self.path.startswith("/huge/"):
            self.send_response(200)
            self.send_header("Content-Length", str(8 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(128):
                    self.wfile.write(bytes(65536))
            except OSError:
                pass
        elif self.path.startswith("/endless/"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for _ in range(1024):
                    self.wfile.write(bytes(65536))
            except OSError:
                pass
        else:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(crt, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]} CA {ca_crt}", flush=True)
threading.Timer(600, server.shutdown).start()
server.serve_forever()
