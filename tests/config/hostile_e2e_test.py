#!/usr/bin/env python3
"""Hostile templates and scripts against the real tavrosrv: through the
evaluation route (by a user who may edit templates and nothing else) and through a tagged
device's configuration poller, with a real Syncthing device. Every case must
end in a clear error, with the server alive, its memory bounded and its
logins answering.

Usage: hostile_e2e_test.py TAVROSRV_BINARY
Skips (exit 77) when syncthing is not installed.
"""
import http.client
import json
import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

from config_e2e_test import syncthing, tavro, wait_until
import e2e  # on the path once config_e2e_test is imported

MEMORY_MIB = 64
# The evaluating user: evaluation is for template editors.
MALLORY = {"name": "Mallory", "password": "mallory-password", "permissions": {"editTemplates": True}}
LIMITS = ["--template-memory-limit", str(MEMORY_MIB), "--template-time-limit", "3s",
          "--template-output-limit", "4", "--template-workers", "2", "--template-queue", "3"]


# A server built with AddressSanitizer (TAVRO_SANITIZED=1, set by the build)
# holds freed memory in its quarantine and adds shadow memory: its resident
# size says nothing about the program's own, and those checks are left out.
MEASURE_MEMORY = os.environ.get("TAVRO_SANITIZED") != "1"


