#!/usr/bin/env bash
# Shows that the fuzz targets catch wrong values, not only crashes. Each
# patch in planted/ plants one fault, a one-line change to the real source;
# its first lines name the target that must catch it ("Target: NAME") and
# the fault. For each one, in a scratch copy of this tree, the patch is
# applied, only that target is configured and built (the clang tree of
# clang/CMakeLists.txt), and it runs as ctest runs it (run_fuzz.sh, from its
# seeds, with an empty corpus) for FUZZ_SECONDS (in the environment, else
# the default of CMakeLists.txt here; a SHORT target half of it). A finding
# is CAUGHT, with the seconds the run took to it; a run that ends clean is
# MISSED.
#
#   tests/fuzz/planted_faults.sh [-j N] [--clean] [--keep] [FAULT...]
#
# FAULT: names of patches in planted/ (without .patch), else all of them.
# -j N: faults at once (default 1; each build uses BUILD_JOBS, default 4).
# --clean: first runs each target needed unpatched, which must find nothing.
# --keep: keeps the scratch trees (under PLANTED_SCRATCH, default a new
# directory in TMPDIR).
# Exit status: 0 all caught, 1 one missed (or a clean run found something),
# 2 a patch that no longer applies, a failed build or a bad argument.
# Not run by ctest: it builds one tree for each fault.
set -euo pipefail
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$fuzz_dir/../.." && pwd)

parallel=1 clean=0 keep=0 names=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) parallel=${2:?-j needs a number}; shift 2 ;;
    -j*) parallel=${1#-j}; shift ;;
    --clean) clean=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
