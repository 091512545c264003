#!/usr/bin/env bash
# Throughput benchmark: the receive path without sockets (Google Benchmark), then real
# console sessions against rfid-sim streaming as fast as the socket takes it, each beside
# the floor receiver, for N = 100,000 and 1,000,000 tag reports. Prints the figures and
# how they stand against the targets. Not part of the test command. Exits with status 1
# when any target is missed (after printing every figure), so that it can gate a change.
#
#   bench/run.sh [--tid] [--reports "N1 N2 ..."] [--logger] [--pipe] [--seconds S] [--repeat R]
#
# Then the logger's figures (the tag table on its own, then bench/logger_bench.sh): --logger
# runs only those, --pipe only its runs with standard output a slow pipe, --seconds S shortens
# its 64-reader run and its pipe read at 1 MiB/s (default 30 s), --repeat R sets its flat-out
# runs (default 3).
#
# Environment: RFID_BENCH_BUILD, the build directory (default build-bench);
#              RFID_BENCH_KEEP=1 keeps the output files (about 115 bytes per report).
# The sessions run in a private network namespace with only loopback, so nothing leaves
# this machine; that needs root (or user namespaces) and `unshare`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RFID_BENCH_BUILD:-$root/build-bench}
tid=0
reports="100000 1000000"
logger_only=0
pipe_only=0
logger_seconds=30
logger_repeat=3

# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

parse_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --tid) tid=1 ;;
            --reports) reports=$2; shift ;;
            --logger) logger_only=1 ;;
            --pipe) logger_only=1; pipe_only=1 ;;
            --seconds) logger_seconds=$2; shift ;;
            --repeat) logger_repeat=$2; shift ;;
            *) echo "usage: $0 [--tid] [--reports \"N1 N2 ...\"] [--logger] [--pipe] [--seconds S] [--repeat R]" >&2
               exit 2 ;;
        esac
        shift
    done
}

install_missing() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v c++ >/dev/null || missing+=(g++)
    command -v ip >/dev/null || missing+=(iproute2)
    command -v unshare >/dev/null || missing+=(util-linux)
    [ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        say "installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        say "missing: ${missing[*]}; install them (as root: apt-get install ${missing[*]})"
        exit 1
    fi
}

sim=
start_sim() {
    "$build/rfid-sim" --no-announce --rate 0 --connections 1 "$@" >"$work/sim.out" \
        2>"$work/sim.err" &
    sim=$!
    wait_for_line "$work/sim.err" 'listening on' "$sim" 50 "the simulator did not start:"
}

