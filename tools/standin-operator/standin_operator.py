#!/usr/bin/python3
"""Stand-in for the operator's console server, for the client's tests and the demo, on loopback.

HTTPS side: POST /api/v1/desktop/hosts answers the configured host list to a caller that names
its client certificate in the body and presents the same certificate in the TLS handshake. The
web console (the page in console/, sign-in, auto-login, the PC list, the certificate upload and
the page's trace) is served on the same port.
Control side (plain HTTP): read and change the config, reset, read the request log and the
page's trace, queue actions for the page, and a page on another origin.
See README.md next to this file."""

import argparse
import base64
import binascii
import copy
import ctypes
import datetime
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

try:
    from cryptography import x509 as _x509
except ImportError:  # optional: without it only the DER outline is checked
    _x509 = None

HOSTS_PATH = "/api/v1/desktop/hosts"
UPCERT_PATH = "/api/v1/desktop/upcert"
ACTIONS_PATH = "/api/v1/console/actions"
CONSOLE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console")
HTML = "text/html; charset=utf-8"
# path -> (file in CONSOLE_DIR, content type); the console page itself gets the config put in.
PAGE_FILES = {"/pc/desktop": ("desktop.html", HTML), "/pc/desktop/": ("desktop.html", HTML),
              "/pc/desktop/console.js": ("console.js", "application/javascript; charset=utf-8"),
              "/pay": ("pay.html", HTML)}
AUTOLOGIN_KEY = "Zy9Xw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe"
AUTOLOGIN_IV = "MarbleFoxQuietly"
AUTOLOGIN_SKEW = 300
MAX_BODY = 1 << 20
READ_SECONDS = 10
MAX_LOG = 10000
MAX_DELAY_MS = 600000
HANG_SECONDS = 600
PEM_CERT = re.compile(rb"-----BEGIN CERTIFICATE-----\s*([A-Za-z0-9+/=\s]+?)\s*"
                      rb"-----END CERTIFICATE-----")
PEM_KEY = re.compile(rb"-----BEGIN ((?:RSA |EC |ENCRYPTED )?PRIVATE KEY)-----\s*"
                     rb"([A-Za-z0-9+/=\s]+?)\s*-----END \1-----")


def log(text):
    print(f"standin-operator: {text}", file=sys.stderr, flush=True)


class ConfigError(ValueError):
    pass


# --- TLS: see the client's certificate whatever signed it ---------------------------------------

# int (*)(X509_STORE_CTX *, void *); kept at module level so it lives as long as the context.
_CERT_VERIFY_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ACCEPT_ANY_CHAIN = _CERT_VERIFY_CB(lambda store_ctx, arg: 1)


def accept_any_client_chain(ctx):
    """Python's ssl module cannot skip chain verification on the server side: CERT_OPTIONAL
    still rejects a self-signed client certificate ("unknown ca") and there is no verify
    callback. So the chain check is replaced in OpenSSL itself through the context's
    SSL_CTX pointer (the first field after the object header in CPython's SSLContext). The
    handshake still checks the client's CertificateVerify signature, so a client that presents
    a certificate has proved it holds its key."""
    import _ssl
    lib = ctypes.CDLL(_ssl.__file__)  # resolves to the same libssl that _ssl uses
    lib.SSL_CTX_get_verify_mode.restype = ctypes.c_int
    lib.SSL_CTX_get_verify_mode.argtypes = [ctypes.c_void_p]
    lib.SSL_CTX_set_cert_verify_callback.restype = None
    lib.SSL_CTX_set_cert_verify_callback.argtypes = [ctypes.c_void_p, _CERT_VERIFY_CB,
                                                     ctypes.c_void_p]
    header = 2 * ctypes.sizeof(ctypes.c_void_p)
    pointer = ctypes.c_void_p.from_address(id(ctx) + header).value
    # Make sure the pointer really is this context's SSL_CTX before writing through it.
    seen = []
    for mode in (ssl.CERT_REQUIRED, ssl.CERT_OPTIONAL):
        ctx.verify_mode = mode
        seen.append(lib.SSL_CTX_get_verify_mode(pointer) if pointer else None)
    if seen != [3, 1]:
        raise RuntimeError("cannot reach OpenSSL's context from Python's ssl module")
    lib.SSL_CTX_set_cert_verify_callback(pointer, _ACCEPT_ANY_CHAIN, None)


