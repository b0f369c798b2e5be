#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora from the test fixtures.

usage: seed.py SOURCE_DIR OUT_DIR   (OUT_DIR/<target>/ gets one file per seed)
"""
import gzip
import io
import json
import os
import subprocess
import sys
import zipfile

src, out = sys.argv[1], sys.argv[2]
DEV_A = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD"
DEV_B = "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2"


def jsonl(rel):
    with open(os.path.join(src, rel), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def put(target, seeds):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for i, s in enumerate(seeds):
        if isinstance(s, str):
            s = s.encode("utf-8", "surrogatepass")
        with open(os.path.join(d, "seed-%04d" % i), "wb") as f:
            f.write(s)


config = {
    "version": 37,
    "folders": [{"id": "default", "label": "Default", "path": "/srv/sync", "devices": [{"deviceID": DEV_A}]}],
    "devices": [{"deviceID": DEV_A, "name": "alpha", "addresses": ["dynamic"]}],
    "options": {"listenAddresses": ["default"], "maxSendKbps": 0, "ratio": 0.5},
}

# JSON and HJSON: the reader fixtures.
put("json", [c["input"] for c in jsonl("tests/common/fixtures/json_cases.jsonl") if isinstance(c.get("input"), str)]
    + [json.dumps(config, indent=2)])
put("hjson", [c["text"] for c in jsonl("tests/hjson/fixtures/hjson_cases.jsonl") if isinstance(c.get("text"), str)])

# Templates: bodies of the language fixtures, rendered to text ("!") and set at a key.
bodies = [c["template"] for c in jsonl("tests/templating/fixtures/tmpl_cases.jsonl") if isinstance(c.get("template"), str)]
tmpl = ["!" + b for b in bodies]
tmpl += [
    "options.listenAddresses\n[{{range .options.listenAddresses}}\"{{.}}\", {{end}}\"tcp://0.0.0.0:22001\"]",
    "folders\n{ default: { id: default, path: /srv/{{ myID | lower }} } }",
    "devices\n{{ range listDevices }}{{ .DeviceID }}: { deviceID: {{ .DeviceID }}, name: \"{{ .Label }}\" }\n{{ end }}",
    "gui.theme\n{{ if eq myID \"x\" }}dark{{ else }}light{{ end }}",
]
put("template", tmpl)

# Scripts: the interpreter fixtures and scripts that use the host values.
scripts = [c["script"] for c in jsonl("tests/starlark/fixtures/star_cases.jsonl") if isinstance(c.get("script"), str)]
scripts += [
    "cfg['options']['listenAddresses'].append('tcp://0.0.0.0:22001')\ndebug('x')",
    "for d in db.ListDevices():\n    debug(d.DeviceID, d.Label, d.Tags)\n",
    "cfg['gui']['theme'] = pick_one(['dark', 'light'])\n",
    "d = string_dict({'a': 'b'})\ncfg['folders']['default']['label'] = myID + str(d)\n",
    "def f(x):\n    return [y * 2 for y in range(x) if y % 3]\ncfg['options']['x'] = f(10)\n",
]
put("starlark", scripts)

# The database file: records in their JSON form, inside gzip (0) and as files (1).
db = {
    "devices": {DEV_A: {"deviceID": DEV_A, "apiKey": "k", "apiPort": 8384, "apiAddress": "192.0.2.1",
                        "label": "alpha", "tags": ["linux"], "createdAt": "2024-01-02T03:04:05.5Z",
                        "updatedAt": "2024-01-02T03:04:05Z"}},
    "tags": {"linux": {"name": "linux"}},
    "tagDevices": {"linux": [DEV_A]},
    "tagTemplates": {"linux": [1]},
    "nextTemplateID": 2,
    "templates": {"1": {"id": 1, "label": "t", "priority": 10, "key": "options.maxSendKbps", "op": "set",
                        "template": "42", "tags": ["linux"]}},
    "users": {"admin": {"userID": "admin", "hash": "$2a$10$abcdefghijklmnopqrstuu", "name": "A",
                        "permissions": {"editUsers": True}}},
    "deviceStatus": {DEV_A: {"device": DEV_A, "alloc": 1, "cpuPercent": 0.5, "uptime": 3}},
    "folders": {"default": "Default"},
    "folderDeviceSummary": {"default": {DEV_A: {"globalBytes": 1, "state": "idle"}}},
    "deviceFolderErrors": {DEV_A: {"default": [{"error": "e", "path": "p"}]}},
}
text = json.dumps(db)
put("dbfile", [b"\0" + text.encode(), b"\0{}", b"\0null", b"\1" + gzip.compress(text.encode())])

# Backups: schema encodings made by protoc from the schema file.
msg = """version: "1.1.9" created { seconds: 1700000000 nanos: 5 }
devices { device_id: "%s" api_key: "k" api_port: 8384 api_address: "192.0.2.1" label: "a" tags: "x" tags: "y"
          created_at { seconds: 1 } }
