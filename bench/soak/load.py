"""The soak's API clients and its sampler (run by soak.sh).

usage: load.py PORT PASSWORD IDS_TSV SERVER_PID DB_PATH CLIENTS WARMUP DURATION SAMPLE [SIM_START]

SIM_START: the Unix time the simulators started; a device's status tells
how long it has been up, so its last poll is SIM_START + uptime, whatever
the server's clock says.
"""
import http.client
import json
import os
import random
import ssl
import sys
import threading
import time

port, password, ids_path, pid, db_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
clients, warmup, duration, sample = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9])
sim_start = float(sys.argv[10]) if len(sys.argv) > 10 else None
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE


class Client:
    def __init__(self, token=None):
        self.conn = None
        self.token = token

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = None if body is None else json.dumps(body).encode()
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (ConnectionError, http.client.HTTPException, OSError):
                # The server may close an idle keep-alive connection: one retry
                # on a new connection (a second failure is a failure).
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise AssertionError


def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds():
    return len(os.listdir("/proc/%d/fd" % pid))


admin = Client()
st, body = admin.call("POST", "/api/v1/login", {"userID": "admin", "password": password})
if st != 200:
    sys.exit("login: %d %r" % (st, body))
token = json.loads(body)["token"]
admin.token = token
devices = []
for line in open(ids_path):
    key, did, name, addr, apiport = line.rstrip("\n").split("\t")
    devices.append(did)
    st, body = admin.call("PUT", "/api/v1/devices/" + did,
                          {"deviceID": did, "apiKey": key, "apiAddress": addr, "apiPort": int(apiport), "label": name})
    if st != 200:
        sys.exit("put device %s: %d %r" % (did, st, body))
print("loaded %d devices; warming up %d s" % (len(devices), warmup), flush=True)

# Database writes: the times tavro.db changed.
writes = []
stop_all = threading.Event()


def watch_db():
    last = None
    while not stop_all.is_set():
        try:
            m = os.stat(db_path).st_mtime_ns
        except FileNotFoundError:
            m = None
        if m is not None and m != last:
            if last is not None:
                writes.append(time.monotonic())
            last = m
        time.sleep(0.2)


watcher = threading.Thread(target=watch_db, daemon=True)
watcher.start()
time.sleep(warmup)

lock = threading.Lock()
counts = {"ok": 0, "failed": 0, "busy": 0, "unpolled": 0, "nodevice": 0}
failures = []
failed_ops = {}
deadline = time.monotonic() + duration


def client(n):
    rnd = random.Random(n)
    c = Client(token)
    mine = [devices[i] for i in range(n, len(devices), clients)][:20] or devices[:1]
    my_templates = []
    ops = 0

    def check(st, body, what, evaluation=False, unpolled_ok=False):
        # 204: a change that answers nothing (tags put on or taken off).
        with lock:
            if st in (200, 204):
                counts["ok"] += 1
            elif evaluation and b"too many evaluations" in body:
                counts["busy"] += 1
            elif evaluation and body == b"no matching device\n":
                # An evaluation while no device has been polled yet: counted
                # apart, and the column must stop growing after the warm-up.
                counts["nodevice"] += 1
            elif unpolled_ok and b"not found" in body:
                counts["unpolled"] += 1
            else:
                counts["failed"] += 1
                failed_ops[what] = failed_ops.get(what, 0) + 1
                if len(failures) < 20:
                    failures.append("%s: %d %s" % (what, st, body[:200]))
        return st in (200, 204)

    while time.monotonic() < deadline and ops < 10_000_000:
        ops += 1
        r = rnd.random()
        dev = rnd.choice(devices)
        try:
            if r < 0.25:
                check(*c.call("GET", "/api/v1/devices/" + dev), "get device")
            elif r < 0.32:
                check(*c.call("GET", "/api/v1/devices/%s/status" % dev), "device status", unpolled_ok=True)
            elif r < 0.38:
                check(*c.call("GET", "/api/v1/devices/%s/tags" % dev), "device tags")
            elif r < 0.42:
                check(*c.call("GET", "/api/v1/tags"), "list tags")
            elif r < 0.46:
                check(*c.call("GET", "/api/v1/templates"), "list templates")
            elif r < 0.48:
                check(*c.call("GET", "/api/v1/devices?tags=soak-%d" % rnd.randrange(0, 8)), "devices with a tag")
            elif r < 0.58:
                d = rnd.choice(mine)
                st, body = c.call("GET", "/api/v1/devices/" + d)
                if check(st, body, "get own device"):
                    rec = json.loads(body)
                    rec["label"] = "soak-%d-%d" % (n, ops)
                    check(*c.call("PUT", "/api/v1/devices/" + d, rec), "put device")
            elif r < 0.70:
                d = rnd.choice(mine)
                tag = "soak-%d" % rnd.randrange(0, 8)
                method = "PUT" if rnd.random() < 0.6 else "DELETE"
                check(*c.call(method, "/api/v1/devices/%s/tags/%s" % (d, tag)), method.lower() + " device tag")
            elif r < 0.80:
                if len(my_templates) < 3:
                    st, body = c.call("POST", "/api/v1/templates", {
                        "label": "soak %d" % n, "priority": n, "key": "options.soak%d" % n, "op": "set",
                        "template": "{{ len \"soak\" }}"})
                    if check(st, body, "post template"):
                        my_templates.append(json.loads(body)["id"])
                else:
                    t = rnd.choice(my_templates)
                    x = rnd.random()
                    if x < 0.4:
                        check(*c.call("PUT", "/api/v1/templates/%d" % t, {
                            "label": "soak %d" % n, "priority": n, "key": "options.soak%d" % n, "op": "set",
                            "template": "%d" % ops}), "put template")
                    elif x < 0.8:
                        check(*c.call("GET", "/api/v1/templates/%d" % t), "get template")
                    elif x < 0.9:
                        check(*c.call("PUT", "/api/v1/templates/%d/tags/soak-%d" % (t, rnd.randrange(0, 8))),
                              "put template tag")
                    else:
                        if check(*c.call("DELETE", "/api/v1/templates/%d" % t), "delete template"):
                            my_templates.remove(t)
            elif r < 0.85:
                check(*c.call("POST", "/api/v1/templates/evaluate", {
                    "label": "eval", "key": "options.maxSendKbps", "op": "set", "template": "{{ 1 }}"}),
                      "evaluate", evaluation=True)
            elif r < 0.88 and my_templates:
                check(*c.call("GET", "/api/v1/templates/%d/evaluate" % rnd.choice(my_templates)), "evaluate stored",
                      evaluation=True)
            else:
                check(*c.call("GET", "/api/v1/folders"), "list folders")
        except Exception as e:  # noqa: BLE001 - any failure of a request counts
            with lock:
                counts["failed"] += 1
                failed_ops["exception"] = failed_ops.get("exception", 0) + 1
                if len(failures) < 20:
                    failures.append("exception: %r" % e)