def make_tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    accept_any_client_chain(ctx)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    return ctx


# --- configuration, request log, trace and sessions ---------------------------------------------

# Per config key, per mode: the keys that mode takes.
ANSWER_MODES = {
    "hostsAnswer": {
        "normal": {"mode"}, "drop": {"mode"}, "hang": {"mode"},
        "status": {"mode", "status", "body", "contentType"},
        "body": {"mode", "body", "contentType"}, "delay": {"mode", "delayMs"}},
    "upcertAnswer": {
        "accept": {"mode"}, "refuse": {"mode"}, "replace": {"mode", "certificate", "key"},
        "drop": {"mode"}, "hang": {"mode"},
        "status": {"mode", "status", "body", "contentType"},
        "body": {"mode", "body", "contentType"}, "delay": {"mode", "delayMs"}},
    "remainingAnswer": {
        "normal": {"mode"}, "drop": {"mode"}, "hang": {"mode"},
        "status": {"mode", "status", "body", "contentType"},
        "body": {"mode", "body", "contentType"}, "delay": {"mode", "delayMs"}},
}


def is_int(value, low, high):
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def check_answer(name, answer):
    modes = ANSWER_MODES[name]
    if not isinstance(answer, dict) or answer.get("mode") not in modes:
        raise ConfigError(f"{name} must be an object with mode one of {', '.join(modes)}")
    mode = answer["mode"]
    extra = set(answer) - modes[mode]
    if extra:
        raise ConfigError(f"{name} mode {mode}: unknown key {sorted(extra)[0]}")
    if mode == "status" and not is_int(answer.get("status"), 200, 599):
        raise ConfigError(f"{name}.status must be an integer from 200 to 599")
    if mode == "body" and not isinstance(answer.get("body"), str):
        raise ConfigError(f"{name}.body must be a string")
    if mode == "status" and not isinstance(answer.get("body", ""), str):
        raise ConfigError(f"{name}.body must be a string")
    if not isinstance(answer.get("contentType", ""), str):
        raise ConfigError(f"{name}.contentType must be a string")
    if mode == "delay" and not is_int(answer.get("delayMs"), 0, MAX_DELAY_MS):
        raise ConfigError(f"{name}.delayMs must be an integer from 0 to {MAX_DELAY_MS}")
    if mode == "replace":
        for member in ("certificate", "key"):
            if not isinstance(answer.get(member), str):
                raise ConfigError(f"{name}.{member} must be a string (PEM text)")


PC_MEMBERS = {"pcId": str, "name": str, "app": str, "line": str, "remainingSeconds": int}


def check_config_value(key, value):
    if key == "hosts":
        if not isinstance(value, list):
            raise ConfigError("hosts must be a list")
    elif key in ANSWER_MODES:
        check_answer(key, value)
    elif key in ("requireTlsClientCert", "autoLoginReady", "defineAutoLogin"):
        if not isinstance(value, bool):
            raise ConfigError(f"{key} must be true or false")
    elif key == "users":
        if not isinstance(value, dict) or \
                not all(isinstance(v, str) and k for k, v in value.items()):
            raise ConfigError("users must be an object of user name to password (a string)")
    elif key == "consolePcs":
        if value is None:
            return
        if not isinstance(value, list):
            raise ConfigError("consolePcs must be null or a list of PC objects")
        for pc in value:
            if not isinstance(pc, dict) or set(pc) != set(PC_MEMBERS) or any(
                    not isinstance(pc[k], t) or isinstance(pc[k], bool)
                    for k, t in PC_MEMBERS.items()) or pc["remainingSeconds"] < 0:
                raise ConfigError('each consolePcs entry must be {"pcId", "name", "app", "line"'
                                  ' (strings), "remainingSeconds" (an integer, 0 or more)}')
    elif key == "alertOptions":
        if value is not None and not isinstance(value, dict):
            raise ConfigError("alertOptions must be null or a JSON object")
    elif key == "remainingSeconds":
        if not is_int(value, 0, 10 ** 9):
            raise ConfigError("remainingSeconds must be an integer from 0 to 1000000000")
    else:
        raise ConfigError(f"unknown key {key}")


