"""What the end-to-end tests in Python share: real Syncthing instances and
the real tavrosrv on loopback (or in a network namespace), and waiting for a
condition.

A test puts this folder on its path and sets TAVROSRV to the binary under
test before starting a Tavro.
"""
import contextlib
import ctypes
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

TAVROSRV = None
ADMIN_PASSWORD = "admin-password-1"

# For the test's own certificates and Syncthing's: nothing is verified.
INSECURE = ssl.create_default_context()
INSECURE.check_hostname = False
INSECURE.verify_mode = ssl.CERT_NONE

_LIBC = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


_GIVEN_PORTS = set()


def free_port(ip="127.0.0.1"):
    """A TCP port on `ip` that was free a moment ago, for a server another
    process binds: never the same port twice in one test process (the kernel
    can give port 0's pick back twice in a row, and a Syncthing given two
    ports then has both on one), and below the kernel's range for outgoing
    connections where there is room, so that no connection another test
    makes meanwhile takes it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass

    def bindable(port):
        with socket.socket() as s:
            try:
                s.bind((ip, port))
            except OSError:
                return 0
            return s.getsockname()[1]

    first = 10000
    if low > first + 1000:
        for _ in range(200):
            port = random.randrange(first, low)
            if port not in _GIVEN_PORTS and bindable(port):
                _GIVEN_PORTS.add(port)
                return port
    for _ in range(200):
        port = bindable(0)
        if port and port not in _GIVEN_PORTS:
            _GIVEN_PORTS.add(port)
            return port
    raise RuntimeError(f"no free port on {ip}")


def wait_until(fn, timeout=60, step=0.5, what="condition"):
    """fn's first true answer, asked every `step` seconds; an exception
    counts as not yet."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - retried until the deadline
            last = e
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}; last: {last!r}")


