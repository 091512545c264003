#!/usr/bin/env bash
# Reloads under load: 64 simulated readers on loopback, rfid-log with a configuration file,
# and 20 reloads 1.5 s apart that add, remove and change readers while 32 readers
# stay as they are. Prints, per reader, the reads its simulator sent and the records logged,
# and the longest pause between two records of an unchanged reader over the whole run (the
# reloads included). Ends non-zero when a read is lost or doubled. Runs itself in a private
# network namespace, so nothing it sends can leave the machine.
#
#   bench/reload_bench.sh BUILD_DIR [--rate R]
#
# --rate R: reads per second of each reader (default 200). RFID_BENCH_KEEP=1 keeps the files.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
say_prefix=reload-bench
if [ "${1:-}" != --inside-namespace ]; then
    reexec_in_private_network "${BASH_SOURCE[0]}" --inside-namespace "$@"
fi
shift
build=$(cd "$1" && pwd)
shift
rate=200
while [ $# -gt 0 ]; do
    case "$1" in
        --rate) rate=$2; shift ;;
        *) echo "usage: $0 BUILD_DIR [--rate R]" >&2; exit 2 ;;
    esac
    shift
done
ip link set lo up

readonly readers=64 steady=32 reloads=20
work=$(mktemp -d /tmp/rfid-reload-bench-XXXXXX)
sims=()
cleanup() {
    for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ "${RFID_BENCH_KEEP:-0}" = 1 ] && say "files kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 $readers); do
    "$build/rfid-sim" --no-announce --address "127.0.1.$i" --rate "$rate" --tags 16 --seed "$i" \
        >"$work/sim$i.out" 2>"$work/sim$i.err" &
    sims+=($!)
done
for i in $(seq 1 $readers); do wait_for_line "$work/sim$i.err" 'listening on' "${sims[$((i - 1))]}" 100 "rfid-sim $i did not start"; done

# Round N's configuration: readers 1-32 always as they are; of 33-64, those whose number and
# the round have the same parity, every third of them reading antennas 1-2 in odd rounds.
config() {
    local round=$1
    {
        echo "output = \"$work/reads.csv\""
        echo "flush-ms = 50"
        for i in $(seq 1 $readers); do
            if [ "$i" -gt $steady ] && [ $(((i + round) % 2)) = 1 ]; then continue; fi
            printf '[[reader]]\nname = "r%d"\naddress = "127.0.1.%d"\n' "$i" "$i"
            if [ "$i" -gt $steady ] && [ $((i % 3)) = 0 ] && [ $((round % 2)) = 1 ]; then
                echo 'antennas = "1-2"'
            fi
        done
    } >"$work/rfid-log.toml.new"
    mv "$work/rfid-log.toml.new" "$work/rfid-log.toml"
}

config 0
"$build/rfid-log" --config "$work/rfid-log.toml" >"$work/log.out" 2>"$work/log.err" &
logger=$!
wait_for_line "$work/log.err" "reader r$steady: connected" $logger 100 "rfid-log did not connect"
sleep 1
for round in $(seq 1 $reloads); do
    config "$round"
    kill -HUP $logger
    wait_for_line "$work/log.err" "reloaded .*" $logger 50 "rfid-log did not reload"
    sleep 1.5
done
sleep 1
kill -TERM $logger
wait $logger || { say "rfid-log ended with status $?"; cat "$work/log.err" >&2; exit 1; }
for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait "${sims[@]}" 2>/dev/null || true
sims=()
reloaded=$(grep -c '^reloaded ' "$work/log.err")

# Sent per reader: the simulators' connection lines; logged: the records' reader column.
for i in $(seq 1 $readers); do
    awk -v r="r$i" '/^rfid-sim connection:/ { for (f = 1; f <= NF; f++) if ($f ~ /^total=/) { sub("total=", "", $f); s += $f; c++ } }
        END { printf "%s %d %d\n", r, s, c }' "$work/sim$i.out"
done >"$work/sent"
tail -n +2 "$work/reads.csv" | cut -d, -f2 | sort | uniq -c | awk '{ print $2, $1 }' >"$work/logged"
status=0
printf '%-5s %9s %9s %12s\n' reader sent logged connections
while read -r name sent connections; do
    logged=$(awk -v r="$name" '$1 == r { print $2 }' "$work/logged")
    logged=${logged:-0}
    printf '%-5s %9d %9d %12d\n' "$name" "$sent" "$logged" "$connections"
    [ "$sent" = "$logged" ] || status=1
done <"$work/sent"
total_sent=$(awk '{ s += $2 } END { print s }' "$work/sent")
total_logged=$(awk '{ s += $2 } END { print s }' "$work/logged")

# The longest gap between two records of one unchanged reader over the whole run (seconds of
# the month from the ISO field: the run is far shorter than a month).
pause=$(tail -n +2 "$work/reads.csv" | awk -F, -v steady=$steady '
    { n = substr($2, 2) + 0; if (n < 1 || n > steady) next
      t = $1; gsub(/[-:TZ]/, " ", t); split(t, p, " ")
      s = p[3] * 86400 + p[4] * 3600 + p[5] * 60 + p[6]
      if (n in last && s - last[n] > worst) { worst = s - last[n]; who = $2 }
      last[n] = s }
    END { printf "%.3f %s\n", worst, who }')
say "$reloaded reloads; $total_sent reads sent, $total_logged logged; longest pause of an unchanged reader: ${pause% *} s (${pause#* })"
[ "$reloaded" = $reloads ] || status=1
[ $status = 0 ] && say "every read logged exactly once" || say "MISSED: reads lost or doubled"
exit $status
