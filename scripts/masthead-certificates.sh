#!/bin/sh
# Makes masthead certificates with the openssl command-line tool (not for production).
#   deployment DIR        two roots (root: 2048-bit, root4096: 4096-bit) and three action-site registrars
#                         (registrar and registrarEval under root, registrar4096 under root4096), each as
#                         BASE.der, BASE.pem and BASE.key in DIR; what exists already is kept.
#   issue DIR ISSUER BASE SUBJECT [BITS [SERIAL [DAYS [KEY]]]]
#                         a CA certificate BASE under DIR/ISSUER with the subject ("/CN=o/name=GatherURL:x"),
#                         a new key of BITS (2048) unless KEY names one, the serial (random) and DAYS (30).
#   leaf DIR ISSUER BASE SUBJECT
#                         the same, but not a CA: a content signer.
#   sign DIR SIGNER CONTENT OUT CERTS...
#                         "openssl smime -sign" of CONTENT by DIR/SIGNER, DER into OUT, with the extra
#                         certificates (DIR/BASE.pem each) in the message.
#   masthead DIR SIGNER CONTENT OUT CERTS...
#                         the same as the S/MIME text a masthead file holds (multipart/signed).
#   agent DIR             into a DIR holding the deployment: the files of an agent and its parent, for the
#                         end-to-end tests: clientca (the agent's CA, under root), computer (the agent's
#                         certificate, "name=ComputerID:4711"), parent (a server certificate of 127.0.0.1
#                         under clientca), owner (an action-site owner under registrar, signer of mastheads),
#                         signing (a "ServerSigningCertificate" under owner, so that it chains to the masthead's
#                         signers), foreignca (an unrelated root) with foreignparent (a server certificate of
#                         127.0.0.1 under it); for refusals, another deployment's owner under registrar
#                         (otherowner) with a computer (othercomputer) and a "ServerSigningCertificate"
#                         (othersigning), and a CA straight under root (rootca) with a computer
#                         (rootcomputer): these three leaves' .pem files hold their issuer after them.
# With QRN_TEST_KEY_POOL naming a directory (tests), each new key is taken from there by its size and BASE,
# made there first when missing: making the keys is most of the time of a test deployment.
set -e
tool=${OPENSSL:-openssl}
command=$1
shift

new_key() { # out bits base
  if [ -z "${QRN_TEST_KEY_POOL:-}" ]; then
    "$tool" genrsa -out "$1" "$2" 2>/dev/null
    return
  fi
  pooled="$QRN_TEST_KEY_POOL/rsa$2-$3.key"
  if [ ! -f "$pooled" ]; then
    mkdir -p "$QRN_TEST_KEY_POOL"
    # Made beside its place and linked into it: test processes running at once never read half a key, and
    # the first link wins, so all of them use one key of a name.
    "$tool" genrsa -out "$pooled.$$" "$2" 2>/dev/null
    ln "$pooled.$$" "$pooled" 2>/dev/null || [ -f "$pooled" ]
    rm -f "$pooled.$$"
  fi
  cp "$pooled" "$1"
}

ca_extensions() {
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n'
  printf 'subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
}

leaf_extensions() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\n'
  printf 'authorityKeyIdentifier=keyid\n'
}

server_extensions() {
  leaf_extensions
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n'
}

extra_certificates() { # dir signer base...: sets extra to the -certfile option of the other certificates
  extra=""
  into="$1/$2.extra.pem" from="$1"
  shift 2
  [ $# -gt 0 ] || return 0
  : > "$into"
  for base in "$@"; do cat "$from/$base.pem" >> "$into"; done
  extra="-certfile $into"
}

root() { # dir base subject bits
  [ -f "$1/$2.der" ] && return 0
  new_key "$1/$2.key" "$4" "$2"
  printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n' > "$1/$2.cnf"
  ca_extensions | sed '/authorityKeyIdentifier/d' >> "$1/$2.cnf"
  "$tool" req -x509 -new -key "$1/$2.key" -days 7300 -sha256 -subj "$3" -config "$1/$2.cnf" -extensions v3 \
    -out "$1/$2.pem"
  "$tool" x509 -in "$1/$2.pem" -outform DER -out "$1/$2.der"
}

issue() { # dir issuer base subject bits serial days key extensions-function
  dir=$1 issuer=$2 base=$3 subject=$4 bits=${5:-2048} serial=${6:-} days=${7:-30} key=${8:-}
  if [ -n "$key" ]; then
    cp "$key" "$dir/$base.key"
  else
    new_key "$dir/$base.key" "$bits" "$base"
  fi
  "$tool" req -new -key "$dir/$base.key" -subj "$subject" -out "$dir/$base.csr"
  $9 > "$dir/$base.ext"
  if [ -n "$serial" ]; then
    serial_option="-set_serial $serial"
  else
    serial_option="-CAcreateserial -CAserial $dir/$base.srl"
  fi
  # shellcheck disable=SC2086
  "$tool" x509 -req -in "$dir/$base.csr" -CA "$dir/$issuer.pem" -CAkey "$dir/$issuer.key" $serial_option \
    -days "$days" -sha256 -extfile "$dir/$base.ext" -out "$dir/$base.pem" 2>/dev/null
  "$tool" x509 -in "$dir/$base.pem" -outform DER -out "$dir/$base.der"
}

case $command in
deployment)
  dir=$1
  mkdir -p "$dir"
  root "$dir" root "/O=QRN Test/CN=QRN Test Root" 2048
  root "$dir" root4096 "/O=QRN Test/CN=QRN Test Root 4096" 4096
  [ -f "$dir/registrar.der" ] ||
    issue "$dir" root registrar "/O=QRN Test/CN=ActionSite Registrar: Test" 2048 1001 7300 "" ca_extensions
  [ -f "$dir/registrarEval.der" ] ||
    issue "$dir" root registrarEval "/O=QRN Test/CN=ActionSite RegistrarEval: Test" 2048 1002 7300 "" \
      ca_extensions
  [ -f "$dir/registrar4096.der" ] ||
    issue "$dir" root4096 registrar4096 "/O=QRN Test/CN=ActionSite Registrar: Test 4096" 4096 1003 7300 "" \
      ca_extensions
  ;;
