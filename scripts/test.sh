#!/usr/bin/env bash
# Builds quendril and runs every test: the optimised build, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests
# under ThreadSanitizer, each fuzz target for a bounded time, and the
# benchmark's smoke mode. On a Debian machine it first installs, as root,
# the packages that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
install_packages "${build_packages[@]}" "${test_packages[@]}"

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "build/$dir" "$@" >/dev/null
  cmake --build "build/$dir" -j"$jobs"
}

run_tests() {
  ctest --test-dir "build/$1" --output-on-failure -j"$jobs" --timeout 600
}

configure_and_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests release

configure_and_build asan -DCMAKE_BUILD_TYPE=Debug -DQUENDRIL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests asan

configure_and_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRIL_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 run_tests tsan

configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRIL_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++
for fuzzer in build/fuzz/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  echo "fuzzing $name for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" "tests/fuzz/corpus/$name" \
    >"build/fuzz/$name.log" 2>&1 || { tail -n 60 "build/fuzz/$name.log"; rm -rf "$work"; exit 1; }
  grep -E '^stat::number_of_executed_units' "build/fuzz/$name.log" || true
  rm -rf "$work"
done

# The benchmark harness in its short form, so that it cannot rot.
bash bench/run.sh --smoke --quendril build/release/quendril
echo "all tests passed"
