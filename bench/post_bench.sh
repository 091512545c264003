#!/usr/bin/env bash
# The HTTP post's figures: reads per second from rfid-sim (--rate 0) through rfid-log --post to
# a local receiver that counts them (batched, plain and gzip), the logger's CPU per read with
# --post beside the same run without it, and the memory each read costs while the receiver is
# away. Everything runs in a private network namespace with only loopback. Prints the figures
# and met or MISSED for the target; exits 1 when it is missed or a read did not arrive. Not part
# of the test command.
#
#   bench/post_bench.sh [--reads N]
#
# Environment: RFID_BENCH_BUILD, the build directory (default build-bench).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RFID_BENCH_BUILD:-$root/build-bench}
reads=1000000

parse_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --reads) reads=$2; shift ;;
            *) echo "usage: $0 [--reads N]" >&2; exit 2 ;;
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

start_sim() {
    "$build/rfid-sim" --no-announce --rate 0 --port 19600 --connections 1 \
        >"$work/sim.out" 2>"$work/sim.err" &
    sim=$!
    wait_for_line "$work/sim.err" 'listening on' $sim 100 "the simulator did not start:"
}

# measure NAME [POST OPTIONS...]: one run of N reads into a CSV file, with the given options;
# sets run (run_measured's line) and got (the receiver's, when posting).
measure() {
    local name=$1
    shift
    start_sim
    got=
    if [ $# -gt 0 ]; then
        "$build/bench/post_receiver" 18000 "$reads" 120 >"$work/$name.receiver" 2>"$work/$name.receiver.err" &
        receiver=$!
        wait_for_line "$work/$name.receiver.err" listening $receiver 100 "the receiver did not start:"
    fi
    rm -f "$work/$name.csv"
    run=$("$build/bench/run_measured" --output "$work/$name.csv" --stderr "$work/$name.err" \
        --timeout 120 -- "$build/rfid-log" 127.0.0.1:19600 --count "$reads" -o "$work/$name.csv" \
        "$@") || { say "$name: rfid-log failed: $run; $(tail -n 3 "$work/$name.err")"; ok=0; }
    if [ $# -gt 0 ]; then
        wait $receiver || { say "$name: the receiver did not get every read"; ok=0; }
        got=$(cat "$work/$name.receiver")
    fi
    stop_sim
}

run_inside() {
    ip link set lo up
    work=$build/bench-out/post
    mkdir -p "$work"
    trap stop_all EXIT
    ok=1
    local url=http://127.0.0.1:18000/reads

    printf '\n== rfid-sim --rate 0 -> rfid-log (CSV file) [-> --post -> receiver]; %s reads\n' "$reads"
    printf '%-40s %12s %10s %12s %12s %s\n' run 'reads/s' batches 'cpu_s' 'us/read' complete
    local base_cpu=0 plain_rate=0
    for variant in file post post-gzip; do
        case $variant in
            file) measure file ;;
            post) measure post --post "$url" ;;
            post-gzip) measure post-gzip --post "$url" --post-gzip ;;
        esac
        local cpu rate batches complete
        cpu=$(first_field "$run" cpu_s)
        if [ "$variant" = file ]; then
            rate=$(first_field "$run" reads_per_s); batches=-; complete=yes
            base_cpu=$cpu
        else
            rate=$(first_field "$got" reads_per_s); batches=$(first_field "$got" batches)
            complete=$(first_field "$got" complete)
            [ "$variant" = post ] && plain_rate=$rate
        fi
        printf '%-40s %12s %10s %12s %12s %s\n' "rfid-log $variant" "$rate" "$batches" "$cpu" \
            "$(awk -v c="$cpu" -v n="$reads" 'BEGIN { printf "%.3f", c * 1e6 / n }')" "$complete"
    done

    printf '\n== memory while the receiver is away (1,000,000 reads held)\n'
    "$build/bench/post_queue_memory" 1000000

    printf '\n== targets\n'
    local a
    a=$(verdict "${plain_rate:-0} >= 200000")
    printf '  batched >= 200,000 reads/s delivered:   %s\n' "$a"
    printf '  every read arrived:                     %s\n' "$([ $ok = 1 ] && echo yes || echo NO)"
    [ "$a" = met ] && [ $ok = 1 ]
}

if [ "${1:-}" = "--inside-namespace" ]; then
    shift
    parse_options "$@"
    run_inside
    exit
fi

parse_options "$@"
for tool in cmake ninja unshare ip; do
    command -v "$tool" >/dev/null || { say "missing: $tool (see scripts/test.sh for the packages)"; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRFID_TESTS=OFF >/dev/null
cmake --build "$build" --target rfid-log rfid-sim run_measured post_receiver post_queue_memory >/dev/null
reexec_in_private_network "${BASH_SOURCE[0]}" --inside-namespace "$@"
