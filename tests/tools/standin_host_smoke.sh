#!/usr/bin/env bash
# The stand-in host, seen from independent clients (curl and openssl s_client): serverinfo over
# HTTP is unpaired, HTTPS with the trusted client certificate is paired, any other certificate
# gets 401 (or a failed handshake when configured), launch and cancel change the running game,
# the control endpoint records every request, rikey never reaches the log, SIGTERM stops it
# cleanly and a restart reuses the host certificate. The RTSP side is checked with a plain
# python client, an encrypted-framing client on python3-cryptography and a small ENet client.
# The control stream is checked with a small ENet client that encrypts from the byte layout.
#   standin_host_smoke.sh STANDIN_HOST_BINARY RTSP_PROBE_PY ENET_RTSP_PROBE ENET_CONTROL_PROBE
set -euo pipefail

host=$1
rtsp_probe=(/usr/bin/python3 "$2")
enet_probe=$3
control_probe=$4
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
    "$host" --http-port 0 --https-port 0 --control-port 0 --rtsp-port 0 --stream-control-port 0 \
        --tcp-control-port 0 --video-port 0 --audio-port 0 --input-port 0 \
        --mic-port 0 --state-dir "$work/state" "$@" \
        >"$work/host.out" 2>>"$work/host.err" &
    host_pid=$!
    for _ in $(seq 1 100); do
        grep -q '^standin-host ready ' "$work/host.out" && break
        kill -0 "$host_pid" 2>/dev/null || fail "host exited early"
        sleep 0.1
    done
    local line
    line=$(grep '^standin-host ready ' "$work/host.out") || fail "no ready line within 10 s"
    [[ $line =~ ^standin-host\ ready\ http=([0-9]+)\ https=([0-9]+)\ control=([0-9]+)\ rtsp=([0-9]+)\ video=([0-9]+)\ audio=([0-9]+)\ input=([0-9]+)\ mic=([0-9]+)$ ]] ||
        fail "malformed ready line: $line"
    rtsp_port=${BASH_REMATCH[4]}
    http_port=${BASH_REMATCH[1]}
    https_port=${BASH_REMATCH[2]}
    control_port=${BASH_REMATCH[3]}
    audio_port=${BASH_REMATCH[6]}
    mic_port=${BASH_REMATCH[8]}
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