issue)
  issue "$1" "$2" "$3" "$4" "${5:-}" "${6:-}" "${7:-}" "${8:-}" ca_extensions
  ;;
leaf)
  issue "$1" "$2" "$3" "$4" 2048 "" 30 "" leaf_extensions
  ;;
sign)
  dir=$1 signer=$2 content=$3 out=$4
  shift 4
  extra_certificates "$dir" "$signer" "$@"
  # shellcheck disable=SC2086
  "$tool" smime -sign -binary -md sha256 -in "$content" -signer "$dir/$signer.pem" -inkey "$dir/$signer.key" \
    $extra -outform DER -out "$out"
  ;;
masthead)
  dir=$1 signer=$2 content=$3 out=$4
  shift 4
  extra_certificates "$dir" "$signer" "$@"
  # shellcheck disable=SC2086
  "$tool" smime -sign -md sha256 -in "$content" -signer "$dir/$signer.pem" -inkey "$dir/$signer.key" $extra \
    -out "$out"
  ;;
agent)
  dir=$1
  issue "$dir" root clientca "/O=QRN Test/CN=QRN Test Client CA" 2048 "" 30 "" ca_extensions
  issue "$dir" clientca computer "/O=QRN Test/CN=QRN Test Computer/name=ComputerID:4711" 2048 "" 30 "" \
    leaf_extensions
  issue "$dir" clientca parent "/O=QRN Test/CN=127.0.0.1" 2048 "" 30 "" server_extensions
  issue "$dir" registrar owner "/CN=Action Owner/O=Org/name=Server:127.0.0.1" 2048 "" 30 "" ca_extensions
  issue "$dir" owner signing "/O=QRN Test/CN=ServerSigningCertificate Test" 2048 "" 30 "" leaf_extensions
  root "$dir" foreignca "/O=Elsewhere/CN=Foreign CA" 2048
  issue "$dir" foreignca foreignparent "/O=Elsewhere/CN=127.0.0.1" 2048 "" 30 "" server_extensions
  issue "$dir" registrar otherowner "/CN=Other Owner/O=Elsewhere/name=Server:127.0.0.3" 2048 "" 30 "" \
    ca_extensions
  issue "$dir" otherowner othercomputer "/O=Elsewhere/CN=Other Computer/name=ComputerID:4711" 2048 "" 30 "" \
    leaf_extensions
  issue "$dir" otherowner othersigning "/O=Elsewhere/CN=ServerSigningCertificate Other" 2048 "" 30 "" \
    leaf_extensions
  issue "$dir" root rootca "/O=QRN Test/CN=QRN Test Other CA" 2048 "" 30 "" ca_extensions
  issue "$dir" rootca rootcomputer "/O=QRN Test/CN=Root CA Computer/name=ComputerID:4711" 2048 "" 30 "" \
    leaf_extensions
  # Presented with their issuer, so that the handshake gives the relay every certificate of the chain.
  cat "$dir/otherowner.pem" >> "$dir/othercomputer.pem"
  cat "$dir/otherowner.pem" >> "$dir/othersigning.pem"
  cat "$dir/rootca.pem" >> "$dir/rootcomputer.pem"
  ;;
*)
  echo "usage: $0 deployment|issue|leaf|sign|masthead|agent ..." >&2
  exit 2
  ;;
esac
