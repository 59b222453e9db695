#!/usr/bin/env bash
# Checks a built tandrel-companion .deb: lintian finds no error, the files
# sit in their FHS places, and the unpacked tree runs: it answers --status
# with the package's version and, on a private Xvfb and session bus, starts,
# shows its first-launch window and ends cleanly on SIGTERM.
# Usage: check_package.sh <tandrel-companion_*.deb>
set -euo pipefail
deb=$(realpath "$1")
id=com.quillfen.tandrel.companion
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

echo "-- lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports an error"

echo "-- contents"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's,^\./,/,' >"$work/contents"
expected=(
  /usr/bin/tandrel-companion
  /usr/libexec/tandrel-companion/tandrel-curtain-keeper
  /usr/share/applications/$id.desktop
  /usr/share/icons/hicolor/scalable/apps/$id.svg
  /usr/share/metainfo/$id.metainfo.xml
  /usr/share/tandrel-companion/bundle-info.json
  /usr/share/tandrel-companion/licenses/Component-attributions.txt
  /usr/share/man/man1/tandrel-companion.1.gz
  /usr/share/doc/tandrel-companion/copyright
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for path in "${expected[@]}"; do
  grep -qxF "$path" "$work/contents" || fail "$path is not in the package"
done

echo "-- the unpacked tree"
dpkg-deb -x "$deb" "$work/root"
# Each licence text once: the sheet's name for a package's copyright file
# links to the file named by the package.
licenses=$work/root/usr/share/tandrel-companion/licenses
for pair in Asio-NOTICE:libasio-dev GNULibgcrypt-NOTICE:libgcrypt20 OpenSSL-zlib:libssl3 \
  nlohmann-json-MIT:nlohmann-json3-dev; do
  [ "$(readlink "$licenses/${pair%%:*}.txt")" = "${pair#*:}.txt" ] && [ -f "$licenses/${pair#*:}.txt" ] ||
    fail "${pair%%:*}.txt is no link to ${pair#*:}.txt"
done
repeated=$(find "$licenses" -type f -exec sha256sum {} + | sort | uniq -w64 -D)
[ -z "$repeated" ] || fail "licence texts shipped twice: $repeated"
app=$work/root/usr/bin/tandrel-companion
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
upstream=${upstream#*:}
jq -e --arg version "$upstream" \
  '.CFBundleShortVersionString == $version and .TandrelUpdateFeedURL == "" and .TandrelUpdatePublicKey == ""' \
  "$work/root/usr/share/tandrel-companion/bundle-info.json" >/dev/null ||
  fail "bundle-info.json has not version $upstream with no feed and no key"

# A fresh user: its own XDG folders and file secret store, no system bus.
state=$work/state
mkdir -p "$state/run" && chmod 0700 "$state/run"
environment=(XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" XDG_STATE_HOME="$state/state"
  XDG_RUNTIME_DIR="$state/run" TANDREL_SECRET_STORE_DIR="$state/secrets"
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus)
env -u DISPLAY "${environment[@]}" "$app" --status >"$work/status.json" ||
  fail "--status exited $?: $(cat "$work/status.json")"
jq -e --arg version "$upstream" '.version == $version' "$work/status.json" >/dev/null ||
  fail "--status does not report version $upstream: $(cat "$work/status.json")"

# A private X server and a private session bus that activates nothing.
exec 3>"$work/display"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 2>"$work/xvfb.log" &
pids+=($!)
exec 3>&-
eventually 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=:$(head -n 1 "$work/display")
cat >"$work/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork 2>"$work/bus.log" &
pids+=($!)
eventually 30 test -S "$work/bus" || fail "the session bus did not start"

env "${environment[@]}" DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" \
  "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
first_launch_window() {
  DISPLAY=$display xdotool search --onlyvisible --name '^Welcome to Tandrel Companion$' >/dev/null 2>&1
}
eventually 60 first_launch_window || fail "no first-launch window; the app's log:
$(cat "$work/app.log")"
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
[ $status -eq 0 ] || fail "the app exited $status on SIGTERM; its log:
$(cat "$work/app.log")"
echo "package check: passed"
