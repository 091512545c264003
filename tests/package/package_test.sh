#!/usr/bin/env bash
# The Debian package as a user gets it: unpacked with dpkg-deb into a temporary folder, its
# programs run from there (their versions, and short sessions of the unpacked console and
# logger against unpacked simulators on loopback), its control fields and files where Debian
# wants them, and lintian with neither errors nor warnings. Runs itself in a private network
# namespace, so nothing it sends can leave the machine.
#
#   package_test.sh PACKAGE.deb VERSION
set -euo pipefail

if [ "${1:-}" != --inside-namespace ]; then
    if [ "$(id -u)" = 0 ]; then
        unshare=(unshare --net)
    else
        unshare=(unshare --user --map-root-user --net)
    fi
    exec "${unshare[@]}" bash "${BASH_SOURCE[0]}" --inside-namespace "$@"
fi
shift
deb=$1 version=$2
ip link set lo up
ip route add 224.0.0.0/4 dev lo

work=$(mktemp -d)
sim=
cleanup() {
    # Word splitting wanted: the simulators' process ids.
    # shellcheck disable=SC2086
    [ -n "$sim" ] && kill -TERM $sim 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$deb" ] || fatal "no package $deb (run cpack -G DEB in the build folder)"
dpkg-deb -x "$deb" "$work/root" || fatal "dpkg-deb -x cannot unpack $deb"
root=$work/root

# What a user's system gets, in the places Debian's tools look.
for file in usr/bin/rfid-console usr/bin/rfid-sim usr/bin/rfid-log \
    usr/share/man/man1/rfid-console.1.gz usr/share/man/man1/rfid-sim.1.gz \
    usr/share/man/man1/rfid-log.1.gz usr/share/bash-completion/completions/rfid-sim \
    usr/share/bash-completion/completions/rfid-log usr/share/doc/rfid-console/copyright \
    usr/share/doc/rfid-console/changelog.gz usr/share/doc/rfid-console/README.md; do
    [ -e "$root/$file" ] || fail "the package lacks /$file"
done
[ "$(dpkg-deb -f "$deb" Package)" = rfid-console ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
# Worked out from the programs' libraries, not listed by hand (rfid-log's broker client
# among them).
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *libmosquitto1* &&
    $depends == *libcurl4* && $depends == *libsystemd0* ]] ||
    fail "Depends: $depends"
grep -q 'License: Expat' "$root/usr/share/doc/rfid-console/copyright" || fail "copyright names no licence"
changelog=$(zcat "$root/usr/share/doc/rfid-console/changelog.gz" | head -n 1)
[[ $changelog == "rfid-console ($version) "* ]] ||
    fail "the changelog's newest entry is not $version: $changelog"

for program in rfid-sim rfid-log; do
    got=$("$root/usr/bin/$program" --version 2>&1) || fail "$program --version exits with status $?"
    [ "$got" = "$program $version" ] || fail "$program --version prints '$got'"
done
for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# Sessions on loopback: the unpacked console sends one unpacked simulator a start-inventory
# command with a count limit of 5 at code 3, prints the five reports and disconnects, while
# the unpacked logger logs five reads of another.
sims=()
start_sim() {  # name, options...
    local name=$1
    shift
    "$root/usr/bin/rfid-sim" --connections 1 "$@" >"$work/$name.out" 2>"$work/$name.err" &
    sims+=($!)
    for _ in $(seq 100); do
        grep -q 'listening on' "$work/$name.err" && return
        kill -0 "${sims[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    fatal "rfid-sim did not start: $(cat "$work/$name.err")"
}
start_sim console-sim
# Its own limit of five: the logger's stop after its fifth read may come a report late.
start_sim log-sim --address 127.0.0.2 --no-announce --rate 100 --reports 5
sim="${sims[*]}"

timeout 30 "$root/usr/bin/rfid-log" -q -n 5 -a 1-4 --tid 127.0.0.2 >"$work/log.csv" \
    2>"$work/log.err" &
logger=$!
status=0
printf 'n 127.0.0.1 3 7E,61,66,C0,00,01,00,00,00,05,0D,0A 9\n' |
    TERM=dumb timeout 30 "$root/usr/bin/rfid-console" >"$work/console.out" 2>"$work/console.err" ||
    status=$?
[ $status = 0 ] || fail "rfid-console ended with status $status: $(cat "$work/console.err")"
reports=$(grep -c '^EPC:' "$work/console.out" || true)
[ "$reports" = 5 ] || fail "rfid-console printed $reports tag reports, not 5"
grep -q "Total： 5" "$work/console.out" || fail "rfid-console did not count to 5"
grep -q 'Disconnected$' "$work/console.out" || fail "rfid-console did not disconnect"

