#!/usr/bin/env bash
# The live view's own cost: rfid-log at a steady read rate (default 100,000 reads per second)
# for a few seconds, once without --view and once with it in a real terminal (tmux on a
# private socket), each writing its records to /dev/null; the CPU of each run and the
# difference. Then, under a flood at full rate, how long a key takes to show on the screen
# (target: 200 ms). Not part of the test command.
#
#   bench/view_cpu.sh [--rate R] [--seconds S] [--keys N]
#
# Environment: RFID_BENCH_BUILD, the build directory (default build-bench).
# Everything runs in a private network namespace with only loopback, so nothing leaves this
# machine; that needs root (or user namespaces) and `unshare`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RFID_BENCH_BUILD:-$root/build-bench}
rate=100000
seconds=10
keys=10

# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
say_prefix='view bench'

parse_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --rate) rate=$2; shift ;;
            --seconds) seconds=$2; shift ;;
            --keys) keys=$2; shift ;;
            *) echo "usage: $0 [--rate R] [--seconds S] [--keys N]" >&2; exit 2 ;;
        esac
        shift
    done
}

sim=
start_sim() {  # extra simulator options...
    "$build/rfid-sim" --no-announce --connections 1 --tags 50 "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim=$!
    wait_for_line "$work/sim.err" 'listening on' "$sim" 50 "the simulator did not start:"
}

tmux_() { tmux -f /dev/null -L "rfid-view-bench-$$" "$@"; }

# Seconds of CPU (user + system) in the `times` line of children: "0m1.230s 0m0.450s".
cpu_of() {
    awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}

# One timed run of rfid-log; the shell around it reports its CPU with `times`.
run_logger() {  # name, "view" or "plain"
    local name=$1 mode=$2 view=
    [ "$mode" = view ] && view=--view
    cat >"$work/$name.sh" <<EOF
"$build/rfid-log" $view -o /dev/null -t $seconds 127.0.0.1 2>"$work/$name.err"
echo \$? >"$work/$name.status"
times >"$work/$name.times"
EOF
    start_sim --rate "$rate"
    if [ "$mode" = view ]; then
        tmux_ new-session -d -x 160 -y 50 -s bench "bash '$work/$name.sh'; sleep 30"
        local tries=0
        until [ -s "$work/$name.times" ] || [ $tries -ge $(( (seconds + 10) * 10 )) ]; do
            sleep 0.1; tries=$((tries + 1))
        done
        tmux_ kill-server 2>/dev/null || true
    else
        bash "$work/$name.sh"
    fi
    stop_sim
    local status; status=$(cat "$work/$name.status" 2>/dev/null || echo '?')
    [ "$status" = 0 ] || { say "$name: rfid-log ended with status $status"; cat "$work/$name.err" >&2; exit 1; }
    local total; total=$(field "$(grep 'rfid-sim summary' "$work/sim.out")" total)
    local cpu; cpu=$(cpu_of "$work/$name.times")
    printf '%s %s %s\n' "$name" "$total" "$cpu"
}

# Milliseconds from a key sent to its effect on the screen, under a flood at full rate.
key_latency() {
    start_sim --rate 0
    tmux_ new-session -d -x 160 -y 50 -s bench \
        "'$build/rfid-log' --view -o /dev/null 127.0.0.1 2>'$work/keys.err'; sleep 30"
    local tries=0
    until tmux_ capture-pane -p -t bench | grep -q 'sort: reads'; do
        [ $tries -lt 100 ] || { say "the view did not come up"; tmux_ capture-pane -p -t bench >&2; exit 1; }
        sleep 0.1; tries=$((tries + 1))
    done
    sleep 1  # the flood under way
    local samples=() key named
    for i in $(seq 1 "$keys"); do
        if [ $((i % 2)) = 1 ]; then key=e named='sort: epc'; else key=r named='sort: reads'; fi
        local t0; t0=$(date +%s%N)
        tmux_ send-keys -t bench "$key"
        local polls=0
        until tmux_ capture-pane -p -t bench | grep -q "$named"; do
            polls=$((polls + 1))
            [ $polls -lt 2000 ] || { say "no answer to a key"; exit 1; }
        done
        samples+=($(( ($(date +%s%N) - t0) / 1000000 )))
    done
    tmux_ send-keys -t bench q
    sleep 1
    tmux_ kill-server 2>/dev/null || true
    stop_sim
    printf '%s\n' "${samples[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%d %d\n", v[int((NR + 1) / 2)], v[NR] }'
}

inside() {
    ip link set lo up
    work=$(mktemp -d)
    trap 'tmux_ kill-server 2>/dev/null || true; [ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT
    read -r _ plain_reads plain_cpu < <(run_logger plain plain)
    read -r _ view_reads view_cpu < <(run_logger view view)
    read -r median slowest < <(key_latency)
    awk -v rate="$rate" -v s="$seconds" -v pr="$plain_reads" -v pc="$plain_cpu" \
        -v vr="$view_reads" -v vc="$view_cpu" -v med="$median" -v max="$slowest" -v keys="$keys" 'BEGIN {
        # CPU per read times the rate: what a core spends at that rate, whatever part of the
        # run went to connecting.
        printf "\n== rfid-log at %d reads/s for %d s, records to /dev/null\n", rate, s
        printf "%-16s %10s %8s %18s %20s\n", "run", "reads", "CPU s", "CPU per 100k reads",
            "% of a core"
        printf "%-16s %10d %8.2f %16.3f s %19.1f%%\n", "without --view", pr, pc,
            pc * 100000 / pr, 100 * pc * rate / pr
        printf "%-16s %10d %8.2f %16.3f s %19.1f%%\n", "with --view", vr, vc,
            vc * 100000 / vr, 100 * vc * rate / vr
        printf "the view itself: %.1f%% of a core at %d reads/s\n",
            100 * (vc / vr - pc / pr) * rate, rate
        printf "\n== a key under a flood at full rate: target <= 200 ms\n"
        printf "median %d ms, slowest %d ms of %d keys: %s\n", med, max, keys, max <= 200 ? "met" : "MISSED"
        exit max <= 200 ? 0 : 1
    }'
}

if [ "${1:-}" = "--inside-namespace" ]; then
    shift
    parse_options "$@"
    inside
    exit
fi

parse_options "$@"
for tool in cmake ninja tmux unshare ip; do
    command -v "$tool" >/dev/null || { say "missing: $tool"; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRFID_TESTS=OFF >/dev/null
cmake --build "$build" --target rfid-log rfid-sim >/dev/null
reexec_in_private_network "${BASH_SOURCE[0]}" --inside-namespace "$@"
