"""A time-stamping service on the loopback address, for the release checks:
RFC 3161 requests over HTTP, answered by `openssl ts -reply` with the
given TSA key and certificate.  Prints "port N" once it listens.

    python3 tests/release/tsa_server.py FOLDER

FOLDER holds tsa.key, tsa.crt (with the timeStamping purpose) and
chain.pem (the certificates to send with a reply).
"""

import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = """[tsa]
default_tsa = test
[test]
serial = %(folder)s/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Stamps(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.NamedTemporaryFile(dir=FOLDER, suffix=".tsq") as request:
            request.write(query)
            request.flush()
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(FOLDER, "tsa.cnf"), "-queryfile", request.name,
                 "-inkey", os.path.join(FOLDER, "tsa.key"), "-signer", os.path.join(FOLDER, "tsa.crt"),
                 "-chain", os.path.join(FOLDER, "chain.pem")], capture_output=True)
        if reply.returncode != 0:
            sys.stderr.write(reply.stderr.decode(errors="replace"))
            self.send_error(500)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "helpers"))
    from arguments import answers_help, no_stray_options, refuse
    args = sys.argv[1:]
    answers_help(args, __doc__)
    no_stray_options(args)
    if len(args) != 1:
        refuse("one FOLDER, not %d arguments" % len(args))
    FOLDER = os.path.abspath(args[0])
    for name in ("tsa.key", "tsa.crt", "chain.pem"):
        if not os.path.isfile(os.path.join(FOLDER, name)):
            refuse("no %s in %s" % (name, FOLDER))
    with open(os.path.join(FOLDER, "tsa.cnf"), "w") as f:
        f.write(CONFIG % {"folder": FOLDER})
    with open(os.path.join(FOLDER, "serial"), "w") as f:
        f.write("01\n")
    server = http.server.HTTPServer(("127.0.0.1", 0), Stamps)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()
