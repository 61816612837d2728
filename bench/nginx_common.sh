# Sourced by the bench scripts that measure this system against nginx, a python3 peer (and wrk or curl) on
# loopback, from the top of the source tree: the packages, the build of the bench tools, a work directory
# whose processes and files go when the script ends, a document root, free ports, the first lines of an nginx
# configuration, nginx started in the foreground, waiting for an answer, wrk's figures (with latency
# percentiles), a server's CPU time, a certificate for HTTPS and the protocol a TLS client agrees on, the
# ratios of the rounds and their median; for the POST loads, wrk's POST script, the python3 peer's server,
# the rounds of relay against peer, and the relay's critical lines.

# Installs the Debian packages not installed yet.
install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
}

# Release, no sanitizers: what the figures are about.
build=${BENCH_BUILD_DIR:-build-bench}
# Builds the bench tool $1 (with the further targets given) in $build.
# Built every time (nothing to do when it is current): a tool left from older sources would measure them.
build_bench_tool() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_BUILD_BENCH=ON -DQRN_BUILD_TESTS=OFF
  fi
  ninja -C "$build" -j4 "$@" >/dev/null
}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/nginx/logs"
chmod 755 "$work"

# The document root $work/root, readable by nginx's workers, with a file of random bytes for each pair of a
# name and a size given.
make_root() {
  mkdir -p "$work/root"
  chmod 755 "$work/root"
  while [ $# -ge 2 ]; do
    head -c "$2" /dev/urandom >"$work/root/$1"
    chmod 644 "$work/root/$1"
    shift 2
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The main context of a configuration: workers, connections per worker, the pid file's and the error log's
# names in $work/nginx and, when given, the open-file limit of the workers.
nginx_main() {
  echo "user root;"
  echo "worker_processes $1;"
  echo "daemon off;"
  echo "pid $work/nginx/$3;"
  echo "error_log $work/nginx/logs/$4;"
  if [ -n "${5:-}" ]; then
    echo "worker_rlimit_nofile $5;"
  fi
  echo "events { worker_connections $2; }"
}

# The http block of an nginx that stores each request body in a file of its own below $1
# (client_body_in_file_only) and answers 200 once the body is read, on 127.0.0.1:$2 with a body buffer of $3;
# further http-level lines in $4. "return 200" alone would answer before reading the body: the mirror module
# reads the body first (into its file), then the static module's refusal becomes the 200.
nginx_storing_bodies() {
  cat <<CONF
http {
  access_log off;
  keepalive_requests 1000000;${4:+
$4}
  client_body_temp_path $1;
  client_body_in_file_only on;
  client_body_buffer_size $3;
  server {
    listen 127.0.0.1:$2;
    root $work/root;
    log_not_found off;
    location / {
      mirror /stored;
      error_page 404 405 =200 @stored;
    }
    location = /stored {
      internal;
      return 204;
    }
    location @stored {
      return 200;
    }
  }
}
CONF
}

# Runs nginx in the foreground with the configuration file; it is stopped when the script ends.
start_nginx() {
  nginx -p "$work/nginx" -c "$1" &
  pids+=($!)
}

# Runs the command (its arguments the further ones) every tenth of a second until it succeeds; fails after
# ten seconds.
wait_until() {
  for _ in $(seq 1 100); do
    if "$@"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits until curl (the further arguments are its options) gets an answer from the URL.
wait_for_url() {
  if ! wait_until curl -s -o /dev/null "${@:2}" "$1"; then
    echo "nothing answers at $1" >&2
    exit 1
  fi
}

# Runs wrk with the arguments given; prints its requests per second, its non-2xx answers and its socket
# errors ("none" when it names none), separated by spaces.
wrk_figures() {
  local out rate non2xx errors
  out=$(wrk "$@")
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  errors=$(awk '/Socket errors:/ {$1 = $2 = ""; print $0}' <<<"$out")
  echo "$rate ${non2xx:-0} ${errors:-none}"
}

# The CPU time (user and system, in clock ticks) that the process and its children (an nginx master's
# worker) have used so far.
cpu_ticks() {
  local total=0 pid child
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    # The fields after the command's name, which may hold spaces: utime and stime are the 12th and 13th.
    child=$(sed 's/^.*) //' /proc/"$pid"/stat | awk '{print $12 + $13}')
    total=$((total + child))
  done
  echo "$total"
}
# CPU milliseconds per 1,000 requests from two readings of cpu_ticks and the count of requests between them.
cpu_per_thousand() {
  python3 -c 'import os, sys; t = (int(sys.argv[2]) - int(sys.argv[1])) * 1000 / os.sysconf("SC_CLK_TCK"); print("%.1f" % (t * 1000 / max(int(sys.argv[3]), 1)))' "$1" "$2" "$3"
}

# A self-signed EC P-256 certificate for 127.0.0.1 and localhost, with its key, as $work/tls/cert.pem and
# $work/tls/key.pem (readable by nginx's workers).
make_certificate() {
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" \
    2>/dev/null
  chmod 755 "$work/tls"
  chmod 644 "$work/tls/cert.pem" "$work/tls/key.pem"
}

# The protocol and cipher that the system's TLS client (the library wrk uses, with its defaults) agrees on
# with the server at port $1.
negotiated() {
  openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null |
    awk '/^New, / {sub(",", "", $2); print $2, $NF; exit}'
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "$1" "$2"; }
# The ratios of the rounds and their median, on one line.
print_ratios() {
  python3 -c 'import statistics, sys; r = [float(x) for x in sys.argv[1:]]; print("ratio  %s  median %.2fx" % (" ".join("%.2fx" % x for x in r), statistics.median(r)))' "$@"
}

# $tmpfs: a directory of its own "$2.XXXXXX" below $1 (a tmpfs, so that both servers write to memory), with
# "relay" and "nginx" (writable by nginx's workers) in it; removed when the script ends.
make_tmpfs() {
  tmpfs=$(mktemp -d "$1/$2.XXXXXX")
  chmod 755 "$tmpfs"
  trap 'cleanup; rm -rf "$tmpfs"' EXIT
  mkdir -p "$tmpfs/relay" "$tmpfs/nginx"
  chmod 777 "$tmpfs/nginx"
}

# Runs wrk with the arguments given (--latency among them); prints its requests per second, its non-2xx
# answers and its 50th and 99th latency percentiles, separated by spaces.
wrk_latency_figures() {
  local out non2xx
  out=$(wrk "$@")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") ${non2xx:-0} $(awk '$1 == "50%" {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}

# Writes $work/post.lua, a wrk script that POSTs the file $1 as the body of every request, with the header
# fields given as name=value.
write_post_script() {
  local field
  {
    echo "local f = assert(io.open(\"$1\", \"rb\"))"
    echo 'wrk.method = "POST"'
    echo 'wrk.body = f:read("*a")'
    echo 'f:close()'
    for field in "${@:2}"; do
      echo "wrk.headers[\"${field%%=*}\"] = \"${field#*=}\""
    done
  } >"$work/post.lua"
}

# Writes $work/peer.py, a python3 ThreadingHTTPServer (HTTP/1.1, kept alive) on 127.0.0.1, its port the
# first argument, that reads each POST's body and answers 200 with what answer_post(body, headers) returns:
# a content type (None for none) and the body's bytes. answer_post and what it needs come on stdin.
write_python_peer() {
  {
    echo "import sys"
    cat
    cat <<'PY'
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        content_type, content = answer_post(self.rfile.read(int(self.headers["Content-Length"])), self.headers)
        self.send_response(200)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        if content:
            self.wfile.write(content)

    def log_message(self, *arguments):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
  } >"$work/peer.py"
}

# Waits until the command $1 succeeds for each port given after $2 and before "--"; a port where it does not
# ends the script with "port P does not $2" and the files after "--".
wait_for_each() {
  local check=$1 what=$2 port ports=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    ports+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  for port in "${ports[@]}"; do
    if ! wait_until "$check" "$port"; then
      echo "port $port does not $what" >&2
      cat "$@" >&2
      exit 1
    fi
  done
}

# ROUNDS rounds ($rounds) of the caller's run (wrk_figures against the port given) on the relay's port $1,
# then on the peer's port $2, named $3 in the lines: prints per round the POSTs/s, non-2xx answers and socket
# errors of each, the ratio relay / peer and the load average, then the median ratio. The caller's
# before_run, where defined, runs before each run; its run_note, where defined, adds its text (given the
# port) to the figures of the run.
post_rounds() {
  local ratios=() round relay peer relay_note peer_note ratio
  for round in $(seq 1 "$rounds"); do
    if declare -F before_run >/dev/null; then before_run; fi
    relay=$(run "$1")
    relay_note=$(if declare -F run_note >/dev/null; then run_note "$1"; fi)
    if declare -F before_run >/dev/null; then before_run; fi
    peer=$(run "$2")
    peer_note=$(if declare -F run_note >/dev/null; then run_note "$2"; fi)
    ratio=$(python3 -c "print('%.2f' % (${relay%% *} / ${peer%% *}))")
    ratios+=("$ratio")
    echo "round $round: relay $(post_figures "$relay" "$relay_note"), $3 $(post_figures "$peer" "$peer_note")," \
      "ratio $ratio, load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  echo "median ratio relay / $3: $(median "${ratios[@]}")"
}
# wrk_figures' line $1 as post_rounds prints it, the note $2 added inside the brackets.
post_figures() {
  echo "${1%% *} POSTs/s (non-2xx $(cut -d' ' -f2 <<<"$1"), socket errors $(cut -d' ' -f3- <<<"$1")$2)"
}

# The first five lines of the relay's standard error $1 besides its "serving on" line, on standard error
# under the heading $2 (default "the relay's critical lines:"); with $3 "counted", each line once with its
# count.
show_critical_lines() {
  local heading="the relay's critical lines:"
  if grep -qv '^serving on' "$1"; then
    echo "${2:-$heading}" >&2
    if [ "${3:-}" = counted ]; then
      grep -v '^serving on' "$1" | sort | uniq -c | head -5 >&2
    else
      grep -v '^serving on' "$1" | head -5 >&2
    fi
  fi
}