build_jobs=${BUILD_JOBS:-4}
ci_seconds=$(sed -n 's/^set(FUZZ_SECONDS \([0-9]*\) CACHE.*/\1/p' "$fuzz_dir/CMakeLists.txt")
seconds=${FUZZ_SECONDS:-$ci_seconds}
for n in "$parallel" "$build_jobs" "$seconds"; do
  if ! [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "-j, BUILD_JOBS and FUZZ_SECONDS must be whole numbers above 0, not '$n'" >&2
    exit 2
  fi
done

patches=()
if [ ${#names[@]} -eq 0 ]; then
  patches=("$fuzz_dir"/planted/*.patch)
else
  for n in "${names[@]}"; do
    p=$fuzz_dir/planted/${n%.patch}.patch
    [ -f "$p" ] || { echo "no planted fault $n" >&2; exit 2; }
    patches+=("$p")
  done
fi

cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
[ -n "$cxx" ] && [ -n "$cc" ] || { echo "clang is missing: run scripts/setup.sh" >&2; exit 2; }
zlib=${ZLIB_SOURCE_DIR:-$top/.cache/zlib-src}
if [ ! -f "$zlib/inflate.c" ]; then
  "$top/scripts/fetch-zlib.sh" "$top/.cache" >&2
  zlib=$top/.cache/zlib-src
fi

scratch=${PLANTED_SCRATCH:-$(mktemp -d "${TMPDIR:-/tmp}/planted-faults.XXXXXX")}
mkdir -p "$scratch"
# A scratch directory of our own goes when all is well, or on an interrupt.
own_scratch=0
if [ "$keep" -eq 0 ] && [ -z "${PLANTED_SCRATCH:-}" ]; then
  own_scratch=1
  trap 'rm -rf "$scratch"; exit 130' INT TERM
fi

field() { sed -n "s/^$2: //p" "$1" | head -n 1; }

# run_one NAME PATCH|-: one scratch tree, its target built and run; the
# result line is printed and kept in $scratch/NAME.result.
run_one() {
  local name=$1 patch=$2 dir=$scratch/$1 target line max_len length limit
  local log=$dir/log status=0 start end took reason
  rm -rf "$dir"
  mkdir -p "$dir/src"
  result() { echo "$1" | tee "$scratch/$name.result"; }
  if [ "$patch" = - ]; then
    target=${name#clean-}
  else
    target=$(field "$patch" Target)
  fi
  line=$(grep -E "^fuzz_target\($target[[:space:]]" "$fuzz_dir/targets.cmake" || true)
  if [ -z "$target" ] || [ -z "$line" ]; then
    result "ERROR   $name: no fuzz target '$target' in targets.cmake"
    return
  fi
  max_len=$(sed -E 's/.*MAX_LEN[[:space:]]+([0-9]+).*/\1/' <<<"$line")
  length=full limit=$seconds
  if [[ $line =~ [[:space:]]SHORT([[:space:]]|\)) ]]; then
    length=short limit=$(( (seconds + 1) / 2 ))
  fi

  tar -C "$top" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$dir/src" -xf -
  if [ "$patch" != - ] && ! patch -d "$dir/src" -p1 --batch --forward --fuzz=0 --silent \
       <"$patch" >"$log" 2>&1; then
    result "ERROR   $name: the patch no longer applies (see $log)"
    return
  fi
  if ! { cmake -S "$dir/src/tests/fuzz/clang" -B "$dir/build" -DCMAKE_C_COMPILER="$cc" \
           -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DZLIB_SOURCE_DIR="$zlib" &&
         cmake --build "$dir/build" --target "$target" -j "$build_jobs"; } >>"$log" 2>&1; then
    result "ERROR   $name: the build of $target failed (see $log)"
    return
  fi

  start=$(date +%s.%N)
  FUZZ_SECONDS=$seconds "$dir/src/tests/fuzz/run_fuzz.sh" "$dir/build/$target" \
    "$dir/build/seeds/$target" "$dir/corpus" "$dir/findings" "$seconds" "$length" "$max_len" \
    >>"$log" 2>&1 || status=$?
  end=$(date +%s.%N)
  took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  reason=$(grep -m 1 -E 'fuzz finding:|ERROR: (Address|Leak)Sanitizer|runtime error:|deadly signal' \
           "$log" | sed -E 's/^.*(fuzz finding: |ERROR: |runtime error: )//' | cut -c1-90 || true)
  if [ "$patch" = - ]; then
    if [ "$status" -eq 0 ]; then
      result "CLEAN   $name: $target found nothing in ${took} s"
    else
      result "FINDING $name: $target unpatched: ${reason:-status $status} (see $log)"
    fi
  elif [ "$status" -eq 0 ]; then
    result "MISSED  $name: $target found nothing in its ${limit} s"
  elif [ -n "$(ls -A "$dir/findings" 2>/dev/null)" ]; then
    result "CAUGHT  $name: $target in ${took} s of ${limit}: $reason"
  else
    result "ERROR   $name: $target ended with status $status and no finding (see $log)"
  fi
  if [ "$keep" -eq 0 ]; then
    rm -rf "$dir/build" "$dir/src"
  fi
}

echo "Planted faults: ${#patches[@]}, FUZZ_SECONDS=$seconds, $parallel at a time," \
     "builds with -j$build_jobs, in $scratch"
jobs_list=()
if [ "$clean" -eq 1 ]; then
  for t in $(for p in "${patches[@]}"; do field "$p" Target; done | sort -u); do
    jobs_list+=("clean-$t:-")
  done
fi
for p in "${patches[@]}"; do
  jobs_list+=("$(basename "$p" .patch):$p")
done

running=0
for job in "${jobs_list[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "${job%%:*}" "${job#*:}" &
  running=$((running + 1))
done
wait

missed=0 broken=0
for job in "${jobs_list[@]}"; do
  r=$(cat "$scratch/${job%%:*}.result" 2>/dev/null || echo "ERROR   ${job%%:*}: no result")
  case $r in
    CAUGHT*|CLEAN*) ;;
    MISSED*|FINDING*) missed=$((missed + 1)) ;;
    *) broken=$((broken + 1)) ;;
  esac
done
echo "Summary:"
for job in "${jobs_list[@]}"; do
  cat "$scratch/${job%%:*}.result" 2>/dev/null || true
done
if [ "$broken" -gt 0 ] || [ "$missed" -gt 0 ]; then
  echo "Logs kept in $scratch"
  [ "$broken" -gt 0 ] && exit 2
  exit 1
fi
if [ "$own_scratch" -eq 1 ]; then
  rm -rf "$scratch"
fi
