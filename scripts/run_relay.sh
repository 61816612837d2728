#!/usr/bin/env bash
# Installs what is missing, builds the relay and runs it in the foreground until Ctrl-C.
# Where no relay configuration exists, a working default is written first: scripts/qrnrelay.config.default
# (the storage directory "StoragePath" and commented examples of the settings changed first) as
# /var/opt/QRNRelay/qrnrelay.config, and the masthead location ("QRNClientActionMastheadPath") in
# /var/opt/QRNRelay/qrnrelay.env; a missing server root ("ServerRootPath", /var/opt/QRNRelay/wwwrootqrn) is
# made with a small index.html, and the diagnostics page's script goes to Diagnostics/RelayDiagnostics.js in
# it unless one is there. A relay starts only under a deployment masthead that verifies: where none is
# at the masthead location, a test deployment's masthead is signed there under the build's test roots (a
# build made with the built-in certificates of a real deployment needs that deployment's masthead instead).
# A test masthead this script signed for another build (another clone's test roots) is signed again for
# this one; a masthead it did not sign is never touched. Existing files are otherwise kept as they are; a
# QRNClientActionMastheadPath already in the environment wins over the file.
# The relay prints "Listening on port N (HTTP and HTTPS)" once it serves; the curl hint follows that line.
# BUILD_DIR chooses the build directory (default build/).
# --parent HOST[:PORT] (port 52311 by default) makes a new default configuration that of a child relay below
# that parent: the five settings that name the parent are added to it (README.md, "A relay below another
# relay"). An existing configuration is never changed; the script then says so and leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."

parent=
while [ $# -gt 0 ]; do
  case $1 in
  --parent)
    [ $# -ge 2 ] || { echo "--parent needs HOST[:PORT]" >&2; exit 2; }
    parent=$2
    shift 2
    ;;
  --parent=*)
    parent=${1#--parent=}
    shift
    ;;
  *)
    echo "usage: $0 [--parent HOST[:PORT]]" >&2
    exit 2
    ;;
  esac
done
if [ -n "$parent" ]; then
  # A host name, an IPv4 address or a bracketed IPv6 address, and an optional port: nothing that would
  # break the URLs written from it.
  if ! printf '%s' "$parent" | grep -Eqx '(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?'; then
    echo "--parent wants HOST or HOST:PORT (an IPv6 address in brackets), not: $parent" >&2
    exit 2
  fi
  case $parent in
  *\]:* | [!\[]*:*) ;;
  *) parent=$parent:52311 ;;
  esac
fi

# The settings of a child relay: every place the relay names its parent, each in the shape it is read in.
child_settings() {
  local base=http://$1
  cat <<SETTINGS

# A relay below the parent relay $1 (written by run_relay.sh --parent; README.md, "A relay below another
# relay", says what each line is for). All five name the same parent.
# Registrations of agents and child relays: the parent's registration endpoint.
[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_Razedaredu Riraro_ClientRegister_ParentRelayURL]
value = $base/cgi-bin/kventerprise/clientregister.exe

# Reports and query results: the parent's report endpoint.
[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_PostResults_ParentRelayURL]
value = $base/cgi-bin/kventerprise/PostResults.exe

# Site content: the parent's gather mirror.
[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNGather_Comm_ParentRelayURL]
value = $base/cgi-bin/kventerprise/QRNGatherMirror.exe

# The parent's base URL, without a path: downloads, mirror fetches, mailboxes and the kept connection go
# below it.
[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\__Relay_Control_Server1]
value = $base

# Uploads: the parent's base URL again.
[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_UploadManager_ParentRelayHost]
value = $base
SETTINGS
}

bash scripts/bootstrap.sh

