#!/usr/bin/env bash
# The broker link's figures: reads per second from rfid-sim (--rate 0) through rfid-log and a
# mosquitto broker to a subscriber, batched and unbatched, beside what the broker does for its
# own tools (mosquitto_pub -l to the same kind of subscriber) in the same run; and the memory
# each read costs while the broker is away. Everything runs in a private network namespace
# with only loopback. Prints the figures and met or MISSED for each target; exits 1 when one is
# missed or a read did not arrive. Not part of the test command.
#
#   bench/mqtt_bench.sh [--reads N] [--single N] [--qos 0|1]
#
# --reads: reads of the batched run (default 1,000,000); --single: reads of the runs with a
# message per read (default 50,000: this broker disconnects a publisher once some 65,000
# messages wait for one slow subscriber, and a single QoS 1 subscriber is the slowest part).
#
# Environment: RFID_BENCH_BUILD, the build directory (default build-bench).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RFID_BENCH_BUILD:-$root/build-bench}
reads=1000000
single=50000
qos=1

parse_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --reads) reads=$2; shift ;;
            --single) single=$2; shift ;;
            --qos) qos=$2; shift ;;
            *) echo "usage: $0 [--reads N] [--single N] [--qos 0|1]" >&2; exit 2 ;;
        esac
        shift
    done
}

# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

stop_all() {
    local pid
    for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

wait_for() {  # FILE TEXT PID: until FILE holds TEXT, at most 10 s
    wait_for_line "$1" "$2" "$3" 100 "no '$2' in $1:"
}

# Starts the counting subscriber on FILTER for N reads; its figures land in $work/count.out.
start_counter() {
    "$build/bench/mqtt_read_counter" "$port" "$1" "$2" 120 >"$work/count.out" 2>"$work/count.err" &
    counter=$!
    wait_for "$work/count.err" subscribed "$counter"
}

# Waits for the subscriber (in this shell, not a subshell: only the parent can wait for it)
# and leaves its figures in $counted.
finish_counter() {
    wait "$counter" || say "the subscriber did not get every read: $(cat "$work/count.out" "$work/count.err")"
    counted=$(cat "$work/count.out")
}

run_inside() {
    ip link set lo up
    work=$build/bench-out/mqtt
    mkdir -p "$work"
    trap stop_all EXIT
    port=18830
    cat >"$work/mosquitto.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root" )
persistence false
log_dest stderr
log_type error
max_queued_messages 10000000
max_inflight_messages 1000
listener $port 127.0.0.1
allow_anonymous true
CONF
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/broker.err" &
    local broker=$!
    local tries=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
        kill -0 $broker 2>/dev/null && [ $tries -lt 100 ] || { say "the broker did not start"; cat "$work/broker.err" >&2; exit 1; }
        sleep 0.1; tries=$((tries + 1))
    done

    printf '\n== QoS %s: rfid-sim --rate 0 -> rfid-log -> mosquitto -> subscriber; %s reads batched, %s one per message\n' "$qos" "$reads" "$single"
    printf '%-48s %12s %10s %10s %s\n' path 'reads/s' messages seconds complete

    # The broker's own rate: one read object per line, published by its own tool.
    local line='{"time":"2026-12-22T04:10:00.123456Z","reader":"127.0.0.1:9600","antenna":1,"pc":"3000","epc":"E2000017221101441890ABCD","rssi":-61,"phase":123.75,"frequency":915.25}'
    awk -v n="$single" -v line="$line" 'BEGIN { for (i = 0; i < n; i++) print line }' >"$work/lines.txt"
    start_counter bench/own "$single"
    mosquitto_pub -h 127.0.0.1 -p "$port" -t bench/own -q "$qos" -M 1000 -l <"$work/lines.txt"
    local own
    finish_counter
    own=$counted
    printf '%-48s %12s %10s %10s %s\n' "mosquitto_pub -l (a read per message)" \
        "$(first_field "$own" reads_per_s)" "$(first_field "$own" messages)" \
        "$(first_field "$own" seconds)" "$(first_field "$own" complete)"

    local ok=1 batched_rate=0 unbatched_rate=0
    for batch in 0 250; do
        local n=$reads
        [ "$batch" = 0 ] && n=$single
        "$build/rfid-sim" --no-announce --rate 0 --port 19600 --connections 1 \
            >"$work/sim.out" 2>"$work/sim.err" &
        local sim=$!
        wait_for "$work/sim.err" 'listening on' $sim
        start_counter 'rfid/+/reads' "$n"
        "$build/rfid-log" 127.0.0.1:19600 --count "$n" --output none --quiet \
            --mqtt "mqtt://127.0.0.1:$port" --mqtt-batch-ms "$batch" --mqtt-qos "$qos" \
            --mqtt-client-id bench 2>"$work/log.err" || { say "rfid-log failed:"; cat "$work/log.err" >&2; ok=0; }
        local got
        finish_counter
        got=$counted
        kill -TERM $sim 2>/dev/null || true
        wait $sim 2>/dev/null || true
        local label="rfid-log --mqtt-batch-ms $batch"
        [ "$batch" = 0 ] && label="$label (a read per message)" || label="$label (batches)"
        printf '%-48s %12s %10s %10s %s\n' "$label" "$(first_field "$got" reads_per_s)" \
            "$(first_field "$got" messages)" "$(first_field "$got" seconds)" \
            "$(first_field "$got" complete)"
        [ "$(first_field "$got" complete)" = yes ] || ok=0
        if [ "$batch" = 0 ]; then
            unbatched_rate=$(first_field "$got" reads_per_s)
        else
            batched_rate=$(first_field "$got" reads_per_s)
        fi
    done

    printf '\n== memory while the broker is away (a sink that never connects, 1,000,000 reads)\n'
    "$build/bench/mqtt_queue_memory" 1000000

    local own_rate
    own_rate=$(first_field "$own" reads_per_s)
    printf '\n== targets\n'
    local a b
    a=$(verdict "${batched_rate:-0} >= 200000")
    b=$(verdict "${unbatched_rate:-0} * 2 >= ${own_rate:-0}")
    printf '  batched >= 200,000 reads/s end to end:            %s\n' "$a"
    printf '  unbatched within a factor of two of the broker:   %s (%s vs %s)\n' "$b" "$unbatched_rate" "$own_rate"
    printf '  every read arrived:                               %s\n' "$([ $ok = 1 ] && echo yes || echo NO)"
    [ "$a" = met ] && [ "$b" = met ] && [ $ok = 1 ]
}

if [ "${1:-}" = "--inside-namespace" ]; then
    shift
    parse_options "$@"
    run_inside
    exit
fi

parse_options "$@"
for tool in /usr/sbin/mosquitto mosquitto_pub cmake ninja unshare ip; do
    command -v "$tool" >/dev/null || { say "missing: $tool (see scripts/test.sh for the packages)"; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRFID_TESTS=OFF >/dev/null
cmake --build "$build" --target rfid-log rfid-sim mqtt_read_counter mqtt_queue_memory >/dev/null
reexec_in_private_network "${BASH_SOURCE[0]}" --inside-namespace "$@"
