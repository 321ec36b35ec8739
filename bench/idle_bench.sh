#!/usr/bin/env bash
# Whole-process cost of an idle Keldrin: runs `keldrin run` on a sandbox root for a fixed time
# with the built-in lists and reports its CPU time per hour and its peak memory, beside `sleep`
# for the same time as the floor.
# Usage: bench/idle_bench.sh [seconds] [path to keldrin]   (default 60 s, build/linux/keldrin)
set -euo pipefail
seconds=${1:-60}
bin=${2:-$(dirname "$0")/../build/linux/keldrin}
root=$(mktemp -d)
trap 'kill -9 $pid 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/etc"
printf '127.0.0.1 localhost\r\n' > "$root/etc/hosts"

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# CPU time (user + system) of a running process since `start` ticks at `warm` seconds, and its
# peak resident memory. The first seconds (the first pass) are reported apart from the idle rate.
measure() {
  local pid=$1 name=$2 start=$3 warm=$4 now
  now=$(ticks "$pid")
  awk -v t0="$start" -v t1="$now" -v hz="$hz" -v s="$seconds" -v w="$warm" -v name="$name" \
    -v hwm="$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")" \
    'BEGIN { printf "%-8s start-up %.3f s CPU; idle %.3f s CPU in %d s = %.3f s per hour; peak memory %.1f MiB\n",
             name, t0 / hz, (t1 - t0) / hz, s - w, (t1 - t0) / hz * 3600 / (s - w), hwm / 1024 }'
}

# The port must be free for the page; a closed port keeps the remote list from the network.
KELDRIN_ROOT=$root KELDRIN_BACKEND_URL=http://127.0.0.1:9/ "$bin" run &
pid=$!
warm=5
sleep $warm
start=$(ticks $pid)
sleep "$((seconds - warm))"
measure $pid keldrin "$start" $warm
kill -9 $pid
wait $pid 2>/dev/null || true

sleep "$((seconds + 1))" &
pid=$!
sleep $warm
start=$(ticks $pid)
sleep "$((seconds - warm))"
measure $pid sleep "$start" $warm