templates { id: 3 label: "t" priority: -2 key: "options" op: "python" template: "cfg['x'] = 1" tags: "x" }
users { user_id: "admin" hash: "h" name: "n" email: "e@example.com" deprecated_admin: true
        permissions { edit_users: true } }
""" % DEV_A
backups = []
try:
    enc = subprocess.run(["protoc", "--encode=Backup", "-I", os.path.join(src, "src/store"), "-I", "/usr/include",
                          os.path.join(src, "src/store/db.proto")], input=msg.encode(), capture_output=True, check=True).stdout
    backups = [b"\0" + enc, b"\1" + gzip.compress(enc)]
except (OSError, subprocess.CalledProcessError) as e:
    print("seed.py: no backup seeds (%s)" % e, file=sys.stderr)
put("backup", backups + [b"\0"])

# Device answers: the decoders' selector byte, then the body.
status = {"alloc": 123, "cpuPercent": 0.5, "discoveryEnabled": True, "discoveryMethods": 5, "goroutines": 60,
          "myID": DEV_A, "pathSeparator": "/", "startTime": "2024-01-02T03:04:05.123456789+01:00", "sys": 5,
          "tilde": "/home/x", "uptime": 7}
version = {"arch": "amd64", "codename": "Fermium Flea", "longVersion": "syncthing v1.19.2", "os": "linux",
           "version": "v1.19.2", "isBeta": False}
conns = {"connections": {DEV_B: {"address": "127.0.0.1:22000", "at": "2024-01-02T03:04:05Z", "clientVersion": "v1",
                                 "connected": True, "inBytesTotal": 1, "outBytesTotal": 2, "paused": False,
                                 "type": "tcp-client"}},
         "total": {"inBytesTotal": 1, "outBytesTotal": 2}}
events = [{"id": 1, "globalID": 1, "type": "FolderSummary", "time": "2024-01-02T03:04:05Z",
           "data": {"folder": "default", "summary": {"globalBytes": 1, "state": "idle", "stateChanged": "2024-01-02T03:04:05Z"}}},
          {"id": 2, "type": "FolderErrors", "time": "2024-01-02T03:04:06Z",
           "data": {"folder": "default", "errors": [{"error": "e", "path": "p"}]}},
          {"id": 3, "type": "DeviceConnected", "time": "2024-01-02T03:04:07Z", "data": {"id": DEV_B}}]
put("device", [b"\0" + json.dumps(status).encode(), b"\1" + json.dumps(version).encode(),
               b"\2" + json.dumps(conns).encode(), b"\3" + json.dumps(events).encode(),
               b"\4" + json.dumps({"addresses": ["tcp://192.0.2.1:22000"], "seen": "x"}).encode()])

# Session tokens: values to encode (1), changed tokens (2), texts (0).
put("session", [b"\1" + json.dumps({"u": "admin", "c": "token"}).encode(), b"\1[1,2.5,null]", b"\2\x05admin",
                b"\0MTcwMDAwMDAwMHxhYmN8ZGVm", b"\0"])

# Archives: a small zip appended to some bytes, as the program carries it.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("index.html", "<html>hello</html>" * 20, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("assets/app.js", "console.log(1)", compress_type=zipfile.ZIP_STORED)
    z.writestr("assets/", "")
put("zip", [b"\x7fELF" + b"\0" * 60 + buf.getvalue(), buf.getvalue()])

# HTTP messages: request (even first byte) and response (odd), piece size second.
put("http", [
    b"\0\x07GET /api/v1/devices?tag=a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n",
    b"\0\x20POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n{\"a\":\"b\"}\r\n",
    b"\0\x03PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n",
    b"\1\x10HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
    b"\1\x05HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
    b"\1\x40HTTP/1.0 500 Internal Server Error\r\n\r\nuntil the end",
    b"\3\x40HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
])

# REST requests, with (odd first byte) and without the bearer token.
reqs = [
    "GET /api/v1/devices?tag=linux HTTP/1.1\r\nHost: x\r\n\r\n",
    "PUT /api/v1/devices/%s HTTP/1.1\r\nContent-Length: 37\r\n\r\n{\"label\":\"a\",\"apiPort\":8384,\"x\":1}" % DEV_A,
    "PUT /api/v1/devices/%s/tags/linux HTTP/1.1\r\n\r\n" % DEV_A,
    "POST /api/v1/templates HTTP/1.1\r\nContent-Length: 56\r\n\r\n{\"label\":\"t\",\"key\":\"gui.theme\",\"op\":\"set\",\"template\":\"x\"}",
    "GET /api/v1/templates/1 HTTP/1.1\r\n\r\n",
    "GET /api/v1/summary HTTP/1.1\r\n\r\n",
    "GET /api/v1/users HTTP/1.1\r\n\r\n",
    "PUT /api/v1/users/bob HTTP/1.1\r\nContent-Length: 44\r\n\r\n{\"name\":\"Bob\",\"password\":\"long-enough-pw\"}",
    "GET /api/v1/folders/default HTTP/1.1\r\n\r\n",
    "GET /api/v1/tags HTTP/1.1\r\n\r\n",
    "OPTIONS /api/v1/devices HTTP/1.1\r\nOrigin: http://localhost:8080\r\nAccess-Control-Request-Method: PUT\r\n\r\n",
    "GET /index.html HTTP/1.1\r\nRange: bytes=0-3\r\nIf-None-Match: \"x\"\r\n\r\n",
    "POST /api/v1/login HTTP/1.1\r\nContent-Length: 33\r\n\r\n{\"userID\":\"nobody\",\"password\":\"x\"}",
    "GET /api/v1/system HTTP/1.1\r\n\r\n",
    "GET /metrics HTTP/1.1\r\n\r\n",
    "GET /api/v1/user HTTP/1.1\r\nCookie: tavro-session=MTcwMDAwMDAwMHxhYmN8ZGVm\r\n\r\n",
]
put("api", [b"\1" + r.encode() for r in reqs] + [b"\0" + r.encode() for r in reqs[:4]])

# The command-line client's configuration file: as the client writes it,
# as JSON, with comments and quoteless strings, and some that do not load.
put("cliconfig", [
    '{\n  url: https://127.0.0.1:8443\n  token: "MTcwMDAwMDAwMHxhYmN8ZGVm"\n}\n',
    '{"url": "https://tavro.example.com:8443/", "token": "a\\"b\\\\c\\u00e9"}',
    '# the server\nurl: https://[::1]:8443\n// the login\ntoken: \'\'\'\n  multi\n  line\n  \'\'\'\n',
    '{url: "", token: "  leading and trailing  "}',
    '{url: https://x, token: 5}', '[]', '{url: "https://x"}', '',
] + [c["text"] for c in jsonl("tests/hjson/fixtures/hjson_cases.jsonl")[:40] if isinstance(c.get("text"), str)])

# SMTP: the server's replies, separated by NUL bytes.
def smtp(*replies):
    return "\0".join(replies).encode()


greet = "220 mail.example.com ESMTP ready\r\n"
ehlo = "250-mail.example.com\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000000\r\n"
rest = ["235 2.7.0 Authentication successful\r\n", "250 2.1.0 OK\r\n", "250 2.1.5 OK\r\n",
        "354 End data with <CR><LF>.<CR><LF>\r\n", "250 2.0.0 OK queued\r\n", "221 2.0.0 Bye\r\n"]
put("smtp", [
    smtp(greet, ehlo, *rest),
    smtp(greet, "250-mail.example.com\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n", "454 4.7.0 TLS not available\r\n", *rest),
    smtp(greet, "250-mail.example.com\r\n250 AUTH CRAM-MD5\r\n", "221 Bye\r\n"),
    smtp(greet, "250 mail.example.com\r\n", *rest),
    smtp(greet, ehlo, "334 \r\n", *rest),
    smtp(greet, ehlo, "535 5.7.8 Authentication credentials invalid\r\n"),
    smtp(greet, ehlo, rest[0], "550 5.1.0 Sender rejected\r\n"),
    smtp(greet, ehlo, rest[0], rest[1], "550-5.1.1 No such user\r\n550 5.1.1 here\r\n"),
    smtp("554 No SMTP service here\r\n"),
    smtp(greet, "502 EHLO not implemented\r\n", "250 mail.example.com\r\n", *rest),
    # The greeting and the EHLO answer in one write: the client sends EHLO
    # and AUTH back to back.
    smtp(greet + ehlo, *rest),
])

# Tunnel exchanges: the agent reading the hold answer (0, piece size
# second), the server's hold route (1), the answer and first tunnel bytes (2).
put("tunnel", [
    b"\0\x05HTTP/1.1 200 OK let's go\r\n\r\n",
    b"\0\x40HTTP/1.1 200 OK let's go\r\n\r\n\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03",
    b"\0\x02HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n\r\nexpected deviceid\n",
    b"\0\x09HTTP/1.0 503 Service Unavailable\r\n\r\n",
    b"\1\0GET /api/v1/hold?deviceid=%s HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n" % DEV_A.encode(),
    b"\1\0GET /api/v1/hold?deviceid=%s HTTP/1.1\r\nHost: x\r\n\r\n" % DEV_B.encode(),
    b"\1\0POST /api/v1/hold HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\ndeviceid=%s"
    % (len(DEV_A) + 9, DEV_A.encode()),
    b"\1\0GET /api/v1/hold?deviceid=&deviceid=%s HTTP/1.1\r\n\r\n" % DEV_A.encode(),
    b"\2\0\x16\x03\x01\x00\x05hello",
    b"\2\0",
])
