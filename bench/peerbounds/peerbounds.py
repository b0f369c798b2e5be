#!/usr/bin/env python3
"""What the largest answer each kind of peer may send costs tavrosrv (and
tavro) in memory: fake peers on 127.0.0.1 answer at the bound and past it,
and the server's resident memory is sampled every 20 ms.

Usage: peerbounds.py TAVROSRV TAVRO WORKDIR [SCENARIO...]
Prints one line per scenario: resident memory before, the peak while the
peer answers, the peak's delta and what is left a few seconds after.
"""
import http.client
import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

TAVROSRV, TAVRO, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
ONLY = set(sys.argv[4:])
KiB, MiB = 1024, 1024 * 1024
DEVICE_ID = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD"
API_KEY = "peerbounds-key"
PASSWORD = "peerbounds-password"

# The bounds of the server and the CLI (see src/monitor/devicerequest.hpp,
# src/elastic/client.cpp, src/restclient/client.hpp, src/api/api.hpp).
DEVICE_BOUNDS = {"/rest/system/status": 1 * MiB, "/rest/system/version": 64 * KiB,
                 "/rest/system/connections": 4 * MiB, "/rest/system/config": 16 * MiB, "/rest/events": 32 * MiB}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def rss_kib(pid, field="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler:
    """The largest resident size of a process while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)

    def end(self):
        self.stop = True
        self.t.join()
        return self.peak


# ---- JSON bodies of a given size ----

def padded_object(base, size):
    """`base` (a JSON object) with a member "pad" that makes it `size` bytes."""
    body = json.dumps(base, separators=(",", ":"))
    fill = size - len(body) - len('"pad":"",')
    if fill <= 0:
        return body.encode()
    return ('{"pad":"' + "p" * fill + '",' + body[1:]).encode()


def events_array(size):
    """An array of FolderSummary events, about `size` bytes (the costliest
    kind to hold: each becomes a record and a tree)."""
    one = {"id": 0, "globalID": 0, "type": "FolderSummary", "time": "2026-12-18T12:00:00.000000000Z",
           "data": {"folder": "abcde-12345", "summary": {"globalBytes": 1, "globalFiles": 2, "inSyncBytes": 1,
                                                         "localBytes": 1, "needBytes": 0, "state": "idle", "sequence": 7}}}
    text = json.dumps(one, separators=(",", ":"))
    n = max(1, (size - 2) // (len(text) + 1))
    out = []
    for i in range(1, n + 1):
        one["id"] = one["globalID"] = i
        out.append(json.dumps(one, separators=(",", ":")))
    return ("[" + ",".join(out) + "]").encode()


STATUS = {"alloc": 1, "cpuPercent": 0.5, "discoveryEnabled": True, "discoveryMethods": 5, "goroutines": 60,
          "myID": DEVICE_ID, "pathSeparator": "/", "startTime": "2026-12-18T12:00:00Z", "sys": 2, "tilde": "/home/x",
          "uptime": 10}
VERSION = {"arch": "amd64", "codename": "Fermium Flea", "longVersion": "syncthing v1.19.2", "os": "linux", "version": "v1.19.2"}
CONNECTIONS = {"connections": {}, "total": {"at": "2026-12-18T12:00:00Z", "inBytesTotal": 1, "outBytesTotal": 2}}
CONFIG = {"version": 37, "folders": [], "devices": [{"deviceID": DEVICE_ID, "name": "x"}], "options": {"urAccepted": -1}}


def device_bodies(scale):
    """Answers of each route at `scale` times its bound (0: ordinary ones)."""
    if scale == 0:
        return {"/rest/system/status": json.dumps(STATUS).encode(), "/rest/system/version": json.dumps(VERSION).encode(),
                "/rest/system/connections": json.dumps(CONNECTIONS).encode(), "/rest/system/config": json.dumps(CONFIG).encode(),
                "/rest/events": events_array(2000)}
    b = {k: int(v * scale) for k, v in DEVICE_BOUNDS.items()}
    return {"/rest/system/status": padded_object(STATUS, b["/rest/system/status"]),
            "/rest/system/version": padded_object(VERSION, b["/rest/system/version"]),
            "/rest/system/connections": padded_object(CONNECTIONS, b["/rest/system/connections"]),
            "/rest/system/config": padded_object(CONFIG, b["/rest/system/config"]),
            "/rest/events": events_array(b["/rest/events"])}


# ---- fake peers ----

class Peer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler, tls_files=None):
    srv = Peer(("127.0.0.1", 0), handler)
    if tls_files:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*tls_files)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def device_handler(bodies):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            path = self.path.split("?")[0]
            body = bodies.get(path, b"{}")
            if path == "/rest/events" and "since=0" not in self.path:
                time.sleep(2)  # later long polls: the events again after a while
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("X-Syncthing-Id", DEVICE_ID)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            self.send_response(200)
            self.send_header("X-Syncthing-Id", DEVICE_ID)
            self.send_header("Content-Length", "0")
            self.end_headers()
    return H


def es_handler(root, doc, bulk):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, code, body):
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def do_GET(self):
            self.answer(200, root)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer(200 if self.path.endswith("_bulk") else 201, bulk if self.path.endswith("_bulk") else doc)
    return H


def make_cert():
    cert, key = os.path.join(WORK, "peer.pem"), os.path.join(WORK, "peer.key")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=syncthing"],
                       check=True, capture_output=True)
    return cert, key


# ---- tavrosrv ----

class Server:
    def __init__(self, name, *args):
        self.port = free_port()
        home = os.path.join(WORK, name)
        os.makedirs(home, exist_ok=True)
        self.log = open(os.path.join(home, "tavrosrv.log"), "w")
        self.proc = subprocess.Popen([TAVROSRV, "--home", home, "--listen-address", "127.0.0.1:%d" % self.port,
                                      "--initial-admin-password", PASSWORD, "--disable-v4-disco", "--disable-v6-disco",
                                      "--check-interval", "2s", *args], stdout=self.log, stderr=subprocess.STDOUT)
        self.ctx = ssl.create_default_context()
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE
        for _ in range(300):
            if self.proc.poll() is not None:
                return
            try:
                self.call("GET", "/api/v1/system")
                return
            except OSError:
                time.sleep(0.1)

    def alive(self):
        return self.proc.poll() is None

    def call(self, method, path, body=None, token=None, timeout=30):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=timeout)
        h = {"Content-Type": "application/json"}
        if token:
            h["Authorization"] = "Bearer " + token
        c.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=h)
        r = c.getresponse()
        out = r.status, r.read()
        c.close()
        return out

    def login(self):
        st, body = self.call("POST", "/api/v1/login", {"userID": "admin", "password": PASSWORD})
        return json.loads(body)["token"] if st == 200 else None

    def add_device(self, token, port):
        return self.call("PUT", "/api/v1/devices/" + DEVICE_ID,
                         {"deviceID": DEVICE_ID, "apiKey": API_KEY, "apiAddress": "127.0.0.1", "apiPort": port}, token)[0]

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def logtail(self, needle):
        with open(self.log.name) as f:
            return [l.rstrip() for l in f if needle in l][:2]


def report(name, before, peak, after, note=""):
    print("%-34s rss before %7.1f MiB  peak %7.1f MiB  delta %+7.1f MiB  after %7.1f MiB  %s" %
          (name, before / 1024, peak / 1024, (peak - before) / 1024, after / 1024, note), flush=True)


def device_scenario(name, scale, seconds=16):
    dev = serve(device_handler(device_bodies(scale)), make_cert())
    srv = Server(name)
    token = srv.login()
    time.sleep(1)
    before = rss_kib(srv.proc.pid)
    s = Sampler(srv.proc.pid)
    srv.add_device(token, dev.server_address[1])
    # Another user's requests go on meanwhile.
    answered = 0
    end = time.time() + seconds
    while time.time() < end:
        if srv.call("GET", "/api/v1/devices", token=token)[0] == 200:
            answered += 1
        time.sleep(0.5)
    peak = s.end()
    st, body = srv.call("GET", "/api/v1/devices/errors", token=token)
    errs = json.loads(body) if st == 200 else []
    err = errs[0].get("error") if errs else None
    srv.call("DELETE", "/api/v1/devices/" + DEVICE_ID, token=token)
    time.sleep(35)  # the server gives free memory back twice a minute
    after = rss_kib(srv.proc.pid)
    report(name, before, peak, after, "api answered %d; device error: %s" % (answered, err))
    srv.stop()
    dev.shutdown()


def es_scenario(name, root, doc, bulk, seconds=16):
    es = serve(es_handler(root, doc, bulk))
    dev = serve(device_handler(device_bodies(0)), make_cert())
    started = time.time()
    srv = Server(name, "--elastic-url", "http://127.0.0.1:%d" % es.server_address[1])
    if not srv.alive():
        report(name, 0, 0, 0, "exited %d after %.1f s: %s" % (srv.proc.returncode, time.time() - started,
                                                             "; ".join(srv.logtail("ElasticSearch"))))
        srv.stop()
        es.shutdown()
        dev.shutdown()
        return
    token = srv.login()
    before = rss_kib(srv.proc.pid)
    s = Sampler(srv.proc.pid)
    srv.add_device(token, dev.server_address[1])
    logins = 0
    end = time.time() + seconds
    while time.time() < end:
        if srv.login():
            logins += 1
        time.sleep(0.5)
    peak = s.end()
    time.sleep(35)
    after = rss_kib(srv.proc.pid)
    report(name, before, peak, after, "log-ins answered %d; %s" % (logins, "; ".join(srv.logtail("larger than")[:1])))
    srv.stop()
    es.shutdown()
    dev.shutdown()


def open_bodies_scenario(name, conns=200, claim=32 * MiB, send=64 * KiB):
    """`conns` connections without a session each announce a log-in body of
    `claim` bytes and send `send` of it, then wait."""
    srv = Server(name)
    token = srv.login()
    time.sleep(1)
    before = rss_kib(srv.proc.pid)
    s = Sampler(srv.proc.pid)
    ctx = srv.ctx
    socks, statuses = [], {}
    for _ in range(conns):
        raw = socket.create_connection(("127.0.0.1", srv.port))
        c = ctx.wrap_socket(raw, server_hostname="x")
        c.settimeout(10)
        c.sendall(("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                   % claim).encode())
        try:
            c.sendall(b" " * send)
        except OSError:
            pass
        socks.append(c)
    ok = srv.login() is not None and srv.call("GET", "/api/v1/devices", token=token)[0] == 200
    peak = s.end()
    for c in socks:
        if claim - send <= MiB:  # the rest of a small body, so that it is answered
            try:
                c.sendall(b" " * (claim - send))
            except OSError:
                pass
    for c in socks:
        try:
            line = c.recv(64).split(b"\r\n")[0].decode()
        except OSError:
            line = "(no answer)"
        statuses[line] = statuses.get(line, 0) + 1
        c.close()
    after = rss_kib(srv.proc.pid)
    report(name, before, peak, after, "others served: %s; answers: %s" % (ok, statuses))
    srv.stop()


def cli_scenario(name, size):
    big = ("[" + ",".join(["{}"] * ((size - 2) // 3)) + "]").encode()

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            body = b'{"token":"t"}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(big)))
            self.end_headers()
            try:
                self.wfile.write(big)
            except OSError:
                pass
    peer = serve(H)
    url = "http://127.0.0.1:%d" % peer.server_address[1]
    cfg = os.path.join(WORK, "tavro.cfg")
    env = dict(os.environ, TAVRO_CFG_FILE=cfg)
    subprocess.run([TAVRO, "login", url, "admin"], input=b"x\n", env=env, capture_output=True)
    out = open(os.path.join(WORK, "tavro.out"), "w+b")
    p = subprocess.Popen([TAVRO, "device", "list"], env=env, stdout=out, stderr=subprocess.STDOUT)
    s = Sampler(p.pid)
    p.wait(timeout=300)
    peak = s.end()
    out.seek(0, 2)
    size = out.tell()
    out.seek(max(0, size - 300))
    last = out.read().decode(errors="replace").strip().splitlines()
    out.close()
    report(name, 0, peak, 0, "exit %d, %d bytes of output: %s" % (p.returncode, size, last[-1][:100] if last else ""))
    peer.shutdown()


SCENARIOS = [
    ("device-ordinary", lambda: device_scenario("device-ordinary", 0)),
    ("device-at-bounds", lambda: device_scenario("device-at-bounds", 1.0)),
    ("device-4x-bounds", lambda: device_scenario("device-4x-bounds", 4.0)),
    ("es-at-bounds", lambda: es_scenario("es-at-bounds", padded_object({"version": {"number": "8.11.0"}}, MiB),
                                         padded_object({"result": "created"}, MiB), padded_object({"errors": False}, 16 * MiB))),
    ("es-250MB-probe", lambda: es_scenario("es-250MB-probe", padded_object({"version": {"number": "8.11.0"}}, 250 * 1000 * 1000),
                                           b"{}", b"{}")),
    ("open-bodies-32MiB", lambda: open_bodies_scenario("open-bodies-32MiB")),
    ("open-bodies-64KiB", lambda: open_bodies_scenario("open-bodies-64KiB", claim=64 * KiB, send=60 * KiB)),
    ("cli-at-bound", lambda: cli_scenario("cli-at-bound", 16 * MiB)),
    ("cli-250MB", lambda: cli_scenario("cli-250MB", 250 * 1000 * 1000)),
]

for n, f in SCENARIOS:
    if not ONLY or n in ONLY:
        f()
