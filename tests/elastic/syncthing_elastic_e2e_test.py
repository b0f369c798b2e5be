#!/usr/bin/env python3
"""Elasticsearch export end to end: the real tavrosrv monitoring and
configuring two real Syncthing instances that share a folder, exporting to a
receiver of this test on loopback that speaks the Elasticsearch 6 REST API
and refuses what a 6.8 cluster would refuse (wrong paths or content types,
a second mapping type in an index, malformed bulk bodies, values that do not
fit the mapping of the index templates shipped in contrib/elasticsearch or
the mapping that earlier documents made).

Usage: syncthing_elastic_e2e_test.py TAVROSRV_BINARY CONTRIB_DIR
Skips (exit 77) when syncthing or curl is not installed.
"""
import base64
import datetime
import fnmatch
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import wait_until  # noqa: E402
CONTRIB = None
STATUS_KEYS = ["myID", "alloc", "cpuPercent", "discoveryEnabled", "discoveryMethods", "goRoutines",
               "pathSeparator", "sys", "tilde", "uptime", "createdAt", "updatedAt"]
VERSION_KEYS = ["device", "arch", "codename", "longVersion", "os", "version", "createdAt", "updatedAt"]
CONNECTION_KEYS = ["address", "at", "clientVersion", "connected", "inBytesTotal", "outBytesTotal", "paused", "type"]
EXPORTED_EVENTS = [
    "Starting", "StartupComplete", "DeviceDiscovered", "DeviceConnected", "DeviceDisconnected", "DeviceRejected",
    "DevicePaused", "DeviceResumed", "LocalChangeDetected", "RemoteChangeDetected", "LocalIndexUpdated",
    "RemoteIndexUpdated", "ItemStarted", "ItemFinished", "StateChanged", "FolderRejected", "ConfigSaved",
    "DownloadProgress", "RemoteDownloadProgress", "FolderSummary", "FolderCompletion", "FolderErrors",
    "FolderScanProgress", "FolderPaused", "FolderResumed", "FolderWatchStateChanged", "ListenAddressesChanged",
    "LoginAttempt"]
ZERO_TIME = "0001-01-01T00:00:00Z"
DATE_RE = re.compile(r"^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?(Z|[+-]\d{2}:?\d{2})?)?$")


def compact_outside_strings(text):
    """Whether JSON text has no white space between its tokens."""
    in_str = esc = False
    for ch in text:
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
        elif ch in " \t\r\n":
            return False
    return True


def apply_unified_diff(old_lines, diff):
    """Applies a unified diff to a list of lines (each with its "\\n");
    raises AssertionError when it does not apply or a hunk has more than two
    lines of context before or after its changes."""
    lines = diff.split("\n")
    assert lines[-1] == "", "diff does not end with a line end"
    lines = lines[2:-1]
    out, pos, i = [], 0, 0
    while i < len(lines):
        m = re.match(r"^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@$", lines[i])
        assert m, f"bad hunk header {lines[i]!r}"
        start = int(m.group(1)) - (0 if m.group(2) == "0" else 1)
        old_n = int(m.group(2) or 1)
        new_n = int(m.group(4) or 1)
        out.extend(old_lines[pos:start])
        pos = start
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("@@"):
            body.append(lines[i])
            i += 1
        kinds = [b[:1] for b in body]
        lead = next((k for k, c in enumerate(kinds) if c != " "), len(kinds))
        trail = next((k for k, c in enumerate(reversed(kinds)) if c != " "), len(kinds))
        assert lead <= 2 and trail <= 2, f"more than 2 lines of context: {body!r}"
        assert sum(c in " -" for c in kinds) == old_n and sum(c in " +" for c in kinds) == new_n, "hunk counts"
        for b in body:
            if b[:1] in " -":
                assert old_lines[pos] == b[1:] + "\n", f"context {b!r} does not match {old_lines[pos]!r}"
                pos += 1
            if b[:1] in " +":
                out.append(b[1:] + "\n")
    out.extend(old_lines[pos:])
    return out


