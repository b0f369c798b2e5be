#!/usr/bin/env python3
"""Benchmark: latency of logins, password changes and a device listing of a
running tavrosrv, idle beside while hostile template evaluations keep its
template threads busy.

What it does:
  1. starts one real Syncthing (Debian package `syncthing`) and tavrosrv
     (temporary homes, loopback ports, plain HTTP), registers the device and
     waits for its polled configuration, so that evaluations run scripts;
  2. measures LOGINS logins (bcrypt, cost 10), a third as many password
     changes and as many device listings, one after the other, with nothing
     else running: the baseline;
  3. starts HOSTILE client threads, each posting evaluations of an endless
     sorting script back to back (each ends at the server's CPU time limit
     for one run, --template-time-limit, or is refused when the evaluation
     queue is full) and repeats step 2 while they run;
  4. prints, for each kind of request, the median, 95th percentile and
     maximum latency of both runs and the ratio of the medians, and the
     number of hostile evaluations answered.

Usage: bench/userload/login_under_hostile_load.py [path/to/tavrosrv]
  Environment: LOGINS (default 30), HOSTILE (client threads, default 2),
  EXTRA (more tavrosrv options, split at blanks).
All traffic stays on 127.0.0.1; the processes started are stopped by their
process ids at the end.
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "config"))
import config_e2e_test as base  # noqa: E402
from config_e2e_test import Syncthing, Tavro, wait_until  # noqa: E402
from hostile_e2e_test import raw_request  # noqa: E402

LOGINS = int(os.environ.get("LOGINS", "30"))
HOSTILE = int(os.environ.get("HOSTILE", "2"))
ENDLESS = "def f():\n    x = list(range(300000))\n    while True:\n        sorted(x)\nf()\n"


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def measure(t):
    def login():
        status, _ = raw_request(t.port, "POST", "/api/v1/login",
                                json.dumps({"userID": "admin", "password": "admin-password-1"}).encode(),
                                {"Content-Type": "application/json"})
        assert status == 200, status

    def password():
        t.call("PUT", "/api/v1/users/bench", {"name": "Bench", "password": "bench-password-1"}, want=204)

    def listing():
        t.call("GET", "/api/v1/devices")

    out = {"login": [], "password change": [], "device list": []}
    for i in range(LOGINS):
        out["login"].append(timed(login))
        if i % 3 == 0:
            out["password change"].append(timed(password))
            out["device list"].append(timed(listing))
    return out


def summary(xs):
    xs = sorted(xs)
    p95 = xs[min(len(xs) - 1, int(len(xs) * 0.95))]
    return statistics.median(xs), p95, xs[-1]


def main():
    if len(sys.argv) > 1:
        base.TAVROSRV = sys.argv[1]
    else:
        base.TAVROSRV = os.path.join(ROOT, "build", "src", "server", "tavrosrv")
    if shutil.which("syncthing") is None:
        sys.exit("syncthing is not installed (apt-get install syncthing)")
    root = tempfile.mkdtemp(prefix="tavro-userload-")
    st = Syncthing(root, "one")
    t = Tavro(root, os.environ.get("EXTRA", "").split())
    try:
        t.call("PUT", f"/api/v1/devices/{st.device_id}",
               {"deviceID": st.device_id, "apiKey": st.apikey, "apiAddress": "127.0.0.1", "apiPort": st.port})
        wait_until(lambda: t.call("GET", f"/api/v1/devices/{st.device_id}/config/polled"), timeout=60,
                   what="polled configuration")
        idle = measure(t)

        stop = threading.Event()
        answered = [0]
        body = json.dumps({"op": "python", "key": "x", "template": ENDLESS}).encode()

        def hostile():
            deadline = time.time() + 600
            while not stop.is_set() and time.time() < deadline:
                _, text = raw_request(t.port, "POST", "/api/v1/templates/evaluate", body,
                                      {"Content-Type": "application/json", "Authorization": "Bearer " + t.token},
                                      timeout=120)
                answered[0] += 1
                if b"too many evaluations" in text:
                    time.sleep(0.05)  # refused at once: no busy loop on the client's side

        threads = [threading.Thread(target=hostile) for _ in range(HOSTILE)]
        for th in threads:
            th.start()
        time.sleep(1)
        loaded = measure(t)
        stop.set()
        for th in threads:
            th.join()
    finally:
        t.stop()
        st.stop()
        shutil.rmtree(root, ignore_errors=True)

    print(f"{'request':<16} {'idle p50/p95/max (ms)':>24} {'hostile p50/p95/max (ms)':>27} {'p50 ratio':>10}")
    for kind in idle:
        a = summary(idle[kind])
        b = summary(loaded[kind])
        fa = "/".join(f"{x * 1000:.0f}" for x in a)
        fb = "/".join(f"{x * 1000:.0f}" for x in b)
        print(f"{kind:<16} {fa:>24} {fb:>27} {b[0] / a[0]:>9.2f}x")
    print(f"hostile evaluations answered meanwhile: {answered[0]} ({HOSTILE} clients)")


if __name__ == "__main__":
    main()
