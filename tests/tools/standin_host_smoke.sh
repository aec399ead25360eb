#!/usr/bin/env bash
# The stand-in host, seen from independent clients (curl and openssl s_client): serverinfo over
# HTTP is unpaired, HTTPS with the trusted client certificate is paired, any other certificate
# gets 401 (or a failed handshake when configured), launch and cancel change the running game,
# the control endpoint records every request, rikey never reaches the log, SIGTERM stops it
# cleanly and a restart reuses the host certificate.
#   standin_host_smoke.sh STANDIN_HOST_BINARY
set -euo pipefail

host=$1
work=$(mktemp -d)
host_pid=
cleanup() {
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    if [ -f "$work/host.err" ]; then
        echo "--- host stderr (last lines)"
        tail -20 "$work/host.err"
    fi
    exit 1
}

# Starts the host with the given options and waits (at most 10 s) for its ready line.
start_host() {
    : >"$work/host.out"
    "$host" --http-port 0 --https-port 0 --control-port 0 --state-dir "$work/state" "$@" \
        >"$work/host.out" 2>>"$work/host.err" &
    host_pid=$!
    for _ in $(seq 1 100); do
        grep -q '^standin-host ready ' "$work/host.out" && break
        kill -0 "$host_pid" 2>/dev/null || fail "host exited early"
        sleep 0.1
    done
    local line
    line=$(grep '^standin-host ready ' "$work/host.out") || fail "no ready line within 10 s"
    [[ $line =~ ^standin-host\ ready\ http=([0-9]+)\ https=([0-9]+)\ control=([0-9]+)$ ]] ||
        fail "malformed ready line: $line"
    http_port=${BASH_REMATCH[1]}
    https_port=${BASH_REMATCH[2]}
    control_port=${BASH_REMATCH[3]}
}

stop_host() {
    kill -TERM "$host_pid"
    for _ in $(seq 1 50); do
        kill -0 "$host_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$host_pid" 2>/dev/null && fail "host still running 5 s after SIGTERM"
    local rc=0
    wait "$host_pid" || rc=$?
    host_pid=
    [ "$rc" -eq 0 ] || fail "host exit code $rc after SIGTERM"
}

sha256_of() {
    openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'
}

