#!/usr/bin/env bash
# Runs scripts/check-layers.py on the tree and on copies of it, each with one
# planted fault, and checks what it reports, against the compile database of
# a configured build tree. Usage: check_layers_test.sh <root> <build dir>
set -euo pipefail
root=$1
build=$2
check=$root/scripts/check-layers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

python3 "$check" "$build" "$root" >"$work/out" 2>&1 || fail "the tree breaks its layers: $(cat "$work/out")"

# One case a line: the file changed (or made), the line appended to it, and
# the report expected for it (the changed file's last line, so the number is
# known).
cases=(
  "src/base/log.cc|#include \"ui/companion_theme.h\"|layer base includes \"ui/companion_theme.h\" of the higher layer ui"
  "src/base/log.cc|#include <ui/companion_theme.h>|layer base includes <ui/companion_theme.h> of the higher layer ui"
  "src/runtime/extra/x.cc|#include \"runtime/companion_video_route.h\"|no target of the build compiles it"
  "src/runtime/companion_video_route.h|#include \"app/companion_configuration.h\"|layer runtime includes \"app/companion_configuration.h\" of the higher layer app"
  "src/platform/procnet/tcp_listen_table.cc|#include \"network/connection.h\"|tandrel_platform_procnet includes \"network/connection.h\" of tandrel_network, which src/platform/procnet/CMakeLists.txt does not list"
  "src/ui/menu/companion_menu_view.cc|#include \"files/transfer_registry.h\"|tandrel_ui_menu includes \"files/transfer_registry.h\" of tandrel_files, which src/ui/menu/CMakeLists.txt does not list"
  "src/base/CMakeLists.txt|target_link_libraries(tandrel_base PUBLIC tandrel_ui)|layer base lists tandrel_ui of the higher layer ui"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  copy=$work/tree
  rm -rf "$copy"
  mkdir -p "$copy/docs"
  cp -r "$root/src" "$copy/src"
  cp "$root/docs/architecture.md" "$copy/docs/"
  mkdir -p "$(dirname "$copy/$file")"
  echo "$line" >>"$copy/$file"
  where="$file:$(wc -l <"$copy/$file"): "
  [[ $file == */CMakeLists.txt ]] && where="$file:1: "
  if python3 "$check" "$build" "$copy" >"$work/out" 2>&1; then
    fail "$file with '$line' passes"
  elif ! grep -qxF "$where$expected" "$work/out"; then
    fail "$file with '$line' is not reported as '$where$expected'; the report: $(cat "$work/out")"
  elif grep '^src/' "$work/out" | grep -qvF "$file:"; then
    fail "$file with '$line' reports another file too: $(cat "$work/out")"
  fi
done

# A folder the layer table does not name is a fault of its own.
rm -rf "$work/tree"
mkdir -p "$work/tree/docs"
cp -r "$root/src" "$work/tree/src"
grep -v '^| base |' "$root/docs/architecture.md" >"$work/tree/docs/architecture.md"
if python3 "$check" "$build" "$work/tree" >"$work/out" 2>&1 || ! grep -q '^src/base/base64.cc:1: ' "$work/out"; then
  fail "a folder without a layer is not reported: $(cat "$work/out")"
fi

# A source file compiled into a library of another layer (as a
# target_sources from src/app would) takes that library's layer: a fault.
mkdir -p "$work/build"
cp "$build/CMakeCache.txt" "$work/build/"
python3 - "$build/compile_commands.json" "$work/build/compile_commands.json" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    if entry['file'].endswith('/src/shell/linux/stop_signals.cc'):
        entry['command'] = entry['command'].replace('src/shell/linux/CMakeFiles/tandrel_shell_linux.dir/',
                                                    'src/app/CMakeFiles/tandrel_app.dir/')
json.dump(entries, open(sys.argv[2], 'w'))
EOF
expected='src/shell/linux/stop_signals.cc:1: layer shell is compiled into tandrel_app of src/app, of layer app'
if python3 "$check" "$work/build" "$root" >"$work/out" 2>&1 || ! grep -qxF "$expected" "$work/out"; then
  fail "a source file built into another layer's library is not reported as '$expected': $(cat "$work/out")"
fi

[ "$failures" -eq 0 ] && echo "layer check: all cases pass"
exit $((failures > 0))