# RTSP over plain TCP, one request per connection.
# name | patch for POST /config ("-": none) | method | target | headers (separated by ";") |
# expected patterns (ERE, separated by "&&").
v14='CSeq: 7;X-GS-ClientVersion: 14;Host: 127.0.0.1'
sess="$v14;Session: DEADBEEFCAFE"
while IFS='|' read -r name patch method target headers expected; do
    [ -z "$name" ] && continue
    [ "$patch" != - ] && { control POST /config "$patch" | grep -q error && fail "$name: patch refused"; }
    headers=${headers//@SESS@/$sess}
    IFS=';' read -r -a hdr <<<"${headers//@V14@/$v14}"
    out=$("${rtsp_probe[@]}" plain "$rtsp_port" "$method" "$target" "${hdr[@]}")
    rest=$expected
    while [ -n "$rest" ]; do
        pattern=${rest%%&&*}
        [ "$pattern" = "$rest" ] && rest= || rest=${rest#*&&}
        grep -qE -- "$pattern" <<<"$out" || fail "$name: no match for /$pattern/ in:
$out"
    done
    echo "ok - rtsp: $name"
done <<CASES
OPTIONS answers 200 with the CSeq|-|OPTIONS|rtsp://127.0.0.1:$rtsp_port|@V14@|^RTSP/1.0 200 &&^CSeq: 7
DESCRIBE of an extended host lists codecs, flags and both surround layouts|-|DESCRIBE|rtsp://127.0.0.1:$rtsp_port|@V14@|sprop-parameter-sets=AAAAAU&&x-ss-general.featureFlags: 3&&x-ss-general.encryptionSupported: 0&&x-nv-video\[0\].refPicInvalidation&&surround-params=642014523&&surround-params=660012345
audio SETUP gives the session, port and ping payload|-|SETUP|streamid=audio/0/0|@V14@|^Session: DEADBEEFCAFE;timeout = 90&&^Transport: server_port=$audio_port\b&&^X-SS-Ping-Payload: STANDINAUDIOPING
control SETUP gives the connect data|-|SETUP|streamid=control/13/0|@SESS@|^Transport: server_port=[0-9]+&&^X-SS-Connect-Data: 305419896
video SETUP without the session is refused|-|SETUP|streamid=video/0/0|@V14@|^RTSP/1.0 454
a wrong client version is refused|-|OPTIONS|rtsp://x|CSeq: 1;X-GS-ClientVersion: 12|^RTSP/1.0 400
mic SETUP announces the bound microphone port|-|SETUP|streamid=mic/0/0|@SESS@|^RTSP/1.0 200 &&^Transport: server_port=$mic_port\b
mic SETUP on a host without microphone gets 404|{"micSupported":false}|SETUP|streamid=mic/0/0|@SESS@|^RTSP/1.0 404
an injected status answers DESCRIBE|{"rtspFaults":{"DESCRIBE":{"status":404,"times":1}}}|DESCRIBE|rtsp://x|@V14@|^RTSP/1.0 404
a GFE host with AV1 and changed ports has no x-ss lines|{"serverinfo":{"appversion":"7.1.431.0"},"describe":{"av1":true},"mediaPorts":{"video":50998}}|DESCRIBE|rtsp://x|@V14@|AV1/90000&&^RTSP/1.0 200
the changed video port is answered, without a ping payload on a GFE host|-|SETUP|streamid=video|@SESS@|server_port=50998&&^CSeq
CASES
out=$("${rtsp_probe[@]}" plain "$rtsp_port" DESCRIBE rtsp://x "CSeq: 1" "X-GS-ClientVersion: 14")
if grep -q 'x-ss-' <<<"$out"; then fail "GFE host sent x-ss attributes: $out"; fi
out=$("${rtsp_probe[@]}" plain "$rtsp_port" SETUP streamid=video "CSeq: 1" "X-GS-ClientVersion: 14" "Session: DEADBEEFCAFE")
if grep -q 'X-SS-Ping' <<<"$out"; then fail "GFE host sent a ping payload: $out"; fi
rtsp_log=$(control GET /rtsp)
grep -q '"transport": "tcp"' <<<"$rtsp_log" || fail "RTSP requests not recorded: $rtsp_log"
grep -q 'X-GS-ClientVersion' <<<"$rtsp_log" || fail "RTSP headers not recorded"
echo "ok - rtsp: requests are recorded"

# ENet: DESCRIBE answered as headers and payload; ANNOUNCE's payload parsed.
control POST /config '{"serverinfo":{"appversion":"5.0.400.0"}}' >/dev/null
out=$(timeout 30 "$enet_probe" "$rtsp_port") || fail "ENet probe failed: $out"
grep -qE -- '--- describe payload .*' <<<"$out" || fail "no separate DESCRIBE payload: $out"
announce=$(control GET /rtsp)
grep -q '"x-nv-video\[0\].maxFPS": "60"' <<<"$announce" || fail "ANNOUNCE not parsed: $announce"
grep -q '"transport": "enet"' <<<"$announce" || fail "ENet transport not recorded"
echo "ok - rtsp over ENet"

# Encrypted framing, checked against python3-cryptography: the key comes from POST /session.
key=000102030405060708090a0b0c0d0e0f
control POST /config '{"rtspEncrypted":true,"serverinfo":{"appversion":null}}' >/dev/null
control POST /session "{\"rikey\":\"$key\",\"rikeyid\":1}" >/dev/null
out=$("${rtsp_probe[@]}" enc "$rtsp_port" "$key" 5 OPTIONS rtsp://x "CSeq: 1" "X-GS-ClientVersion: 14")
grep -q '^REPLY SEQ 1' <<<"$out" && grep -q '^RTSP/1.0 200' <<<"$out" || fail "encrypted OPTIONS: $out"
for fault in short cleartop partial excess badtag; do
    control POST /config "{\"rtspFaults\":{\"OPTIONS\":{\"encryptedReply\":\"$fault\",\"times\":1}}}" >/dev/null
    out=$("${rtsp_probe[@]}" enc "$rtsp_port" "$key" 6 OPTIONS rtsp://x "CSeq: 1" "X-GS-ClientVersion: 14")
    grep -q '^BAD FRAME' <<<"$out" || fail "encrypted fault $fault gave a good frame: $out"
done
out=$("${rtsp_probe[@]}" enc "$rtsp_port" ffffffffffffffffffffffffffffffff 7 OPTIONS rtsp://x "CSeq: 1" "X-GS-ClientVersion: 14")
[ -z "$out" ] || grep -q '^BAD FRAME' <<<"$out" || fail "wrong key answered: $out"
control GET /rtsp | grep -q 'does not decrypt' || fail "wrong key not recorded"
echo "ok - rtsp encrypted framing and its faults"

# Refusal: the TCP port is closed for a while after the patch.
control POST /config '{"rtspEncrypted":false,"rtspRefuseMs":3000}' >/dev/null
out=$("${rtsp_probe[@]}" plain "$rtsp_port" OPTIONS rtsp://x "CSeq: 1" "X-GS-ClientVersion: 14" 2>&1 || true)
grep -q 'Connection refused' <<<"$out" || fail "RTSP not refused: $out"
for _ in $(seq 1 100); do
    out=$("${rtsp_probe[@]}" plain "$rtsp_port" OPTIONS rtsp://x "CSeq: 1" "X-GS-ClientVersion: 14" 2>&1 || true)
    grep -q '^RTSP/1.0 200' <<<"$out" && break
    sleep 0.1
done
grep -q '^RTSP/1.0 200' <<<"$out" || fail "RTSP still refused: $out"
echo "ok - rtsp refuses connections for a while, then serves again"

# Control stream: the probe connects with the announced connect data, sends a ping, an
# invalidation request for frames 5-12 on channel 1 and a runt, all read back decoded; the host
# answers the ping and sends a rumble and a termination on request, in its own sequence. Both
# IV layouts: 16 bytes without control encryption bit 0x1, 12 bytes with it.
json_get() { /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
# Runs the probe in the background; waits (at most 10 s) for READY and N recorded messages.
start_control_probe() { # CONNECT_DATA IV MESSAGES
    "$control_probe" "$udp_port" "$1" "$key" "$2" >"$work/probe.out" &
    probe_pid=$!
    for _ in $(seq 1 100); do
        [ "$(control GET /control | json_get 'len(d["messages"])')" -ge "$3" ] &&
            grep -q '^READY' "$work/probe.out" && return 0
        sleep 0.1
    done
    fail "control probe not seen: $(cat "$work/probe.out")"
}
control POST /reset >/dev/null
control POST /session "{\"rikey\":\"$key\",\"rikeyid\":1}" >/dev/null
udp_port=$(control GET /control | json_get 'd["udpPort"]')
[ "$(control GET /config | json_get 'd["mediaPorts"]["control"]')" = "$udp_port" ] ||
    fail "control SETUP does not announce the bound port $udp_port"
for case in "16 0" "12 1"; do
    read -r iv supported <<<"$case"
    control POST /config "{\"describe\":{\"encryptionSupported\":$supported}}" >/dev/null
    control DELETE /control >/dev/null
    start_control_probe 305419896 "$iv" 3
    control POST /control/send '{"type":"rumble","controller":1,"low":2,"high":3}' | grep -q '"sent"' ||
        fail "rumble not sent"
    control POST /control/send '{"type":"termination","reason":2147680291}' >/dev/null
    wait "$probe_pid" || fail "control probe ($iv-byte IV): $(cat "$work/probe.out")"
    for want in 'sequence=0 type=0x0200 payload=0400000000000000' \
                'sequence=1 type=0x010b payload=00000000010002000300' \
                'sequence=2 type=0x0109 payload=80030023'; do
        grep -q "^RECV $want\$" "$work/probe.out" ||
            fail "probe ($iv-byte IV) lacks '$want': $(cat "$work/probe.out")"
    done
    got=$(control GET /control | json_get '[(m["kind"], m["channel"], m["sequence"], m["values"].get("first"), m["values"].get("last"), (m["error"] or "")[:4]) for m in sorted(d["messages"], key=lambda m: m["kind"])] + [d["summary"]["rfiRanges"], d["connections"][-1]["channels"]]')
    [ "$got" = "[('invalid', 0, None, None, None, 'runt'), ('invalidateReferenceFrames', 1, 1, 5, 12, ''), ('ping', 0, 0, None, None, ''), [[5, 12]], 48]" ] ||
        fail "control record ($iv-byte IV): $got"
done
start_control_probe 1 16 0 || true
wait "$probe_pid" && fail "a wrong connect data was accepted"
control GET /control | json_get 'd["connections"][-1]["error"]' | grep -q 'connect data 1, announced 305419896' ||
    fail "wrong connect data not recorded"
control POST /control/send '{"type":"cursorShape","pattern":true}' | grep -q 'no client' ||
    fail "send without a client not refused"
echo "ok - control stream: connect data, decryption, records, ping answer, host messages"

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
