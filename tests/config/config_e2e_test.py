#!/usr/bin/env python3
"""Configuration templates end to end: tavrosrv managing two real Syncthing
instances on loopback, driven through its REST API.

Usage: config_e2e_test.py TAVROSRV_BINARY
Skips (exit 77) when syncthing is not installed.
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import wait_until  # noqa: E402, F401 - also used by the hostile test


def syncthing(root, name):
    """A started instance with one folder, "data", labelled "Original"."""
    st = e2e.Syncthing(root, name)
    st.configure("data", "Original", os.path.join(st.home, "data"))
    st.start()
    return st


def tavro(root, extra=()):
    """A tavrosrv with a new home under `root`, polling every second."""
    return e2e.Tavro(e2e.new_home(root), ["--check-interval", "1s", *extra])


def folder(cfg, fid):
    for f in cfg["folders"]:
        if f["id"] == fid:
            return f
    return None


def normalised(cfg):
    """The configuration with folders and devices in ID order."""
    out = json.loads(json.dumps(cfg))
    out["folders"] = sorted(out.get("folders") or [], key=lambda f: f["id"])
    out["devices"] = sorted(out.get("devices") or [], key=lambda d: d["deviceID"])
    return out


class ConfigE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavro-config-e2e-")
        cls.st = [syncthing(cls.root, "one"), syncthing(cls.root, "two")]

    @classmethod
    def tearDownClass(cls):
        for s in cls.st:
            s.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.tavro = None

    def tearDown(self):
        if self.tavro:
            result = self._outcome.result
            if any(t is self for t, _ in result.failures + result.errors):
                sys.stderr.write(self.tavro.log()[-6000:])
            self.tavro.stop()

    def start(self, *extra):
        self.tavro = tavro(self.root, extra)
        for s in self.st:
            self.tavro.call("PUT", f"/api/v1/devices/{s.device_id}",
                            {"deviceID": s.device_id, "apiKey": s.apikey, "apiAddress": "127.0.0.1",
                             "apiPort": s.port})
        # Both devices polled (the controller starts pollers within 15 s).
        for s in self.st:
            wait_until(lambda s=s: self.tavro.call("GET", f"/api/v1/devices/{s.device_id}/config/polled"),
                       timeout=60, what="polled configuration")
        return self.tavro

    def template(self, op, key, body, prio, tag):
        t = self.tavro.call("POST", "/api/v1/templates",
                            {"label": f"{op} {key}", "op": op, "key": key, "template": body, "priority": prio})
        self.tavro.call("PUT", f"/api/v1/templates/{t['id']}/tags/{tag}")
        return t

    def stage(self, dev, stage):
        try:
            r = self.tavro.call("GET", f"/api/v1/devices/{dev.device_id}/config/{stage}")
        except AssertionError:
            return None
        return r

    def test_templates_reach_the_device(self):
        t = self.start()
        one, two = self.st
        before_two = normalised(two.config())
        t.call("PUT", f"/api/v1/devices/{one.device_id}/tags/managed", want=204)
        self.template("set", "folders.data.label", '"Managed by Tavro"', 10, "managed")
        py = self.template("python", "", "\n".join([
            "theme = pick_one(['dark', 'black', 'light'])",
            "debug('theme ' + theme)",
            "cfg['gui']['theme'] = theme",
        ]), 20, "managed")

        # The dry run shows the rendered and applied values and the debug lines.
        ev = t.call("GET", f"/api/v1/templates/{py['id']}/evaluate")
        self.assertEqual(ev["deviceID"], one.device_id)
        self.assertEqual(len(ev["debug"]), 1)
        theme = ev["debug"][0].split(" ", 1)[1]
        self.assertEqual(ev["configuration"]["gui"]["theme"], theme)
        ev2 = t.call("POST", "/api/v1/templates/evaluate",
                     {"op": "set", "key": "options.maxSendKbps", "template": "{{ 7 }}"})
        self.assertEqual(ev2["rendered"], {"options.maxSendKbps": 7})
        self.assertIsNone(ev2["debug"])
        err = t.call("POST", "/api/v1/templates/evaluate",
                     {"op": "set", "key": "options.nope.x", "template": "1"}, want=500)
        self.assertIn("evaluating template: set attribute: map key", err)

        # The device's own configuration changes (read from Syncthing itself).
        cfg = wait_until(lambda: (lambda c: c if folder(c, "data")["label"] == "Managed by Tavro"
                                  and c["gui"]["theme"] == theme else None)(one.config()),
                         timeout=90, what="configuration on the device")
        # The stages are stored after the read-back.
        wait_until(lambda: self.stage(one, "pushed"), what="pushed stage")
        gen = self.stage(one, "generated")
        pushed = self.stage(one, "pushed")
        gen_cfg = json.loads(gen["configuration"])
        self.assertEqual(folder(gen_cfg, "data")["label"], "Managed by Tavro")
        self.assertEqual(gen_cfg["gui"]["theme"], theme)
        self.assertEqual(folder(json.loads(pushed["configuration"]), "data")["label"], "Managed by Tavro")
        self.assertEqual(cfg["gui"]["theme"], theme)

        # The untagged device is left alone and has no generated stage.
        self.assertIsNone(self.stage(two, "generated"))
        self.assertEqual(normalised(two.config()), before_two)

        # Both online devices count as configuration-synchronised.
        summ = wait_until(lambda: (lambda s: s if s and s[0]["cfgSynced"] == 2 else None)(
            t.call("GET", "/api/v1/summary/devices")), what="cfgSynced 2")
        self.assertEqual(summ[0]["online"], 2)

        # A template that fails to apply leaves the device untouched and shows
        # in the summary.
        t.call("PUT", f"/api/v1/devices/{two.device_id}/tags/broken", want=204)
        self.template("set", "options.missing.x", "1", 5, "broken")
        wait_until(lambda: (lambda s: s if s[0]["cfgSynced"] == 1 else None)(
            t.call("GET", "/api/v1/summary/devices")), timeout=90, what="cfgSynced 1")
        self.assertIn("Applying template: " + two.device_id, t.log())
        self.assertEqual(normalised(two.config()), before_two)
        self.assertIsNone(self.stage(two, "generated"))

    def test_noop_round_trip_keeps_the_configuration(self):
        t = self.start()
        two = self.st[1]
        before = normalised(two.config())
        t.call("PUT", f"/api/v1/devices/{two.device_id}/tags/noop", want=204)
        # Removing an absent key changes nothing but the order of the lists.
        self.template("remove", "options.doesNotExist", "", 0, "noop")
        pushed = wait_until(lambda: self.stage(two, "pushed"), timeout=90, what="pushed stage")
        after = normalised(two.config())
        self.assertEqual(after, before)
        self.assertEqual(normalised(json.loads(pushed["configuration"])), before)

    def test_disable_configurator_posts_nothing(self):
        t = self.start("--disable-configurator")
        one = self.st[0]
        before = normalised(one.config())
        t.call("PUT", f"/api/v1/devices/{one.device_id}/tags/dry", want=204)
        self.template("set", "folders.data.label", '"Dry run"', 0, "dry")
        gen = wait_until(lambda: self.stage(one, "generated"), timeout=90, what="generated stage")
        self.assertEqual(folder(json.loads(gen["configuration"]), "data")["label"], "Dry run")
        pushed = self.stage(one, "pushed")
        self.assertEqual(normalised(json.loads(pushed["configuration"])), before)
        self.assertEqual(normalised(one.config()), before)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    e2e.TAVROSRV = sys.argv.pop(1)
    if shutil.which("syncthing") is None:
        print("syncthing not installed")
        sys.exit(77)
    unittest.main(verbosity=2)
