#!/usr/bin/env python3
"""Reverse-HTTP tunnels end to end: a real Syncthing that tavrosrv cannot
reach, managed through tavrotunnelsrv running next to it, all on loopback.

Usage: tunnel_e2e_test.py TAVROSRV_BINARY TAVROTUNNELSRV_BINARY
Skips (exit 77) when syncthing is not installed.
"""
import functools
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import INSECURE, free_port, in_netns, in_ns_command  # noqa: E402

AGENT = None
HOLD_ANSWER = b"HTTP/1.1 200 OK let's go\r\n\r\n"
NO_TUNNEL = "no available reverse HTTP connection"

wait_until = functools.partial(e2e.wait_until, step=0.25)


def syncthing(root, name, ns=None):
    """A started instance with one folder, "data", holding a file."""
    st = e2e.Syncthing(root, name, ns=ns)
    data = os.path.join(st.home, "data")
    os.makedirs(data)
    with open(os.path.join(data, "hello.txt"), "w") as f:
        f.write("hello through the tunnel\n")
    st.configure("data", "Original", data, rescanIntervalS="2", fsWatcherEnabled="false")
    st.start()
    return st


class Tavro(e2e.Tavro):
    """tavrosrv with a new home under `root` on a loopback port (or `host` in
    the namespace `ns`), over HTTPS with a certificate of the test (or plain
    HTTP), polling every second."""

    def __init__(self, root, port=None, insecure=False, extra=(), host="127.0.0.1", ns=None):
        super().__init__(e2e.new_home(root), ["--check-interval", "1s", "--smtp-server", "127.0.0.1:9", *extra],
                         https=not insecure, host=host, port=port, ns=ns)

    def add_reverse_device(self, st):
        # No address the server could reach: only the port, which names the
        # device's API in the request, and the reverse-HTTP flag.
        self.call("PUT", f"/api/v1/devices/{st.device_id}",
                  {"deviceID": st.device_id, "apiKey": st.apikey, "apiPort": st.port, "apiReverseHTTP": True})

    def device_error(self, device_id):
        for e in self.call("GET", "/api/v1/devices/errors") or []:
            if e["deviceID"] == device_id:
                return e.get("error", "")
        return None


class Agent:
    """tavrotunnelsrv with its output in a file."""

    count = 0

    def __init__(self, root, args, env=None, ns=None):
        Agent.count += 1
        self.logpath = os.path.join(root, f"agent-{Agent.count}.log")
        self.logf = open(self.logpath, "w")
        base = {k: v for k, v in os.environ.items() if not k.startswith("TAVROTUNNELSRV_")}
        base.update(env or {})
        self.proc = subprocess.Popen(in_ns_command(ns, [AGENT, *args]), stdout=self.logf, stderr=subprocess.STDOUT, env=base)

    def log(self):
        with open(self.logpath) as f:
            return f.read()

    def lines(self, text):
        return len(re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:Tunnel:[0-9a-v]{20} )?" + re.escape(text),
                              self.log(), re.M))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self.logf.close()


