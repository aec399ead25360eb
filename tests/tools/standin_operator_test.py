#!/usr/bin/python3
"""The stand-in operator checked from the outside: certificates from scripts/make-test-ca, the
server started as a child process, and Python's own TLS client trusting the test CA. A client
must present in TLS the same self-signed certificate it names in the body to get the hosts;
every answer mode set through the control endpoint is exercised, and the request log must carry
both certificate fingerprints.

  python3 tests/tools/standin_operator_test.py   (from anywhere; paths are found from this file)"""
import base64
import hashlib
import http.client
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CA = os.path.join(ROOT, "scripts", "make-test-ca")
OPERATOR = os.path.join(ROOT, "tools", "standin-operator", "standin_operator.py")
HOSTS_PATH = "/api/v1/desktop/hosts"
TIMEOUT = 10

HOSTS = [
    {"hostname": "desk-01", "uuid": "5e1f3c2a-0000-4000-8000-000000000001", "customname": False,
     "nvidiasw": False, "mac": "02:00:00:5e:10:01", "localaddress": "127.0.0.1",
     "localport": 47989, "remoteaddress": "", "remoteport": 0, "ipv6address": "",
     "ipv6port": 0, "manualaddress": "127.0.0.1", "manualport": 47989, "srvcert": "",
     "apps": [{"name": "Desktop", "id": 1, "hdr": False, "appcollector": False,
               "hidden": False, "directlaunch": True}]},
    {"hostname": 7, "apps": "not a list"},  # malformed on purpose: returned as given
]


