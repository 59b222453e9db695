#!/usr/bin/env bash
# Starts the most complete program the build has. Usage: start-companion.sh <build dir> [args]
set -euo pipefail
build=$1
shift
if [ -x "$build/src/app/tandrel-companion" ]; then
  exec "$build/src/app/tandrel-companion" "$@"
fi
if [ -x "$build/tests/harness/tandrel-companion-harness" ]; then
  state=${TANDREL_STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/tandrel-companion}
  exec "$build/tests/harness/tandrel-companion-harness" --state "$state" --port "${TANDREL_PORT:-59590}" "$@"
fi
echo "Built. No runnable companion program exists in this build yet; see README.md." >&2
