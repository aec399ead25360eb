#!/usr/bin/python3
"""Stand-in for the operator's console server, for the client's tests and the demo, on loopback.

HTTPS side: POST /api/v1/desktop/hosts answers the configured host list to a caller that names
its client certificate in the body and presents the same certificate in the TLS handshake.
Control side (plain HTTP): read and change the config, reset, read the request log.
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
import re
import signal
import socket
import ssl
import sys
import threading

try:
    from cryptography import x509 as _x509
except ImportError:  # optional: without it only the DER outline is checked
    _x509 = None

HOSTS_PATH = "/api/v1/desktop/hosts"
MAX_BODY = 1 << 20
READ_SECONDS = 10
MAX_LOG = 10000
MAX_DELAY_MS = 600000
HANG_SECONDS = 600
MODES = ("normal", "status", "body", "delay", "drop", "hang")
PEM_CERT = re.compile(rb"-----BEGIN CERTIFICATE-----\s*([A-Za-z0-9+/=\s]+?)\s*"
                      rb"-----END CERTIFICATE-----")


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


# --- configuration and request log --------------------------------------------------------------

def check_answer(answer):
    if not isinstance(answer, dict) or answer.get("mode") not in MODES:
        raise ConfigError(f"hostsAnswer must be an object with mode one of {', '.join(MODES)}")
    allowed = {"normal": {"mode"}, "drop": {"mode"}, "hang": {"mode"},
               "status": {"mode", "status", "body", "contentType"},
               "body": {"mode", "body", "contentType"}, "delay": {"mode", "delayMs"}}
    extra = set(answer) - allowed[answer["mode"]]
    if extra:
        raise ConfigError(f"hostsAnswer mode {answer['mode']}: unknown key {sorted(extra)[0]}")
    mode = answer["mode"]
    if mode == "status":
        status = answer.get("status")
        if not isinstance(status, int) or isinstance(status, bool) or not 200 <= status <= 599:
            raise ConfigError("hostsAnswer.status must be an integer from 200 to 599")
    if mode == "body" and not isinstance(answer.get("body"), str):
        raise ConfigError("hostsAnswer.body must be a string")
    if mode == "status" and not isinstance(answer.get("body", ""), str):
        raise ConfigError("hostsAnswer.body must be a string")
    if not isinstance(answer.get("contentType", ""), str):
        raise ConfigError("hostsAnswer.contentType must be a string")
    if mode == "delay":
        delay = answer.get("delayMs")
        if not isinstance(delay, int) or isinstance(delay, bool) or \
                not 0 <= delay <= MAX_DELAY_MS:
            raise ConfigError(f"hostsAnswer.delayMs must be an integer from 0 to {MAX_DELAY_MS}")


class State:
    """Config and request log, shared by the HTTPS and control threads under one lock."""

    def __init__(self, hosts):
        self.lock = threading.Lock()
        self.initial = {"hosts": hosts, "hostsAnswer": {"mode": "normal"},
                        "requireTlsClientCert": True}
        self.config = copy.deepcopy(self.initial)
        self.requests = []
        self.seq = 0
        self.stopping = threading.Event()

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.config)

    def merge(self, patch):
        if not isinstance(patch, dict):
            raise ConfigError("the config must be a JSON object")
        for key, value in patch.items():
            if key == "hosts":
                if not isinstance(value, list):
                    raise ConfigError("hosts must be a list")
            elif key == "hostsAnswer":
                check_answer(value)
            elif key == "requireTlsClientCert":
                if not isinstance(value, bool):
                    raise ConfigError("requireTlsClientCert must be true or false")
            else:
                raise ConfigError(f"unknown key {key}")
        with self.lock:
            self.config.update(copy.deepcopy(patch))
            return copy.deepcopy(self.config)

    def reset(self):
        with self.lock:
            self.config = copy.deepcopy(self.initial)
            self.requests = []
            self.seq = 0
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


def body_certificate(body):
    """The DER named in the body, or an error text for the 400 answer."""
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None, "the body is not JSON"
    if not isinstance(data, dict) or not isinstance(data.get("cert"), str):
        return None, 'the body must be a JSON object with a string "cert"'
    try:
        pem = base64.b64decode("".join(data["cert"].split()), validate=True)
    except (binascii.Error, ValueError):
        return None, '"cert" is not Base64'
    match = PEM_CERT.search(pem)
    if not match:
        return None, '"cert" does not hold a PEM certificate'
    try:
        der = base64.b64decode(b"".join(match.group(1).split()), validate=True)
    except (binascii.Error, ValueError):
        return None, '"cert" holds a damaged PEM certificate'
    if _x509 is not None:
        try:
            _x509.load_der_x509_certificate(der)
        except ValueError:
            return None, '"cert" holds no valid certificate'
    elif len(der) < 64 or der[0] != 0x30:
        return None, '"cert" holds no valid certificate'
    return der, None


def sha256(der):
    return None if der is None else hashlib.sha256(der).hexdigest()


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

    def answer(self, status, text, content_type="application/json"):
        data = text.encode("utf-8")
        self.server.state.set_status(self.entry, status)
        log(f"{self.client_address[0]} {self.entry['method'] or '-'} {self.entry['path'] or '-'} "
            f"-> {status} (tls cert {(self.entry['clientCertSha256'] or 'none')[:16]})")
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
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
        if self.path.split("?")[0] != HOSTS_PATH:
            return self.answer(404, json.dumps({"error": "not found"}))
        if self.command != "POST":
            return self.answer(405, json.dumps({"error": "only POST is allowed"}))
        der, problem = body_certificate(body)
        with self.server.state.lock:
            self.entry["bodyCertSha256"] = sha256(der)
        config = self.server.state.snapshot()
        mode = config["hostsAnswer"]
        if mode["mode"] == "drop":
            return self.drop()
        if mode["mode"] == "hang":
            return self.hang()
        if mode["mode"] == "status":
            return self.answer(mode["status"], mode.get("body", ""),
                               mode.get("contentType", "application/json"))
        if mode["mode"] == "body":
            return self.answer(200, mode["body"], mode.get("contentType", "application/json"))
        if mode["mode"] == "delay":
            if self.server.state.stopping.wait(mode["delayMs"] / 1000):
                return self.drop()
        media = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if media != "application/json":
            return self.answer(415, json.dumps({"error": "Content-Type must be application/json"}))
        if problem:
            return self.answer(400, json.dumps({"error": problem}))
        if self.peer_der is None and not config["requireTlsClientCert"]:
            pass  # the body alone is enough in this setting
        elif self.peer_der != der:
            return self.answer(403, json.dumps({"error": "client certificate does not match"}))
        self.answer(200, json.dumps({"hosts": config["hosts"]}))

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

    def __init__(self, port, ctx, state):
        self.ctx = ctx
        self.state = state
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

    def reply(self, status, value):
        data = json.dumps(value, indent=1).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        if self.path == "/config":
            return self.reply(200, state.snapshot())
        if self.path == "/requests":
            return self.reply(200, {"requests": state.log_copy()})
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
    args = parser.parse_args()
    try:
        state = State(load_hosts(args.hosts_file))
        ctx = make_tls_context(args.cert, args.key)
        https = OperatorServer(args.port, ctx, state)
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
