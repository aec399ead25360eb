#!/usr/bin/python3
"""The stand-in operator checked from the outside: certificates from scripts/make-test-ca, the
server started as a child process, and Python's own TLS client trusting the test CA. A client
must present in TLS the same self-signed certificate it names in the body to get the hosts;
every answer mode set through the control endpoint is exercised, and the request log must carry
both certificate fingerprints. The web console's server side too: sign-in, the PC list, the
certificate upload and its answers, auto-login tokens made with the openssl command, the trace,
queued actions and the pages served.

  python3 tests/tools/standin_operator_test.py   (from anywhere; paths are found from this file)"""
import base64
import hashlib
import html.parser
import http.client
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CA = os.path.join(ROOT, "scripts", "make-test-ca")
OPERATOR = os.path.join(ROOT, "tools", "standin-operator", "standin_operator.py")
HOSTS_PATH = "/api/v1/desktop/hosts"
UPCERT_PATH = "/api/v1/desktop/upcert"
TIMEOUT = 10
AUTOLOGIN_KEY = b"Zy9Xw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe"
AUTOLOGIN_IV = b"MarbleFoxQuietly"

HOSTS = [
    {"hostname": "desk-01", "uuid": "5e1f3c2a-0000-4000-8000-000000000001", "customname": False,
     "nvidiasw": False, "mac": "02:00:00:5e:10:01", "localaddress": "127.0.0.1",
     "localport": 47989, "remoteaddress": "", "remoteport": 0, "ipv6address": "",
     "ipv6port": 0, "manualaddress": "127.0.0.1", "manualport": 47989, "srvcert": "",
     "apps": [{"name": "Desktop", "id": 1, "hdr": False, "appcollector": False,
               "hidden": False, "directlaunch": True}]},
    {"hostname": 7, "apps": "not a list"},  # malformed on purpose: returned as given
    {"hostname": "desk-02", "customname": "设计部", "line": "电信", "apps": []},
]
START_CONFIG = {"hosts": HOSTS, "hostsAnswer": {"mode": "normal"}, "requireTlsClientCert": True,
                "users": {"demo": "demo"}, "upcertAnswer": {"mode": "accept"},
                "consolePcs": None, "alertOptions": None, "autoLoginReady": True,
                "defineAutoLogin": True, "remainingSeconds": 3600,
                "remainingAnswer": {"mode": "normal"}}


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


def b64(text):
    return base64.b64encode(text.encode()).decode()


def autologin_token(plain, key=AUTOLOGIN_KEY, iv=AUTOLOGIN_IV):
    """What the client sends, made with the openssl command: Base64 of AES-256-CBC."""
    r = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                       input=plain.encode(), capture_output=True, check=True, timeout=TIMEOUT)
    return base64.b64encode(r.stdout).decode()


class PageOutline(html.parser.HTMLParser):
    """The element ids, script sources and title of a page."""

    def __init__(self, text):
        super().__init__()
        self.ids, self.scripts, self.title, self.in_title = set(), [], "", False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "script" and attrs.get("src"):
            self.scripts.append(attrs["src"])
        self.in_title = tag == "title"

    def handle_endtag(self, tag):
        self.in_title = False

    def handle_data(self, data):
        if self.in_title:
            self.title += data


