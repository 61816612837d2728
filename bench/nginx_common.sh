# Sourced by the bench scripts that measure this system against nginx (and wrk or curl) on loopback, from
# the top of the source tree: the packages, the build of the bench tools, a work directory whose processes
# and files go when the script ends, a document root, free ports, the first lines of an nginx configuration, nginx started
# in the foreground, waiting for an answer, wrk's figures, a server's CPU time, a certificate for HTTPS and the
# protocol a TLS client agrees on, and the ratios of the rounds and their median.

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
