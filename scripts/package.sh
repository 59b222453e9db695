#!/usr/bin/env bash
# Builds the Debian package tandrel-companion into build-package/ from a copy
# of this tree (dpkg-buildpackage writes into the source tree and beside it),
# after installing what is missing. Safe to run again. Prints the .deb's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TANDREL_PACKAGE_DIR:-$root/build-package}

"$root/scripts/install-deps.sh"

mkdir -p "$out"
rm -rf "$out/tandrel-companion" "$out"/tandrel-companion_* "$out"/tandrel-companion-dbgsym_*
# The tree without its build folders and Git metadata.
rsync -a --exclude='/.git' --exclude='/build*' --exclude='/.cache' "$root/" "$out/tandrel-companion/"
(
  cd "$out/tandrel-companion"
  # One .deb, no debug-symbol package; the suites run in scripts/test.sh.
  DEB_BUILD_OPTIONS="noautodbgsym nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log" >&2; exit 1; }
)
rm -rf "$out/tandrel-companion"
ls "$out"/tandrel-companion_*.deb
