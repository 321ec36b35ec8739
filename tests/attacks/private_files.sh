#!/usr/bin/env bash
# Re-runs the attacks on Keldrin's own files against the real binary on sandbox roots and prints
# what they got: the modes files and folders are given under a wide-open umask, whether another
# local user can read the state file (the password's hash and salt) or plant links where the
# service writes, whether the service writes through links planted there (by a user while a
# folder was open, simulated as root), and what `status` tells such a user.
#
# Needs root (the other user is `nobody`, through setpriv) and port 47123:
#   flock /tmp/keldrin-port47123.lock tests/attacks/private_files.sh [rounds] [path to keldrin]
# (default 20 rounds, build/linux/keldrin).
set -euo pipefail
rounds=${1:-20}
src_bin=${2:-$(dirname "$0")/../../build/linux/keldrin}
[ "$(id -u)" = 0 ] || { echo "run as root: the other user's attempts need setpriv" >&2; exit 1; }

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
chmod 0755 "$work"
# A copy the other user may run, wherever the build tree is.
bin=$work/keldrin
cp "$src_bin" "$bin"
chmod 0755 "$bin"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

new_root() {
  root=$(mktemp -d -p "$work")
  chmod 0755 "$root"
  data=$root/var/lib/keldrin
  policies=$root/etc/chromium/policies/managed
}

# Starts `keldrin run` under the umask and waits until its first pass has written everything;
# fails when it does not come up within 10 seconds.
start() {
  local mask=$1
  (umask "$mask" && KELDRIN_ROOT=$root KELDRIN_BACKEND_URL=http://127.0.0.1:9/ exec "$bin" run) \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    if [ -s "$data/ui-token" ] && [ -e "$policies/keldrin.json" ] && api GET status >/dev/null 2>&1; then
      return
    fi
    sleep 0.1
  done
  return 1
}
must_start() { start "$1" || { echo "keldrin did not come up" >&2; exit 1; }; }
stop() { kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=; }
api() {
  local method=$1 route=$2 body=${3:-}
  curl -fsS -X "$method" -H "X-Keldrin-Token: $(cat "$data/ui-token" 2>/dev/null)" \
    -H 'Content-Type: application/json' ${body:+--data "$body"} \
    "http://127.0.0.1:47123/api/$route"
}
mode() { stat -c %a "$1"; }

echo "== 1. Modes under a wide-open umask"
for mask in 000 022; do
  new_root
  must_start "$mask"
  stop
  printf 'umask %s:' "$mask"
  for f in etc etc/chromium/policies/managed etc/chromium/policies/managed/keldrin.json var/lib/keldrin var/lib/keldrin/state.json \
    var/lib/keldrin/log.txt var/lib/keldrin/ui-token; do
    printf ' %s=%s' "${f#var/lib/keldrin/}" "$(mode "$root/$f")"
  done
  echo
done

echo "== 2. Another local user against the running service (umask 000)"
new_root
must_start 000
if as_nobody cat "$data/state.json" >/dev/null 2>&1; then read_state=yes; else read_state=no; fi
echo "reads state.json (password hash and salt): $read_state"
planted=0
tried=0
for link in "$data/state.json.tmp" "$data/ui-token.tmp" "$policies/../.keldrin.json.tmp" \
  "$data/log.txt.old" "$data/planted" "$policies/planted"; do
  tried=$((tried + 1))
  if as_nobody ln -s /etc/shadow "$link" 2>/dev/null; then planted=$((planted + 1)); fi
done
echo "links planted in the service's folders: $planted of $tried"
status_as_nobody() {
  local out code=0
  out=$(KELDRIN_ROOT=$root as_nobody "$bin" status 2>&1) || code=$?
  echo "$out (exit $code)"
}
echo "status as that user: $(status_as_nobody)"
stop
echo "status as that user, service stopped: $(status_as_nobody)"

echo "== 3. Links planted where the service writes (as root: a folder left open by an older version)"
new_root
mkdir -p "$data" "$policies"
victim=$root/victim
printf 'precious\n' > "$victim"
chmod 0600 "$victim"
before=$(sha256sum < "$victim")
links=("$data/state.json.tmp" "$data/ui-token.tmp" "$policies/../.keldrin.json.tmp"
  "$data/state.json" "$data/ui-token" "$data/log.txt" "$data/log.txt.old")
through=0
writes=0
failed=0
for round in $(seq "$rounds"); do
  for link in "${links[@]}"; do
    rm -f "$link"
    ln -s "$victim" "$link"
  done
  # Every writer once more: a custom site (state, policies), a log line and a fresh token. (A
  # version that writes through the links may not come up at all.)
  if start 000; then
    api POST sites/add "{\"site\":\"round$round.example\"}" >/dev/null 2>&1 || true
  else
    failed=$((failed + 1))
  fi
  stop
  writes=$((writes + ${#links[@]}))
  [ "$(sha256sum < "$victim")" = "$before" ] || through=$((through + 1))
done
echo "rounds: $rounds (the service did not come up in $failed); links planted: $writes;" \
  "rounds in which the victim changed: $through"
still=0
for f in state.json ui-token log.txt; do [ -L "$data/$f" ] && still=$((still + 1)); done
echo "links left at the files the service writes: $still of 3"
