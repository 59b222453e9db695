#!/usr/bin/env bash
# Replays the corpora of a fuzz run under clang source-based coverage and
# reports which readers of src/protocol and src/files ran and how much of
# every device-reachable file (fuzz/device_reachable_files.txt) ran.
#
# Usage: fuzz-coverage.sh [--run SECONDS] [FUZZ_OUT]
#
# FUZZ_OUT is where a fuzz run left its corpora (FUZZ_OUT/corpus/<target>);
# the default is build-test, where scripts/test.sh runs the fuzz stage.
# --run first does that stage alone: it builds the fuzz tree as CI does
# (in FUZZ_OUT/fuzz) and runs scripts/fuzz-run.sh for SECONDS per target.
#
# The report goes to build-cov/report: summary.txt (line and function
# coverage of the device-reachable files), files.txt (each of them with its
# line coverage), readers.txt (every reader with its execution count) and
# html/. Exits 1 when a reader a device can feed never ran, when a listed
# file ran no line and fuzz/unreached_files.txt does not name it, or when a
# file of the listed folders is in neither list. TANDREL_BUILD_JOBS limits
# the build jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run_seconds=""
if [ "${1:-}" = "--run" ]; then
  run_seconds=$2
  shift 2
fi
fuzz_out=$(realpath -m "${1:-$root/build-test}")
cov=${TANDREL_COVERAGE_BUILD:-$root/build-cov}
jobs=${TANDREL_BUILD_JOBS:-$(nproc)}
report="$cov/report"

