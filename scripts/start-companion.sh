#!/usr/bin/env bash
# Starts the companion from a build tree. Usage: start-companion.sh <build dir> [args]
set -euo pipefail
build=$1
shift
if [ -x "$build/bin/tandrel-companion" ]; then
  exec "$build/bin/tandrel-companion" "$@"
fi
echo "No tandrel-companion in $build/bin; build it first (scripts/build.sh)." >&2
exit 1
