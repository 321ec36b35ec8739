#!/bin/sh
# The Linux program is built hardened, as checksec reads it from the file: full RELRO, a stack
# canary, NX, PIE and FORTIFY. Usage: checksec.sh CHECKSEC PROGRAM
set -eu
report=$("$1" --output=json --file="$2")
echo "$report"
failed=0
for want in '"relro":"full"' '"canary":"yes"' '"nx":"yes"' '"pie":"yes"' '"fortify_source":"yes"'; do
  case $report in
    *"$want"*) ;;
    *) echo "checksec: $2 lacks $want"; failed=1 ;;
  esac
done
exit $failed
