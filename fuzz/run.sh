#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 into build/fuzz (one tree, kept between runs and
# shared by every Linux preset's `fuzz` test) and runs each for a fixed number of inputs, from
# its seed corpus in fuzz/corpus/<target>, with a fixed seed. A crash, a leak, undefined
# behaviour or a broken property fails the run; the input that did it is kept in build/fuzz/found.
#
# Usage: fuzz/run.sh [PART/PARTS [SCALE]]
#   PART/PARTS  runs one share of every target's inputs, from a seed of its own (default 1/1):
#               each Linux preset's test runs one share, so a CI run fuzzes the whole number once
#               in all and every preset's inputs differ.
#   SCALE       multiplies every target's number of inputs (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
share=${1:-1/1}
part=${share%/*}
parts=${share#*/}
scale=${2:-1}

# Inputs per target: together a few minutes on a 2-core CI machine. The request target runs an
# App, whose actions hash passwords and run passes; the others are pure functions or small files.
declare -A runs=(
  [sites]=150000
  [hosts]=15000
  [request]=12000
  [state]=24000
  [policies]=24000
  [reply]=90000
)

tree=build/fuzz
mkdir -p "$tree"
(
  # One build at a time, whichever preset's test asks for it.
  flock 9
  cmake -S . -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELDRIN_FUZZ=ON >/dev/null
  cmake --build "$tree" -j2
) 9>"$tree.lock"

# Files the targets write (state files, a sandbox root) go to memory where the machine has it:
# every save is synced.
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/keldrin-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$tree/found"

failed=0
for target in sites hosts request state policies reply; do
  n=$((runs[$target] * scale / parts))
  mkdir -p "$work/$target/corpus" "$work/$target/tmp"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  start=$SECONDS
  # New inputs go to the scratch corpus (the first folder); the seeds are only read.
  if TMPDIR="$work/$target/tmp" "$tree/fuzz_$target" -seed="$part" -runs="$n" -max_len=16384 \
      -artifact_prefix="$tree/found/$target-" "${dict[@]}" -print_final_stats=1 \
      "$work/$target/corpus" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    echo "fuzz $target: $n inputs, $((SECONDS - start)) s," \
      "$(grep -o 'stat::new_units_added: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$') new" \
      "inputs found, nothing broken"
  else
    failed=1
    echo "fuzz $target: FAILED after $((SECONDS - start)) s"
    tail -n 40 "$work/$target.log"
  fi
done
exit "$failed"