# Every fuzz target by name: fuzz/<folder>/fuzz_<name>.cc.
targets=()
for source in "$root"/fuzz/*/fuzz_*.cc; do
  targets+=("$(basename "$source" .cc)")
done

# Configures a clang tree and builds the fuzz targets only (the rest of
# the tree links without the fuzzer runtime when no sanitizer supplies it).
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DTANDREL_FUZZ=ON -DTANDREL_BENCH=OFF \
    -DTANDREL_TESTS=OFF "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

if [ -n "$run_seconds" ]; then
  echo "== fuzz build and run, $run_seconds s per target"
  configure "$fuzz_out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_SANITIZE=address,undefined
  "$root/scripts/fuzz-run.sh" "$fuzz_out/fuzz" "$fuzz_out" "$run_seconds"
fi
[ -d "$fuzz_out/corpus" ] || { echo "no corpora in $fuzz_out/corpus: run the fuzz stage first (or --run)"; exit 1; }

echo "== coverage build"
# The coverage mapping must name sources by absolute path, which ccache's
# base-directory rewriting would make relative.
unset CCACHE_BASEDIR
flags="-fprofile-instr-generate -fcoverage-mapping"
configure "$cov" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate"

echo "== replay"
rm -rf "$report"
mkdir -p "$report/profiles"
objects=()
for fuzzer in "$cov"/fuzz/*/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  folder=$(basename "$(dirname "$fuzzer")")
  inputs=()
  [ -d "$fuzz_out/corpus/$name" ] && inputs+=("$fuzz_out/corpus/$name")
  [ -d "$root/fuzz/$folder/seeds/$name" ] && inputs+=("$root/fuzz/$folder/seeds/$name")
  [ ${#inputs[@]} -gt 0 ] || continue
  LLVM_PROFILE_FILE="$report/profiles/$name.profraw" "$fuzzer" -runs=0 "${inputs[@]}" \
    >"$report/$name.replay.log" 2>&1
  echo "$name: $(grep -m 1 -o 'INITED.*' "$report/$name.replay.log" || echo 'no replay')"
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$fuzzer"); else objects+=(-object "$fuzzer"); fi
done

llvm-profdata merge -sparse -o "$report/fuzz.profdata" "$report"/profiles/*.profraw
# The targets' own functions differ between binaries of the same name
# (LLVMFuzzerTestOneInput); llvm-cov warns about them on stderr.
cov_args=("${objects[@]}" -instr-profile "$report/fuzz.profdata")
reachable=()
while read -r file; do
  reachable+=("$root/$file")
done < <(grep -v -e '^#' -e '^$' "$root/fuzz/device_reachable_files.txt")
llvm-cov report "${cov_args[@]}" "${reachable[@]}" >"$report/summary.txt" 2>"$report/llvm-cov.log"
llvm-cov show "${cov_args[@]}" -format=html -output-dir "$report/html" "${reachable[@]}" \
  2>>"$report/llvm-cov.log"
llvm-cov export "${cov_args[@]}" -format=text -skip-expansions \
  >"$report/export.json" 2>>"$report/llvm-cov.log"
tail -n 1 "$report/summary.txt" | awk '{print "device-reachable files: regions " $4 ", functions " $7 ", lines " $10}'

# Both checks run; either failing fails the script.
status=0
python3 - "$report/export.json" "$root" "$report/files.txt" <<'EOF' || status=1
import glob, json, os, re, subprocess, sys

export, root, out = sys.argv[1], sys.argv[2], sys.argv[3]

def entries(name):
    with open(os.path.join(root, "fuzz", name)) as listed:
        for line in listed:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line

listed = list(entries("device_reachable_files.txt"))
# "path  reason": listed files left out on purpose.
unreached = dict((line.split(None, 1) + [""])[:2] for line in entries("unreached_files.txt"))
data = json.load(open(export))["data"][0]
lines = {}
for entry in data["files"]:
    path = os.path.relpath(os.path.normpath(entry["filename"]), root)
    summary = entry["summary"]["lines"]
    lines[path] = (summary["covered"], summary["count"])
# A file of records has no lines of its own: its readers are expanded from
# a macro of src/base and carry the macro's file name. They are found by
# the record types the file names in the macro.
names = [function["name"] for function in data["functions"]]
demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
reader_counts = {}
for function, name in zip(data["functions"], demangled):
    found = re.search(r"JsonCodec<tandrel::[a-z]+::([A-Za-z0-9_]+)>::read\(", name)
    if found:
        reader_counts[found.group(1)] = reader_counts.get(found.group(1), 0) + function["count"]

def record_readers(path):
    text = open(os.path.join(root, path)).read()
    aliases = dict(re.findall(r"using (\w+) = [\w:]*?(\w+);", text))
    types = [aliases.get(t.split("::")[-1], t.split("::")[-1])
             for t in re.findall(r"TANDREL_JSON_RECORD_CODEC\(([\w:]+)", text)]
    return sum(reader_counts.get(t, 0) > 0 for t in types), len(types)

failures = []
for path in unreached:
    if path not in listed:
        failures.append("%s is left out in fuzz/unreached_files.txt but not listed" % path)
folders = sorted({os.path.dirname(path) for path in listed if not path.startswith("src/base/")})
for folder in folders:
    for path in sorted(glob.glob(os.path.join(root, folder, "*.cc"))):
        relative = os.path.relpath(path, root)
        if relative not in listed:
            failures.append("%s is not in fuzz/device_reachable_files.txt" % relative)
reached = 0
with open(out, "w") as report:
    for path in listed:
        if not os.path.exists(os.path.join(root, path)):
            failures.append("%s is listed but does not exist" % path)
            continue
        covered, count = lines.get(path, (0, 0))
        unit = "lines"
        if count == 0:
            covered, count = record_readers(path)
            unit = "record readers" if count else unit
        percent = 100.0 * covered / count if count else 0.0
        note = ""
        if path in unreached:
            note = "  (left out: %s)" % unreached[path]
        elif covered == 0:
            note = "  NOT REACHED"
            failures.append("%s: no code of it is linked into any target" % path if count == 0 else
                            "%s: none of its %d %s ran" % (path, count, unit))
        reached += covered > 0
        report.write("%6.1f%% %6d/%-6d %s%s%s\n" % (percent, covered, count, path,
                                                    "" if unit == "lines" else "  (" + unit + ")", note))
print("device-reachable files reached: %d of %d (%d left out on purpose); details: %s" % (
    reached, len(listed), len(unreached), out))
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
EOF

python3 - "$report/export.json" "$root/src" "$report/readers.txt" <<'EOF' || status=1
import json, os, re, subprocess, sys

export, src, out = sys.argv[1], sys.argv[2], sys.argv[3]
folders = (src + "/protocol/", src + "/files/")
functions = json.load(open(export))["data"][0]["functions"]
names = [f["name"] for f in functions]
demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")

# Readers of what arrives from the network: every record's JSON reader,
# and the byte-level readers of units, frames and clipboard content.
BYTE_READERS = ("CompanionLengthPrefixedFrameDecoder::append", "CompanionSecureFrameCodec::open",
                "CompanionSecureFrameCodec::openInPlace", "checkFrameHeader", "openBinaryVideoFrame", "decodeBinaryVideoMetadata", "CompanionSecureFrameCodec::readInt64",
                "CompanionSecureFrameCodec::readInt32", "CompanionSecureFrameCodec::readUUID",
                "CompanionSecureInboundChannel::receiveOnQueue", "CompanionSecureInboundChannel::deliver",
                "CompanionSecureInboundChannel::completePayload", "CompanionClipboardContent::validate",
                "readOffsets", "readFlatObject", "readFlatChunk", "decodeWireRequest")
# The hello travels from the companion to the device only.
NOT_DEVICE_FACING = {"CompanionHello"}

counts = {}
for function, name in zip(functions, demangled):
    # A record's reader may be generated by a macro of src/base; its name
    # says whose it is.
    record = (re.search(r"(?<!Enum)JsonCodec<tandrel::(?:protocol|files)::([A-Za-z0-9_:]+)>::read\(", name) or
              re.search(r"Reader<tandrel::files::([A-Za-z0-9_]+)>::read\(", name))
    if record:
        key = ("record", record.group(1))
    else:
        if not any(os.path.normpath(f).startswith(folders) for f in function["filenames"]):
            continue
        byte_reader = next((r for r in BYTE_READERS if "::" + r + "(" in name or "::" + r + "<" in name), None)
        if not byte_reader:
            continue
        key = ("bytes", byte_reader)
    counts[key] = counts.get(key, 0) + function["count"]

missing = []
with open(out, "w") as report:
    for (group, name), count in sorted(counts.items()):
        facing = name not in NOT_DEVICE_FACING
        report.write("%-9s %12d  %s%s\n" % (group, count, name, "" if facing else "  (companion to device only)"))
        if count == 0 and facing:
            missing.append(name)
records = [k for k in counts if k[0] == "record"]
ran = [k for k in records if counts[k] > 0]
print("record readers executed: %d of %d; byte-level readers executed: %d of %d" % (
    len(ran), len(records), sum(1 for k in counts if k[0] == "bytes" and counts[k] > 0),
    sum(1 for k in counts if k[0] == "bytes")))
print("details: " + out)
if missing:
    print("never executed: " + ", ".join(missing))
    sys.exit(1)
EOF
exit $status