def poll_ages(probe, rnd, k=40):
    """Seconds since the last status poll of k random devices: median and
    largest (devices never polled count from the simulators' start)."""
    if sim_start is None:
        return float("nan"), float("nan")
    ages = []
    for dev in rnd.sample(devices, min(k, len(devices))):
        st, body = probe.call("GET", "/api/v1/devices/%s/status" % dev)
        polled = sim_start + json.loads(body).get("uptime", 0) if st == 200 else sim_start
        ages.append(max(0.0, time.time() - polled))
    ages.sort()
    return ages[len(ages) // 2], ages[-1]


def heap_mib(probe):
    """The server's live heap (jemalloc's allocated bytes), when it says."""
    st, body = probe.call("GET", "/debug/pprof/heap")
    for line in body.decode(errors="replace").splitlines() if st == 200 else []:
        if line.startswith("jemalloc allocated:"):
            return int(line.split(":")[1]) / 1048576
    return float("nan")


probe = Client(token)
probe_rnd = random.Random(12345)
threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
t0 = time.monotonic()
for t in threads:
    t.start()
print("%8s %9s %9s %6s %10s %8s %7s %9s %9s %7s %8s %8s" % (
    "seconds", "RSS MiB", "heap MiB", "fds", "requests", "failed", "busy", "unpolled", "no device", "writes", "poll age", "max age"),
      flush=True)
curve = []
while True:
    now = time.monotonic()
    if now >= deadline:
        break
    time.sleep(min(sample, deadline - now))
    age, oldest = poll_ages(probe, probe_rnd)
    heap = heap_mib(probe)
    with lock:
        row = (time.monotonic() - t0, rss_kib() / 1024, heap, fds(), sum(counts.values()),
               counts["failed"], counts["busy"], counts["unpolled"], counts["nodevice"], len(writes), age, oldest)
    curve.append(row)
    print("%8.0f %9.1f %9.1f %6d %10d %8d %7d %9d %9d %7d %8.0f %8.0f" % row, flush=True)
for t in threads:
    t.join(timeout=120)
stop_all.set()
watcher.join(timeout=5)

during = [w for w in writes if t0 <= w <= deadline]
gaps = [b - a for a, b in zip(during, during[1:])]
print("===")
print("requests: %d answered 200, %d failed, %d evaluations refused as busy, %d status reads of devices not yet polled, "
      "%d evaluations before any device was polled" % (counts["ok"], counts["failed"], counts["busy"], counts["unpolled"],
                                                      counts["nodevice"]))
for what, n in sorted(failed_ops.items()):
    print("  failed %s: %d" % (what, n))
for f in failures:
    print("  failed: " + f)
if curve:
    rss = [r[1] for r in curve[1:]] or [curve[0][1]]
    fd = [r[3] for r in curve[1:]] or [curve[0][3]]
    print("after the first sample: RSS %.1f .. %.1f MiB, descriptors %d .. %d" % (min(rss), max(rss), min(fd), max(fd)))
    if sim_start is not None:
        print("seconds since a sampled device's last status poll: median %.0f .. %.0f, largest %.0f (interval %s)" % (
            min(r[10] for r in curve), max(r[10] for r in curve), max(r[11] for r in curve), os.environ.get("INTERVAL", "?")))
print("database writes during the run: %d, longest gap %.1f s" % (len(during), max(gaps) if gaps else float("nan")))
sys.exit(1 if counts["failed"] else 0)
