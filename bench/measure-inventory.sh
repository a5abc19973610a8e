#!/usr/bin/env bash
# Measures whole cvnhost runs of one build: the first inventory on an empty home
# (CPU, peak RSS, messages, audit lines), the same run's file-system calls under
# strace, and a second run over the first one's home on the unchanged machine.
# With --software N the three runs are repeated over the test collector handing
# out N software records, to see how the write path grows with the inventory.
# When fusioninventory-inventory is installed it is timed in the same way as a
# reference point for a whole-machine inventory.
#
# Every run is made one after another, never side by side: the machine is shared
# and the CPU figures are compared between builds.
#
# usage: bench/measure-inventory.sh BUILD_DIR [OUT_DIR] [--software N] [--for SECONDS]
#   BUILD_DIR      a build with the targets cvnhost and CvnHostResPlugin
#                  (and test_collector_lib for --software)
#   OUT_DIR        where homes, strace and time outputs are kept (default: a new /tmp dir)
#   --software N   also measure over the test collector with N software records
#   --for SECONDS  length of each cvnhost run (default 75: past the first account check)
# Needs /usr/bin/time and strace; python3 for --software.
set -euo pipefail

usage() {
    sed -n '/^# usage:/,/^# Needs/p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

build=""
out=""
software=""
seconds=75
while [ $# -gt 0 ]; do
    case "$1" in
    --software) [ $# -ge 2 ] || usage; software="$2"; shift 2 ;;
    --software=*) software="${1#*=}"; shift ;;
    --for) [ $# -ge 2 ] || usage; seconds="$2"; shift 2 ;;
    --for=*) seconds="${1#*=}"; shift ;;
    -h | --help) usage ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *)
        if [ -z "$build" ]; then build="$1"
        elif [ -z "$out" ]; then out="$1"
        else usage
        fi
        shift ;;
    esac
done
[ -n "$build" ] || usage
if [ -n "$software" ] && ! [[ "$software" =~ ^[0-9]+$ ]]; then
    echo "--software: not a count: $software" >&2
    exit 2
