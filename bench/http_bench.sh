#!/usr/bin/env bash
# rfid-log --http's figures, in a private network namespace of its own (only loopback):
#   - the logger's CPU per read at about 100,000 reads/s (rfid-sim paced), with --http and 10
#     stream clients taking every read, beside the same run without --http;
#   - a scrape of /metrics with 256 readers connected: its time (median of 20) and size;
#   - with --browser, the dashboard's longest draw and longest animation frame with 1,000 tags
#     at the same rate, from headless Chromium's Performance API.
#
#   bench/http_bench.sh BUILD_DIR [--seconds S] [--browser]
#
# Prints the figures; ends non-zero when a run lost a read or a program did not start.
# RFID_BENCH_KEEP=1 keeps the files.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
say_prefix=http_bench
if [ -z "${RFID_HTTP_BENCH_INSIDE:-}" ]; then
    export RFID_HTTP_BENCH_INSIDE=1
    reexec_in_private_network "$0" "$@"
fi
ip link set lo up

build=$(cd "$1" && pwd)
shift
seconds=10
browser=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift ;;
        --browser) browser=1 ;;
        *) echo "usage: $0 BUILD_DIR [--seconds S] [--browser]" >&2; exit 2 ;;
    esac
    shift
done

readonly rate=100000 tags=1000 streams=10 readers=256
work=$build/bench-out/http
mkdir -p "$work"
log=$build/rfid-log
failed=0

stop_all() {
    local pid
    for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
    [ -n "${RFID_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap stop_all EXIT

# start_sim PORT ARGS...: a paced simulator on 127.0.0.1:PORT.
start_sim() {
    local port=$1
    shift
    "$build/rfid-sim" --no-announce --port "$port" "$@" >"$work/sim-$port.out" \
        2>"$work/sim-$port.err" &
    wait_for_line "$work/sim-$port.err" 'listening on' $! 50 "the simulator on $port did not start:"
}

sent_by_sims() {
    cat "$work"/sim-*.out 2>/dev/null | sed -n 's/^rfid-sim connection:.* total=\([0-9]*\).*/\1/p' |
        awk '{ s += $1 } END { print s + 0 }'
}

# cpu_run NAME ARGS...: one logger run of $seconds against one simulator; prints
# "cpu_s=... records=..." as run_measured does.
cpu_run() {
    local name=$1
    shift
    rm -f "$work"/sim-*.out "$work/$name.csv"
    start_sim 9600 --rate "$rate" --tags "$tags"
    local sim=$!
    "$build/bench/run_measured" --output "$work/$name.csv" --stderr "$work/$name.err" \
        --timeout $((seconds + 30)) -- "$log" 127.0.0.1 -a 1-4 -t "$seconds" -q \
        -o "$work/$name.csv" "$@" >"$work/$name.measured" &
    local measured=$!
    if [ "$name" = http ]; then
        local tries=0
        until curl -s -o /dev/null http://127.0.0.1:8080/healthz 2>/dev/null; do
            sleep 0.05
            tries=$((tries + 1))
            [ $tries -lt 200 ] || { say "rfid-log --http did not answer"; exit 1; }
        done
        for i in $(seq "$streams"); do
            curl -sN --max-time $((seconds + 20)) http://127.0.0.1:8080/api/v1/stream \
                >"$work/stream-$i.txt" 2>/dev/null &
        done
    fi
    wait "$measured" || true
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    cat "$work/$name.measured"
}

per_read_us() {  # MEASURED_LINE: CPU microseconds per read
    awk -v c="$(first_field "$1" cpu_s)" -v n="$(first_field "$1" records)" \
        'BEGIN { if (n > 0) printf "%.3f", c * 1e6 / n; else print "nan" }'
}

printf '== rfid-log at about %d reads/s for %d s (%d tags, 4 antennas, CSV to a file)\n' \
    "$rate" "$seconds" "$tags"
plain=$(cpu_run plain)
plain_sent=$(sent_by_sims)
http=$(cpu_run http --http 8080)
http_sent=$(sent_by_sims)
streamed=$(cat "$work"/stream-*.txt | grep -c '^event: read$' || true)
printf '  %-42s %10s %12s %12s\n' run reads 'CPU s' 'CPU us/read'
printf '  %-42s %10s %12s %12s\n' "without --http" "$(first_field "$plain" records)" \
    "$(first_field "$plain" cpu_s)" "$(per_read_us "$plain")"
printf '  %-42s %10s %12s %12s\n' "--http, $streams stream clients" \
    "$(first_field "$http" records)" "$(first_field "$http" cpu_s)" "$(per_read_us "$http")"
printf '  stream clients got %d read events in all (%d each if none was dropped)\n' \
    "$streamed" "$(first_field "$http" records)"
for pair in "plain:$plain_sent:$plain" "http:$http_sent:$http"; do
    IFS=: read -r name sent line <<<"$pair"
    if [ "$(first_field "$line" records)" != "$sent" ]; then
        say "$name: $(first_field "$line" records) records of $sent reads sent"
        failed=1
    fi
done

printf '\n== a scrape of /metrics with %d readers connected\n' "$readers"
rm -f "$work"/sim-*.out
names=()
for i in $(seq 0 $((readers - 1))); do
    port=$((10000 + i))
    start_sim "$port" --rate 50 --tags 8 --serial "SIM-$i"
    names+=("r$i=127.0.0.1:$port")
done
"$log" "${names[@]}" -a 1-4 -t 60 -q -o none --http 8080 2>"$work/many.err" &
many=$!
tries=0
until [ "$(curl -s http://127.0.0.1:8080/api/v1/readers 2>/dev/null |
    grep -o '"state":"connected"' | wc -l)" -eq "$readers" ]; do
    sleep 0.2
    tries=$((tries + 1))
    [ $tries -lt 150 ] || { say "not every reader connected"; exit 1; }
done
for i in $(seq 20); do
    curl -s -o "$work/metrics.txt" -w '%{time_total} %{size_download}\n' \
        http://127.0.0.1:8080/metrics
done >"$work/scrapes.txt"
sort -n "$work/scrapes.txt" | awk '{ t[NR] = $1; s = $2 } END {
    printf "  median %.1f ms, slowest %.1f ms, %d bytes, %d samples\n",
        t[int((NR + 1) / 2)] * 1000, t[NR] * 1000, s, 0 }' | sed "s/, 0 samples//"
printf '  samples: %d\n' "$(grep -vc '^#' "$work/metrics.txt")"
kill -TERM "$many" 2>/dev/null || true
wait "$many" 2>/dev/null || true
for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done

if [ "$browser" = 1 ]; then
    printf '\n== the dashboard with %d tags at about %d reads/s (headless Chromium)\n' "$tags" "$rate"
    start_sim 9600 --rate "$rate" --tags "$tags"
    "$log" 127.0.0.1 -a 1-4 -t $((seconds + 30)) -q -o none --http 8080 2>"$work/dash.err" &
    dash=$!
    sleep 1
    /usr/bin/python3 "$here/../tests/web/dashboard_browser.py" --url http://127.0.0.1:8080/ \
        --measure "$seconds" | sed 's/^/  /'
    kill -TERM "$dash" 2>/dev/null || true
    wait "$dash" 2>/dev/null || true
fi
exit $failed
