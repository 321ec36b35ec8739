#!/usr/bin/env bash
# How long the settings page waits for "/api/status" while the service is busy, measured on the
# real program (`keldrin run` on a sandbox root) with 40,000 remote sites:
#   idle       nothing else going on
#   locked     every 10-second pass finds a hosts file it cannot write (immutable: chattr +i)
#              and a line that overrides a blocked site, so each pass tries to rewrite it five
#              times
#   download   a download of the remote list that takes 20 seconds is in progress
#   passwords  one client tries wrong passwords as fast as the service answers
# Each phase runs wrk against /api/status; the p99 of the busy phases should stay within twice
# the idle p99. Needs root (chattr), wrk and node; the sandbox must be on a file system that
# knows chattr +i (ext4 here).
# Usage: bench/latency_bench.sh [KELDRIN_BINARY] [SECONDS_PER_PHASE]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/linux/keldrin}")
seconds=${2:-20}
conns=${KELDRIN_BENCH_CONNECTIONS:-8}
listPort=${KELDRIN_BENCH_LIST_PORT:-47191}

root=$(mktemp -d "$PWD/build/latency-bench.XXXXXX")
work=$(mktemp -d)
cleanup() {
  [ -n "${keldrin:-}" ] && kill -KILL "$keldrin" 2>/dev/null
  [ -n "${lister:-}" ] && kill "$lister" 2>/dev/null
  [ -n "${guesser:-}" ] && kill "$guesser" 2>/dev/null
  chattr -i "$root/etc/hosts" 2>/dev/null || true
  rm -rf "$root" "$work"
}
trap cleanup EXIT
mkdir -p "$root/etc"
printf '127.0.0.1 localhost\r\n' >"$root/etc/hosts"

# The remote list: 40,000 sites, answered at once or, in slow mode, after 20 seconds.
cat >"$work/list.mjs" <<'EOF'
import http from 'node:http';
import fs from 'node:fs';
const sites = Array.from({length: 40000}, (_, i) => `site-${i}.example`);
const body = JSON.stringify({ok: true, sites});
http.createServer((req, res) => {
  const slow = fs.existsSync(process.argv[3]);
  setTimeout(() => res.end(body), slow ? 20000 : 0);
}).listen(Number(process.argv[2]), '127.0.0.1');
EOF
node "$work/list.mjs" "$listPort" "$work/slow" &
lister=$!
until curl -s -o /dev/null "http://127.0.0.1:$listPort/"; do sleep 0.1; done

export KELDRIN_ROOT=$root KELDRIN_BACKEND_URL="http://127.0.0.1:$listPort/api"
data=$root/var/lib/keldrin
start() {
  rm -f "$data/ui-token"
  "$bin" run >/dev/null 2>&1 &
  keldrin=$!
  for _ in $(seq 200); do
    [ -s "$data/ui-token" ] && curl -s -o /dev/null "http://127.0.0.1:47123/" && break
    sleep 0.1
  done
  token=$(cat "$data/ui-token")
}
stop() {
  kill -KILL "$keldrin"
  wait "$keldrin" 2>/dev/null || true
  keldrin=
}
waitFor() {  # a number of lines "blocking updated" in the log: passes that wrote everything
  for _ in $(seq 1200); do
    [ "$(grep -c 'blocking updated' "$data/log.txt")" -ge "$1" ] && return
    sleep 0.1
  done
  echo "timed out waiting for $1; the log:" >&2
  cat "$data/log.txt" >&2
  exit 1
}
measure() {  # phase name
  wrk -t1 -c"$conns" -d"${seconds}s" --latency -H "X-Keldrin-Token: $token" \
    "http://127.0.0.1:47123/api/status" | awk -v phase="$1" '
      /Requests\/sec:/ { rps = $2 }
      /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
      /Non-2xx/ { errors += $NF } /Socket errors/ { errors += 1 }
      END { printf "%-10s %10s %10s %10s %7d\n", phase, rps, p50, p99, errors }'
}

printf '%-10s %10s %10s %10s %7s\n' phase 'req/s' p50 p99 errors
start
waitFor 2  # the first pass, then the one that blocked the remote list
measure idle

# A line that undoes the blocking: every pass wants to take it out and cannot.
printf '1.2.3.4 facebook.com\r\n' >>"$root/etc/hosts"
chattr +i "$root/etc/hosts"
sleep 10
measure locked
chattr -i "$root/etc/hosts"

# A download that hangs: the list is due again when the service starts.
stop
node -e '
  const fs = require("fs"); const p = process.argv[1];
  const s = JSON.parse(fs.readFileSync(p, "utf8")); delete s.remoteFetchedAt;
  fs.writeFileSync(p, JSON.stringify(s));' "$data/state.json"
touch "$work/slow"
start
sleep 10  # the first pass after the start reads the 30 MB hosts file
measure download
rm -f "$work/slow"

# Wrong passwords, one after the other as fast as they are answered.
curl -s -o /dev/null -H "Host: 127.0.0.1:47123" -H "X-Keldrin-Token: $token" \
  -H 'Content-Type: application/json' -d '{"old":"","new":"correct horse"}' \
  http://127.0.0.1:47123/api/password/set
cat >"$work/guess.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"password":"wrong horse"}'
wrk.headers["Content-Type"] = "application/json"
EOF
wrk -t1 -c1 -d"$((seconds + 5))s" -s "$work/guess.lua" -H "X-Keldrin-Token: $token" \
  "http://127.0.0.1:47123/api/protection/off" >"$work/guesses" &
guesser=$!
sleep 2
measure passwords
wait "$guesser"
guesser=
awk '/requests in/ { printf "# %s wrong passwords tried during the last phase\n", $1 }' "$work/guesses"
stop