class Refused(Exception):
    def __init__(self, status, kind, reason):
        super().__init__(f"{kind}: {reason}")
        self.status, self.kind, self.reason = status, kind, reason


class Receiver:
    """What an Elasticsearch 6.8 node does with what the server sends, on
    127.0.0.1: index templates and pipelines are kept, documents are
    checked against the mapping of their index and stored by ID."""

    VERSION = "6.8.23"
    BAD_INDEX_CHARS = set('\\/*?"<>| ,#:')

    def __init__(self):
        self.lock = threading.Lock()
        self.templates = {}
        self.pipelines = {}
        self.indices = {}        # name -> {"type", "mapping", "docs": {id: text}}
        self.refusals = []       # (request line, reason) of everything refused
        self.actions = []        # (index, id) of every bulk action received
        self.requests = []       # (method, path, content type)
        self.fail_status = 0     # answer document requests with this error
        self.seq = 0
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=UTF-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _serve(self):
                length = self.headers.get("Content-Length")
                body = self.rfile.read(int(length)) if length else b""
                try:
                    status, answer = receiver.handle(self.command, self.path, self.headers.get("Content-Type"), body,
                                                     length is not None)
                except Refused as r:
                    with receiver.lock:
                        receiver.refusals.append((f"{self.command} {self.path}", str(r)))
                    status, answer = r.status, {"error": {"type": r.kind, "reason": r.reason}, "status": r.status}
                self._answer(status, answer)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    # The requests.

    def handle(self, method, target, ctype, body, has_length):
        path = target.split("?", 1)[0]
        with self.lock:
            self.requests.append((method, path, ctype))
        if method == "GET" and path == "/":
            return 200, {"name": "node-1", "cluster_name": "tavro-test", "cluster_uuid": "kq0x8dAnRz2Ooq3R9Yd4Jw",
                         "version": {"number": self.VERSION, "build_flavor": "default", "build_type": "deb",
                                     "lucene_version": "7.7.3", "minimum_wire_compatibility_version": "5.6.0"},
                         "tagline": "You Know, for Search"}
        if method in ("POST", "PUT"):
            if not has_length:
                raise Refused(411, "parse_exception", "request body is required")
            media = (ctype or "").split(";")[0].strip().lower()
            if media not in ("application/json", "application/x-ndjson"):
                raise Refused(406, "content_type_exception", f"Content-Type header [{ctype}] is not supported")
        seg = path.split("/")[1:]
        if method == "PUT" and len(seg) == 3 and seg[:2] == ["_ingest", "pipeline"]:
            self.pipelines[seg[2]] = self.json_object(body)
            return 200, {"acknowledged": True}
        if method == "PUT" and len(seg) == 2 and seg[0] == "_template":
            t = self.json_object(body)
            if not isinstance(t.get("index_patterns"), list) or len(t.get("mappings", {})) != 1:
                raise Refused(400, "illegal_argument_exception", "a 6.x template has patterns and one mapping type")
            with self.lock:
                self.templates[seg[1]] = t
            return 200, {"acknowledged": True}
        if method == "POST" and self.fail_status and len(seg) >= 2:
            raise Refused(self.fail_status, "unavailable_shards_exception", "primary shard is not active")
        if method == "POST" and len(seg) == 3 and seg[2] == "" and not seg[1].startswith("_"):
            return self.index_one(seg[0], seg[1], body)
        if method == "POST" and len(seg) == 3 and seg[2] == "_bulk":
            if not (ctype or "").startswith("application/x-ndjson"):
                raise Refused(400, "illegal_argument_exception", "bulk bodies are application/x-ndjson")
            return self.bulk(seg[0], seg[1], body)
        raise Refused(400, "illegal_argument_exception", f"no handler found for uri [{path}] and method [{method}]")

    def index_one(self, index, typ, body):
        doc = self.json_object(body)
        with self.lock:
            self.seq += 1
            doc_id = base64.urlsafe_b64encode(hashlib.sha1(str(self.seq).encode()).digest()[:15]).decode()
            self.store(index, typ, doc_id, doc, body.decode())
        return 201, {"_index": index, "_type": typ, "_id": doc_id, "_version": 1, "result": "created",
                     "_shards": {"total": 2, "successful": 1, "failed": 0}, "_seq_no": 0, "_primary_term": 1}

    def bulk(self, index, typ, body):
        text = body.decode()
        if not text.endswith("\n"):
            raise Refused(400, "illegal_argument_exception", "The bulk request must be terminated by a newline [\\n]")
        lines = text[:-1].split("\n")
        if len(lines) % 2:
            raise Refused(400, "illegal_argument_exception", "an index action without its document")
        items = []
        for action_line, doc_line in zip(lines[::2], lines[1::2]):
            action = self.json_object(action_line.encode())
            if list(action) != ["index"] or not isinstance(action["index"], dict):
                raise Refused(400, "illegal_argument_exception", f"Malformed action/metadata line [{action_line}]")
            meta = action["index"]
            unknown = set(meta) - {"_index", "_type", "_id", "_routing", "_version", "pipeline"}
            doc_id = meta.get("_id")
            if unknown or not isinstance(doc_id, str) or not doc_id or len(doc_id.encode()) > 512:
                raise Refused(400, "illegal_argument_exception", f"Malformed action/metadata line [{action_line}]")
            doc = self.json_object(doc_line.encode())
            with self.lock:
                self.actions.append((index, doc_id))
                try:
                    created = self.store(index, meta.get("_type", typ), doc_id, doc, doc_line)
                    items.append({"index": {"_index": index, "_type": typ, "_id": doc_id,
                                            "result": "created" if created else "updated",
                                            "status": 201 if created else 200}})
                except Refused as r:
                    self.refusals.append((f"bulk {index}/{doc_id}", str(r)))
                    items.append({"index": {"_index": index, "_type": typ, "_id": doc_id, "status": r.status,
                                            "error": {"type": r.kind, "reason": r.reason}}})
        return 200, {"took": 1, "errors": any("error" in i["index"] for i in items), "items": items}

    @staticmethod
    def json_object(body):
        try:
            doc = json.loads(body)
        except ValueError as e:
            raise Refused(400, "mapper_parsing_exception", f"failed to parse: {e}") from None
        if not isinstance(doc, dict):
            raise Refused(400, "mapper_parsing_exception", "failed to parse, document is empty or not an object")
        return doc

    # Indices and mappings (called with the lock held).

    def store(self, index, typ, doc_id, doc, text):
        if (index != index.lower() or index.startswith(("_", "-", "+")) or index in (".", "..")
                or set(index) & self.BAD_INDEX_CHARS or len(index.encode()) > 255):
            raise Refused(400, "invalid_index_name_exception", f"Invalid index name [{index}]")
        if typ.startswith("_") and typ != "_doc":
            raise Refused(400, "invalid_type_name_exception", f"mapping type name [{typ}] can't start with '_'")
        idx = self.indices.get(index)
        if idx is None:
            idx = {"type": typ, "mapping": {"properties": {}}, "docs": {}}
            for t in self.templates.values():
                if any(fnmatch.fnmatchcase(index, p) for p in t["index_patterns"]):
                    ttype, mapping = next(iter(t["mappings"].items()))
                    if ttype != typ:
                        raise Refused(400, "illegal_argument_exception",
                                      f"Rejecting mapping update to [{index}] as the final mapping would have more "
                                      f"than 1 type: [{ttype}, {typ}]")
                    idx["mapping"] = json.loads(json.dumps(mapping))
            self.indices[index] = idx
        elif idx["type"] != typ:
            raise Refused(400, "illegal_argument_exception",
                          f"Rejecting mapping update to [{index}] as the final mapping would have more than 1 "
                          f"type: [{idx['type']}, {typ}]")
        self.check_object(idx["mapping"], doc, "")
        created = doc_id not in idx["docs"]
        idx["docs"][doc_id] = text
        return created

    def check_object(self, mapping, obj, prefix):
        if mapping.get("enabled") is False:
            return
        props = mapping.setdefault("properties", {})
        dynamic = mapping.get("dynamic", True) not in (False, "false")
        for key, value in obj.items():
            field = prefix + key
            if key == "" or key.startswith(".") or key.endswith("."):
                raise Refused(400, "mapper_parsing_exception", f"object field starting or ending with a [.] [{field}]")
            if value is None or value == []:
                continue
            for v in value if isinstance(value, list) else [value]:
                m = props.get(key)
                if m is None:
                    if not dynamic:
                        break
                    m = props[key] = self.dynamic_mapping(v)
                self.check_value(m, v, field)

    @staticmethod
    def dynamic_mapping(v):
        if isinstance(v, dict):
            return {"type": "object", "properties": {}}
        if isinstance(v, bool):
            return {"type": "boolean"}
        if isinstance(v, int):
            return {"type": "long"}
        if isinstance(v, float):
            return {"type": "float"}
        if isinstance(v, str) and DATE_RE.match(v) and "T" in v:
            return {"type": "date"}
        return {"type": "text"}

    def check_value(self, m, v, field):
        kind = m.get("type", "object")
        bad = Refused(400, "mapper_parsing_exception", f"failed to parse field [{field}] of type [{kind}]")
        if kind in ("object", "nested"):
            if not isinstance(v, dict):
                raise Refused(400, "mapper_parsing_exception",
                              f"object mapping for [{field}] tried to parse field [{field}] as object, "
                              "but found a concrete value")
            self.check_object(m, v, field + ".")
            return
        if isinstance(v, dict):
            raise Refused(400, "mapper_parsing_exception", f"failed to parse field [{field}]: an object")
        if kind == "date":
            if not (isinstance(v, str) and DATE_RE.match(v)) and not isinstance(v, int):
                raise bad
        elif kind in ("long", "integer", "short", "byte"):
            if isinstance(v, bool) or not (isinstance(v, (int, float)) or re.match(r"^-?\d+(\.\d+)?$", str(v))):
                raise bad
        elif kind in ("double", "float", "half_float", "scaled_float"):
            if isinstance(v, bool):
                raise bad
            try:
                float(v)
            except ValueError:
                raise bad from None
        elif kind == "boolean":
            if v not in (True, False, "true", "false"):
                raise bad

    # What was stored.

    def docs(self, base):
        with self.lock:
            out = {}
            for name, idx in self.indices.items():
                if name.startswith(base + "."):
                    out.update(idx["docs"])
            return out

    def index_names(self):
        with self.lock:
            return sorted(self.indices)