class TunnelE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavro-tunnel-e2e-")
        cls.st = syncthing(cls.root, "behind-nat")

    @classmethod
    def tearDownClass(cls):
        cls.st.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.stoppers = []

    def tearDown(self):
        result = self._outcome.result
        failed = any(t is self for t, _ in result.failures + result.errors)
        for what in reversed(self.stoppers):
            if failed and hasattr(what, "log"):
                sys.stderr.write(f"--- {what.logpath}\n{what.log()[-5000:]}\n")
            what.stop()

    def tavro(self, **kw):
        t = Tavro(self.root, **kw)
        self.stoppers.append(t)
        return t

    def agent(self, *args, env=None):
        a = Agent(self.root, list(args), env)
        self.stoppers.append(a)
        return a

    def polled_through_tunnel(self, t):
        st = self.st
        status = wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/status"), timeout=90,
                            what="status through the tunnel")
        self.assertEqual(status["myID"], st.device_id)
        return status

    def test_device_managed_through_the_tunnel(self):
        st = self.st
        t = self.tavro()
        # Verified TLS towards the server: against the system's certificates
        # the test certificate is refused, so the agent keeps retrying.
        untrusted = self.agent("--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                               "--tavro-addr", t.address, "--tavro-tls", "--syncthing-home", st.home)
        wait_until(lambda: untrusted.lines("Starting tunnel: tavro: tls: failed to verify certificate:") >= 1,
                   what="untrusted server refused")
        untrusted.stop()
        self.stoppers.remove(untrusted)

        # Trusting the server's certificate, before the device is known: the
        # hold is refused until it is added (said once, not at every try).
        # The device's certificate comes from its home.
        agent = self.agent("--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                           "--tavro-addr", t.address, "--tavro-tls-ca", t.cert, "--syncthing-home", st.home, "--debug")
        refused = "Starting tunnel: tavro response code: 400: no device with this deviceid is set for reverse HTTP"
        wait_until(lambda: agent.lines("Next tunnel in") >= 2, what="hold refused twice")
        self.assertEqual(agent.lines(refused), 1)

        # Anyone else who reaches the API cannot hold the device's
        # connection: no certificate, no hold.
        with socket.create_connection(("127.0.0.1", t.port), timeout=30) as raw:
            with INSECURE.wrap_socket(raw) as tls:
                tls.sendall(f"GET /api/v1/hold?deviceid={st.device_id} HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n".encode())
                answer = b""
                while chunk := tls.recv(65536):
                    answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
        self.assertTrue(answer.endswith(f"\r\n\r\nclient certificate required for device {st.device_id}\n".encode()),
                        answer)
        t.add_reverse_device(st)

        # Status, version, configuration and folder summaries (from the
        # event stream) arrive through the tunnel.
        self.polled_through_tunnel(t)
        version = wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/version"), what="version")
        self.assertTrue(version["version"].startswith("v1."), version)
        polled = wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/config/polled"), what="config")
        self.assertIn('"data"', polled["configuration"])
        # Syncthing sends a folder summary when the folder changes (the one
        # after its start may have gone before this server subscribed, as
        # the instance is shared by the tests). The event poller's first
        # request usually comes before the agent's next try and fails; it
        # tries again 60 s later. Hence the longer wait.
        with open(os.path.join(st.home, "data", f"changed-{time.time_ns()}.txt"), "w") as f:
            f.write("a change for a new folder summary\n")
        summaries = wait_until(lambda: [s for s in (t.call("GET", "/api/v1/folders/data") or [])
                                        if s["device"] == st.device_id], timeout=150,
                               what="folder summary from events")
        self.assertEqual(summaries[0]["folder"], "data")
        self.assertEqual(t.device_error(st.device_id), "")
        self.assertGreaterEqual(agent.lines("Tunnel activated"), 2)
        self.assertEqual(agent.lines("Connected to Syncthing"), agent.lines("Tunnel activated"))

        # A "set" template is pushed to the device through the tunnel.
        t.call("PUT", f"/api/v1/devices/{st.device_id}/tags/tunnelled", want=204)
        tpl = t.call("POST", "/api/v1/templates", {"label": "label", "op": "set", "key": "folders.data.label",
                                                   "template": '"Pushed through the tunnel"', "priority": 1})
        t.call("PUT", f"/api/v1/templates/{tpl['id']}/tags/tunnelled")
        wait_until(lambda: [f for f in st.get("/rest/system/config")["folders"]
                            if f["id"] == "data" and f["label"] == "Pushed through the tunnel"],
                   timeout=90, what="configuration on the device")
        wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/config/pushed"), what="pushed stage")

        # Without the agent the device cannot be polled ...
        agent.stop()
        self.stoppers.remove(agent)
        wait_until(lambda: NO_TUNNEL in (t.device_error(st.device_id) or ""), timeout=60,
                   what="polls failing without the agent")
        # ... and with it again, it can.
        again = self.agent("--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                           "--tavro-addr", t.address, "--tavro-tls-ca", t.cert, "--syncthing-home", st.home)
        wait_until(lambda: t.device_error(st.device_id) == "", timeout=60, what="polls healed")
        self.assertGreaterEqual(again.lines("Tunnel activated"), 1)

    def test_agent_started_before_the_server(self):
        st = self.st
        port = free_port()
        # The server listens over plain HTTP here, so the agent speaks plain
        # TCP and has no certificate to show: the server must allow that.
        agent = self.agent("--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                           "--tavro-addr", f"127.0.0.1:{port}", "--debug")
        refused = f"Starting tunnel: tavro: dial tcp 127.0.0.1:{port}: connect: connection refused"
        # Tries at growing intervals (1 s, 2 s, 4 s), the failure said once.
        wait_until(lambda: agent.lines("Next tunnel in") >= 3, timeout=30, what="retries while the server is down")
        self.assertEqual(agent.lines(refused), 1)
        self.assertIn("Without TLS towards Tavro the device's certificate cannot be presented", agent.log())
        t = self.tavro(port=port, insecure=True, extra=["--insecure-hold"])
        self.assertIn("Warning: --insecure-hold: reverse-HTTP holds are accepted without the device's certificate",
                      t.log())
        t.add_reverse_device(st)
        self.polled_through_tunnel(t)
        self.assertEqual(agent.lines(refused), 1)
        self.assertGreaterEqual(agent.lines("Registered with Tavro again"), 1)

    def test_two_agents_for_one_device(self):
        st = self.st
        t = self.tavro()
        t.add_reverse_device(st)
        args = ["--syncthing-device", st.device_id, "--syncthing-addr", st.address, "--tavro-addr", t.address,
                "--tavro-tls-insecure", "--syncthing-home", st.home]
        first = self.agent(*args)
        self.polled_through_tunnel(t)
        second = self.agent(*args)
        # Each new hold closes the other agent's idle one; each backs off
        # (how far is counted in tunnel_test, without polls in between).
        wait_until(lambda: first.lines("Inactive tunnel closed") >= 1 and second.lines("Inactive tunnel closed") >= 1,
                   what="both agents see their idle tunnel closed")
        # Polls still run through whichever agent holds the connection.
        second.stop()
        self.stoppers.remove(second)
        before = t.call("GET", f"/api/v1/devices/{st.device_id}/status")
        wait_until(lambda: t.device_error(st.device_id) == "" and
                   t.call("GET", f"/api/v1/devices/{st.device_id}/status") != before, timeout=120,
                   what="polls through the remaining agent")

    def test_first_tls_bytes_with_the_hold_answer(self):
        """A server that sends its first TLS bytes in the same packet as the
        hold answer: the agent hands them to the device first."""
        st = self.st
        with socket.socket() as lst:
            lst.bind(("127.0.0.1", 0))
            lst.listen(1)
            port = lst.getsockname()[1]
            agent = self.agent("--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                               "--tavro-addr", f"127.0.0.1:{port}")
            lst.settimeout(30)
            conn, _ = lst.accept()
            with conn:
                conn.settimeout(30)
                request = b""
                while b"\r\n\r\n" not in request:
                    request += conn.recv(4096)
                self.assertTrue(request.startswith(
                    f"GET /api/v1/hold?deviceid={st.device_id} HTTP/1.1\r\n".encode()), request)
                self.assertIn(f"\r\nHost: 127.0.0.1:{port}\r\n".encode(), request)

                # The TLS client runs on memory buffers, so that its first
                # flight can ride with the answer in one send.
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = INSECURE.wrap_bio(incoming, outgoing, server_hostname=None)
                try:
                    tls.do_handshake()
                except ssl.SSLWantReadError:
                    pass
                conn.sendall(HOLD_ANSWER + outgoing.read())

                def pump(step):
                    while True:
                        try:
                            return step()
                        except ssl.SSLWantReadError:
                            if outgoing.pending:
                                conn.sendall(outgoing.read())
                            data = conn.recv(65536)
                            if data:
                                incoming.write(data)
                            else:
                                incoming.write_eof()

                pump(tls.do_handshake)
                tls.write(b"GET /rest/system/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " +
                          st.apikey.encode() + b"\r\nConnection: close\r\n\r\n")
                conn.sendall(outgoing.read())
                answer = b""
                while True:
                    try:
                        chunk = pump(lambda: tls.read(65536))
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                        break
                    if not chunk:
                        break
                    answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(f"X-Syncthing-Id: {st.device_id}".lower().encode(), head.lower())
        self.assertTrue(json.loads(body)["version"].startswith("v1."))
        wait_until(lambda: agent.lines("Tunnel activated") == 1, what="activation logged")

    def test_dump_and_a_server_that_does_not_speak_tls(self):
        """--dump alone turns on the debug lines with hex dumps; a held
        connection on which the server speaks something other than TLS is
        closed and replaced."""
        st = self.st
        with socket.socket() as lst:
            lst.bind(("127.0.0.1", 0))
            lst.listen(4)
            port = lst.getsockname()[1]
            agent = self.agent("--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                               "--tavro-addr", f"127.0.0.1:{port}", "--dump")
            lst.settimeout(30)
            conn, _ = lst.accept()
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    request += conn.recv(4096)
                conn.sendall(HOLD_ANSWER)
                # Counted as inactive after the next 2 s wait.
                wait_until(lambda: agent.lines("Tunnels: 1 inactive, 0 active") >= 1, what="one inactive tunnel")
                conn.sendall(b"GET / HTTP/1.1\r\n\r\n")
                # The agent closes it and registers anew.
                conn.settimeout(10)
                self.assertEqual(conn.recv(100), b"")
                nxt, _ = lst.accept()
                nxt.close()
        wait_until(lambda: agent.lines("Inactive tunnel closed") >= 1, what="inactive tunnel closed")
        # One ID per tunnel: the next one has connected meanwhile.
        wait_until(lambda: len(set(re.findall(r"Tunnel:([0-9a-v]{20}) ", agent.log()))) >= 2, what="a second tunnel")
        log = agent.log()
        self.assertRegex(log, r"Tunnel:[0-9a-v]{20} Write to tavro:\n00000000  47 45 54 20 2f 61 70 69  "
                              r"2f 76 31 2f 68 6f 6c 64  \|GET /api/v1/hold\|\n")
        self.assertIn("Read from tavro:\n00000000  48 54 54 50 2f 31 2e 31  20 32 30 30 20 4f 4b 20  "
                      "|HTTP/1.1 200 OK |\n00000010  6c 65 74 27 73 20 67 6f  0d 0a 0d 0a              "
                      "|let's go....|\n", log)
        self.assertIn("First byte from Tavro indicates non-TLS (0x47)", log)
        self.assertIn("Waiting for Tavro to talk", log)
        self.assertIn(f"Registered Syncthing {st.device_id} with Tavro", log)
        self.assertRegex(log, r"\d\d:\d\d:\d\d Inactive tunnel closed\n[0-9/: ]+Tunnels: 0 inactive, 0 active\n")
        self.assertNotIn("Connected to Syncthing", log)

    def test_options(self):
        def run(args, env=None):
            base = {k: v for k, v in os.environ.items() if not k.startswith("TAVROTUNNELSRV_")}
            base.update(env or {})
            return subprocess.run([AGENT, *args], capture_output=True, text=True, env=base, timeout=30)

        r = run([])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "tavrotunnelsrv: error: required flag --syncthing-device not provided, try --help\n")
        r = run(["--syncthing-device", "X"])
        self.assertEqual(r.stderr, "tavrotunnelsrv: error: required flag --tavro-addr not provided, try --help\n")
        r = run(["--tavro-addr", "h:1"], {"TAVROTUNNELSRV_SYNCTHING_DEVICE": "X", "TAVROTUNNELSRV_DEBUG": "maybe"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, 'tavrotunnelsrv: error: invalid value "maybe" for environment variable '
                                   'TAVROTUNNELSRV_DEBUG: strconv.ParseBool: parsing "maybe": invalid syntax, try --help\n')
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: tavrotunnelsrv --syncthing-device=DEVICEID --tavro-addr=HOST:PORT [<flags>]", r.stdout)
        self.assertIn("\n\tAll options can be set as flags or environment variables. The\n\tenvironment variable", r.stdout)
        for flag in ["--syncthing-device=DEVICEID", "--syncthing-addr=SYNCTHING-ADDR", "--tavro-addr=HOST:PORT",
                     "--[no-]tavro-tls ", "--[no-]tavro-tls-insecure", "--tavro-tls-ca=FILE", "--[no-]debug",
                     "--[no-]dump", "($TAVROTUNNELSRV_SYNCTHING_ADDR)", "(default: 127.0.0.1:8384)",
                     "--syncthing-home=DIR", "--syncthing-cert=FILE", "--syncthing-key=FILE",
                     "($TAVROTUNNELSRV_SYNCTHING_HOME)"]:
            self.assertIn(flag, r.stdout)

        # The device's certificate: from the home given (here through the
        # environment), and it must be the device's own.
        r = run(["--syncthing-device", "X", "--tavro-addr", "127.0.0.1:1", "--tavro-tls-insecure"],
                {"TAVROTUNNELSRV_SYNCTHING_HOME": self.st.home})
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"Syncthing certificate: {self.st.home}/cert.pem is the certificate of device "
                      f"{self.st.device_id}, not X", r.stdout)
        missing = os.path.join(self.root, "no-such-home")
        r = run(["--syncthing-device", self.st.device_id, "--tavro-addr", "127.0.0.1:1", "--tavro-tls-insecure",
                 "--syncthing-home", missing])
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"Syncthing certificate: open {missing}/cert.pem: no such file or directory", r.stdout)

        # Every option from the environment; the command line wins.
        port = free_port()
        agent = self.agent("--tavro-addr", f"127.0.0.1:{port}",
                           env={"TAVROTUNNELSRV_SYNCTHING_DEVICE": self.st.device_id,
                                "TAVROTUNNELSRV_TAVRO_ADDR": "127.0.0.1:1", "TAVROTUNNELSRV_DEBUG": "true"})
        wait_until(lambda: agent.lines(f"Starting tunnel: tavro: dial tcp 127.0.0.1:{port}: connect: "
                                       "connection refused") >= 1, what="start from the environment")
        # The debug line comes after the 2 s wait that follows a failed start.
        wait_until(lambda: agent.lines("Tunnels: 0 inactive, 0 active") >= 1, what="debug from the environment")
        self.assertRegex(agent.log(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tavrotunnelsrv starting\n")


class Namespaces:
    """Two network namespaces joined by a veth pair: one for the server, one
    for the device and its agent. The server's side cannot reach the device's
    loopback, where its REST API listens."""

    def __init__(self):
        tag = str(os.getpid())
        self.server, self.device = f"tavro-tun-s{tag}", f"tavro-tun-d{tag}"
        self.server_ip = "10.231.0.1"
        self.created = []

    def up(self):
        """None when ready, else why not."""
        if os.geteuid() != 0 or shutil.which("ip") is None:
            return "needs root and iproute2"
        s, d = self.server, self.device
        steps = [["ip", "netns", "add", s], ["ip", "netns", "add", d],
                 ["ip", "netns", "exec", s, "ip", "link", "set", "lo", "up"],
                 ["ip", "netns", "exec", d, "ip", "link", "set", "lo", "up"],
                 ["ip", "netns", "exec", s, "ip", "link", "add", "tvs", "type", "veth", "peer", "name", "tvd", "netns", d],
                 ["ip", "netns", "exec", s, "ip", "addr", "add", self.server_ip + "/24", "dev", "tvs"],
                 ["ip", "netns", "exec", d, "ip", "addr", "add", "10.231.0.2/24", "dev", "tvd"],
                 ["ip", "netns", "exec", s, "ip", "link", "set", "tvs", "up"],
                 ["ip", "netns", "exec", d, "ip", "link", "set", "tvd", "up"]]
        for step in steps:
            r = subprocess.run(step, capture_output=True, text=True)
            if r.returncode != 0:
                return f"{' '.join(step)}: {r.stderr.strip()}"
            if step[1:3] == ["netns", "add"]:
                self.created.append(step[3])
        return None

    def down(self):
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


class TunnelAcrossNetworks(unittest.TestCase):
    """The device sits in a network the server cannot reach; only its agent
    can reach the server."""

    def test_device_in_a_network_the_server_cannot_reach(self):
        nets = Namespaces()
        self.addCleanup(nets.down)
        why = nets.up()
        if why:
            self.skipTest(f"no network namespaces: {why}")
        root = tempfile.mkdtemp(prefix="tavro-tunnel-netns-")
        self.addCleanup(shutil.rmtree, root, True)
        st = syncthing(root, "device", ns=nets.device)
        self.addCleanup(st.stop)
        t = Tavro(root, host=nets.server_ip, ns=nets.server)
        self.addCleanup(t.stop)
        with in_netns(nets.server):
            for host in ("127.0.0.1", "10.231.0.2"):
                with self.assertRaises(OSError, msg=f"the server reaches {host}:{st.port}"):
                    socket.create_connection((host, st.port), timeout=5).close()
        t.add_reverse_device(st)
        agent = Agent(root, ["--syncthing-device", st.device_id, "--syncthing-addr", st.address,
                             "--tavro-addr", t.address, "--tavro-tls-ca", t.cert, "--syncthing-home", st.home],
                      ns=nets.device)
        self.addCleanup(agent.stop)
        try:
            status = wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/status"), timeout=90,
                                what="status through the tunnel")
            self.assertEqual(status["myID"], st.device_id)
            polled = wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/config/polled"),
                                what="configuration through the tunnel")
            self.assertIn('"data"', polled["configuration"])
            t.call("PUT", f"/api/v1/devices/{st.device_id}/tags/remote", want=204)
            tpl = t.call("POST", "/api/v1/templates", {"label": "label", "op": "set", "key": "folders.data.label",
                                                       "template": '"Set across networks"', "priority": 1})
            t.call("PUT", f"/api/v1/templates/{tpl['id']}/tags/remote")
            wait_until(lambda: [f for f in st.get("/rest/system/config")["folders"]
                                if f["id"] == "data" and f["label"] == "Set across networks"],
                       timeout=90, what="configuration on the device")
            self.assertEqual(t.device_error(st.device_id), "")
        except AssertionError:
            for what in (t, agent):
                sys.stderr.write(f"--- {what.logpath}\n{what.log()[-5000:]}\n")
            raise


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    e2e.TAVROSRV = sys.argv.pop(1)
    AGENT = sys.argv.pop(1)
    if shutil.which("syncthing") is None:
        print("syncthing not installed")
        sys.exit(77)
    unittest.main(verbosity=2)