status=0
wait "$logger" || status=$?
[ $status = 0 ] || fail "rfid-log ended with status $status: $(cat "$work/log.err")"
[ "$(head -n 1 "$work/log.csv")" = time,reader,antenna,pc,epc,tid,rssi,phase,frequency ] ||
    fail "rfid-log wrote no CSV header: $(head -n 1 "$work/log.csv")"
records=$(grep -c '^20[0-9-]*T.*,127\.0\.0\.2:9600,' "$work/log.csv" || true)
[ "$records" = 5 ] && [ "$(wc -l <"$work/log.csv")" = 6 ] ||
    fail "rfid-log wrote $records records of 127.0.0.2:9600, not 5: $(cat "$work/log.csv")"

for _ in $(seq 100); do
    kill -0 "${sims[@]}" 2>/dev/null || break
    sleep 0.05
done
for pid in "${sims[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then fail "rfid-sim did not end after its one connection"; fi
    wait "$pid" || fail "rfid-sim ended with status $?"
done
sim=
grep -q '^rfid-sim summary: connections=1 total=5 ' "$work/console-sim.out" ||
    fail "the console's simulator: $(cat "$work/console-sim.out")"
grep -q '^rfid-sim summary: connections=1 total=5 ' "$work/log-sim.out" ||
    fail "the logger's simulator: $(cat "$work/log-sim.out")"

# The service: the unit, the example configuration, the rotation and the broker's password
# (empty, root's alone), the last three conffiles.
unit=$root/lib/systemd/system/rfid-log.service
for file in lib/systemd/system/rfid-log.service etc/rfid-log/rfid-log.toml etc/logrotate.d/rfid-log \
    etc/rfid-log/mqtt-password; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
done
[ "$(stat -c %a "$root/etc/rfid-log/mqtt-password")" = 600 ] ||
    fail "the broker's password file can be read by others"
dpkg-deb -e "$deb" "$work/control"
[ "$(sort "$work/control/conffiles" 2>/dev/null)" = "$(printf '/etc/logrotate.d/rfid-log\n/etc/rfid-log/mqtt-password\n/etc/rfid-log/rfid-log.toml')" ] ||
    fail "conffiles: $(cat "$work/control/conffiles" 2>/dev/null)"
grep -qx 'ExecStart=/usr/bin/rfid-log --config /etc/rfid-log/rfid-log.toml' "$unit" ||
    fail "the unit does not start rfid-log with the example's file"
if command -v systemd-analyze >/dev/null; then
    # verify checks that each command exists on this machine: the unpacked program stands in
    # for /usr/bin/rfid-log, every other line is the unit's own.
    sed "s#^ExecStart=/usr/bin/rfid-log #ExecStart=$root/usr/bin/rfid-log #" "$unit" \
        >"$work/rfid-log.service"
    if ! findings=$(systemd-analyze verify --man=no "$work/rfid-log.service" 2>&1) || [ -n "$findings" ]; then
        fail "systemd-analyze verify: $findings"
    fi
    exposure=$(systemd-analyze security --offline=yes "$work/rfid-log.service" 2>&1 |
        sed -n 's/.*Overall exposure level for rfid-log.service: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' ||
        fail "systemd-analyze security: exposure '$exposure', more than 2.5"
    echo "systemd-analyze security: exposure $exposure"
else
    fail "systemd-analyze is not installed (apt-get install systemd)"
fi
# The example as a new user makes it: two readers written in, and it checks.
cp "$root/etc/rfid-log/rfid-log.toml" "$work/site.toml"
printf '[[reader]]\nname = "dock-1"\naddress = "127.0.0.2"\n\n[[reader]]\nname = "dock-2"\naddress = "127.0.0.3:9601"\n' \
    >>"$work/site.toml"
checked=$("$root/usr/bin/rfid-log" --config "$work/site.toml" --check 2>&1) ||
    fail "the example with two readers does not check: $checked"
grep -qE "^output = ['\"]/var/log/rfid-log/reads.csv['\"]$" <<<"$checked" || fail "--check of the example: $checked"

if command -v lintian >/dev/null; then
    # lintian warns that it runs as root; its findings are the lines with a tag.
    if ! findings=$(lintian --fail-on error,warning "$deb" 2>&1); then
        fail "lintian: $findings"
    fi
else
    fail "lintian is not installed (apt-get install lintian)"
fi

[ $failed = 0 ] && echo "the unpacked package works: $(dpkg-deb -c "$deb" | wc -l) entries"
exit $failed