def rss(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak_rss_from_now(pid):
    """Starts the process's peak resident size (VmHWM) afresh from its
    present size; rss(pid, "VmHWM") reads it."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def busy_script_threads(pid):
    """How many of the process's script threads (the only ones running at
    nice 10) are runnable: a thread running a script that does not end
    stays runnable, an idle one sleeps."""
    busy = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[16] == "10" and fields[0] == "R":
            busy += 1
    return busy


def in_function(body, after="f()"):
    return "def f():\n" + body + "\n" + after + "\n"


DEEP_LIST = in_function("    x = []\n    for i in range(50000):\n        x = [x]\n    return x", "")
SHARED = in_function("    x = [1]\n    for i in range(64):\n        x = [x, x]\n    return x", "")

# (name, template, part of the 500 answer)
EVALUATIONS = [
    ("list appended to itself", "x = []\nx.append(x)", "cannot convert a list that contains itself"),
    ("deep list in a global", DEEP_LIST + "x = f()", "nested deeper than 1000 levels"),
    ("deep list printed", DEEP_LIST + "debug(f())", "nested deeper than 1000 levels"),
    ("deep list stored", DEEP_LIST + "cfg['x'] = f()", "nested deeper than 1000 levels"),
    ("deep list into string_dict", DEEP_LIST + "cfg['x'] = string_dict({'a': f()})", "nested deeper than 1000 levels"),
    ("deep list to pick_one", DEEP_LIST + "pick_one([f()])", "nested deeper than 1000 levels"),
    ("cfg stored in itself", "cfg['me'] = cfg", "json: unsupported value: encountered a cycle via map[string]interface {}"),
    ("gui stored in itself", "cfg['gui']['copy'] = cfg['gui']", "encountered a cycle via map[string]interface {}"),
    ("shared list printed", SHARED + "debug(f())", f"memory limit of {MEMORY_MIB} MiB exceeded"),
    ("string doubled", in_function("    s = 'x'\n    for i in range(40):\n        s = s + s"),
     f"memory limit of {MEMORY_MIB} MiB exceeded"),
    ("integer squared", in_function("    x = 3\n    for i in range(64):\n        x = x * x"),
     f"memory limit of {MEMORY_MIB} MiB exceeded"),
    ("many debug lines", in_function("    for i in range(1000000):\n        debug('x' * 100)"),
     "debug: output exceeds the limit of 4 MiB"),
    ("sorting without end", in_function("    x = list(range(300000))\n    for i in range(100000):\n"
                                        "        sorted(x, reverse=True)"), "CPU time limit of 3s exceeded"),
    ("deep recursion", "def f(n):\n    return f(n + 1)\nf(0)", "maximum recursion depth exceeded"),
]


def raw_request(port, method, path, body=b"", headers=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


ROOT = None
DEVICE = None


def setUpModule():
    global ROOT, DEVICE
    ROOT = tempfile.mkdtemp(prefix="tavro-hostile-e2e-")
    DEVICE = syncthing(ROOT, "one")


def tearDownModule():
    DEVICE.stop()
    shutil.rmtree(ROOT, ignore_errors=True)


class Server(unittest.TestCase):
    """A tavrosrv with the device polled and a user without any permission."""
    OPTIONS = LIMITS

    @classmethod
    def setUpClass(cls):
        cls.st = DEVICE
        cls.tavro = tavro(ROOT, cls.OPTIONS)
        t = cls.tavro
        t.call("PUT", f"/api/v1/devices/{cls.st.device_id}",
               {"deviceID": cls.st.device_id, "apiKey": cls.st.apikey, "apiAddress": "127.0.0.1",
                "apiPort": cls.st.port})
        wait_until(lambda: t.call("GET", f"/api/v1/devices/{cls.st.device_id}/config/polled"), timeout=60,
                   what="polled configuration")
        t.call("PUT", "/api/v1/users/mallory", MALLORY, want=204)
        cls.user = cls.login("mallory", "mallory-password")

    @classmethod
    def tearDownClass(cls):
        cls.tavro.stop()

    @classmethod
    def login(cls, user, password):
        status, body = raw_request(cls.tavro.port, "POST", "/api/v1/login",
                                   json.dumps({"userID": user, "password": password}).encode(),
                                   {"Content-Type": "application/json"})
        if status != 200:
            raise AssertionError(f"login {user}: {status} {body!r}")
        return json.loads(body)["token"]

    def evaluate(self, script, op="python", token=None, timeout=120):
        body = json.dumps({"op": op, "key": "x", "template": script}).encode()
        return raw_request(self.tavro.port, "POST", "/api/v1/templates/evaluate", body,
                           {"Content-Type": "application/json", "Authorization": "Bearer " + (token or self.user)},
                           timeout=timeout)

    def alive(self):
        self.assertIsNone(self.tavro.proc.poll(), "tavrosrv ended:\n" + self.tavro.log()[-3000:])
        self.login("mallory", "mallory-password")

    def failOnTavroEnd(self):
        if self.tavro.proc.poll() is not None:
            self.fail("tavrosrv ended:\n" + self.tavro.log()[-3000:])



class HostileE2E(Server):
    def test_1_evaluations_fail_clearly(self):
        # A first run sets up what every run shares.
        status, _ = self.evaluate("x = 1")
        self.assertEqual(status, 200)
        base_rss = rss(self.tavro.proc.pid)
        for name, script, want in EVALUATIONS:
            with self.subTest(name):
                status, body = self.evaluate(script)
                self.failOnTavroEnd()
                text = body.decode(errors="replace")
                self.assertEqual(status, 500, text[:300])
                self.assertIn(want, text)
                self.assertLess(len(text), 2000)
                self.alive()
                # Memory goes back near where it was.
                grown = rss(self.tavro.proc.pid) - base_rss
                if MEASURE_MEMORY:
                    self.assertLess(grown, 48 << 20, f"resident memory grew by {grown >> 20} MiB")

    def test_2_text_templates_fail_clearly(self):
        cases = [
            ("template calling itself", '{{define "t"}}{{template "t"}}{{end}}{{template "t"}}', "exceeded maximum"),
            ("deep nesting", "{{" + "(" * 100000 + "1" + ")" * 100000 + "}}", "nesting too deep"),
            ("null rendered", "null", "set attribute: <nil> looking for []: invalid attribute type"),
        ]
        for name, body, want in cases:
            with self.subTest(name):
                status, text = self.evaluate(body, op="set")
                self.assertEqual(status, 500, text[:300])
                self.assertIn(want, text.decode(errors="replace"))
                self.alive()

    def test_3_logins_answer_while_hostile_evaluations_run(self):
        endless = in_function("    x = list(range(300000))\n    while True:\n        sorted(x)")
        results = []
        lock = threading.Lock()

        def run():
            r = self.evaluate(endless)
            with lock:
                results.append(r)

        def refused():
            with lock:
                return [r for r in results if b"too many evaluations in progress" in r[1]]

        # Four at once from one user: of the three slots one user holds two
        # (its fair share), running on both threads, and the other two are
        # refused at once. Each of the two takes 3 s of CPU time, so they are
        # still there when the refusals come back.
        threads = [threading.Thread(target=run) for _ in range(4)]
        for th in threads:
            th.start()
        wait_until(lambda: len(refused()) == 2, timeout=60, step=0.05, what="two evaluations refused")
        # Meanwhile a login, a password change and a listing answer.
        self.login("admin", "admin-password-1")
        self.tavro.call("PUT", "/api/v1/users/mallory", MALLORY, want=204)
        self.tavro.call("GET", "/api/v1/devices")
        for th in threads:
            th.join()
        self.assertEqual(len(results), 4)
        self.assertEqual(len(refused()), 2, results)
        for status, text in results:
            self.assertEqual(status, 500)
            if b"too many evaluations" not in text:
                self.assertIn("CPU time limit of 3s exceeded", text.decode())
        self.alive()

    def test_5_poller_passes_fail_clearly(self):
        t = self.tavro
        dev = self.st.device_id
        pid = t.proc.pid
        tpl = t.call("POST", "/api/v1/templates", {"label": "hostile", "op": "python", "key": "",
                                                   "template": "cfg['me'] = cfg", "priority": 1})
        t.call("PUT", f"/api/v1/templates/{tpl['id']}/tags/hostile")

        def in_order():
            # The device's last pass succeeded or had nothing to apply.
            return t.call("GET", "/api/v1/summary/devices")[0]["cfgSynced"] == 1
        cases = [
            ("cfg['me'] = cfg", f"Marshalling config: {dev} json: unsupported value: encountered a cycle"),
            ("x = []\nx.append(x)", f"Applying template: {dev} render template: cannot convert a list that contains itself"),
            (DEEP_LIST + "cfg['x'] = f()", f"Applying template: {dev} render template: cannot convert a value nested"),
            (in_function("    s = 'x'\n    for i in range(40):\n        s = s + s"),
             f"Applying template: {dev} render template: Starlark computation cancelled: memory limit"),
        ]
        # The device has no template yet: no pass runs a script.
        base_rss = rss(pid)
        for script, line in cases:
            with self.subTest(script[:30]):
                tpl["template"] = script
                t.call("PUT", f"/api/v1/templates/{tpl['id']}", tpl)
                before = rss(pid)
                peak_rss_from_now(pid)
                t.call("PUT", f"/api/v1/devices/{dev}/tags/hostile", want=204)
                wait_until(lambda: line in t.log(), timeout=60, what=line)
                # Two passes more (a pass runs every second, or at once after
                # a slow one): the server stays up, each run within its
                # bounds. A run holds up to its memory limit while it runs
                # (and the copies its last step made).
                passes = t.log().count(line)
                wait_until(lambda: t.log().count(line) >= passes + 2, timeout=120, what="two more passes")
                self.alive()
                peak = rss(pid, "VmHWM") - before
                if MEASURE_MEMORY:
                    self.assertLess(peak, 3 * MEMORY_MIB << 20, f"resident memory rose by {peak >> 20} MiB during the passes")
                # Without the tag, the next pass has nothing to apply: once
                # it has run no script is running, and what the runs held
                # is given back.
                t.call("DELETE", f"/api/v1/devices/{dev}/tags/hostile", want=204)
                wait_until(in_order, timeout=120, what="a pass without the template")
                grown = rss(pid) - base_rss
                if MEASURE_MEMORY:
                    self.assertLess(grown, 64 << 20, f"resident memory grew by {grown >> 20} MiB")
        t.call("DELETE", f"/api/v1/templates/{tpl['id']}", want=204)


class Cancel(Server):
    # One thread, one evaluation at a time, and no time limit to speak of:
    # only the client's leaving ends an endless script.
    OPTIONS = ["--template-workers", "1", "--template-queue", "1", "--template-time-limit", "1h"]

    def test_a_gone_client_cancels_its_evaluation(self):
        endless = in_function("    while True:\n        pass")
        body = json.dumps({"op": "python", "key": "x", "template": endless}).encode()
        s = socket.create_connection(("127.0.0.1", self.tavro.port))
        s.sendall(b"POST /api/v1/templates/evaluate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Authorization: Bearer " + self.user.encode() + b"\r\nContent-Length: " +
                  str(len(body)).encode() + b"\r\n\r\n" + body)
        # Running (its thread stays runnable): the only place is taken. (An
        # evaluation sent to find out could take the place first.)
        wait_until(lambda: busy_script_threads(self.tavro.proc.pid) == 1, timeout=60, step=0.1, what="the endless run")
        status, text = self.evaluate("x = 1")
        self.assertEqual(status, 500)
        self.assertIn("too many evaluations in progress", text.decode())
        s.close()
        # Its place comes free only when the run has stopped.
        status, text = wait_until(lambda: (lambda r: r if r[0] == 200 else None)(self.evaluate("debug('after')")),
                                  timeout=60, what="an evaluation after the cancelled one")
        self.assertEqual(json.loads(text)["debug"], ["after"])


class SmallStack(unittest.TestCase):
    def test_deeply_nested_login_body(self):
        """Under a 2 MiB stack, a login body of 9,999 nested arrays is
        refused and the server keeps answering; one of a million is refused
        for its size."""
        root = tempfile.mkdtemp(prefix="tavro-stack-e2e-")
        stack = 2 << 20
        old = resource.getrlimit(resource.RLIMIT_STACK)
        resource.setrlimit(resource.RLIMIT_STACK, (stack, old[1]))
        try:
            t = tavro(root)
        finally:
            resource.setrlimit(resource.RLIMIT_STACK, old)
        try:
            for depth in (9999, 10001, 1000000):
                body = b"[" * depth + b"]" * depth
                status, text = raw_request(t.port, "POST", "/api/v1/login", body, {"Content-Type": "application/json"})
                self.assertIsNone(t.proc.poll(), "tavrosrv ended:\n" + t.log()[-3000:])
                # A log-in body past 64 KiB is refused before it is read.
                self.assertIn(status, (413,) if len(body) > 64 << 10 else (400, 401, 500), text[:200])
            self.assertTrue(t._login())
        finally:
            t.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    e2e.TAVROSRV = sys.argv.pop(1)
    if shutil.which("syncthing") is None:
        print("syncthing not installed")
        sys.exit(77)
    unittest.main(verbosity=2)