def utc_now_text():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class State:
    """Config, request log, trace, queued page actions and issued console sessions, shared by
    the HTTPS and control threads under one lock."""

    def __init__(self, hosts):
        self.lock = threading.Lock()
        self.initial = {"hosts": hosts, "hostsAnswer": {"mode": "normal"},
                        "requireTlsClientCert": True, "users": {"demo": "demo"},
                        "upcertAnswer": {"mode": "accept"}, "consolePcs": None,
                        "alertOptions": None, "autoLoginReady": True, "defineAutoLogin": True,
                        "remainingSeconds": 3600, "remainingAnswer": {"mode": "normal"}}
        self.config = copy.deepcopy(self.initial)
        self.requests = []
        self.seq = 0
        self.trace = []
        self.trace_seq = 0
        self.actions = []
        # Sessions outlive /reset, as they would a configuration change on a real server; a
        # page signed in before a reset stays signed in. POST /tokens/forget ends them.
        self.tokens = {}
        self.stopping = threading.Event()

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.config)

    def merge(self, patch):
        if not isinstance(patch, dict):
            raise ConfigError("the config must be a JSON object")
        for key, value in patch.items():
            check_config_value(key, value)
        with self.lock:
            self.config.update(copy.deepcopy(patch))
            return copy.deepcopy(self.config)

    def reset(self):
        with self.lock:
            self.config = copy.deepcopy(self.initial)
            self.requests = []
            self.seq = 0
            self.trace = []
            self.trace_seq = 0
            self.actions = []
            return copy.deepcopy(self.config)

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry = {"seq": self.seq, **entry}
            self.requests.append(entry)
            del self.requests[:-MAX_LOG]
        return entry

    def set_status(self, entry, status):
        with self.lock:
            entry["status"] = status

    def log_copy(self):
        with self.lock:
            return copy.deepcopy(self.requests)

    def add_trace(self, origin, items):
        with self.lock:
            for item in items:
                self.trace_seq += 1
                own = {"seq": self.trace_seq, "time": utc_now_text(), "origin": origin}
                self.trace.append({**own, **{k: v for k, v in item.items() if k not in own}})
            del self.trace[:-MAX_LOG]

    def trace_since(self, seq):
        with self.lock:
            return copy.deepcopy([t for t in self.trace if t["seq"] > seq])

    def queue_actions(self, actions):
        with self.lock:
            self.actions.extend(copy.deepcopy(actions))
            return len(self.actions)

    def pop_action(self):
        """The oldest queued action in a list, or an empty list. One at a time, so that what
        follows a navigation waits for the next page instead of going down with this one."""
        with self.lock:
            return [self.actions.pop(0)] if self.actions else []

    def issue_token(self, via, **about):
        token = secrets.token_urlsafe(24)
        with self.lock:
            self.tokens[token] = {"token": token, "via": via, "time": utc_now_text(), **about}
        return token

    def token_known(self, token):
        with self.lock:
            return token in self.tokens

    def token_list(self):
        with self.lock:
            return copy.deepcopy(list(self.tokens.values()))

    def forget_tokens(self):
        with self.lock:
            count = len(self.tokens)
            self.tokens = {}
            return count


def pem_certificate_der(pem):
    """The DER of the first PEM certificate in the bytes, or an error text."""
    match = PEM_CERT.search(pem)
    if not match:
        return None, "does not hold a PEM certificate"
    try:
        der = base64.b64decode(b"".join(match.group(1).split()), validate=True)
    except (binascii.Error, ValueError):
        return None, "holds a damaged PEM certificate"
    if _x509 is not None:
        try:
            _x509.load_der_x509_certificate(der)
        except ValueError:
            return None, "holds no valid certificate"
    elif len(der) < 64 or der[0] != 0x30:
        return None, "holds no valid certificate"
    return der, None


