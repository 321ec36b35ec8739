#!/bin/sh
# Starts a browser ($KELDRIN_BROWSER, with this script's arguments) in a private mount namespace
# in which /etc is an overlay of the machine's own and the browsers' policy folders are those
# below $KELDRIN_POLICY_ROOT: the browser reads what Keldrin wrote in a test's sandbox root, at the
# paths it reads on a real machine, and the machine's /etc stays as it is. Lines in
# $KELDRIN_HOSTS_LINES are added to its /etc/hosts. Needs root.
set -eu
: "${KELDRIN_BROWSER:?names the browser}" "${KELDRIN_POLICY_ROOT:?names the sandbox root}"
exec unshare --mount --propagation private -- sh -euc '
  root=$KELDRIN_POLICY_ROOT
  mkdir -p "$root/.overlay"
  layer=$(mktemp -d "$root/.overlay/XXXXXX")
  mkdir "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
  for dir in chromium/policies firefox/policies; do
    mkdir -p "/etc/$dir" "$root/etc/$dir"
    mount --bind "$root/etc/$dir" "/etc/$dir"
  done
  if [ -n "${KELDRIN_HOSTS_LINES-}" ]; then printf "%s\n" "$KELDRIN_HOSTS_LINES" >> /etc/hosts; fi
  exec "$KELDRIN_BROWSER" "$@"
' sh "$@"