fi
[[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "--for: not a number of seconds: $seconds" >&2; exit 2; }

build="$(cd "$build" && pwd)"
cvnhost=""
for candidate in "$build/bin/cvnhost" "$build/cvnhost/cvnhost"; do
    if [ -x "$candidate" ]; then cvnhost="$candidate"; break; fi
done
[ -n "$cvnhost" ] || { echo "no cvnhost in $build/bin or $build/client" >&2; exit 2; }
testlib="$build/testlib"
if [ -n "$software" ] && [ ! -f "$testlib/libCvnHostResource.so" ]; then
    echo "--software needs $testlib/libCvnHostResource.so (target test_collector_lib)" >&2
    exit 2
fi
for tool in /usr/bin/time strace; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
if [ -n "$software" ]; then
    command -v python3 >/dev/null || { echo "--software needs python3" >&2; exit 2; }
fi

if [ -z "$out" ]; then out="$(mktemp -d /tmp/measure-inventory.XXXXXX)"; fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# The runs see only what they are given: no collector override, trace file or
# home from the caller's environment.
clean_env=(env -u LD_LIBRARY_PATH -u CVN_TEST_COLLECTOR_DIR -u CVN_DEBUG_OUTPUT -u CVN_HOST_HOME)

table=()
figure() {  # name value unit
    table+=("$(printf '%-40s %12s  %s' "$1" "$2" "$3")")
    printf '  %-38s %12s  %s\n' "$1" "$2" "$3"
}

say() { printf '%s\n' "$*"; }

# time -v fields
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$1" | head -n1; }

messages_in() {  # spooled messages of a home ("NNNNNN_<type>.xml")
    if [ -d "$1/mq" ]; then find "$1/mq" -maxdepth 1 -type f -name '[0-9]*_*.xml' | wc -l; else echo 0; fi
}
other_files_in() {  # anything else left in the spool (temporary files)
    if [ -d "$1/mq" ]; then find "$1/mq" -maxdepth 1 -type f ! -name '[0-9]*_*.xml' | wc -l; else echo 0; fi
}
audit_lines_in() {
    if [ -f "$1/audit.log" ]; then wc -l <"$1/audit.log"; else echo 0; fi
}

# One cvnhost run under /usr/bin/time -v: label, home, then env assignments.
timed_run() {
    local label="$1" home="$2"
    shift 2
    local cmd=("${clean_env[@]}" "$@" "$cvnhost" --home "$home" --for "$seconds")
    say "\$ /usr/bin/time -v -o $out/$label.time ${cmd[*]}"
    local rc=0
    /usr/bin/time -v -o "$out/$label.time" "${cmd[@]}" >"$out/$label.out" 2>"$out/$label.err" || rc=$?
    local user sys rss wall
    user="$(time_field "$out/$label.time" 'User time (seconds)')"
    sys="$(time_field "$out/$label.time" 'System time (seconds)')"
    rss="$(time_field "$out/$label.time" 'Maximum resident set size (kbytes)')"
    wall="$(time_field "$out/$label.time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')"
    figure "$label.cpu" "$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')" "s (user $user + sys $sys)"
    figure "$label.max_rss" "$(awk -v k="$rss" 'BEGIN{printf "%.1f", k/1024}')" "MiB ($rss kB)"
    figure "$label.wall" "$wall" "m:ss"
    [ "$rc" -eq 0 ] || figure "$label.exit" "$rc" "exit status (see $out/$label.err)"
}

# The same run under strace -f -c, on its own fresh home.
traced_run() {
    local label="$1" home="$2"
    shift 2
    local cmd=("${clean_env[@]}" "$@" "$cvnhost" --home "$home" --for "$seconds")
    say "\$ strace -f -c -o $out/$label.strace ${cmd[*]}"
    local rc=0
    strace -f -c -o "$out/$label.strace" "${cmd[@]}" >"$out/$label.out" 2>"$out/$label.err" || rc=$?
    # Columns: % time, seconds, usecs/call, calls, [errors], syscall.
    calls() { awk -v name="$1" '$NF == name && $4 ~ /^[0-9]+$/ {n = $4} END {print n + 0}' "$out/$label.strace"; }
    local fsync fdatasync
    fsync="$(calls fsync)"
    fdatasync="$(calls fdatasync)"
    figure "$label.fsync+fdatasync" "$((fsync + fdatasync))" "calls (fsync $fsync, fdatasync $fdatasync)"
    figure "$label.openat" "$(calls openat)" "calls"
    figure "$label.unlink" "$(calls unlink)" "calls (unlinkat $(calls unlinkat))"
    local rename renameat renameat2
    rename="$(calls rename)"
    renameat="$(calls renameat)"
    renameat2="$(calls renameat2)"
    figure "$label.renames" "$((rename + renameat + renameat2))" "calls (rename $rename, renameat $renameat, renameat2 $renameat2)"
    figure "$label.write" "$(calls write)" "calls (pwrite64 $(calls pwrite64))"
    figure "$label.messages" "$(messages_in "$home")" "messages (same work as the timed run?)"
    [ "$rc" -eq 0 ] || figure "$label.exit" "$rc" "exit status (see $out/$label.err)"
}

# First inventory, its trace, then the steady run over the first one's home.
measure_three() {
    local name="$1"
    shift
    local first="$out/$name-home-first" traced="$out/$name-home-strace"
    rm -rf "$first" "$traced"
    mkdir -p "$first" "$traced"

    say ""
    say "## $name: first inventory (empty home)"
    timed_run "$name.first" "$first" "$@"
    figure "$name.first.messages" "$(messages_in "$first")" "files in mq"
    figure "$name.first.audit_lines" "$(audit_lines_in "$first")" "lines in audit.log"
    local leftover
    leftover="$(other_files_in "$first")"
    [ "$leftover" -eq 0 ] || figure "$name.first.mq_other_files" "$leftover" "non-message files left in mq"
    local messages_before audit_before
    messages_before="$(messages_in "$first")"
    audit_before="$(audit_lines_in "$first")"

    say ""
    say "## $name: first inventory under strace (own empty home)"
    traced_run "$name.first_strace" "$traced" "$@"

    say ""
    say "## $name: steady run (home of the first inventory, machine unchanged)"
    timed_run "$name.steady" "$first" "$@"
    figure "$name.steady.new_messages" "$(($(messages_in "$first") - messages_before))" "messages"
    figure "$name.steady.new_audit_lines" "$(($(audit_lines_in "$first") - audit_before))" "audit lines"
}

# N software records in the shape the Linux collector gives for dpkg packages
# (field texts of ordinary length, not filled to the width of the record); every
# other list kind an empty list, the single-record kinds absent (their getters fail).
write_collector() {
    local dir="$1" count="$2"
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 - "$dir" "$count" <<'PY'
import random, struct, sys
from pathlib import Path

out, count = Path(sys.argv[1]), int(sys.argv[2])
# (name, size) of each field of the software record, in order; then usageCount (uint32).
fields = [("SoftwareName", 256), ("InstallDate", 64), ("InstallPath", 256), ("SoftwareState", 32),
          ("SoftwareSize", 32), ("companyName", 256), ("version", 32), ("useDate", 32), ("frequency", 32),
          ("runIcon", 256), ("dispatcher", 256), ("remark", 256), ("softID", 256), ("contact", 256),
          ("readme", 256), ("location", 256), ("helpLink", 256)]
record_size = sum(size for _, size in fields) + 4
assert record_size == 3044, record_size

rng = random.Random(20000)  # fixed: the steady run must see the same records
stems = ["gtk", "qt", "xml", "ssl", "glib", "perl", "python3", "ruby", "font", "gnome", "kde", "x11", "mesa",
         "pulse", "alsa", "curl", "sqlite", "boost", "icu", "poppler", "tex", "golang", "node", "rust", "java"]
words = ["core", "common", "data", "utils", "dev", "doc", "bin", "tools", "plugins", "runtime", "extra", "base"]
teams = ["Debian GNOME Maintainers", "Debian Qt/KDE Maintainers", "Debian Perl Group", "Debian Python Team",
         "Debian X Strike Force", "Debian Med Packaging Team", "Debian Go Packaging Team", "Jane Doe"]
summaries = ["shared library for {s} {w} handling", "{s} {w} files for the desktop environment",
             "command-line tools to work with {s} data", "development files for the {s} {w} library",
             "documentation and examples of {s}", "{s} bindings and {w} modules"]

def text(value, size):
    raw = value.encode("utf-8")[: size - 1]
    return raw + b"\0" * (size - len(raw))

records = []
for i in range(count):
    stem, word = rng.choice(stems), rng.choice(words)
    source = f"{stem}-{word}{i % 97}"
    name = f"lib{source}-{i}" if rng.random() < 0.6 else f"{source}-{i}"
    team = rng.choice(teams)
    values = {
        "SoftwareName": name,
        "InstallDate": f"20{rng.randint(22, 25)}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}",
        "InstallPath": rng.choice(["/usr/lib/x86_64-linux-gnu", "/usr/share/doc", "/usr/share"]) + "/" + name,
        "SoftwareState": "installed",
        "SoftwareSize": f"{rng.randint(8, 90000)} KB",
        "companyName": team,
        "version": f"{rng.randint(0, 9)}.{rng.randint(0, 40)}.{rng.randint(0, 20)}-{rng.randint(1, 9)}"
                   + rng.choice(["", "+deb12u1", "+b1", "~bpo12+1"]),
        "dispatcher": source,
        "remark": rng.choice(summaries).format(s=stem, w=word),
        "softID": name + ":amd64",
        "contact": team.lower().replace(" ", "-").replace("/", "-") + "@lists.debian.org",
        "helpLink": f"https://{stem}.example.org/{word}",
    }
    body = b"".join(text(values.get(field, ""), size) for field, size in fields)
    records.append((name, body + struct.pack("<I", 0)))
records.sort(key=lambda r: r[0].encode())  # the collector's lists are sorted by name
(out / "CvnGetHostSoftwareList.bin").write_bytes(b"".join(body for _, body in records))
for getter in ["CvnGetHostDeviceInfo", "CvnGetHostAccountInfo", "CvnGetHostGroupInfo",
               "CvnGetHostPatchInstSuccess", "CvnGetHostPatchInstLeak", "CvnGetHostAutoStartInfo",
               "CvnGetHostDriverInfo", "CvnGetHostPlanInfo", "CvnGetHostIEPluginInfo", "CvnGetHostSPIInfo",
               "CvnGetHostLoginInfo", "CvnGetHostServiceInfo", "CvnGetHostNetshareInfo", "CvnGetHostArpInfo",
               "CvnGetHostUsbInfo", "CvnGetHostSysLogList", "CvnGetHostAppLogList"]:
    (out / f"{getter}.bin").write_bytes(b"")
PY
}

say "# measure-inventory: $(date -u '+%Y-%m-%d %H:%M:%S UTC') on $(hostname), $(nproc) cores"
say "# build: $build  (cvnhost $cvnhost, plug-in as cvnhost finds it by default)"
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ -n "$source_dir" ] && git -C "$source_dir" rev-parse >/dev/null 2>&1; then
    changed="$(git -C "$source_dir" status --porcelain --untracked-files=no | wc -l)"
    say "# source: $source_dir at $(git -C "$source_dir" log -1 --format='%h %s'), $changed changed tracked file(s)"