def pem_private_key_ok(pem):
    match = PEM_KEY.search(pem)
    if not match:
        return False
    try:
        der = base64.b64decode(b"".join(match.group(2).split()), validate=True)
    except (binascii.Error, ValueError):
        return False
    return len(der) >= 32 and der[0] == 0x30


def decode_b64(text):
    try:
        return base64.b64decode("".join(text.split()), validate=True)
    except (binascii.Error, ValueError):
        return None


def body_certificate(body):
    """The DER named in the hosts request's body, or an error text for the 400 answer."""
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None, "the body is not JSON"
    if not isinstance(data, dict) or not isinstance(data.get("cert"), str):
        return None, 'the body must be a JSON object with a string "cert"'
    pem = decode_b64(data["cert"])
    if pem is None:
        return None, '"cert" is not Base64'
    der, problem = pem_certificate_der(pem)
    if problem:
        return None, f'"cert" {problem}'
    return der, None


def upload_certificate(body):
    """The DER of the certificate in an upload's body, or an error text for the 400 answer."""
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None, "the body is not JSON"
    if not isinstance(data, dict) or not all(
            isinstance(data.get(k), str) for k in ("certificate", "hostname", "key")):
        return None, ('the body must be a JSON object with string members "certificate", '
                      '"hostname" and "key"')
    pem = decode_b64(data["certificate"])
    if pem is None:
        return None, '"certificate" is not Base64'
    der, problem = pem_certificate_der(pem)
    if problem:
        return None, f'"certificate" {problem}'
    key = decode_b64(data["key"])
    if key is None:
        return der, '"key" is not Base64'
    if not pem_private_key_ok(key):
        return der, '"key" holds no PEM private key'
    return der, None


def json_object(body):
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def trace_items(body):
    """A trace post is one JSON object or a list of them; None when it is neither."""
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    items = data if isinstance(data, list) else [data]
    return items if all(isinstance(i, dict) for i in items) else None


class AutoLogin:
    """Reads the client's auto-login token: Base64 of AES-256-CBC (PKCS#7) of
    "<certificate PEM>|<unix seconds>". The openssl command decrypts, so the standard library
    is enough."""

    def __init__(self, key, iv):
        self.key, self.iv = key, iv
        self.openssl = shutil.which("openssl")

    def read(self, token):
        """(certificate DER, None) or (None, reason)."""
        raw = decode_b64(token)
        if raw is None:
            return None, "the token is not Base64"
        if not raw or len(raw) % 16:
            return None, "the token is not a whole number of AES blocks"
        if self.openssl is None:
            return None, "openssl is not installed here, the token cannot be decrypted"
        try:
            r = subprocess.run([self.openssl, "enc", "-d", "-aes-256-cbc", "-K", self.key.hex(),
                                "-iv", self.iv.hex()], input=raw, capture_output=True,
                               timeout=READ_SECONDS)
        except (OSError, subprocess.TimeoutExpired) as e:
            return None, f"openssl failed: {e}"
        if r.returncode != 0:
            return None, "the token does not decrypt (other key or IV, or damaged)"
        try:
            text = r.stdout.decode("utf-8")
        except UnicodeDecodeError:
            return None, "the decrypted token is not UTF-8 text"
        pem, bar, stamp = text.rpartition("|")
        if not bar:
            return None, 'the decrypted token has no "|"'
        if not re.fullmatch(r"[0-9]{1,12}", stamp):
            return None, "the time stamp is not a decimal number of seconds"
        skew = int(stamp) - time.time()
        if abs(skew) > AUTOLOGIN_SKEW:
            return None, (f"the time stamp is {abs(skew):.0f} s in the "
                          f"{'future' if skew > 0 else 'past'} (at most {AUTOLOGIN_SKEW} s)")
        der, problem = pem_certificate_der(pem.encode("utf-8"))
        if problem:
            return None, f"the token's certificate text {problem}"
        return der, None