class Operator:
    """The server as a child process; its standard error goes to <work>/operator.err."""

    def __init__(self, work, *extra, name="operator"):
        self.err = open(os.path.join(work, f"{name}.err"), "w")
        hosts_file = os.path.join(work, "hosts.json")
        with open(hosts_file, "w") as f:
            json.dump(HOSTS, f, indent=2)
        self.proc = subprocess.Popen(
            [sys.executable, OPERATOR, "--cert", os.path.join(work, "ca", "operator-cert.pem"),
             "--key", os.path.join(work, "ca", "operator-key.pem"), "--port", "0",
             "--control-port", "0", "--hosts-file", hosts_file, *extra],
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        line = self.proc.stdout.readline() if ready else ""
        words = line.split()
        if words[:2] != ["standin-operator", "ready"]:
            self.proc.kill()
            raise RuntimeError(f"no ready line: {line!r}")
        fields = dict(w.split("=") for w in words[2:])
        self.https_port, self.control_port = int(fields["https"]), int(fields["control"])

    def control(self, method, path, body=None, raw=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=TIMEOUT)
        try:
            conn.request(method, path, None if body is None else json.dumps(body),
                         {"Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
            if raw:
                return r.status, r.getheader("Content-Type"), data.decode()
            return r.status, json.loads(data)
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
        self.assertEqual(self.op.control("POST", "/reset"), (200, START_CONFIG))

    def tls_context(self, client=None):
        ctx = ssl.create_default_context(cafile=self.ca)  # hostname check on
        if client:
            ctx.load_cert_chain(client["cert"], client["key"])
        return ctx

    def post(self, body, client=None, path=HOSTS_PATH, content_type="application/json",
             timeout=TIMEOUT, headers=None, port=None):
        return self.request("POST", path, body, client, timeout,
                            {"Content-Type": content_type, **(headers or {})}, port)

    def request(self, method, path, body=None, client=None, timeout=TIMEOUT, headers=None,
                port=None):
        conn = http.client.HTTPSConnection("127.0.0.1", port or self.op.https_port,
                                           timeout=timeout, context=self.tls_context(client))
        try:
            conn.request(method, path, None if body is None else body.encode(), headers or {})
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.read().decode()
        finally:
            conn.close()

    def call(self, method, path, value=None, token=None, port=None):
        """A console API call: (status, decoded JSON answer or None)."""
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        status, _, text = self.request(method, path, None if value is None else json.dumps(value),
                                       headers=headers, port=port)
        return status, json.loads(text) if text else None

    def sign_in(self, username="demo", password="demo"):
        status, reply = self.call("POST", "/api/v1/console/login",
                                  {"username": username, "password": password})
        self.assertEqual(status, 200, reply)
        return reply["access_token"]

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

    def test_console_sign_in_and_pc_list(self):
        pcs = "/api/v1/console/pcs"
        derived = [
            {"pcId": "desk-01", "name": "desk-01", "app": "Desktop", "line": "",
             "remainingSeconds": 3600},
            {"pcId": "desk-02", "name": "设计部", "app": "Desktop", "line": "电信",
             "remainingSeconds": 3600}]
        # name | users config | username, password | status
        for name, users, username, password, status in [
            ("default user", None, "demo", "demo", 200),
            ("wrong password", None, "demo", "nope", 401),
            ("unknown user", None, "alice", "demo", 401),
            ("configured user", {"alice": "秘密"}, "alice", "秘密", 200),
            ("default user gone", {"alice": "秘密"}, "demo", "demo", 401),
        ]:
            with self.subTest(name):
                self.op.control("POST", "/config", {"users": users or {"demo": "demo"}})
                got, reply = self.call("POST", "/api/v1/console/login",
                                       {"username": username, "password": password})
                self.assertEqual(got, status, reply)
                if status == 200:
                    self.assertEqual(self.call("GET", pcs, token=reply["access_token"]),
                                     (200, {"pcs": derived}))
                else:
                    self.assertIsInstance(reply["error"], str)
        self.assertEqual(self.call("POST", "/api/v1/console/login", ["demo", "demo"])[0], 400)

        self.op.control("POST", "/reset")
        token = self.sign_in()
        self.assertIn({"token": token, "via": "login", "user": "demo"},
                      [{k: t.get(k) for k in ("token", "via", "user")}
                       for t in self.op.control("GET", "/tokens")[1]["tokens"]])
        for name, headers in [("none", {}), ("unknown token", {"Authorization": "Bearer x"}),
                              ("other scheme", {"Authorization": f"Basic {token}"})]:
            with self.subTest(f"PC list, {name}"):
                self.assertEqual(self.request("GET", pcs, headers=headers)[0], 401)
        own = [{"pcId": "pc-9", "name": "九号", "app": "Steam", "line": "移动",
                "remainingSeconds": 90}]
        self.op.control("POST", "/config", {"consolePcs": own, "remainingSeconds": 42})
        self.assertEqual(self.call("GET", pcs, token=token), (200, {"pcs": own}))
        self.assertEqual(self.call("POST", "/api/v1/console/remaining", {"pcId": "pc-9"}, token),
                         (200, {"remainingSeconds": 42}))
        self.assertEqual(self.call("POST", "/api/v1/console/remaining", {"pcId": "pc-9"})[0],
                         401)
        # The remaining-time answer modes, after the Bearer check.
        for answer, expected in [({"mode": "body", "body": '{"remainingSeconds": "60"}'},
                                  (200, {"remainingSeconds": "60"})),
                                 ({"mode": "status", "status": 500, "body": "{}"}, (500, {})),
                                 ({"mode": "delay", "delayMs": 200},
                                  (200, {"remainingSeconds": 42}))]:
            with self.subTest(f"remaining answer {answer['mode']}"):
                self.op.control("POST", "/config", {"remainingAnswer": answer})
                self.assertEqual(self.call("POST", "/api/v1/console/remaining", {}, token),
                                 expected)
                self.assertEqual(self.call("POST", "/api/v1/console/remaining", {})[0], 401)
        self.op.control("POST", "/config", {"remainingAnswer": {"mode": "normal"}})
        # A reset keeps sessions; forgetting them ends every one.
        self.op.control("POST", "/reset")
        self.assertEqual(self.call("GET", pcs, token=token)[0], 200)
        self.assertGreaterEqual(self.op.control("POST", "/tokens/forget")[1]["forgotten"], 1)
        self.assertEqual(self.call("GET", pcs, token=token)[0], 401)

    def upload_body(self, cert_pem, key_pem, hostname="工作站-7"):
        # As the client writes it: indented, members in this order.
        return json.dumps({"certificate": b64(cert_pem), "hostname": hostname,
                           "key": b64(key_pem)}, indent=4, ensure_ascii=False)

    def test_certificate_upload_checks_then_answers_by_mode(self):
        token = self.sign_in()
        with open(self.mine["key"]) as f:
            key_pem = f.read()
        good = self.upload_body(self.mine["pem"], key_pem)
        auth = {"Authorization": f"Bearer {token}"}
        # name | headers | content type | body | status
        checks = [
            ("no Authorization", {}, "application/json", good, 401),
            ("unknown token", {"Authorization": "Bearer forged"}, "application/json", good, 401),
            ("wrong content type", auth, "text/plain", good, 415),
            ("not JSON", auth, "application/json", "certificate=x", 400),
            ("no hostname", auth, "application/json",
             json.dumps({"certificate": b64(self.mine["pem"]), "key": b64(key_pem)}), 400),
            ("certificate not Base64", auth, "application/json",
             json.dumps({"certificate": "***", "hostname": "h", "key": b64(key_pem)}), 400),
            ("a key where the certificate goes", auth, "application/json",
             self.upload_body(key_pem, key_pem), 400),
            ("a certificate where the key goes", auth, "application/json",
             self.upload_body(self.mine["pem"], self.mine["pem"]), 400),
            ("PEM text not Base64-encoded", auth, "application/json",
             json.dumps({"certificate": self.mine["pem"], "hostname": "h", "key": key_pem}), 400),
        ]
        # The checks come before any answer mode.
        self.op.control("POST", "/config",
                        {"upcertAnswer": {"mode": "status", "status": 503, "body": "busy"}})
        for name, headers, content_type, body, status in checks:
            with self.subTest(name):
                got = self.post(body, path=UPCERT_PATH, content_type=content_type,
                                headers=headers)
                self.assertEqual(got[0], status, got[2])
                self.assertIsInstance(json.loads(got[2])["error"], str)

        replacement = self.other
        with open(replacement["key"]) as f:
            replacement_key = f.read()
        accepted = json.dumps({"message": True})
        # name | upcertAnswer | status or exception | body | content type
        modes = [
            ("accept", {"mode": "accept"}, 200, accepted, "application/json"),
            ("refuse", {"mode": "refuse"}, 200, json.dumps({"message": False}),
             "application/json"),
            ("replace", {"mode": "replace", "certificate": replacement["pem"],
                         "key": replacement_key}, 200,
             json.dumps({"message": False, "certificate": b64(replacement["pem"]),
                         "key": b64(replacement_key)}), "application/json"),
            ("raw body", {"mode": "body", "body": "<b>ok</b>", "contentType": "text/html"}, 200,
             "<b>ok</b>", "text/html"),
            ("status", {"mode": "status", "status": 500, "body": "{}"}, 500, "{}",
             "application/json"),
            ("delay", {"mode": "delay", "delayMs": 300}, 200, accepted, "application/json"),
            ("drop", {"mode": "drop"}, (http.client.RemoteDisconnected, ConnectionError), None,
             None),
            ("hang", {"mode": "hang"}, (TimeoutError,), None, None),
        ]
        for name, answer, status, body, content_type in modes:
            with self.subTest(name):
                self.assertEqual(self.op.control("POST", "/config",
                                                 {"upcertAnswer": answer})[0], 200)
                if isinstance(status, tuple):
                    with self.assertRaises(status):
                        self.post(good, path=UPCERT_PATH, headers=auth, timeout=1)
                    continue
                started = time.monotonic()
                got = self.post(good, path=UPCERT_PATH, headers=auth)
                self.assertEqual(got, (status, content_type, body))
                if name == "delay":
                    self.assertGreaterEqual(time.monotonic() - started, 0.3)
                if name == "replace":  # what the client will adopt parses as it was given
                    reply = json.loads(got[2])
                    self.assertEqual(base64.b64decode(reply["key"]).decode(), replacement_key)

        uploads = [e for e in self.op.control("GET", "/requests")[1]["requests"]
                   if e["path"] == UPCERT_PATH and e["status"] == 200]
        self.assertTrue(uploads)
        self.assertEqual(uploads[0]["body"], good)  # raw text: order and indentation kept
        self.assertEqual(uploads[0]["bodyCertSha256"], self.mine["sha256"])

    def test_autologin_token(self):
        now = int(time.time())
        pem = self.mine["pem"]
        path = "/api/v1/console/autologin"
        # name | plain text, or a ready token | status
        cases = [
            ("fresh", f"{pem}|{now}", 200),
            ("290 s old", f"{pem}|{now - 290}", 200),
            ("a bar before the certificate: split at the last one", f"id|7\n{pem}|{now}", 200),
            ("stale", f"{pem}|{now - 400}", 401),
            ("from the future", f"{pem}|{now + 400}", 401),
            ("no bar", f"{pem}{now}", 401),
            ("time stamp not a number", f"{pem}|soon", 401),
            ("no certificate", f"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----|"
                               f"{now}", 401),
            ("other key", ("token", autologin_token(f"{pem}|{now}", key=b"k" * 32)), 401),
            ("not Base64", ("token", "%%%"), 401),
            ("not whole blocks", ("token", b64("abc")), 401),
        ]
        for name, plain, status in cases:
            with self.subTest(name):
                token = plain[1] if isinstance(plain, tuple) else autologin_token(plain)
                got, reply = self.call("POST", path, {"auto_login_token": token})
                self.assertEqual(got, status, reply)
                if status != 200:
                    self.assertIsInstance(reply["error"], str)
                    continue
                self.assertEqual(reply["certificateSha256"], self.mine["sha256"])
                self.assertEqual(self.call("GET", "/api/v1/console/pcs",
                                           token=reply["access_token"])[0], 200)
        self.assertEqual(self.call("POST", path, {"token": "x"})[0], 400)

        # Key and IV are options: a server with its own takes only tokens made with them.
        key, iv = b"0123456789abcdef0123456789abcdef", b"fedcba9876543210"
        own = Operator(self.work, "--autologin-key", key.decode(), "--autologin-iv",
                       iv.decode(), name="operator-own-key")
        try:
            for name, token, status in [
                    ("own key and IV", autologin_token(f"{pem}|{now}", key, iv), 200),
                    ("the default ones", autologin_token(f"{pem}|{now}"), 401)]:
                with self.subTest(name):
                    self.assertEqual(self.call("POST", path, {"auto_login_token": token},
                                               port=own.https_port)[0], status)
        finally:
            self.assertEqual(own.stop(), 0)

    def test_trace_and_actions(self):
        trace = "/api/v1/console/trace"
        self.assertEqual(self.call("POST", trace, {"event": "loaded", "signedIn": False}),
                         (204, None))
        # A batch keeps its order; the server's own fields cannot be overwritten.
        self.assertEqual(self.call("POST", trace, [{"event": "a"},
                                                   {"event": "b", "seq": 99, "origin": "x"}])[0],
                         204)
        self.assertEqual(self.call("POST", trace, ["not an object"])[0], 400)
        self.assertEqual(self.op.control("POST", "/trace-other", {"event": "otherLooked"}),
                         (200, {"traced": 1}))
        got = self.op.control("GET", "/trace")[1]["trace"]
        self.assertEqual([(t["seq"], t["origin"], t["event"]) for t in got],
                         [(1, "console", "loaded"), (2, "console", "a"), (3, "console", "b"),
                          (4, "other", "otherLooked")])
        self.assertFalse(got[0]["signedIn"])
        self.assertRegex(got[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual([t["seq"] for t in self.op.control("GET", "/trace?since=2")[1]["trace"]],
                         [3, 4])

        actions = [{"signIn": {"username": "demo", "password": "demo", "autoLogin": True}},
                   {"navigate": "http://127.0.0.1:1/other"}, {"call": "doAutoLogin", "args": []}]
        self.assertEqual(self.op.control("POST", "/actions", actions), (200, {"queued": 3}))
        self.assertEqual(self.op.control("POST", "/actions", {"click": "x"})[0], 400)
        # One at a time, so what follows a navigation is left for the next page.
        polled = [self.call("GET", "/api/v1/console/actions")[1]["actions"] for _ in range(4)]
        self.assertEqual(polled, [[a] for a in actions] + [[]])

        self.op.control("POST", "/actions", actions)
        self.op.control("POST", "/reset")
        self.assertEqual(self.op.control("GET", "/trace")[1], {"trace": []})
        self.assertEqual(self.call("GET", "/api/v1/console/actions"), (200, {"actions": []}))

    def test_pages_served(self):
        alert = {"remainingSeconds": 5, "note": "</script><b>"}
        self.op.control("POST", "/config", {"defineAutoLogin": False, "alertOptions": alert})
        status, content_type, text = self.request("GET", "/pc/desktop")
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
        page = PageOutline(text)
        self.assertTrue({"username", "password", "autologin", "login", "sign-out", "top-up",
                         "console-config"} <= page.ids, page.ids)
        # The settings the page reads, put in its JSON block intact despite the "</script>".
        block = text.split('<script id="console-config" type="application/json">')[1]
        self.assertEqual(json.loads(block.split("</script>")[0]),
                         {"autoLoginReady": True, "defineAutoLogin": False,
                          "alertOptions": alert})
        self.assertEqual(page.scripts, ["/pc/desktop/console.js"])
        status, content_type, script = self.request("GET", page.scripts[0])
        self.assertEqual((status, content_type), (200, "application/javascript; charset=utf-8"))

        status, content_type, pay = self.request("GET", "/pay")
        self.assertEqual((status, content_type, PageOutline(pay).title),
                         (200, "text/html; charset=utf-8", "支付"))
        status, content_type, other = self.op.control("GET", "/other", raw=True)
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
        self.assertIn("qrc:///qtwebchannel/qwebchannel.js", other)
        self.assertEqual(self.request("POST", "/pc/desktop")[0], 405)

        node = shutil.which("node")
        if node:  # where node is installed, the scripts must at least parse
            scripts = {"console.js": script}
            for name, html_text in [("pay", pay), ("other", other)]:
                scripts[name] = html_text.split("<script>")[1].split("</script>")[0]
            for name, source in scripts.items():
                with self.subTest(f"{name} parses"):
                    path = os.path.join(self.work, f"{name}.check.js")
                    with open(path, "w") as f:
                        f.write(source)
                    r = subprocess.run([node, "--check", path], capture_output=True,
                                       timeout=TIMEOUT)
                    self.assertEqual(r.returncode, 0, r.stderr)

    def test_control_refuses_bad_config(self):
        for bad in [[], {"hosts": {}}, {"colour": 1}, {"requireTlsClientCert": "yes"},
                    {"hostsAnswer": {"mode": "sometimes"}},
                    {"hostsAnswer": {"mode": "status", "status": 99}},
                    {"hostsAnswer": {"mode": "delay", "delayMs": 600001}},
                    {"hostsAnswer": {"mode": "body"}}, {"users": []}, {"users": {"a": 1}},
                    {"upcertAnswer": {"mode": "normal"}},
                    {"upcertAnswer": {"mode": "replace", "certificate": "x"}},
                    {"consolePcs": {}}, {"consolePcs": [{"pcId": "p"}]},
                    {"alertOptions": []}, {"autoLoginReady": 1}, {"defineAutoLogin": None},
                    {"remainingSeconds": -1}]:
            with self.subTest(json.dumps(bad)):
                status, reply = self.op.control("POST", "/config", bad)
                self.assertEqual(status, 400)
                self.assertIn("error", reply)
        self.assertEqual(self.op.control("GET", "/config")[1]["hostsAnswer"], {"mode": "normal"})

    def test_bad_command_line(self):
        for args in [[], ["--cert", "/nonexistent", "--key", "/nonexistent"],
                     ["--cert", "a", "--key", "b", "--port", "70000"],
                     ["--cert", "a", "--key", "b", "--autologin-key", "sixteen-bytes-ok"],
                     ["--cert", "a", "--key", "b", "--autologin-iv", "too short"]]:
            with self.subTest(" ".join(args)):
                r = subprocess.run([sys.executable, OPERATOR, *args], capture_output=True,
                                   timeout=TIMEOUT)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertTrue(r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
