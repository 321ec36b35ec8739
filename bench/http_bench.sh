#!/usr/bin/env bash
# Requests per second and latency of "/api/status" over loopback with many connections at once,
# with the built-in lists and with 40,000 remote sites, beside "/floor": a fixed reply of the
# same size from the same server, which is what the server costs without the App.
# Needs wrk (scripts/setup installs it).
# Usage: bench/http_bench.sh [BUILD_DIR] [SECONDS_PER_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
seconds=${2:-5}
port=${KELDRIN_BENCH_PORT:-47190}

cmake --build "$build" --target keldrin_http_bench_server >/dev/null
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
out=$(mktemp)
trap 'rm -f "$out"' EXIT

printf '%-7s %-12s %5s %10s %9s %9s %9s %7s\n' remote path conns 'req/s' p50 p90 p99 errors
for remote in 0 40000; do
  "$build/keldrin_http_bench_server" "$port" "$remote" "$token" >"$out" &
  pid=$!
  for _ in $(seq 300); do
    grep -q '^ready' "$out" && break
    kill -0 "$pid" 2>/dev/null || { echo "bench server failed" >&2; exit 1; }
    sleep 0.1
  done
  sed 's/^ready: /# /' "$out"
  for path in /floor /api/status; do
    for conns in 64 256; do
      wrk -t1 -c"$conns" -d"${seconds}s" --latency -H "X-Keldrin-Token: $token" \
        "http://127.0.0.1:$port$path" | awk -v remote="$remote" -v path="$path" -v c="$conns" '
          /Requests\/sec:/ { rps = $2 }
          /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
          /Non-2xx/ { errors += $NF } /Socket errors/ { errors += 1 }
          END { printf "%-7s %-12s %5s %10s %9s %9s %9s %7d\n", remote, path, c, rps, p50, p90, p99, errors }'
    done
  done
  kill -TERM "$pid"
  wait "$pid"
done