def console_pcs(config):
    """The PC list: consolePcs when set, else one per host entry that has a hostname."""
    if config["consolePcs"] is not None:
        return config["consolePcs"]
    pcs = []
    for entry in config["hosts"]:
        if not isinstance(entry, dict) or not isinstance(entry.get("hostname"), str) \
                or not entry["hostname"]:
            continue  # malformed entries are there for the hosts request, not for the page
        name = entry.get("customname")
        apps = entry.get("apps")
        first = apps[0] if isinstance(apps, list) and apps else None
        app = first.get("name") if isinstance(first, dict) else None
        pcs.append({"pcId": entry["hostname"],
                    "name": name if isinstance(name, str) and name else entry["hostname"],
                    "app": app if isinstance(app, str) and app else "Desktop",
                    "line": entry["line"] if isinstance(entry.get("line"), str) else "",
                    "remainingSeconds": config["remainingSeconds"]})
    return pcs


def sha256(der):
    return None if der is None else hashlib.sha256(der).hexdigest()


def page_text(name):
    with open(os.path.join(CONSOLE_DIR, name), encoding="utf-8") as f:
        return f.read()


def console_page(config):
    """desktop.html with the settings the page reads put in its JSON block."""
    settings = {k: config[k] for k in ("autoLoginReady", "defineAutoLogin", "alertOptions")}
    # "<" escaped so no value can close the script element.
    return page_text("desktop.html").replace(
        "{{CONSOLE_CONFIG}}", json.dumps(settings).replace("<", "\\u003c"))


# --- HTTPS side ---------------------------------------------------------------------------------

class OperatorHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-operator"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass  # one line per request is written by answer()

    def setup(self):
        super().setup()
        self.peer_der = self.connection.getpeercert(binary_form=True)
        self.entry = None

    def handle_one_request(self):
        # The whole request, headers and body, must arrive within READ_SECONDS.
        timer = threading.Timer(READ_SECONDS, self.read_expired)
        timer.daemon = True
        self.timer = timer
        self.entry = None
        self.expired = False
        timer.start()
        try:
            super().handle_one_request()
        finally:
            timer.cancel()

    def read_expired(self):
        self.expired = True
        self.cut()

    def cut(self):
        try:
            socket.socket.shutdown(self.connection, socket.SHUT_RDWR)
        except OSError:
            pass

    def send_error(self, code, message=None, explain=None):
        # Errors found by http.server itself (bad request line, headers) as JSON, logged too.
        self.close_connection = True
        if self.entry is None:
            self.entry = self.server.state.record(self.new_entry(b""))
        self.answer(code, json.dumps({"error": message or self.responses.get(code, ("",))[0]}))

    def new_entry(self, body):
        now = datetime.datetime.now(datetime.timezone.utc)
        return {"time": now.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z",
                "method": getattr(self, "command", None),
                "path": getattr(self, "path", None),
                "headers": [[k, v] for k, v in self.headers.items()]
                if getattr(self, "headers", None) else [],
                "body": body.decode("utf-8", "replace"),
                "clientCertSha256": sha256(self.peer_der), "bodyCertSha256": None,
                "status": None}

    def answer(self, status, text, content_type="application/json", quiet=False):
        data = text.encode("utf-8")
        self.server.state.set_status(self.entry, status)
        if not quiet:
            log(f"{self.client_address[0]} {self.entry['method'] or '-'} "
                f"{self.entry['path'] or '-'} -> {status} "
                f"(tls cert {(self.entry['clientCertSha256'] or 'none')[:16]})")
        try:
            self.send_response(status)
            if status != 204:  # a 204 has no body, so no length nor type either
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
            # The page and its settings change between a test's loads; never from a cache.
            self.send_header("Cache-Control", "no-store")
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if status != 204:
                self.wfile.write(data)
        except OSError:
            self.close_connection = True

    def read_body(self):
        """The body, or None after an error answer."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            return None, (411, "a Content-Length is required")
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0:
            self.close_connection = True
            return None, (400, "bad Content-Length")
        if length > MAX_BODY:
            self.close_connection = True
            return None, (413, f"the body is larger than {MAX_BODY} bytes")
        body = self.rfile.read(length) if length else b""
        if len(body) != length:
            self.close_connection = True
            return body, (400, "the body ended early")
        return body, None

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def do_PUT(self):
        self.handle_request()

    def do_DELETE(self):
        self.handle_request()

    def handle_request(self):
        try:
            body, error = self.read_body()
        except OSError:  # read timed out or the connection was cut
            self.close_connection = True
            self.entry = self.server.state.record(self.new_entry(b""))
            log(f"{self.client_address[0]} {self.command} {self.path} -> no complete body")
            return
        self.timer.cancel()
        self.entry = self.server.state.record(self.new_entry(body or b""))
        if self.expired:  # the cut connection looks like a finished request; it is not
            self.close_connection = True
            log(f"{self.client_address[0]} {self.command} {self.path} -> not read within "
                f"{READ_SECONDS} s")
            return
        if error:
            return self.answer(error[0], json.dumps({"error": error[1]}))
        path = urllib.parse.urlsplit(self.path).path
        methods = self.ROUTES.get(path)
        if methods is None and path in PAGE_FILES:
            methods = {"GET": "route_page_file"}
        if methods is None:
            return self.answer(404, json.dumps({"error": "not found"}))
        if self.command not in methods:
            return self.answer(405, json.dumps(
                {"error": f"only {' and '.join(methods)} is allowed"}))
        getattr(self, methods[self.command])(path, body)

    ROUTES = {HOSTS_PATH: {"POST": "route_hosts"}, UPCERT_PATH: {"POST": "route_upcert"},
              "/api/v1/console/login": {"POST": "route_login"},
              "/api/v1/console/autologin": {"POST": "route_autologin"},
              "/api/v1/console/pcs": {"GET": "route_pcs"},
              "/api/v1/console/remaining": {"POST": "route_remaining"},
              "/api/v1/console/trace": {"POST": "route_trace"},
              ACTIONS_PATH: {"GET": "route_actions"}}

    def error(self, status, text):
        self.answer(status, json.dumps({"error": text}))

    def configured_answer(self, mode):
        """The answer modes every configurable path shares. True when answered (or dropped,
        or hung); False when the path's own answer is due, after the delay if there was one."""
        if mode["mode"] == "drop":
            self.drop()
            return True
        if mode["mode"] == "hang":
            self.hang()
            return True
        if mode["mode"] == "status":
            self.answer(mode["status"], mode.get("body", ""),
                        mode.get("contentType", "application/json"))
            return True
        if mode["mode"] == "body":
            self.answer(200, mode["body"], mode.get("contentType", "application/json"))
            return True
        if mode["mode"] == "delay" and self.server.state.stopping.wait(mode["delayMs"] / 1000):
            self.drop()
            return True
        return False

    def json_media(self):
        media = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        return media == "application/json"

    def route_hosts(self, path, body):
        der, problem = body_certificate(body)
        with self.server.state.lock:
            self.entry["bodyCertSha256"] = sha256(der)
        config = self.server.state.snapshot()
        # status, body, drop and hang stand in for a broken server: no checks before them.
        if self.configured_answer(config["hostsAnswer"]):
            return
        if not self.json_media():
            return self.error(415, "Content-Type must be application/json")
        if problem:
            return self.error(400, problem)
        if self.peer_der is None and not config["requireTlsClientCert"]:
            pass  # the body alone is enough in this setting
        elif self.peer_der != der:
            return self.error(403, "client certificate does not match")
        self.answer(200, json.dumps({"hosts": config["hosts"]}))

    def bearer(self):
        """True for "Authorization: Bearer <a token this server issued>"."""
        scheme, _, token = self.headers.get("Authorization", "").strip().partition(" ")
        return scheme.lower() == "bearer" and self.server.state.token_known(token.strip())

    def route_upcert(self, path, body):
        # Unlike the hosts request, the checks come before every answer mode: the client's
        # upload must be well formed whatever the answer is to be.
        if not self.bearer():
            return self.error(401, "a Bearer token from sign-in is required")
        if not self.json_media():
            return self.error(415, "Content-Type must be application/json")
        der, problem = upload_certificate(body)
        with self.server.state.lock:
            self.entry["bodyCertSha256"] = sha256(der)
        if problem:
            return self.error(400, problem)
        mode = self.server.state.snapshot()["upcertAnswer"]
        if self.configured_answer(mode):
            return
        if mode["mode"] == "replace":
            b64 = lambda text: base64.b64encode(text.encode("utf-8")).decode()  # noqa: E731
            return self.answer(200, json.dumps({"message": False,
                                                "certificate": b64(mode["certificate"]),
                                                "key": b64(mode["key"])}))
        self.answer(200, json.dumps({"message": mode["mode"] != "refuse"}))

    def route_login(self, path, body):
        data = json_object(body)
        if data is None or not isinstance(data.get("username"), str) or \
                not isinstance(data.get("password"), str):
            return self.error(400, 'the body must be {"username": ..., "password": ...}')
        users = self.server.state.snapshot()["users"]
        if users.get(data["username"]) != data["password"]:
            return self.error(401, "wrong user name or password")
        token = self.server.state.issue_token("login", user=data["username"])
        self.answer(200, json.dumps({"access_token": token}))

    def route_autologin(self, path, body):
        data = json_object(body)
        if data is None or not isinstance(data.get("auto_login_token"), str):
            return self.error(400, 'the body must be {"auto_login_token": "..."}')
        der, problem = self.server.autologin.read(data["auto_login_token"])
        if problem:
            return self.error(401, problem)
        with self.server.state.lock:
            self.entry["bodyCertSha256"] = sha256(der)
        token = self.server.state.issue_token("autologin", certificateSha256=sha256(der))
        self.answer(200, json.dumps({"access_token": token, "certificateSha256": sha256(der)}))

    def route_pcs(self, path, body):
        if not self.bearer():
            return self.error(401, "a Bearer token from sign-in is required")
        self.answer(200, json.dumps({"pcs": console_pcs(self.server.state.snapshot())}))

    def route_remaining(self, path, body):
        if not self.bearer():
            return self.error(401, "a Bearer token from sign-in is required")
        config = self.server.state.snapshot()
        if self.configured_answer(config["remainingAnswer"]):
            return
        seconds = config["remainingSeconds"]
        self.answer(200, json.dumps({"remainingSeconds": seconds}))

    def route_trace(self, path, body):
        items = trace_items(body)
        if items is None:
            return self.error(400, "the body must be a JSON object or a list of them")
        self.server.state.add_trace("console", items)
        self.answer(204, "")

    def route_actions(self, path, body):
        actions = self.server.state.pop_action()
        # The page asks five times a second; only the polls that carry something are written.
        self.answer(200, json.dumps({"actions": actions}), quiet=not actions)

    def route_page_file(self, path, body):
        name, content_type = PAGE_FILES[path]
        try:
            text = console_page(self.server.state.snapshot()) if name == "desktop.html" \
                else page_text(name)
        except OSError as e:
            return self.error(500, f"cannot read {name}: {e}")
        self.answer(200, text, content_type)

    def drop(self):
        log(f"{self.client_address[0]} {self.command} {self.path} -> dropped")
        self.close_connection = True
        self.cut()

    def hang(self):
        """Never answers: waits for the client to close, the server to stop or HANG_SECONDS."""
        log(f"{self.client_address[0]} {self.command} {self.path} -> hanging")
        self.close_connection = True
        self.connection.settimeout(1)
        for _ in range(HANG_SECONDS):
            if self.server.state.stopping.is_set():
                break
            try:
                if not self.connection.recv(65536):
                    break
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                break
        self.cut()


class OperatorServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, ctx, state, autologin):
        self.ctx = ctx
        self.state = state
        self.autologin = autologin
        super().__init__(("127.0.0.1", port), OperatorHandler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a slow client does
        # not hold up the others.
        request.settimeout(READ_SECONDS)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log(f"{client_address[0]} TLS handshake failed: {e}")
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        log(f"{client_address[0]} connection error: {sys.exc_info()[1]!r}")


# --- control side -------------------------------------------------------------------------------

class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = READ_SECONDS

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, value, content_type="application/json"):
        data = value.encode() if isinstance(value, str) else json.dumps(value, indent=1).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/config":
            return self.reply(200, state.snapshot())
        if url.path == "/requests":
            return self.reply(200, {"requests": state.log_copy()})
        if url.path == "/trace":
            since = urllib.parse.parse_qs(url.query).get("since", ["0"])[-1]
            if not re.fullmatch(r"[0-9]{1,12}", since):
                return self.reply(400, {"error": "since must be a trace seq (0 or more)"})
            return self.reply(200, {"trace": state.trace_since(int(since))})
        if url.path == "/tokens":
            return self.reply(200, {"tokens": state.token_list()})
        if url.path == "/other":
            try:
                return self.reply(200, page_text("other.html"), HTML)
            except OSError as e:
                return self.reply(500, {"error": f"cannot read other.html: {e}"})
        self.reply(404, {"error": "not found"})

    def do_POST(self):
        state = self.server.state
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self.close_connection = True
            return self.reply(400, {"error": "bad Content-Length"})
        body = self.rfile.read(length)
        if self.path == "/reset":
            return self.reply(200, state.reset())
        if self.path == "/tokens/forget":
            return self.reply(200, {"forgotten": state.forget_tokens()})
        if self.path == "/trace-other":
            items = trace_items(body)
            if items is None:
                return self.reply(400, {"error": "the body must be a JSON object or a list"})
            state.add_trace("other", items)
            return self.reply(200, {"traced": len(items)})
        if self.path == "/actions":
            try:
                actions = json.loads(body or b"null")
            except ValueError:
                actions = None
            if not isinstance(actions, list) or not all(isinstance(a, dict) for a in actions):
                return self.reply(400, {"error": "the body must be a JSON list of actions "
                                                 "(objects)"})
            return self.reply(200, {"queued": state.queue_actions(actions)})
        if self.path != "/config":
            return self.reply(404, {"error": "not found"})
        try:
            return self.reply(200, state.merge(json.loads(body or b"null")))
        except (ValueError, ConfigError) as e:
            return self.reply(400, {"error": str(e)})


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, state):
        self.state = state
        super().__init__(("127.0.0.1", port), ControlHandler)