# One request with curl; prints the body and a last line "HTTP <status>". CERT is "trusted",
# "other" or "-" (none). HTTPS pins the host's public key rather than trusting any authority.
# "@ID@" in the target becomes the uniqueid and a fresh uuid.
request() {
    local cert=$1 scheme=$2 target=$3 port=$http_port
    local tls=()
    if [ "$scheme" = https ]; then
        port=$https_port
        tls=(-k --pinnedpubkey "$pin")
        if [ "$cert" != - ]; then
            tls+=(--cert "$work/$cert-cert.pem" --key "$work/$cert-key.pem")
        fi
    fi
    local id="uniqueid=QUORVENTALIBASCO&uuid=$(openssl rand -hex 16)"
    target=${target//@ID@/"$id"} # quoted: bash 5.2 reads a bare "&" as the matched text
    # NUL bytes (box art) dropped, as the shell cannot hold them.
    { curl -sS --noproxy '*' --max-time 10 "${tls[@]}" -w '\nHTTP %{http_code}\n' \
        "$scheme://127.0.0.1:$port/$target" 2>&1 || true; } | tr -d '\000'
}

control() { # METHOD PATH [BODY]
    local body=()
    [ $# -ge 3 ] && body=(--data-binary "$3")
    curl -sS --noproxy '*' --max-time 10 -X "$1" "${body[@]}" "http://127.0.0.1:$control_port$2"
}

for who in trusted other; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$who client" \
        -keyout "$work/$who-key.pem" -out "$work/$who-cert.pem" 2>/dev/null
done

start_host --trust-client-cert "$work/trusted-cert.pem"
[ -s "$work/state/host-cert.pem" ] && [ -s "$work/state/host-key.pem" ] ||
    fail "no host certificate and key in the state directory"
cp "$work/state/host-cert.pem" "$work/first-host-cert.pem"
pin="sha256//$(openssl x509 -in "$work/state/host-cert.pem" -pubkey -noout |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"

# The certificate served on the HTTPS port is the one in the state directory.
timeout 10 openssl s_client -connect "127.0.0.1:$https_port" </dev/null 2>/dev/null |
    openssl x509 >"$work/served.pem" || fail "openssl s_client got no certificate"
[ "$(sha256_of "$work/served.pem")" = "$(sha256_of "$work/state/host-cert.pem")" ] ||
    fail "served certificate differs from state/host-cert.pem"
echo "ok - the HTTPS port serves the state directory's certificate"

# name | client certificate | scheme | target | expected patterns (ERE, separated by "&&").
# Rows run in order: later rows see the running game of earlier ones.
launch='appid=1&mode=1920x1080x60&additionalStates=1&sops=0&rikey=00112233445566778899aabbccddeeff&rikeyid=-2147483647&localAudioPlayMode=0&surroundAudioInfo=196610&remoteControllersBitmap=0&gcmap=0&gcpersist=0&hideCursorOnStart=0'
cases=0
while IFS='|' read -r name cert scheme target expected; do
    [ -z "$name" ] && continue
    target=${target//@LAUNCH@/"$launch"}
    out=$(request "$cert" "$scheme" "$target")
    rest=${expected//@HTTPS@/$https_port}
    while [ -n "$rest" ]; do
        pattern=${rest%%&&*}
        [ "$pattern" = "$rest" ] && rest= || rest=${rest#*&&}
        grep -qE -- "$pattern" <<<"$out" || fail "$name: no match for /$pattern/ in:
$out"
    done
    cases=$((cases + 1))
    echo "ok - $name"
done <<'CASES'
serverinfo over HTTP is unpaired|-|http|agentserverinfo?@ID@|status_code="200"&&<PairStatus>0</PairStatus>&&<HttpsPort>@HTTPS@</HttpsPort>&&<currentgame>0</currentgame>&&<state>STANDIN_SERVER_FREE</state>&&<Width>1920</Width>&&HTTP 200
serverinfo over HTTPS with the trusted certificate is paired|trusted|https|agentserverinfo?@ID@|status_code="200"&&<PairStatus>1</PairStatus>
serverinfo over HTTPS with another certificate is refused|other|https|agentserverinfo?@ID@|status_code="401" status_message="[^"]+"&&HTTP 200
serverinfo over HTTPS without a certificate is refused|-|https|agentserverinfo?@ID@|status_code="401"
launch is not served over HTTP|-|http|agentlaunch?@ID@&@LAUNCH@|status_code="404"&&HTTP 404
launch with another certificate is refused|other|https|agentlaunch?@ID@&@LAUNCH@|status_code="401"
launch with a short rikey is rejected|trusted|https|agentlaunch?@ID@&appid=1&mode=1920x1080x60&rikey=0011&rikeyid=1|status_code="400"
launch of an unknown app is rejected|trusted|https|agentlaunch?@ID@&appid=77&mode=1920x1080x60&rikey=00112233445566778899aabbccddeeff&rikeyid=1|status_code="404"
launch without uniqueid and uuid is rejected|trusted|https|agentlaunch?@LAUNCH@|status_code="400"
launch answers the RTSP session URL|trusted|https|agentlaunch?@ID@&@LAUNCH@|status_code="200"&&<sessionUrl0>rtsp://127.0.0.1:[0-9]+</sessionUrl0>&&<gamesession>1</gamesession>
serverinfo shows the launched game|trusted|https|agentserverinfo?@ID@|<currentgame>1</currentgame>&&<state>STANDIN_SERVER_BUSY</state>
resume answers the session URL|trusted|https|agentresume?@ID@&@LAUNCH@|status_code="200"&&<sessionUrl0>rtsp://&&<resume>1</resume>
box art is a PNG image|trusted|https|agentappasset?@ID@&appid=1&AssetType=2&AssetIdx=0|PNG&&HTTP 200
cancel answers 200|trusted|https|agentcancel?@ID@|status_code="200"&&<cancel>1</cancel>
serverinfo after cancel shows no game|trusted|https|agentserverinfo?@ID@|<currentgame>0</currentgame>&&<state>STANDIN_SERVER_FREE</state>
CASES

# The control endpoint recorded every request: scheme, path, identification, certificate.
requests=$(control GET /requests)
[ "$(grep -c '"path":' <<<"$requests")" -eq "$cases" ] ||
    fail "expected $cases recorded requests: $requests"
grep -q '"uniqueid": "QUORVENTALIBASCO"' <<<"$requests" || fail "uniqueid not recorded"
grep -qE '"uuid": "[0-9a-f]{32}"' <<<"$requests" || fail "uuid not recorded"
grep -q "\"clientCertSha256\": \"$(sha256_of "$work/trusted-cert.pem")\"" <<<"$requests" ||
    fail "trusted certificate fingerprint not recorded"
grep -q "\"clientCertSha256\": \"$(sha256_of "$work/other-cert.pem")\"" <<<"$requests" ||
    fail "other certificate fingerprint not recorded"
grep -q '"clientCertSha256": null' <<<"$requests" || fail "requests without certificate not null"
grep -q '"path": "/agentlaunch"' <<<"$requests" || fail "launch not recorded"
grep -q 'rikey=00112233445566778899aabbccddeeff' <<<"$requests" || fail "query not recorded verbatim"
echo "ok - the control endpoint lists every request"

# The log never shows the key.
if grep -q '00112233445566778899aabbccddeeff' "$work/host.err"; then fail "rikey in the log"; fi
grep -q 'rikey=<redacted>' "$work/host.err" || fail "no redacted launch line in the log"
echo "ok - rikey is redacted in the log"

# Injected faults. A status of -1 (written 4294967295) with "Invalid", for one request only:
control POST /config '{"commands":{"agentserverinfo":{"status":-1,"message":"Invalid","times":1}}}' >/dev/null
out=$(request - http 'agentserverinfo?@ID@')
grep -q 'status_code="4294967295" status_message="Invalid"' <<<"$out" || fail "injected status: $out"
out=$(request - http 'agentserverinfo?@ID@')
grep -q 'status_code="200"' <<<"$out" || fail "fault did not expire after one use: $out"
# No root element:
control POST /config '{"commands":{"agentserverinfo":{"malformed":"no-root"}}}' >/dev/null
out=$(request - http 'agentserverinfo?@ID@')
if grep -q '<root' <<<"$out"; then fail "no-root answer has a root: $out"; fi
# The connection closes halfway through the body:
control POST /config '{"commands":{"agentserverinfo":{"dropConnection":"mid-reply"}}}' >/dev/null
out=$(request - http 'agentserverinfo?@ID@')
grep -q 'transfer closed' <<<"$out" || fail "mid-reply drop not seen by curl: $out"
# A slow answer outlives a 1 s client timeout:
control POST /config '{"commands":{"agentserverinfo":{"delayMs":3000}}}' >/dev/null
out=$(curl -sS --noproxy '*' --max-time 1 \
    "http://127.0.0.1:$http_port/agentserverinfo?uniqueid=a&uuid=b" 2>&1 || true)
grep -q 'timed out' <<<"$out" || fail "delayed answer arrived early: $out"
# An oversized body arrives complete:
control POST /config '{"commands":{"agentserverinfo":{"malformed":"huge","hugeBytes":20000000}}}' >/dev/null
size=$(curl -sS --noproxy '*' --max-time 30 -o /dev/null -w '%{size_download}' \
    "http://127.0.0.1:$http_port/agentserverinfo?uniqueid=a&uuid=b")
[ "$size" -gt 20000000 ] || fail "oversized answer has $size bytes"
# An unknown key is refused with a message:
out=$(control POST /config '{"commands":{"agentserverinfo":{"stauts":503}}}')
grep -q 'unknown key' <<<"$out" || fail "config typo accepted: $out"
control POST /config '{"commands":{"agentserverinfo":null}}' >/dev/null
echo "ok - injected faults"

# "failHandshake": another certificate ends the TLS 1.2 handshake with an alert; so does none;
# the trusted one still gets through.
control POST /config '{"untrustedClient":"failHandshake","tlsMaxVersion":"1.2"}' >/dev/null
out=$(timeout 10 openssl s_client -connect "127.0.0.1:$https_port" -cert "$work/other-cert.pem" \
    -key "$work/other-key.pem" </dev/null 2>&1 || true)
grep -q 'alert bad certificate' <<<"$out" || fail "no bad-certificate alert: $out"
out=$(request - https 'agentserverinfo?@ID@')
grep -q 'alert handshake failure' <<<"$out" || fail "no alert without a certificate: $out"
out=$(request trusted https 'agentserverinfo?@ID@')
grep -q '<PairStatus>1</PairStatus>' <<<"$out" || fail "trusted client refused: $out"
echo "ok - failHandshake refuses other certificates in the handshake"

# Reset brings back the start-up config and an empty log; a trust change applies at once.
control POST /reset >/dev/null
[ "$(control GET /requests | grep -c '"path":' || true)" -eq 0 ] || fail "reset kept requests"
control POST /trust "$(cat "$work/other-cert.pem")" >/dev/null
out=$(request other https 'agentserverinfo?@ID@')
grep -q '<PairStatus>1</PairStatus>' <<<"$out" || fail "runtime trust not applied: $out"
echo "ok - reset and runtime trust"

stop_host
grep -q '\[standin-host\] stopped' "$work/host.err" || fail "no stop line"
echo "ok - SIGTERM stops the host with exit code 0"

# A restart reuses the certificate of the state directory.
start_host
cmp -s "$work/state/host-cert.pem" "$work/first-host-cert.pem" || fail "host certificate changed"
timeout 10 openssl s_client -connect "127.0.0.1:$https_port" </dev/null 2>/dev/null |
    openssl x509 >"$work/served2.pem" || fail "openssl s_client got no certificate"
[ "$(sha256_of "$work/served2.pem")" = "$(sha256_of "$work/first-host-cert.pem")" ] ||
    fail "restarted host serves another certificate"
stop_host
echo "ok - a restart reuses the host certificate"
echo "PASS"