run_sessions() {
    ip link set lo up
    work=$build/bench-out
    mkdir -p "$work"
    trap 'kill -TERM $sim 2>/dev/null || true' EXIT
    local driver_tid=() frame_bytes=29 label="without TID"
    if [ "$tid" = 1 ]; then driver_tid=(--tid); frame_bytes=43; label="with TID"; fi

    printf '\n== end to end, %s: rfid-sim --rate 0 -> rfid-console, standard output to a file\n' "$label"
    printf '%-9s %12s %14s %12s %12s %12s %10s %9s %s\n' reports 'reports/s' 'CPU s/100k' \
        'floor s/100k' 'ratio' 'peak RSS KiB' 'floor KiB' 'printed' 'output'
    local rss=() rate_ok=1 ratio_ok=1 rss_ok=1 all_printed=1
    for n in $reports; do
        start_sim --reports "$n"
        local console
        if ! console=$("$build/bench/session_driver" --console "$build/rfid-console" \
            --reports "$n" --output "$work/console.txt" "${driver_tid[@]}"); then
            all_printed=0
        fi
        stop_sim
        grep -q "end=limit total=$n " "$work/sim.out" || say "the simulator did not send $n reports"
        local out_bytes out_lines command
        out_bytes=$(field "$console" out_bytes)
        out_lines=$(field "$console" out_lines)
        command=$(field "$console" command)

        # Every line of the console is one write, so the floor writes as many lines.
        start_sim --close-after-reports "$n"
        local floor
        floor=$("$build/bench/floor_receiver" --command "$command" --output "$work/floor.txt" \
            --bytes "$out_bytes" --writes "$out_lines" --stream-bytes $((n * frame_bytes)))
        stop_sim

        local rate cpu floor_cpu ratio peak floor_peak printed
        rate=$(field "$console" reports_per_s)
        cpu=$(awk -v c="$(field "$console" cpu_s)" -v n="$n" 'BEGIN { printf "%.4f", c * 100000 / n }')
        floor_cpu=$(awk -v c="$(field "$floor" cpu_s)" -v n="$n" 'BEGIN { printf "%.4f", c * 100000 / n }')
        ratio=$(awk -v a="$cpu" -v b="$floor_cpu" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
        peak=$(field "$console" maxrss_kib)
        floor_peak=$(field "$floor" maxrss_kib)
        printed="$(field "$console" printed)/$n"
        [ "$(field "$console" complete)" = yes ] || all_printed=0
        printf '%-9s %12s %14s %12s %12s %12s %10s %9s %s\n' "$n" "$rate" "$cpu" "$floor_cpu" \
            "$ratio" "$peak" "$floor_peak" "$printed" "$out_bytes bytes, $out_lines lines"
        [ "$(verdict "$rate >= 200000")" = met ] || rate_ok=0
        [ "$(verdict "$ratio <= 2")" = met ] || ratio_ok=0
        [ "$(verdict "$peak < 8192")" = met ] || rss_ok=0
        rss+=("$peak")
        [ "${RFID_BENCH_KEEP:-}" = 1 ] || rm -f "$work/console.txt" "$work/floor.txt"
    done

    local flat=met
    if [ ${#rss[@]} -ge 2 ]; then
        # Flat: the largest run needs at most 10 % (and 512 KiB) more than the smallest.
        flat=$(verdict "${rss[-1]} <= ${rss[0]} * 1.1 || ${rss[-1]} - ${rss[0]} <= 512")
    fi
    printf '\n== targets\n'
    printf '  end to end >= 200,000 reports/s:             %s\n' "$([ $rate_ok = 1 ] && echo met || echo MISSED)"
    printf '  console CPU per report <= 2 x the floor:     %s\n' "$([ $ratio_ok = 1 ] && echo met || echo MISSED)"
    printf '  peak RSS < 8 MiB:                            %s\n' "$([ $rss_ok = 1 ] && echo met || echo MISSED)"
    printf '  peak RSS flat from the smallest N to largest: %s (%s KiB)\n' "$flat" "${rss[*]}"
    printf '  every report printed, counts in order:       %s\n' "$([ $all_printed = 1 ] && echo yes || echo NO)"
    printf '  receive path >= 2,000,000 frames/s:          %s\n' "$([ "${RFID_BENCH_RECEIVE_OK:-1}" = 1 ] && echo met || echo MISSED)"
    if [ $all_printed = 1 ] && [ $rate_ok = 1 ] && [ $ratio_ok = 1 ] && [ $rss_ok = 1 ] &&
        [ "$flat" = met ] && [ "${RFID_BENCH_RECEIVE_OK:-1}" = 1 ]; then
        return 0
    fi
    say "a target was missed"
    return 1
}

if [ "${1:-}" = "--console-sessions" ]; then
    shift
    parse_options "$@"
    run_sessions
    exit
fi

if [ "${1:-}" = "--inside-namespace" ]; then
    shift
    parse_options "$@"
    # Each part in a process of its own, so that one part's failure does not skip the other.
    status=0
    if [ "$logger_only" = 0 ]; then
        bash "${BASH_SOURCE[0]}" --console-sessions "$@" || status=1
    fi
    ip link set lo up
    logger_options=(--seconds "$logger_seconds" --repeat "$logger_repeat")
    [ "$tid" = 1 ] && logger_options+=(--tid)
    [ "$pipe_only" = 1 ] && logger_options+=(--pipe-only)
    "$root/bench/logger_bench.sh" "$build" "${logger_options[@]}" || status=1
    exit $status
fi

parse_options "$@"
install_missing
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRFID_TESTS=OFF >/dev/null
cmake --build "$build" --target rfid-console rfid-sim floor_receiver session_driver receive_path_bench \
    rfid-log stream_sender run_measured tag_table_bench gs1_records_bench slow_reader

if [ "$logger_only" = 0 ]; then
    printf '\n== receive path without sockets: target >= 2,000,000 frames/s (items_per_second)\n'
    mkdir -p "$build/bench-out"
    "$build/bench/receive_path_bench" --benchmark_min_time=0.5 \
        --benchmark_out="$build/bench-out/receive_path.csv" --benchmark_out_format=csv 2>/dev/null
    # The target is the whole path's rate, with and without TID; the sessions' verdicts follow.
    RFID_BENCH_RECEIVE_OK=$(awk -F, '$1 ~ /^"BM_ReceivePath\// {
            seen = 1; if ($7 + 0 < 2000000) missed = 1 }
        END { print (seen && !missed) ? 1 : 0 }' "$build/bench-out/receive_path.csv")
    export RFID_BENCH_RECEIVE_OK
fi

# No target of its own: what the logger's stream of new EPCs costs in the table alone.
printf "\n== rfid-log's tag table on its own: per insert of a new EPC, per read of one of 8 tags\n"
"$build/bench/tag_table_bench" --benchmark_min_time=0.5 2>/dev/null
printf "\n== what --gs1 and the GS1 filters add per read (the logger's figure follows)\n"
"$build/bench/gs1_records_bench" --benchmark_min_time=0.5 2>/dev/null

reexec_in_private_network "${BASH_SOURCE[0]}" --inside-namespace "$@"