def openssl_self_signed(work, name):
    key, cert = os.path.join(work, f"{name}-key.pem"), os.path.join(work, f"{name}-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    with open(cert) as f:
        pem = f.read()
    return {"key": key, "cert": cert, "pem": pem,
            "sha256": hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()}


def cert_body(pem, indent=None):
    return json.dumps({"cert": base64.b64encode(pem.encode()).decode()}, indent=indent)


class Operator:
    """The server as a child process; its standard error goes to <work>/operator.err."""

    def __init__(self, work):
        self.err = open(os.path.join(work, "operator.err"), "w")
        hosts_file = os.path.join(work, "hosts.json")
        with open(hosts_file, "w") as f:
            json.dump(HOSTS, f, indent=2)
        self.proc = subprocess.Popen(
            [sys.executable, OPERATOR, "--cert", os.path.join(work, "ca", "operator-cert.pem"),
             "--key", os.path.join(work, "ca", "operator-key.pem"), "--port", "0",
             "--control-port", "0", "--hosts-file", hosts_file], stdout=subprocess.PIPE, stderr=self.err, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        line = self.proc.stdout.readline() if ready else ""
        words = line.split()
        if words[:2] != ["standin-operator", "ready"]:
            self.proc.kill()
            raise RuntimeError(f"no ready line: {line!r}")
        fields = dict(w.split("=") for w in words[2:])
        self.https_port, self.control_port = int(fields["https"]), int(fields["control"])

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=TIMEOUT)
        try:
            conn.request(method, path, None if body is None else json.dumps(body),
                         {"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
            return "still running after SIGTERM"
        finally:
            self.proc.stdout.close()
            self.err.close()


class StandinOperatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        work = cls.work = cls.tmp.name
        subprocess.run([MAKE_CA, os.path.join(work, "ca")], check=True, timeout=120)
        cls.ca = os.path.join(work, "ca", "ca-cert.pem")
        cls.mine = openssl_self_signed(work, "client")
        cls.other = openssl_self_signed(work, "other")
        cls.op = Operator(work)

    @classmethod
    def tearDownClass(cls):
        rc = cls.op.stop()
        cls.tmp.cleanup()
        if rc != 0:
            raise AssertionError(f"operator exit status after SIGTERM: {rc}")

    def setUp(self):
        # The start-up config, hosts from --hosts-file included, is what a reset brings back.
        self.assertEqual(self.op.control("POST", "/reset"),
                         (200, {"hosts": HOSTS, "hostsAnswer": {"mode": "normal"},
                                "requireTlsClientCert": True}))

    def tls_context(self, client=None):
        ctx = ssl.create_default_context(cafile=self.ca)  # hostname check on
        if client:
            ctx.load_cert_chain(client["cert"], client["key"])
        return ctx

    def post(self, body, client=None, path=HOSTS_PATH, content_type="application/json",
             timeout=TIMEOUT):
        conn = http.client.HTTPSConnection("127.0.0.1", self.op.https_port, timeout=timeout,
                                           context=self.tls_context(client))
        try:
            conn.request("POST", path, body.encode(), {"Content-Type": content_type})
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.read().decode()
        finally:
            conn.close()

    def test_make_test_ca_is_idempotent_and_tidy(self):
        ca_dir = os.path.join(self.work, "ca")

        def files():
            out = {}
            for name in os.listdir(ca_dir):
                with open(os.path.join(ca_dir, name), "rb") as f:
                    out[name] = f.read()
            return out

        before = files()
        r = subprocess.run([MAKE_CA, ca_dir], capture_output=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        after = files()
        self.assertEqual(before, after)
        self.assertEqual(sorted(after), ["ca-cert.pem", "ca-key.pem", "operator-cert.pem",
                                         "operator-key.pem"])
        self.assertNotEqual(subprocess.run([MAKE_CA], capture_output=True,
                                           timeout=TIMEOUT).returncode, 0)

    def test_operator_certificate_validates_against_the_ca(self):
        for server_name, valid in [("127.0.0.1", True), ("localhost", True),
                                   ("not-the-operator.test", False)]:
            with self.subTest(server_name), \
                    socket.create_connection(("127.0.0.1", self.op.https_port),
                                             timeout=TIMEOUT) as raw:
                if not valid:
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        self.tls_context().wrap_socket(raw, server_hostname=server_name)
                    continue
                with self.tls_context().wrap_socket(raw, server_hostname=server_name) as tls:
                    self.assertTrue(tls.getpeercert()["subjectAltName"])

    def test_hosts_request_checks_body_and_identity(self):
        mine, other = self.mine, self.other
        b64 = lambda text: base64.b64encode(text.encode()).decode()  # noqa: E731
        hosts = json.dumps({"hosts": HOSTS})
        mismatch = json.dumps({"error": "client certificate does not match"})
        # name | config | TLS client | body | content type | status | exact answer or None
        cases = [
            ("own certificate in TLS and body", {}, mine, cert_body(mine["pem"]), None, 200,
             hosts),
            ("indented JSON", {}, mine, cert_body(mine["pem"], indent=4), None, 200, hosts),
            ("no TLS certificate", {}, None, cert_body(mine["pem"]), None, 403, mismatch),
            ("another certificate in TLS", {}, other, cert_body(mine["pem"]), None, 403,
             mismatch),
            ("without requireTlsClientCert, no TLS certificate",
             {"requireTlsClientCert": False}, None, cert_body(mine["pem"]), None, 200, hosts),
            ("without requireTlsClientCert, another TLS certificate",
             {"requireTlsClientCert": False}, other, cert_body(mine["pem"]), None, 403,
             mismatch),
            ("not JSON", {}, mine, "cert=abc", None, 400, None),
            ("a JSON array", {}, mine, json.dumps([cert_body(mine["pem"])]), None, 400, None),
            ("no cert key", {}, mine, json.dumps({"certificate": b64(mine["pem"])}), None, 400,
             None),
            ("cert not a string", {}, mine, json.dumps({"cert": 5}), None, 400, None),
            ("cert not Base64", {}, mine, json.dumps({"cert": "***"}), None, 400, None),
            ("Base64 of no PEM", {}, mine, json.dumps({"cert": b64("hello")}), None, 400, None),
            ("PEM of garbage", {}, mine, json.dumps({"cert": b64(
                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}), None, 400,
             None),
            ("PEM text not Base64-encoded", {}, mine, json.dumps({"cert": mine["pem"]}), None,
             400, None),
            ("wrong content type", {}, mine, cert_body(mine["pem"]), "text/plain", 415, None),
        ]
        for name, config, client, body, content_type, status, answer in cases:
            with self.subTest(name):
                self.op.control("POST", "/config", {"requireTlsClientCert": True, **config})
                got = self.post(body, client, content_type=content_type or "application/json")
                self.assertEqual(got[0], status, got[2])
                self.assertEqual(got[1], "application/json")
                reply = json.loads(got[2])
                if answer is not None:
                    self.assertEqual(reply, json.loads(answer))
                if status >= 400:
                    self.assertIsInstance(reply["error"], str)
        got = self.post(cert_body(mine["pem"]), mine, path="/api/v1/elsewhere")
        self.assertEqual((got[0], json.loads(got[2])), (404, {"error": "not found"}))

    def test_answer_modes(self):
        ok = json.dumps({"hosts": HOSTS})
        # name | hostsAnswer | status or exception | body | content type
        cases = [
            ("normal", {"mode": "normal"}, 200, ok, "application/json"),
            ("status 503", {"mode": "status", "status": 503, "body": "busy"}, 503, "busy",
             "application/json"),
            ("raw array", {"mode": "body", "body": "[1, 2]"}, 200, "[1, 2]", "application/json"),
            ("no hosts key", {"mode": "body", "body": "{}"}, 200, "{}", "application/json"),
            ("not JSON", {"mode": "body", "body": "<html>", "contentType": "text/html"}, 200,
             "<html>", "text/html"),
            ("delay", {"mode": "delay", "delayMs": 300}, 200, ok, "application/json"),
            ("drop", {"mode": "drop"}, (http.client.RemoteDisconnected, ConnectionError), None,
             None),
            ("hang", {"mode": "hang"}, (TimeoutError,), None, None),
        ]
        for name, answer, status, body, content_type in cases:
            with self.subTest(name):
                self.assertEqual(self.op.control("POST", "/config", {"hostsAnswer": answer})[0],
                                 200)
                if isinstance(status, tuple):
                    with self.assertRaises(status):
                        self.post(cert_body(self.mine["pem"]), self.mine, timeout=1)
                    continue
                got = self.post(cert_body(self.mine["pem"]), self.mine)
                self.assertEqual(got, (status, content_type, body))

    def test_request_log_has_both_fingerprints(self):
        self.post(cert_body(self.mine["pem"]), self.mine)
        self.post(cert_body(self.mine["pem"]), self.other)
        self.post("nothing", None)
        status, log = self.op.control("GET", "/requests")
        self.assertEqual(status, 200)
        got = [(e["seq"], e["method"], e["path"], e["status"], e["clientCertSha256"],
                e["bodyCertSha256"]) for e in log["requests"]]
        self.assertEqual(got, [
            (1, "POST", HOSTS_PATH, 200, self.mine["sha256"], self.mine["sha256"]),
            (2, "POST", HOSTS_PATH, 403, self.other["sha256"], self.mine["sha256"]),
            (3, "POST", HOSTS_PATH, 400, None, None)])
        first = log["requests"][0]
        self.assertIn(["Content-Type", "application/json"], first["headers"])
        self.assertEqual(first["body"], cert_body(self.mine["pem"]))

    def test_control_refuses_bad_config(self):
        for bad in [[], {"hosts": {}}, {"colour": 1}, {"requireTlsClientCert": "yes"},
                    {"hostsAnswer": {"mode": "sometimes"}},
                    {"hostsAnswer": {"mode": "status", "status": 99}},
                    {"hostsAnswer": {"mode": "delay", "delayMs": 600001}},
                    {"hostsAnswer": {"mode": "body"}}]:
            with self.subTest(json.dumps(bad)):
                status, reply = self.op.control("POST", "/config", bad)
                self.assertEqual(status, 400)
                self.assertIn("error", reply)
        self.assertEqual(self.op.control("GET", "/config")[1]["hostsAnswer"], {"mode": "normal"})

    def test_bad_command_line(self):
        for args in [[], ["--cert", "/nonexistent", "--key", "/nonexistent"],
                     ["--cert", "a", "--key", "b", "--port", "70000"]]:
            with self.subTest(" ".join(args)):
                r = subprocess.run([sys.executable, OPERATOR, *args], capture_output=True,
                                   timeout=TIMEOUT)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertTrue(r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
