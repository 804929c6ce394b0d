#!/usr/bin/env bash
# scripts/test gives the suite's verdict, and CI runs nothing else: it must
# fail when the tests fail or leave anything in their TMPDIR, pass when they
# pass and leave nothing, and hand the parallelism and the skip of
# install-deps on.  It runs here in a scratch tree, with cmake, ctest,
# install-deps and check-docs replaced by stubs that do what each case says.
# Usage: test_script_test.sh SOURCE_DIR
set -uo pipefail
src=$1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hoist-test-script-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

tree=$scratch/tree
mkdir -p "$tree/scripts" "$scratch/bin"
cp "$src/scripts/test" "$tree/scripts/test"
printf '#!/bin/sh\ntouch "%s/install-deps-ran"\n' "$scratch" >"$tree/scripts/install-deps"
printf '#!/bin/sh\necho check-docs ran\nexit "${STUB_DOCS_STATUS:-0}"\n' >"$tree/scripts/check-docs"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
# ctest: leaves STUB_LEAVE (a path below build/PRESET/tmp) and exits with
# STUB_CTEST_STATUS; it records the parallelism it was given.
cat >"$scratch/bin/ctest" <<'STUB'
#!/bin/sh
preset=$2
echo "$CTEST_PARALLEL_LEVEL $CMAKE_BUILD_PARALLEL_LEVEL" >"$STUB_RECORD"
if [ -n "${STUB_LEAVE:-}" ]; then
  mkdir -p "$(dirname "build/$preset/tmp/$STUB_LEAVE")"
  echo left >"build/$preset/tmp/$STUB_LEAVE"
fi
exit "${STUB_CTEST_STATUS:-0}"
STUB
chmod +x "$tree/scripts/"* "$scratch/bin/"*

# run PRESETS CTEST_STATUS LEAVE [VAR=VALUE...]: scripts/test's status, its
# output in $scratch/out.
run() {
  local presets=$1 status=$2 leave=$3
  shift 3
  rm -rf "$tree/build" "$scratch/install-deps-ran"
  env -u CTEST_PARALLEL_LEVEL -u CMAKE_BUILD_PARALLEL_LEVEL PATH="$scratch/bin:$PATH" \
      HOIST_TEST_PRESETS="$presets" STUB_CTEST_STATUS="$status" STUB_LEAVE="$leave" \
      STUB_RECORD="$scratch/record" HOIST_SKIP_INSTALL_DEPS=1 "$@" \
      "$tree/scripts/test" >"$scratch/out" 2>&1
}

# The verdict: presets, ctest's status, what the tests leave; then the
# status scripts/test must give (0 or "fails") and a text its output holds.
cases=(
  "one|0||0|"
  "one|8||fails|"
  "one|0|left.txt|fails|  left.txt"
  "one|0|dir/inner|fails|  dir"
  "one|8|left.txt|fails|  left.txt"
  "one two|0||0|"
  "docs|0||0|check-docs ran"
)
for row in "${cases[@]}"; do
  IFS='|' read -r presets status leave want text <<<"$row"
  run "$presets" "$status" "$leave"
  got=$?
  if [[ $want == 0 && $got != 0 ]] || [[ $want == fails && $got == 0 ]]; then
    fail "presets '$presets', ctest status $status, left '$leave': status $got:"
    cat "$scratch/out"
  elif [[ -n $text ]] && ! grep -qF -- "$text" "$scratch/out"; then
    fail "presets '$presets', ctest status $status, left '$leave': no '$text' in:"
    cat "$scratch/out"
  fi
done

# A failing document check fails the run too.
STUB_DOCS_STATUS=1 run docs 0 "" STUB_DOCS_STATUS=1 && fail "a failing document check passed"

# The parallelism given reaches ctest and the builds; unset, it is the
# machine's cores.
run one 0 "" CTEST_PARALLEL_LEVEL=3 CMAKE_BUILD_PARALLEL_LEVEL=2
[[ $(cat "$scratch/record") == "3 2" ]] || fail "parallelism 3 and 2 reached ctest as $(cat "$scratch/record")"
run one 0 ""
[[ $(cat "$scratch/record") == "$(nproc) $(nproc)" ]] ||
    fail "unset parallelism reached ctest as $(cat "$scratch/record")"

# install-deps runs unless skipped.
run one 0 "" HOIST_SKIP_INSTALL_DEPS=
[[ -e $scratch/install-deps-ran ]] || fail "install-deps did not run"
run one 0 ""
[[ -e $scratch/install-deps-ran ]] && fail "install-deps ran with HOIST_SKIP_INSTALL_DEPS=1"

exit $((failures != 0))
