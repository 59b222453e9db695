#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# end-to-end suites, the unit suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency suites under ThreadSanitizer,
# each fuzz target for a short time, and the Debian package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TANDREL_TEST_BUILD_ROOT:-$root/build-test}
fuzz_seconds=${TANDREL_FUZZ_SECONDS:-60}
jobs=$(nproc)
mkdir -p "$out"

"$root/scripts/install-deps.sh"

# The layer check reads the release tree's compile database, so that tree is
# configured first; its build below finds it configured.
release_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_WERROR=ON)
echo "== layers (includes against docs/architecture.md and the CMake libraries)"
cmake -S "$root" -B "$out/release" -G Ninja "${release_options[@]}" >"$out/release.configure.log" 2>&1 ||
  { cat "$out/release.configure.log"; exit 1; }
python3 "$root/scripts/check-layers.py" "$out/release" "$root"

# Each tree is built and then tested, so that on a small disk a tree can go
# once its tests ran (free_tree_when_short) before the next one is built.
min_free_gib=${TANDREL_TEST_MIN_FREE_GIB:-30}
free_tree_when_short() {
  local free_gib
  free_gib=$(df --output=avail -BG "$out" | tail -n 1 | tr -dc '0-9')
  if [ "$free_gib" -lt "$min_free_gib" ]; then
    echo "Only ${free_gib} GiB free: removing $1 after its tests."
    rm -rf "$1"
  fi
}

status=0
passed=0
failed=0
# Runs ctest, echoing its output, and adds its counts to the totals.
run_ctest() {
  local log
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  rm -f "$log"
  return "$rc"
}

echo "== build (warnings are errors)"
"$root/scripts/build.sh" "$out/release" "${release_options[@]}"

echo "== tests"
run_ctest --test-dir "$out/release" -j "$jobs" --output-on-failure || status=1

# -O1, as AddressSanitizer advises: a third of -O0's size, and faster.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
"$root/scripts/build.sh" "$out/asan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" -DTANDREL_WERROR=ON -DTANDREL_SANITIZE=address,undefined -DTANDREL_BENCH=OFF

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer (unit suites)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest --test-dir "$out/asan" -j "$jobs" --output-on-failure -LE 'e2e|no-asan' || status=1
free_tree_when_short "$out/asan"

echo "== ThreadSanitizer build"
"$root/scripts/build.sh" "$out/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_WERROR=ON \
  -DTANDREL_SANITIZE=thread -DTANDREL_BENCH=OFF

echo "== tests under ThreadSanitizer (concurrency suites)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_ctest --test-dir "$out/tsan" -j "$jobs" --output-on-failure -L tsan --no-tests=ignore || status=1
free_tree_when_short "$out/tsan"

echo "== fuzz build (clang)"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_WERROR=ON \
  -DTANDREL_FUZZ=ON -DTANDREL_SANITIZE=address,undefined -DTANDREL_BENCH=OFF -DTANDREL_TESTS=OFF

echo "== fuzzing, ${fuzz_seconds} s per target, all targets at once"
"$root/scripts/fuzz-run.sh" "$out/fuzz" "$out" "$fuzz_seconds" || status=1
free_tree_when_short "$out/fuzz"
free_tree_when_short "$out/release"

echo "== Debian package: build, lintian, contents, the unpacked tree"
package_start=$SECONDS
if deb=$(TANDREL_PACKAGE_DIR="$out/package" "$root/scripts/package.sh" | tail -n 1); then
  "$root/tests/package/check_package.sh" "$deb" || status=1
else
  echo "The package did not build."
  status=1
fi
echo "package stage: $((SECONDS - package_start)) s"

[ $status -eq 0 ] && echo "All test stages passed." || echo "Some test stage failed."
echo "tests: $passed passed, $failed failed"
exit $status
