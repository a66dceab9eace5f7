#!/usr/bin/env bash
# The cold build of the three presets `make test` builds (dev: everything but
# the threaded test programs; tsan: threaded_tests; asan: parser_tests), one
# after the other in a clone, pinned to the given cores and as many jobs as
# cores: what a new CI machine pays before its cache holds anything. For
# each preset it prints the compile CPU (the sum of the compiles, from the
# build folder's .ninja_log), the CPU and wall time of the whole build
# beside CI's limit, the test count the preset's pass runs, and
# scripts/build-report's costliest units. It takes
# over an hour on two cores; run it on a machine that does nothing else on
# those cores.
#
#   bench/build/cold.sh [--empty-cache] CLONE [CORES] [presets...]
#                            (default cores 0,1; presets dev tsan asan)
#
# By default the compiler cache is off. With --empty-cache the presets share
# a compiler cache that starts empty (a folder of its own under
# CLONE/build, removed at the end): that is what a new CI machine has, and a
# compile that is byte for byte the same in two presets is then paid once.
# Such a hit shows in the .ninja_log as a compile of a few hundredths of a
# second, so the compile CPU counts the misses; each preset's line also gives
# the cache's hits and misses.
#
# CLONE is a checkout of its own (a worktree would share its build folders):
#   git clone /path/to/repo /tmp/cold && bench/build/cold.sh /tmp/cold 2,3
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
empty_cache=0
if [[ ${1:-} == --empty-cache ]]; then
  empty_cache=1
  shift
fi
if [[ $# -lt 1 || ! -d $1 ]]; then
  echo "usage: bench/build/cold.sh [--empty-cache] CLONE [CORES] [presets...]" >&2
  exit 2
fi
clone=$(cd "$1" && pwd)
cores=${2:-0,1}
shift $(( $# >= 2 ? 2 : 1 ))
presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(dev tsan asan)
limit_min=90

# Jobs: one per core in the list ("0,1", "2-3", "0,2-3").
jobs=0
IFS=, read -ra parts <<<"$cores"
for p in "${parts[@]}"; do
  if [[ $p == *-* ]]; then jobs=$(( jobs + ${p#*-} - ${p%-*} + 1 )); else jobs=$(( jobs + 1 )); fi
done

if (( empty_cache )); then
  unset CCACHE_DISABLE
  export CCACHE_DIR=$clone/build/cold-ccache
  rm -rf "$CCACHE_DIR"
  mkdir -p "$CCACHE_DIR"
  export CCACHE_MAXSIZE=100G
  trap 'rm -rf "$CCACHE_DIR"' EXIT
  cache_mode="compiler cache empty at the start, shared by the presets"
else
  export CCACHE_DISABLE=1
  cache_mode="compiler cache off"
fi
# The cache's hits and misses since the last call, as "hits H misses M".
cache_counts() {
  ccache --print-stats | awk '
    /^(direct|preprocessed)_cache_hit\t/ { h += $2 }
    /^cache_miss\t/ { m += $2 }
    END { printf "hits %d misses %d", h, m }'
  ccache --zero-stats >/dev/null
}
target_of() {
  case $1 in
    dev) echo all ;;
    tsan) echo threaded_tests ;;
    asan) echo parser_tests ;;
    *) echo "cold.sh: unknown preset $1" >&2; exit 2 ;;
  esac
}
# The configure flags of each preset as `make test` passes them: its dev pass
# leaves out the programs the tsan pass builds and runs.
flags_of() {
  case $1 in
    dev) echo "-DQN_SKIP_THREADED_TESTS=ON" ;;
    *) echo "" ;;
  esac
}
label_of() {
  case $1 in
    tsan) echo "-L threaded" ;;
    asan) echo "-L parser" ;;
    *) echo "" ;;
  esac
}

summary=()
total_compile=0
total_wall=0
echo "cold build of $(git -C "$clone" rev-parse --short HEAD) in $clone on cores $cores ($jobs jobs), $cache_mode"
for preset in "${presets[@]}"; do
  target=$(target_of "$preset")
  bdir=$clone/build/$preset
  rm -rf "$bdir"
  log=$clone/build/cold-$preset.log
  mkdir -p "$clone/build"
  echo
  echo "== $preset (target $target), started $(date -u +%H:%M:%S)"
  (( empty_cache )) && ccache --zero-stats >/dev/null
  # shellcheck disable=SC2046
  (cd "$clone" && taskset -c "$cores" cmake --preset "$preset" $(flags_of "$preset") >"$log" 2>&1)
  # %e wall, %U user and %S system CPU seconds of the build and its children.
  if ! /usr/bin/time -f '%e %U %S' -o "$bdir/cold-time" \
      taskset -c "$cores" cmake --build "$bdir" -j "$jobs" --target "$target" >>"$log" 2>&1; then
    echo "cold.sh: the $preset build failed; see $log" >&2
    tail -20 "$log" >&2
    exit 1
  fi
  read -r wall user sys <"$bdir/cold-time"
  report=$("$here/scripts/build-report" "$bdir" 10)
  compile_s=$(awk '/^Total compile CPU:/ { gsub(/\(/, "", $6); print $6 }' <<<"$report")
  # shellcheck disable=SC2046
  tests=$(cd "$bdir" && ctest -N $(label_of "$preset") 2>/dev/null | awk '/^Total Tests:/ { print $3 }')
  echo "$report"
  line=$(awk -v p="$preset" -v c="$compile_s" -v u="$user" -v s="$sys" -v w="$wall" -v t="${tests:-?}" \
    'BEGIN { printf "%-5s compile %6.1f CPU-min   build %6.1f CPU-min   wall %6.1f min   tests %s", p, c / 60, (u + s) / 60, w / 60, t }')
  (( empty_cache )) && line+="   cache $(cache_counts)"
  echo "$line"
  summary+=("$line")
  total_compile=$(awk -v a="$total_compile" -v b="$compile_s" 'BEGIN { print a + b }')
  total_wall=$(awk -v a="$total_wall" -v b="$wall" 'BEGIN { print a + b }')
done

echo
echo "== summary ($(git -C "$clone" rev-parse --short HEAD), cores $cores)"
printf '%s\n' "${summary[@]}"
awk -v c="$total_compile" -v w="$total_wall" -v l="$limit_min" \
  'BEGIN { printf "all   compile %6.1f CPU-min   wall %6.1f min of the %d-minute limit (builds only; the tests run after)\n", c / 60, w / 60, l }'