# --- start and stop -----------------------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        log(message)
        raise SystemExit(1)


def port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise ValueError(text)
    return value


def secret_bytes(length):
    def convert(text):
        data = text.encode("utf-8")
        if len(data) != length:
            raise ValueError(text)
        return data
    convert.__name__ = f"{length}-byte text"  # argparse names the type in its message
    return convert


def load_hosts(path):
    if path is None:
        return []
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise ConfigError(f"cannot read the hosts file {path}: {e}")
    if isinstance(data, dict) and "hosts" in data:
        data = data["hosts"]
    if not isinstance(data, list):
        raise ConfigError(f"{path}: the hosts file must hold a JSON list (or {{\"hosts\": [...]}})")
    return data


def main():
    parser = Parser(prog="standin_operator.py",
                    description="Stand-in operator console server on 127.0.0.1.")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--port", type=port, default=0, help="HTTPS port, 0 picks one")
    parser.add_argument("--control-port", type=port, default=0, help="control port, 0 picks one")
    parser.add_argument("--hosts-file", help="JSON file with the initial hosts list")
    parser.add_argument("--autologin-key", type=secret_bytes(32), default=AUTOLOGIN_KEY,
                        help="AES-256 key of the auto-login token (32 characters)")
    parser.add_argument("--autologin-iv", type=secret_bytes(16), default=AUTOLOGIN_IV,
                        help="AES IV of the auto-login token (16 characters)")
    args = parser.parse_args()
    try:
        state = State(load_hosts(args.hosts_file))
        ctx = make_tls_context(args.cert, args.key)
        autologin = AutoLogin(args.autologin_key, args.autologin_iv)
        if autologin.openssl is None:
            log("openssl is not installed: auto-login tokens will be refused")
        https = OperatorServer(args.port, ctx, state, autologin)
        control = ControlServer(args.control_port, state)
    except (ConfigError, OSError, ssl.SSLError, RuntimeError) as e:
        log(str(e))
        return 1

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2},
                                daemon=True) for s in (https, control)]
    for t in threads:
        t.start()
    print(f"standin-operator ready https={https.server_address[1]} "
          f"control={control.server_address[1]}", flush=True)
    while not stop.wait(1):
        pass
    state.stopping.set()
    for s in (https, control):
        s.shutdown()
        s.server_close()
    for t in threads:
        t.join(timeout=5)
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