fi
say "# out: $out; each cvnhost run --for $seconds s, all runs one after another"
say "# machine: $(grep -c '^Package:' /var/lib/dpkg/status 2>/dev/null || echo '?') dpkg packages; load $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "${CVN_ANSI_CODEPAGE:-}" ] || say "# CVN_ANSI_CODEPAGE=$CVN_ANSI_CODEPAGE (passed through)"

measure_three machine

if [ -n "$software" ]; then
    collector="$out/collector-$software"
    say ""
    say "## writing $software software records to $collector"
    write_collector "$collector" "$software"
    measure_three "software$software" "LD_LIBRARY_PATH=$testlib" "CVN_TEST_COLLECTOR_DIR=$collector"
fi

say ""
if command -v fusioninventory-inventory >/dev/null; then
    say "## fusioninventory-inventory (reference), XML to /dev/null"
    say "\$ /usr/bin/time -v -o $out/fusioninventory.time fusioninventory-inventory >/dev/null"
    rc=0
    /usr/bin/time -v -o "$out/fusioninventory.time" fusioninventory-inventory >/dev/null 2>"$out/fusioninventory.err" || rc=$?
    user="$(time_field "$out/fusioninventory.time" 'User time (seconds)')"
    sys="$(time_field "$out/fusioninventory.time" 'System time (seconds)')"
    rss="$(time_field "$out/fusioninventory.time" 'Maximum resident set size (kbytes)')"
    figure fusioninventory.cpu "$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')" "s (user $user + sys $sys, with its child commands)"
    figure fusioninventory.max_rss "$(awk -v k="$rss" 'BEGIN{printf "%.1f", k/1024}')" "MiB ($rss kB, largest single process)"
    figure fusioninventory.wall "$(time_field "$out/fusioninventory.time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')" "m:ss"
    [ "$rc" -eq 0 ] || figure fusioninventory.exit "$rc" "exit status"
else
    say "## fusioninventory-inventory not installed: skipped"
fi

say ""
say "# table"
printf '%s\n' "${table[@]}" | tee "$out/table.txt"