def syncthing_pair(root):
    """Two started instances, "one" and "two", sharing a folder "shared"
    (each dials the other on loopback)."""
    one, two = e2e.Syncthing(root, "one"), e2e.Syncthing(root, "two")
    for st, peer in ((one, two), (two, one)):
        st.data = os.path.join(st.home, "shared")
        st.configure("shared", "Shared", st.data, peers=[peer], rescanIntervalS="3600", fsWatcherEnabled="false")
    for st in (one, two):
        st.start()
    return [one, two]


def tz_off_the_utc_date():
    """A time zone (POSIX form) in which today's date is not the UTC date,
    and its offset from UTC."""
    now = datetime.datetime.now(datetime.timezone.utc)
    if now.hour * 60 + now.minute >= 11 * 60 + 15:
        return "TVR-12:45", datetime.timedelta(hours=12, minutes=45)
    return "TVR+11:30", -datetime.timedelta(hours=11, minutes=30)


class ElasticExportE2E(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavro-es-st-e2e-")
        self.es = Receiver()
        self.st = syncthing_pair(self.root)
        self.tavro = None
        self.tz, self.offset = tz_off_the_utc_date()

    def tearDown(self):
        result = self._outcome.result
        failed = any(t is self for t, _ in result.failures + result.errors)
        if self.tavro:
            if failed:
                sys.stderr.write(self.tavro.log()[-8000:])
            self.tavro.stop(graceful=True)
        if failed:
            sys.stderr.write(f"refused by the receiver: {self.es.refusals[:20]}\n")
        for s in self.st:
            s.stop()
        self.es.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_tavro(self, first):
        self.tavro = e2e.Tavro(os.path.join(self.root, "tavro"), ["--check-interval", "3s", "--elastic-url", self.es.url],
                               env={"TZ": self.tz})
        if first:
            for s in self.st:
                self.tavro.call("PUT", f"/api/v1/devices/{s.device_id}",
                                {"deviceID": s.device_id, "apiKey": s.apikey, "apiAddress": "127.0.0.1",
                                 "apiPort": s.port})
        return self.tavro

    def local_dates(self):
        return {(datetime.datetime.now(datetime.timezone.utc) + self.offset).strftime("%Y-%m-%d")}

    def events(self):
        return [json.loads(d) for d in self.es.docs("events").values()]

    def test_status_events_and_configuration_changes(self):
        one, two = self.st
        dates = self.local_dates()
        utc_date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        self.assertNotIn(utc_date, dates)

        # The index templates go in first, as the README says.
        run = subprocess.run(["sh", os.path.join(CONTRIB, "install-templates.sh"), self.es.url],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(sorted(self.es.templates),
                         ["tavro-configs", "tavro-connections", "tavro-events", "tavro-status", "tavro-versions"])
        self.assertIn("tavro-indexed-at", self.es.pipelines)

        t = self.start_tavro(first=True)
        self.assertIn(f"Exporting to Elasticsearch {Receiver.VERSION} at {self.es.url} (requests with mapping types)",
                      t.log())
        # A template changes the label of device one's folder: a configuration
        # change. (Not the GUI's settings: Syncthing restarts its GUI for them
        # and the read-back after the push would fail.)
        t.call("PUT", f"/api/v1/devices/{one.device_id}/tags/es", want=204)
        tmpl = t.call("POST", "/api/v1/templates", {"label": "label", "op": "set", "key": "folders.shared.label",
                                                    "template": '"Managed"', "priority": 10})
        t.call("PUT", f"/api/v1/templates/{tmpl['id']}/tags/es")

        # The event pollers follow both devices (scans make events) before
        # anything worth looking at happens.
        def following():
            for s in self.st:
                s.request("POST", "/rest/db/scan?folder=shared")
            return all(any(e["device"] == s.device_id for e in self.events()) for s in self.st)
        # (An event poller whose request fails tries again a minute later.)
        wait_until(following, timeout=150, step=2, what="events of both devices")

        # The two devices connect; a file made on one travels to two.
        wait_until(lambda: one.get("/rest/system/connections")["connections"][two.device_id]["connected"],
                   timeout=90, what="the devices connected")
        with open(os.path.join(one.data, "report.txt"), "w") as f:
            f.write("quarterly figures\n")
        one.request("POST", "/rest/db/scan?folder=shared")
        wait_until(lambda: os.path.exists(os.path.join(two.data, "report.txt")), timeout=90, what="the file on two")

        def exported(kind, dev):
            return [e for e in self.events() if e["type"] == kind and e["device"] == dev.device_id]

        wait_until(lambda: exported("ItemFinished", two) and exported("LocalChangeDetected", one)
                   and exported("RemoteChangeDetected", two), timeout=90, what="the file's events")
        wait_until(lambda: any(json.loads(d)["device"] == one.device_id for d in self.es.docs("configs").values()),
                   timeout=90, what="the configuration change")
        wait_until(lambda: all(sum(json.loads(d)["myID"] == s.device_id for d in self.es.docs("status").values()) >= 5
                               for s in self.st), timeout=60, what="status documents every second")
        self.assertEqual(self.es.refusals, [])

        # Every request: a daily index of the server's local date, the
        # kind's mapping type, the content type of its form.
        want_type = {"status": "status", "versions": "version", "connections": "connections", "events": "event",
                     "configs": "configChange"}
        dates |= self.local_dates()
        for method, path, ctype in self.es.requests:
            if method != "POST":
                continue
            m = re.match(r"^/([a-z]+)\.(\d{4}-\d{2}-\d{2})/([A-Za-z]+)/(_bulk)?$", path)
            self.assertTrue(m, path)
            base, date, typ, bulk = m.groups()
            self.assertIn(date, dates, path)
            self.assertEqual(typ, want_type[base], path)
            self.assertEqual(bool(bulk), base == "events", path)
            self.assertEqual(ctype, "application/x-ndjson" if bulk else "application/json", path)
        self.assertEqual({n.split(".")[0] for n in self.es.index_names()}, set(want_type))

        for s in self.st:
            version = s.get("/rest/system/version")
            statuses = [json.loads(d, object_pairs_hook=list) for d in self.es.docs("status").values()]
            mine = [dict(d) for d in statuses if dict(d)["myID"] == s.device_id]
            for d in statuses:
                keys = [k for k, _ in d]
                self.assertEqual(keys, [k for k in STATUS_KEYS if k in keys])
                self.assertEqual(dict(d)["createdAt"], ZERO_TIME)
                self.assertEqual(dict(d)["updatedAt"], ZERO_TIME)
            self.assertTrue(mine and all(d["pathSeparator"] == "/" and d.get("uptime", 0) >= 0 for d in mine))
            versions = [dict(json.loads(d, object_pairs_hook=list)) for d in self.es.docs("versions").values()]
            mine = [v for v in versions if v["device"] == s.device_id]
            self.assertTrue(mine)
            for v in mine:
                self.assertEqual((v["version"], v["longVersion"], v["os"], v["arch"]),
                                 (version["version"], version["longVersion"], version["os"], version["arch"]))
                self.assertEqual((v["createdAt"], v["updatedAt"]), (ZERO_TIME, ZERO_TIME))
        conns = [json.loads(d, object_pairs_hook=list) for d in self.es.docs("connections").values()]
        self.assertTrue(conns)
        for c in conns:
            keys = [k for k, _ in c]
            self.assertEqual(keys, [k for k in CONNECTION_KEYS if k in keys])
            at = datetime.datetime.fromisoformat(re.sub(r"(\.\d{6})\d+", r"\1", dict(c)["at"]))
            self.assertEqual(at.utcoffset(), self.offset)
            self.assertLess(abs(at - datetime.datetime.now(datetime.timezone.utc)), datetime.timedelta(minutes=5))
        self.assertTrue(any(dict(c)["inBytesTotal"] > 0 for c in conns))

        # Events: compact documents named by the SHA-224 of their text, the
        # device's own event otherwise unchanged but for the enrichment.
        # (Event IDs count per subscription: the same types as the server's.)
        mask = "%2C".join(sorted(EXPORTED_EVENTS))
        raw = {s.device_id: {e["id"]: e for e in s.get(f"/rest/events?events={mask}&since=0&timeout=1")}
               for s in self.st}
        for doc_id, text in self.es.docs("events").items():
            self.assertTrue(compact_outside_strings(text), text)
            want_id = base64.b64encode(hashlib.sha224(text.encode()).digest()).decode().rstrip("=")
            self.assertEqual(doc_id, want_id)
            self.assertEqual(len(doc_id), 38)
            ev = json.loads(text, object_pairs_hook=list)
            self.assertEqual([k for k, _ in ev], ["device", "id", "type", "time", "data"])
            ev = json.loads(text)
            orig = raw[ev["device"]].get(ev["id"])
            if orig is None:  # gone from the device's buffer meanwhile
                continue
            self.assertEqual((ev["type"], ev["time"]), (orig["type"], orig["time"]))
            data, want = ev["data"], orig["data"]
            if ev["type"] in ("ItemStarted", "ItemFinished") and isinstance(want, dict):
                want = dict(want)
                if "error" in want:
                    want["success"] = want["error"] is None
                if "item" in want:
                    want["path"] = want["item"]
            elif ev["type"] in ("LocalChangeDetected", "RemoteChangeDetected") and isinstance(want, dict):
                want = dict(want)
                if "path" in want:
                    want["item"] = want["path"]
            # The payload as the device sent it, members in its order; the
            # enrichment's members go at the end.
            self.assertEqual(data, want, ev["type"])
            if isinstance(want, dict):
                self.assertEqual(list(data), list(want), ev["type"])
        finished = exported("ItemFinished", two)
        self.assertTrue(any(e["data"]["path"] == e["data"]["item"] == "report.txt" and e["data"]["success"] is True
                            for e in finished), finished)
        for kind, dev in (("LocalChangeDetected", one), ("RemoteChangeDetected", two)):
            self.assertTrue(any(e["data"]["item"] == e["data"]["path"] == "report.txt" for e in exported(kind, dev)),
                            kind)

        # The configuration change: both configurations embedded, and a
        # diff that turns the old one into the new one.
        change_text = next(d for d in self.es.docs("configs").values() if json.loads(d)["device"] == one.device_id)
        change = json.loads(change_text, object_pairs_hook=list)
        self.assertEqual([k for k, _ in change], ["at", "device", "diff", "new", "old"])
        change = json.loads(change_text)
        label = lambda cfg: next(f["label"] for f in cfg["folders"] if f["id"] == "shared")  # noqa: E731
        self.assertEqual(label(change["new"]), "Managed")
        self.assertEqual(label(change["old"]), "Shared")
        self.assertEqual(label(one.get("/rest/system/config")), "Managed")
        diff = change["diff"]
        self.assertTrue(diff.startswith(f"--- {one.device_id}.json.old\n+++ {one.device_id}.json.new\n@@ "), diff)
        old_text = json.dumps(change["old"], indent=2, sort_keys=True, ensure_ascii=False) + "\n"
        new_text = json.dumps(change["new"], indent=2, sort_keys=True, ensure_ascii=False) + "\n"
        old_lines = old_text.splitlines(keepends=True)
        self.assertEqual("".join(apply_unified_diff(old_lines, diff)), new_text)
        self.assertIn('\n-      "label": "Shared",\n+      "label": "Managed",\n', diff)
        self.assertNotIn("ElasticSearch", t.log())
        self.assertNotIn("Elasticsearch request failed", t.log())

        # A restarted server reads the devices' buffered events again: they
        # overwrite their documents instead of adding new ones.
        before = dict(self.es.docs("events"))
        actions = len(self.es.actions)
        t.stop(graceful=True)
        t = self.start_tavro(first=False)
        wait_until(lambda: sum(1 for _, i in self.es.actions[actions:] if i in before) >= len(before) // 2,
                   timeout=90, what="events sent again")
        after = self.es.docs("events")
        keys = [(e["device"], e["id"]) for e in (json.loads(d) for d in after.values())]
        self.assertEqual(len(keys), len(set(keys)), "an event stored twice")
        for doc_id, text in before.items():
            self.assertEqual(after[doc_id], text)
        self.assertEqual(self.es.refusals, [])

        # A cluster that fails is logged; the devices are polled all the same.
        self.es.fail_status = 503
        polled = two.get("/rest/system/status")["uptime"]
        wait_until(lambda: "ElasticSearch: elastic: Error 503 (Service Unavailable): primary shard is not active"
                   in t.log(), timeout=60, what="the failure logged")
        with open(os.path.join(two.data, "second.txt"), "w") as f:
            f.write("more\n")
        two.request("POST", "/rest/db/scan?folder=shared")
        wait_until(lambda: "Elasticsearch request failed: elastic: Error 503 (Service Unavailable)" in t.log(),
                   timeout=90, what="the bulk failure logged")
        wait_until(lambda: t.call("GET", f"/api/v1/devices/{two.device_id}/status")["uptime"] > polled + 2,
                   timeout=60, what="status polled while the cluster fails")
        self.assertNotIn(f"New error for {two.device_id}", t.log())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    CONTRIB = sys.argv.pop(2)
    e2e.TAVROSRV = sys.argv.pop(1)
    if shutil.which("syncthing") is None or shutil.which("curl") is None:
        print("syncthing or curl not installed")
        sys.exit(77)
    unittest.main(verbosity=2)