@contextlib.contextmanager
def in_netns(name):
    """Runs the block (this thread's sockets) inside the network namespace
    `name`; None is the test's own."""
    if name is None:
        yield
        return
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _LIBC.setns(target, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
        yield
    finally:
        _LIBC.setns(own, _CLONE_NEWNET)
        os.close(own)
        os.close(target)


def in_ns_command(ns, args):
    return ["ip", "netns", "exec", ns, *args] if ns else list(args)


def stop_process(proc, graceful=True, wait=10):
    """SIGTERM and a bounded wait, then SIGKILL (at once when not graceful)."""
    if proc is None or proc.poll() is not None:
        return
    if graceful:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(wait)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()


def _set_options(root_el, listen_port):
    """No announcements, relays, NAT, usage reports, crash reports, upgrades
    or browser; listening on loopback only."""
    opts = root_el.find("options")
    for tag, val in [("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                     ("relaysEnabled", "false"), ("natEnabled", "false"), ("urAccepted", "-1"),
                     ("crashReportingEnabled", "false"), ("autoUpgradeIntervalH", "0"),
                     ("startBrowser", "false")]:
        el = opts.find(tag)
        if el is None:
            el = ET.SubElement(opts, tag)
        el.text = val
    for el in opts.findall("listenAddress"):
        opts.remove(el)
    ET.SubElement(opts, "listenAddress").text = f"tcp://127.0.0.1:{listen_port}"


class Syncthing:
    """A real Syncthing instance (Debian's syncthing) with its own home and
    its GUI over HTTPS on a loopback port with a known API key. Made in
    three steps: generated here, configure(), start()."""

    def __init__(self, root, name, ns=None):
        self.name, self.ns = name, ns
        self.home = os.path.join(root, name)
        self.port, self.listen_port = free_port(), free_port()
        self.apikey = "key-" + name + "-0123456789"
        self.env = dict(os.environ, HOME=self.home, STNOUPGRADE="1")
        self.proc = None
        os.makedirs(self.home)
        subprocess.run(["syncthing", "generate", "--home", self.home, "--no-default-folder"], check=True,
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.device_id = ET.parse(self.config_path).getroot().find("device").get("id")

    @property
    def config_path(self):
        return os.path.join(self.home, "config.xml")

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def configure(self, folder_id, label, path, peers=(), **folder_attrs):
        """The GUI and options as above, and one folder shared with `peers`
        (other instances, dialled on loopback)."""
        os.makedirs(path, exist_ok=True)
        tree = ET.parse(self.config_path)
        root_el = tree.getroot()
        folder = ET.SubElement(root_el, "folder", id=folder_id, label=label, path=path, type="sendreceive",
                               **folder_attrs)
        for dev in (self, *peers):
            ET.SubElement(folder, "device", id=dev.device_id)
        if peers:
            for dev in root_el.findall("device"):
                for a in dev.findall("address"):
                    a.text = f"tcp://127.0.0.1:{self.listen_port}"
        for peer in peers:
            p = ET.SubElement(root_el, "device", id=peer.device_id, name=peer.name, compression="metadata",
                              introducer="false")
            ET.SubElement(p, "address").text = f"tcp://127.0.0.1:{peer.listen_port}"
        gui = root_el.find("gui")
        gui.set("tls", "true")
        gui.find("address").text = self.address
        key = gui.find("apikey")
        if key is None:
            key = ET.SubElement(gui, "apikey")
        key.text = self.apikey
        _set_options(root_el, self.listen_port)
        tree.write(self.config_path)

    def start(self):
        self.log = open(os.path.join(self.home, "syncthing.log"), "w")
        self.proc = subprocess.Popen(in_ns_command(self.ns, ["syncthing", "serve", "--home", self.home, "--no-browser",
                                                             "--no-restart", "--no-upgrade"]),
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: self.get("/rest/system/ping"), what=f"syncthing {self.name}")

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"https://{self.address}{path}", data=data, method=method,
                                     headers={"X-API-Key": self.apikey})
        with in_netns(self.ns), urllib.request.urlopen(req, context=INSECURE, timeout=30) as r:
            text = r.read()
            return json.loads(text) if text else None

    def get(self, path):
        return self.request("GET", path)

    def config(self):
        return self.get("/rest/system/config")

    def stop(self):
        if self.proc:
            stop_process(self.proc)
            self.log.close()
            self.proc = None


def new_home(root):
    """A name for a new tavrosrv home under `root`: tavro-0, tavro-1, ..."""
    n = 0
    while os.path.exists(os.path.join(root, f"tavro-{n}")) or os.path.exists(os.path.join(root, f"tavro-{n}.log")):
        n += 1
    return os.path.join(root, f"tavro-{n}")


def make_certificate(directory, host="127.0.0.1"):
    """A self-signed certificate for `host` and localhost (tavrosrv's HTTPS
    certificate files in its home)."""
    cert, key = os.path.join(directory, "https-cert.pem"), os.path.join(directory, "https-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=localhost", "-addext", f"subjectAltName=DNS:localhost,IP:{host}", "-days", "2",
                    "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert


class Tavro:
    """The real tavrosrv with the home `home` (made when missing), its output
    in <home>.log (<home>.<port>.log for a home started again), on `host` and
    a free or given port: plain HTTP, or with `https` over HTTPS with a
    certificate of the test; in the network namespace `ns` when given.
    Discovery is off; the environment's TAVRO_ variables are not passed on,
    `env` adds variables of its own."""

    def __init__(self, home, extra=(), env=None, https=False, host="127.0.0.1", port=None, ns=None):
        self.home, self.host, self.ns = home, host, ns
        self.port = port or free_port()
        os.makedirs(home, mode=0o700, exist_ok=True)
        self.cert = make_certificate(home, host) if https else None
        self.scheme = "https" if https else "http"
        self.logpath = home + ".log"
        if os.path.exists(self.logpath):
            self.logpath = home + f".{self.port}.log"
        self.logf = open(self.logpath, "w")
        args = [TAVROSRV, "--home", home, "--listen-address", f"{host}:{self.port}", "--disable-v4-disco",
                "--disable-v6-disco", "--initial-admin-password", ADMIN_PASSWORD, *extra]
        if not https:
            args.append("--listen-insecure")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRO_")}
        full_env.update(env or {})
        self.proc = subprocess.Popen(in_ns_command(ns, args), stdout=self.logf, stderr=subprocess.STDOUT, env=full_env)
        self.token = wait_until(self._login, what="tavrosrv login")

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def _login(self):
        if self.proc.poll() is not None:
            raise AssertionError("tavrosrv ended:\n" + self.log())
        return self.call("POST", "/api/v1/login", {"userID": "admin", "password": ADMIN_PASSWORD}, auth=False)["token"]

    def call(self, method, path, body=None, auth=True, want=200):
        """The answer's JSON (its text when not JSON, None when empty); any
        status but `want` fails."""
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"}
        if auth:
            headers["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request(f"{self.scheme}://{self.address}{path}", data=data, method=method, headers=headers)
        try:
            with in_netns(self.ns), urllib.request.urlopen(req, timeout=30, context=INSECURE) as r:
                status, text = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        if status != want:
            raise AssertionError(f"{method} {path}: {status} {text!r}")
        if not text:
            return None
        try:
            return json.loads(text)
        except ValueError:
            return text.decode()

    def add_device(self, st, **fields):
        """Manages the Syncthing instance `st`, polled at its GUI address."""
        self.call("PUT", f"/api/v1/devices/{st.device_id}",
                  {"deviceID": st.device_id, "apiKey": st.apikey, "apiAddress": "127.0.0.1", "apiPort": st.port,
                   **fields})

    def log(self):
        with open(self.logpath) as f:
            return f.read()

    def stop(self, graceful=False):
        """At once (SIGKILL), or with `graceful` through SIGTERM (SIGKILL after 30 s)."""
        stop_process(self.proc, graceful, wait=30)
        self.logf.close()