build=${BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target QRNRelay --parallel "$(nproc)"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

storage=/var/opt/QRNRelay
config=$storage/qrnrelay.config
environment=$storage/qrnrelay.env
"${sudo[@]}" mkdir -p "$storage"
if [ ! -e "$config" ]; then
  { cat scripts/qrnrelay.config.default; [ -z "$parent" ] || child_settings "$parent"; } |
    "${sudo[@]}" tee "$config" >/dev/null
  echo "Wrote the default configuration $config (its commented examples show the settings changed first)"
  [ -z "$parent" ] || echo "It names the parent relay http://$parent in its five parent settings"
elif [ -n "$parent" ]; then
  echo "The configuration $config exists and stays as it is: --parent writes only a new one. Move it away" \
    "to have one written for the parent $parent, or set the five parent settings in it by hand (README.md)." >&2
fi
if [ ! -e "$environment" ]; then
  printf 'QRNClientActionMastheadPath=%s\n' "$storage/ActionSite.avdm" | "${sudo[@]}" tee "$environment" >/dev/null
  echo "Wrote the default masthead location $environment"
fi
# The files the relay serves ("ServerRootPath"); without the folder every request is answered 404.
serverroot=$storage/wwwrootqrn
if [ ! -e "$serverroot" ]; then
  "${sudo[@]}" mkdir -p "$serverroot"
  printf '<!DOCTYPE html>\n<title>QRNRelay</title>\n<p>QRNRelay serves the files below %s.</p>\n' \
    "$serverroot" | "${sudo[@]}" tee "$serverroot/index.html" >/dev/null
  echo "Made the server root $serverroot with index.html"
fi
# The diagnostics page's script, which opens and closes its sections; a script already there is kept.
if [ -d "$serverroot" ] && [ ! -e "$serverroot/Diagnostics/RelayDiagnostics.js" ]; then
  "${sudo[@]}" mkdir -p "$serverroot/Diagnostics"
  "${sudo[@]}" cp scripts/wwwroot/Diagnostics/RelayDiagnostics.js "$serverroot/Diagnostics/RelayDiagnostics.js"
  echo "Put the diagnostics page's script into $serverroot/Diagnostics/RelayDiagnostics.js"
fi
masthead=${QRNClientActionMastheadPath:-$(sed -n 's/^QRNClientActionMastheadPath=//p' "$environment" | tail -n 1)}
deployment=$build/masthead-test-deployment
# The text of every test masthead this script signs, and its signer's subject: together they tell its own
# mastheads from a deployment's.
marker='The test deployment of this build.'
owner_subject='/CN=Test Deployment Owner/O=QRN Test/name=Server:root.example'
verifies_here() {
  local roots status=0
  roots=$(mktemp)
  cat "$deployment"/root*.pem >"$roots"
  openssl smime -verify -in "$1" -CAfile "$roots" -purpose any -out /dev/null 2>/dev/null || status=1
  rm -f "$roots"
  return $status
}
signed_by_this_script() {
  tr -d '\r' <"$1" | grep -qxF "$marker" &&
    openssl smime -pk7out -in "$1" 2>/dev/null | openssl pkcs7 -print_certs -noout 2>/dev/null |
    grep -q '^subject=CN = Test Deployment Owner, O = QRN Test'
}
sign=
if [ ! -e "$masthead" ]; then
  sign=1
elif [ -f "$deployment/root.pem" ] && ! verifies_here "$masthead"; then
  if signed_by_this_script "$masthead"; then
    echo "The test masthead $masthead was signed for another build's test roots: signing it again for this build"
    sign=1
  else
    # The relay judges it: this check may be stricter than the relay's.
    echo "The masthead $masthead does not verify under this build's test roots ($deployment), and this" \
      "script did not sign it, so it stays as it is. If the relay refuses it, put the masthead of the" \
      "deployment this build trusts there, or move the file away to have a test masthead signed." >&2
  fi
fi
if [ -n "$sign" ]; then
  if [ ! -f "$deployment/registrar.key" ]; then
    echo "No deployment masthead at $masthead, and this build trusts no test deployment: put the deployment's" \
      "masthead there." >&2
    exit 1
  fi
  work=$(mktemp -d)
  cp "$deployment/registrar.pem" "$deployment/registrar.key" "$work/"
  sh scripts/masthead-certificates.sh issue "$work" registrar owner "$owner_subject" 2048 "" 7300
  printf '%s\r\n' 'x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite' \
    'x-vendik-site-name: ActionSite' 'x-vendik-site-serial-number: 1' \
    'Content-Type: multipart/related; type="Application/x-Vendik-Site-Masthead"; boundary="PARTS"' '' \
    '--PARTS' 'Content-Type: text/plain' '' "$marker" '--PARTS--' >"$work/content.txt"
  openssl smime -sign -md sha256 -in "$work/content.txt" -signer "$work/owner.pem" -inkey "$work/owner.key" \
    -certfile "$work/registrar.pem" -out "$work/ActionSite.avdm"
  "${sudo[@]}" mkdir -p "$(dirname "$masthead")"
  # Beside the target and renamed over it: a reader never sees half a masthead.
  "${sudo[@]}" cp "$work/ActionSite.avdm" "$masthead.new"
  "${sudo[@]}" sync "$masthead.new"
  "${sudo[@]}" mv -f "$masthead.new" "$masthead"
  rm -rf "$work"
  echo "Signed a test deployment masthead into $masthead (for testing only)"
fi

# Passes the relay's standard output on; the curl hint follows its line "Listening on port N (...)", which
# it prints once it serves. Ctrl-C reaches the whole group: this reader outlives the relay's last line and
# leaves the exit status to it.
announce() {
  trap '' INT
  local line port
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
    "Listening on port "*)
      port=${line#Listening on port }
      port=${port%% *}
      echo "Try: curl http://127.0.0.1:$port/index.html"
      case $line in
      *HTTPS*) echo "  or over HTTPS (a generated certificate): curl -k https://127.0.0.1:$port/index.html" ;;
      esac
      ;;
    esac
  done
}

echo "Starting QRNRelay in the foreground; Ctrl-C stops it. It says \"Listening on port ...\" once it serves."
echo "The log is /var/log/QRNRelay.log; watch it with: ${sudo[*]:+sudo }tail -f /var/log/QRNRelay.log"
"${sudo[@]}" env QRNClientActionMastheadPath="$masthead" "$build/QRNRelay" -noservice | announce
