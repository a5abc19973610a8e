#!/usr/bin/env bash
# Installs the build tree into a scratch DESTDIR and runs the installed cvnhost
# from there: it must find its libraries and plug-in in its private directory
# (never in the build tree), run one inventory in a given home, and without
# --home choose the system's state directory, not one below DESTDIR.
#   install-test.sh BUILD/packaging/install-layout.env
# With INSTALLED_ROOT set, checks that tree (an unpacked package) instead of
# installing one.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "-- $*"; }

if [ $# -ne 1 ] || [ ! -f "$1" ]; then fail "usage: $0 BUILD/packaging/install-layout.env"; fi
# BUILD_DIR CMAKE_COMMAND PREFIX BINDIR PRIVATE_LIBDIR LIBDIR_FROM_BINDIR CONFIG_DIR STATE_DIR UNIT_DIR MAN_DIR
# shellcheck disable=SC1090
. "$1"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

unset LD_LIBRARY_PATH LD_PRELOAD
scratch=$(mktemp -d "${TMPDIR:-/tmp}/cvnhost-install-test-XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

if [ -n "${INSTALLED_ROOT:-}" ]; then
    destdir=$(cd "$INSTALLED_ROOT" && pwd)
    step "the tree in $destdir"
else
    destdir=$scratch/root
    step "cmake --install $BUILD_DIR --prefix $PREFIX (DESTDIR=$destdir)"
    DESTDIR=$destdir "$CMAKE_COMMAND" --install "$BUILD_DIR" --prefix "$PREFIX" >"$scratch/install.log" ||
        { cat "$scratch/install.log"; fail "cmake --install failed"; }
fi
(cd "$destdir" && find . | sort)

exe=$destdir$BINDIR/cvnhost
libdir=$destdir$PRIVATE_LIBDIR
libraries=(libCvnMQApi.so libCvnAudit.so libCvnPluginHost.so libCvnUtil.so libCvnUser.so libCvnXml.so
           libCvnHostResource.so)

step "installed files"
[ -x "$exe" ] || fail "no executable $exe"
for f in "${libraries[@]}" libCvnHostResPlugin.so; do
    [ -f "$libdir/$f" ] || fail "no $libdir/$f"
done
[ -f "$destdir$CONFIG_DIR/log4cxx.properties" ] || fail "no $CONFIG_DIR/log4cxx.properties"
grep -q '^log4j.appender.stderr.Target=System.err' "$destdir$CONFIG_DIR/log4cxx.properties" ||
    fail "log4cxx.properties does not log to standard error"
if [ -f "$source_dir/examples/policy.xml" ]; then
    cmp -s "$source_dir/examples/policy.xml" "$destdir$CONFIG_DIR/policy.xml.sample" ||
        fail "$CONFIG_DIR/policy.xml.sample is not examples/policy.xml"
fi
for sample in mosquitto-cvnhost.conf mosquitto-cvnhost.acl broker.conf; do
    [ -f "$destdir$CONFIG_DIR/$sample.sample" ] || fail "no $CONFIG_DIR/$sample.sample"
done
if [ -f "$source_dir/docs/cvnhost.1" ]; then
    if [ -f "$destdir$MAN_DIR/cvnhost.1.gz" ]; then
        gzip -dc "$destdir$MAN_DIR/cvnhost.1.gz" | cmp -s - "$source_dir/docs/cvnhost.1" ||
            fail "$MAN_DIR/cvnhost.1.gz is not docs/cvnhost.1"
    else
        cmp -s "$destdir$MAN_DIR/cvnhost.1" "$source_dir/docs/cvnhost.1" || fail "no $MAN_DIR/cvnhost.1(.gz)"
    fi
fi
unit=$destdir$UNIT_DIR/cvnhost.service
[ -f "$unit" ] || fail "no $unit"
grep -qx "ExecStart=$BINDIR/cvnhost" "$unit" || fail "$unit does not start $BINDIR/cvnhost: $(grep ExecStart "$unit")"
step "RUNPATH: \$ORIGIN-relative, no build directory"
# The build tree, which still holds every library, is named in no installed file.
build_real=$(cd "$BUILD_DIR" && pwd -P)
runpath() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\1 \2/p'; }
[ "$(runpath "$exe")" = "RUNPATH \$ORIGIN/$LIBDIR_FROM_BINDIR" ] ||
    fail "cvnhost: '$(runpath "$exe")', expected 'RUNPATH \$ORIGIN/$LIBDIR_FROM_BINDIR'"
for f in "${libraries[@]}" libCvnHostResPlugin.so; do
    [ "$(runpath "$libdir/$f")" = "RUNPATH \$ORIGIN" ] || fail "$f: '$(runpath "$libdir/$f")', expected 'RUNPATH \$ORIGIN'"
done
if grep -rlF "$build_real/lib" "$exe" "$libdir" >/dev/null; then
    fail "an installed file names the build tree: $(grep -rlF "$build_real/lib" "$exe" "$libdir" | tr '\n' ' ')"
fi

step "ldd: the client libraries come from $libdir"
ldd "$exe" >"$scratch/ldd.txt" || { cat "$scratch/ldd.txt"; fail "ldd failed"; }
libdir_real=$(cd "$libdir" && pwd -P)
for f in "${libraries[@]}"; do
    line=$(grep -F "$f =>" "$scratch/ldd.txt") || fail "ldd does not list $f"
    resolved=${line#*=> }
    resolved=${resolved%% *}
    [ "$(cd "$(dirname "$resolved")" && pwd -P)/$(basename "$resolved")" = "$libdir_real/$f" ] ||
        fail "$f resolves to $resolved, expected $libdir_real/$f"
done

step "--version, --help"
"$exe" --version >"$scratch/version.txt" 2>&1 || { cat "$scratch/version.txt"; fail "cvnhost --version"; }
"$exe" --help >"$scratch/help.txt" 2>&1 || { cat "$scratch/help.txt"; fail "cvnhost --help"; }
grep -qF "(default: $STATE_DIR)" "$scratch/help.txt" || { cat "$scratch/help.txt"; fail "--help: default home is not $STATE_DIR"; }
grep -qF "(default: $libdir_real/libCvnHostResPlugin.so)" "$scratch/help.txt" ||
    { cat "$scratch/help.txt"; fail "--help: default plug-in is not $libdir_real/libCvnHostResPlugin.so"; }

# One inventory, home in the scratch directory, run from elsewhere than the
# build tree. The loader's record shows which files the run really loaded,
# the dlopened plug-in included.
step "the installed cvnhost: --once --home $scratch/home"
start=$(date +%s%N)
status=0
(cd "$scratch" && LD_DEBUG=files LD_DEBUG_OUTPUT="$scratch/ld" "$exe" --home "$scratch/home" --once \
    >"$scratch/out.txt" 2>"$scratch/err.txt") || status=$?
echo "   exit $status after $((($(date +%s%N) - start) / 1000000)) ms"
if [ "$status" -ne 0 ]; then
    cat "$scratch/out.txt" "$scratch/err.txt"
    fail "cvnhost exited $status"
fi
grep -q '^Loaded ' "$scratch/out.txt" || { cat "$scratch/out.txt"; fail "no 'Loaded' line"; }
grep -q 'scan state 2' "$scratch/err.txt" || { cat "$scratch/err.txt"; fail "no complete inventory (scan state 2)"; }
[ -f "$scratch/home/HostResource.db" ] || fail "no HostResource.db in the home"
[ -n "$(ls -A "$scratch/home/mq")" ] || fail "no message in the spool"
# $ORIGIN leaves "bin/../lib" in the loader's paths: compared resolved.
loaded=$(cat "$scratch"/ld.* | sed -n 's/.*calling init: \(.*libCvn[A-Za-z]*\.so\)$/\1/p' | xargs -r realpath | sort -u)
[ "$(echo "$loaded" | grep -c .)" -eq 8 ] || fail "expected 8 libCvn*.so loaded, got: $loaded"
if echo "$loaded" | grep -vF "$libdir_real/" >/dev/null; then
    fail "loaded from outside $libdir: $(echo "$loaded" | grep -vF "$libdir_real/")"
fi

# Without --home: the system's state directory. A private mount namespace with a
# scratch file system over the directory that would hold it lets the real path
# be made and seen without touching this machine's.
step "without --home: $STATE_DIR"
parent=$(dirname "$STATE_DIR")
while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
if [ "$parent" = / ]; then
    echo "   skipped: no directory above $STATE_DIR to cover"
elif ! unshare --mount --map-root-user true 2>/dev/null; then
    echo "   skipped: no private mount namespace here (unshare --mount --map-root-user refused)"
else
    # shellcheck disable=SC2016
    unshare --mount --map-root-user sh -c '
        mount -t tmpfs cvnhost-install-test "$1" || exit 90
        cd "$4" && "$2" --for 0 >"$4/default.out" 2>&1 || exit 91
        test -f "$3/cvnhost.lock" || exit 92
        test ! -e "$4/var" || exit 93' sh "$parent" "$exe" "$STATE_DIR" "$scratch" || {
        status=$?
        cat "$scratch/default.out" 2>/dev/null || true
        fail "cvnhost without --home did not take $STATE_DIR as its home (code $status)"
    }
    [ ! -e "$destdir$STATE_DIR/cvnhost.lock" ] || fail "cvnhost took its home below DESTDIR"
fi

if command -v systemd-analyze >/dev/null; then
    step "systemd-analyze verify"
    # The unit names the installed paths: verified against the DESTDIR tree.
    mkdir -p "$scratch/units"
    sed "s#^ExecStart=#ExecStart=$destdir#" "$unit" >"$scratch/units/cvnhost.service"
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$scratch/units/cvnhost.service" >"$scratch/verify.txt" 2>&1 ||
        { cat "$scratch/verify.txt"; fail "systemd-analyze verify"; }
    if grep -v '^$' "$scratch/verify.txt" | grep -q .; then
        cat "$scratch/verify.txt"
        fail "systemd-analyze verify has remarks"
    fi
else
    echo "-- systemd-analyze verify: skipped (no systemd-analyze on this machine)"
fi

echo "install test passed"
