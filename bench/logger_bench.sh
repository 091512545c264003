#!/usr/bin/env bash
# The logger's figures, run by bench/run.sh inside its private network namespace (only
# loopback): one reader flat out beside the console on the same stream, of few tags and of
# tags all new, the same with SGTIN-96 EPCs without and with --gs1, 64 paced readers, peak memory over few and many distinct tags, and peak memory
# with standard output a pipe whose reader stalls or is slow. Prints each figure, met or
# MISSED per target, and ends non-zero when a target is missed or a read is lost.
#
#   bench/logger_bench.sh BUILD_DIR [--seconds S] [--repeat R] [--tid] [--pipe-only]
#
# --seconds S: how long the 64 readers and the slow reader of the pipe run (default 30);
# --repeat R: flat-out runs of each program, the one with the median CPU is shown (default 3,
# since the machine may be shared); --pipe-only: only the pipe runs.
# RFID_BENCH_KEEP=1 keeps the files.
set -euo pipefail

build=$1
shift
seconds=30
repeat=3
tid=0
pipe_only=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift ;;
        --repeat) repeat=$2; shift ;;
        --tid) tid=1 ;;
        --pipe-only) pipe_only=1 ;;
        *) echo "usage: $0 BUILD_DIR [--seconds S] [--repeat R] [--tid] [--pipe-only]" >&2
           exit 2 ;;
    esac
    shift
done

readonly flat_reads=1000000
readonly few_tags=8
# The stream of tags all new: every EPC distinct, every third read with a TID, the reads going
# round four antennas.
readonly new_reads=200000
readonly new_stream=(--tid-every 3 --antennas 4)
readonly readers=64
readonly reader_rate=1500
readonly pipe_tags=4
readonly pipe_stall=5
readonly slow_rate=$((1 << 20))
work=$build/bench-out/logger
mkdir -p "$work"
log=$build/rfid-log
tid_option=()
[ "$tid" = 1 ] && tid_option=(--tid)

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# A number for the verdicts: 0 when the run gave none.
num() {
    local v
    v=$(first_field "$1" "$2")
    echo "${v:-0}"
}
failed=0
lost=0  # a run that did not log every read of its stream
target() {  # target TEXT CONDITION
    local v
    v=$(verdict "$2")
    printf '  %-58s %s\n' "$1:" "$v"
    [ "$v" = met ] || failed=1
}

# Only this script's own children that are still running (not yet waited for).
stop_all() {
    local pid
    for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

# until_listening FILE PID: bounded wait (30 s) until a process says it is ready.
until_listening() {
    wait_for_line "$1" 'listening on' "$2" 300 "$(basename "$1") never said 'listening on':"
}

# start_sender NAME REPORTS TAGS: a stream sender on 127.0.0.1:9600 for one connection, with
# the options in stream_options (after --tid when that was asked for, so that they win).
sender=
stream_options=()
start_sender() {
    # Emptied here, not by the redirection, which the child may do only after the first look.
    : >"$work/$1.sender.err"
    "$build/bench/stream_sender" --reports "$2" --tags "$3" "${tid_option[@]}" \
        "${stream_options[@]}" >"$work/$1.sender.out" 2>"$work/$1.sender.err" &
    sender=$!
    until_listening "$work/$1.sender.err" "$sender"
}

# finish_sender NAME: waits (bounded) for the sender to end; prints its summary line.
finish_sender() {
    end_process "$sender" 100
    cat "$work/$1.sender.out"
}

# log_run NAME REPORTS TAGS [LOGGER OPTIONS...]: the logger against a fresh sender, until
# it has logged REPORTS reads. Sets run (run_measured's line) and sent (the sender's count).
run=
sent=
log_run() {
    local name=$1 reports=$2 tags=$3
    shift 3
    rm -f "$work/$name.csv"
    start_sender "$name" "$reports" "$tags"
    run=$("$build/bench/run_measured" --output "$work/$name.csv" --stderr "$work/$name.err" \
        --timeout 120 -- "$log" -n "$reports" -t 110 "${tid_option[@]}" -o "$work/$name.csv" \
        "$@" stream=127.0.0.1:9600) || say "$name: the logger failed: $run; $(tail -n 3 "$work/$name.err")"
    sent=$(first_field "$(finish_sender "$name")" reports)
    if [ "$(first_field "$run" records)" != "$reports" ] || [ "$sent" != "$reports" ]; then
        say "$name: $reports reports in the stream, $sent sent," \
            "$(first_field "$run" records) logged"
        lost=1
    fi
}

# The line of the run with the median CPU among lines of key=value words.
median_run() {
    local line
    for line in "$@"; do printf '%s %s\n' "$(num "$line" cpu_s)" "$line"; done |
        sort -g | sed -n "$(( ($# + 1) / 2 ))p" | cut -d' ' -f2-
}

per100k() { awk -v c="$1" -v n="$2" 'BEGIN { printf "%.4f", c * 100000 / n }'; }

# flat_out NAME REPORTS TAGS CONSOLE_TID: REPEAT runs of the logger, then of the console, on
# the stream of start_sender; sets flat_run and console (the median lines) and ratio (the
# logger's CPU per read over the console's). CONSOLE_TID: y when the console asks for TIDs.
flat_run=
console=
ratio=
flat_out() {
    local name=$1 reports=$2 tags=$3 console_tid=()
    [ "$4" = y ] && console_tid=(--tid)
    local logger_tid=()
    [ "$4" = y ] && [ "$tid" = 0 ] && logger_tid=(--tid)
    local runs=() console_runs=() k
    for k in $(seq 1 "$repeat"); do
        log_run "$name" "$reports" "$tags" "${logger_tid[@]}"
        runs+=("$run")

        start_sender "$name.console" "$reports" "$tags"
        if ! console=$("$build/bench/session_driver" --console "$build/rfid-console" \
            --reports "$reports" --output "$work/$name.console.txt" "${console_tid[@]}"); then
            say "$name: console: $console"
            failed=1
        fi
        console_runs+=("$console")
        finish_sender "$name.console" >/dev/null
        [ "${RFID_BENCH_KEEP:-}" = 1 ] || rm -f "$work/$name.console.txt"
    done
    flat_run=$(median_run "${runs[@]}")
    console=$(median_run "${console_runs[@]}")

    local log_cpu console_cpu
    log_cpu=$(per100k "$(num "$flat_run" cpu_s)" "$reports")
    console_cpu=$(per100k "$(num "$console" cpu_s)" "$reports")
    ratio=$(awk -v a="$log_cpu" -v b="$console_cpu" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 99) }')
    printf '%-12s %12s %14s %12s %12s %12s\n' program 'reads/s' 'CPU s/100k' 'user s' 'sys s' \
        'peak KiB'
    printf '%-12s %12s %14s %12s %12s %12s\n' rfid-log "$(num "$flat_run" reads_per_s)" \
        "$log_cpu" "$(first_field "$flat_run" user_s)" "$(first_field "$flat_run" sys_s)" \
        "$(num "$flat_run" maxrss_kib)"
    printf '%-12s %12s %14s %12s %12s %12s\n' rfid-console \
        "$(first_field "$console" reports_per_s)" "$console_cpu" \
        "$(first_field "$console" user_s)" "$(first_field "$console" sys_s)" \
        "$(first_field "$console" maxrss_kib)"
    printf '  logger / console CPU per read: %s; logged %s of %s, the console printed %s;' \
        "$ratio" "$(first_field "$flat_run" records)" "$reports" \
        "$(first_field "$console" printed)"
    printf ' median of %s runs each\n' "$repeat"
}

# --- 4. Standard output a pipe (here a FIFO, the same pipe to the logger) whose reader
# stalls 5 s and then reads flat out, or reads 1 MiB a second: the records held must stay
# within the output's hold limit (then the readers wait in TCP), and every one must arrive.

# pipe_run NAME SECONDS STALL RATE LABEL: the logger for SECONDS against rfid-sim flat out,
# its standard output read by slow_reader. Sets run (run_measured's line); pipe_ok becomes 0
# when the records that arrived are not whole or not every record the logger logged, and
# pipe_sent_ok when the logger did not log every read the simulator sent.
pipe_ok=1
pipe_sent_ok=1
pipe_run() {
    local name=$1 seconds=$2 stall=$3 rate=$4 label=$5
    local fifo=$work/$name.fifo
    rm -f "$fifo" "$work/$name.csv"
    mkfifo "$fifo"
    : >"$work/$name.sim.err"
    "$build/rfid-sim" --no-announce --rate 0 --tags "$pipe_tags" --connections 1 --port 9700 \
        >"$work/$name.sim.out" 2>"$work/$name.sim.err" &
    local sim_pid=$!
    until_listening "$work/$name.sim.err" "$sim_pid"
    # The reader's clock starts when the logger's side of the FIFO is opened, just before the
    # logger starts.
    "$build/bench/slow_reader" --output "$work/$name.csv" --stall "$stall" --rate "$rate" \
        <"$fifo" >"$work/$name.reader.out" &
    local reader_pid=$!
    run=$("$build/bench/run_measured" --output "$work/$name.csv" --stdout "$fifo" \
        --stderr "$work/$name.err" --timeout "$(awk -v s="$seconds" 'BEGIN { print int(s + 60) }')" \
        -- "$log" -t "$seconds" "${tid_option[@]}" pipe=127.0.0.1:9700) ||
        say "$name: the logger failed: $run; $(tail -n 3 "$work/$name.err")"
    # What was still in the pipe when the logger ended is in the file once the reader is.
    end_process "$reader_pid" 100
    end_process "$sim_pid" 100
    rm -f "$fifo"
    local sent logged arrived cut disorder
    sent=$(sed -n 's/^rfid-sim connection: .* total=\([0-9]*\) .*/\1/p' "$work/$name.sim.out" |
        awk '{ s += $1 } END { print s + 0 }')
    logged=$(sed -n 's/^summary: .* reads, \([0-9]*\) logged.*/\1/p' "$work/$name.err")
    # Records after the header; a cut one has not its nine fields or no line end, one out of
    # order an earlier time than the record before it (one reader: the order of receipt).
    arrived=$(awk 'END { print NR - 1 }' "$work/$name.csv")
    cut=$(awk -F, 'NR > 1 && NF != 9 { bad++ } END { print bad + 0 }' "$work/$name.csv")
    [ -z "$(tail -c 1 "$work/$name.csv")" ] || cut=$((cut + 1))
    disorder=$(awk -F, 'NR > 2 && $1 < last { bad++ } { last = $1 } END { print bad + 0 }' \
        "$work/$name.csv")
    printf '  %-34s peak %6s KiB; sent %s, logged %s, arrived %s (%s cut, %s out of order); %s\n' \
        "$label" "$(num "$run" maxrss_kib)" "$sent" "${logged:-?}" "$arrived" "$cut" \
        "$disorder" "$(cat "$work/$name.reader.out")"
    if [ -z "$logged" ] || [ "$logged" = 0 ] || [ "$logged" != "$arrived" ] || [ "$cut" != 0 ] ||
        [ "$disorder" != 0 ]; then
        say "$name: not every record the logger logged arrived whole"
        pipe_ok=0
    fi
    if [ "$sent" != "${logged:-}" ]; then
        say "$name: the simulator sent $sent reads, the logger logged ${logged:-none}"
        pipe_sent_ok=0
    fi
}

pipe_runs() {
    printf '\n== rfid-log, standard output a pipe read slowly (rfid-sim --rate 0 --tags %s)\n' \
        "$pipe_tags"
    pipe_run stalled "$((pipe_stall + 5))" "$pipe_stall" 0 \
        "stalled ${pipe_stall} s, then read flat out:"
    stalled_peak=$(num "$run" maxrss_kib)
    pipe_run slow "$seconds" 0 "$slow_rate" "read at 1 MiB/s for ${seconds} s:"
    slow_peak=$(num "$run" maxrss_kib)
    [ "${RFID_BENCH_KEEP:-}" = 1 ] || rm -f "$work"/stalled.csv "$work"/slow.csv
}

pipe_targets() {
    target "pipe runs: every record logged arrived, whole, in order" "$pipe_ok == 1"
    target "pipe runs: every read sent was logged" "$pipe_sent_ok == 1"
    target "peak RSS < 16 MiB, the pipe stalled ${pipe_stall} s" \
        "$stalled_peak > 0 && $stalled_peak < 16384"
    target "peak RSS < 16 MiB, the pipe read at 1 MiB/s" "$slow_peak > 0 && $slow_peak < 16384"
}

if [ "$pipe_only" = 1 ]; then
    pipe_runs
    printf '\n== rfid-log targets\n'
    pipe_targets
    exit $failed
fi

# --- 1. One reader flat out, beside the console on the same stream: 8 tags, then all new.
label="$few_tags tags"
[ "$tid" = 1 ] && label="$label, with TID"
printf '\n== rfid-log, one reader flat out (%s reads, %s): stream_sender -> CSV to a file\n' \
    "$flat_reads" "$label"
flat_out flat "$flat_reads" "$few_tags" "$([ "$tid" = 1 ] && echo y || echo n)"
few_ratio=$ratio
few_run=$flat_run

printf '\n== rfid-log, one reader flat out (%s reads, every EPC new, a third with a TID,' \
    "$new_reads"
printf ' 4 antennas in turn): stream_sender -> CSV to a file\n'
stream_options=("${new_stream[@]}")
flat_out allnew "$new_reads" 0 y
stream_options=()
new_ratio=$ratio

# --- 1b. The flat-out stream of 8 tags with SGTIN-96 EPCs, without and with --gs1 (each tag
# decoded once, its texts written from the identities by tag id), then with the GS1 filters
# (all of the stream passes them, so every read is compared); then every EPC a new SGTIN-96,
# for what the identities hold per tag.
printf '\n== rfid-log --gs1, one reader flat out (%s reads of %s SGTIN-96 tags):' "$flat_reads" \
    "$few_tags"
printf ' stream_sender -> CSV to a file\n'
stream_options=(--sgtin)
plain_runs=()
gs1_runs=()
gtin_runs=()
prefix_runs=()
for k in $(seq 1 "$repeat"); do
    log_run sgtin "$flat_reads" "$few_tags"
    plain_runs+=("$run")
    log_run sgtin "$flat_reads" "$few_tags" --gs1
    gs1_runs+=("$run")
    log_run sgtin "$flat_reads" "$few_tags" --gtin 80614141123458
    gtin_runs+=("$run")
    log_run sgtin "$flat_reads" "$few_tags" --company-prefix 0614141
    prefix_runs+=("$run")
done
sgtin_plain=$(median_run "${plain_runs[@]}")
sgtin_gs1=$(median_run "${gs1_runs[@]}")
sgtin_gtin=$(median_run "${gtin_runs[@]}")
sgtin_prefix=$(median_run "${prefix_runs[@]}")
printf '%-28s %12s %14s %12s %12s %12s\n' run 'reads/s' 'CPU s/100k' 'user s' 'sys s' 'peak KiB'
for pair in "without --gs1|$sgtin_plain" "--gs1|$sgtin_gs1" "--gtin 80614141123458|$sgtin_gtin" \
    "--company-prefix 0614141|$sgtin_prefix"; do
    line=${pair#*|}
    printf '%-28s %12s %14s %12s %12s %12s\n' "${pair%%|*}" "$(num "$line" reads_per_s)" \
        "$(per100k "$(num "$line" cpu_s)" "$flat_reads")" "$(first_field "$line" user_s)" \
        "$(first_field "$line" sys_s)" "$(num "$line" maxrss_kib)"
done
cpu_ratio() {
    awk -v a="$(num "$1" cpu_s)" -v b="$(num "$2" cpu_s)" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 99) }'
}
gs1_ratio=$(cpu_ratio "$sgtin_gs1" "$sgtin_plain")
printf '  CPU per read, --gs1 / without: %s; --gtin / without: %s; --company-prefix / without: %s;' \
    "$gs1_ratio" "$(cpu_ratio "$sgtin_gtin" "$sgtin_plain")" \
    "$(cpu_ratio "$sgtin_prefix" "$sgtin_plain")"
printf ' median of %s runs each\n' "$repeat"
log_run sgtinnew "$flat_reads" 0
new_plain_peak=$(num "$run" maxrss_kib)
log_run sgtinnew "$flat_reads" 0 --gs1
new_gs1_peak=$(num "$run" maxrss_kib)
stream_options=()
per_identity=$(awk -v p="$new_gs1_peak" -v b="$new_plain_peak" -v n="$flat_reads" \
    'BEGIN { printf "%.0f", (p - b) * 1024 / n }')
printf '  %s new SGTIN-96 EPCs: peak %s KiB without --gs1, %s KiB with: %s bytes per tag for its' \
    "$flat_reads" "$new_plain_peak" "$new_gs1_peak" "$per_identity"
printf ' identity\n'

# --- 2. 64 readers at 1,500 reads per second each.
printf '\n== rfid-log, %d rfid-sim readers at %d reads/s each for %s s\n' "$readers" \
    "$reader_rate" "$seconds"
reader_args=()
sims=()
for i in $(seq 1 "$readers"); do
    name=$(printf 'r%02d' "$i")
    port=$((9600 + i))
    : >"$work/$name.sim.err"
    "$build/rfid-sim" --no-announce --rate "$reader_rate" --connections 1 --port "$port" \
        --serial "SIM-$name" >"$work/$name.sim.out" 2>"$work/$name.sim.err" &
    sims+=($!)
    reader_args+=("$name=127.0.0.1:$port")
done
for i in $(seq 1 "$readers"); do
    until_listening "$work/$(printf 'r%02d' "$i").sim.err" "${sims[$((i - 1))]}"
done
rm -f "$work/multi.csv"
multi=$("$build/bench/run_measured" --output "$work/multi.csv" --stderr "$work/multi.err" \
    --timeout $(awk -v s="$seconds" 'BEGIN { print int(s + 60) }') -- "$log" -t "$seconds" \
    "${tid_option[@]}" -o "$work/multi.csv" "${reader_args[@]}") || {
    say "multi: the logger failed: $multi; $(tail -n 3 "$work/multi.err")"
    failed=1
}
# Each simulator ends once its one connection has ended and then has printed its totals;
# those still running after ten seconds (all together) are ended.
tries=0
for pid in "${sims[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
done
for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
declare -A logged=()
while read -r name count; do logged[$name]=$count; done < <(
    awk -F, 'NR > 1 { n[$2]++ } END { for (r in n) print r, n[r] }' "$work/multi.csv")
multi_sent=0
multi_logged=0
short=0
for i in $(seq 1 "$readers"); do
    name=$(printf 'r%02d' "$i")
    total=$(sed -n 's/^rfid-sim connection: .* total=\([0-9]*\) .*/\1/p' "$work/$name.sim.out" |
        awk '{ s += $1 } END { print s + 0 }')
    got=${logged[$name]:-0}
    multi_sent=$((multi_sent + total))
    multi_logged=$((multi_logged + got))
    if [ "$got" != "$total" ]; then
        short=$((short + 1))
        say "$name: the simulator sent $total, the logger logged $got"
    fi
done
multi_cpu=$(num "$multi" cpu_s)
# All of the process's CPU over the time reads came (first record to last), not over its
# whole life, which adds the idle second before the inventory starts.
multi_span=$(num "$multi" first_to_last_s)
core=$(awk -v c="$multi_cpu" -v w="$multi_span" 'BEGIN { printf "%.4f", (w > 0 ? c / w : 1) }')
printf '  sent %s, logged %s (%s readers short); peak %s KiB\n' "$multi_sent" "$multi_logged" \
    "$short" "$(num "$multi" maxrss_kib)"
printf '  CPU %s s (user %s, sys %s) over %s s of reads: %s of a core\n' "$multi_cpu" \
    "$(first_field "$multi" user_s)" "$(first_field "$multi" sys_s)" "$multi_span" "$core"

# --- 3. Peak memory: few tags at two lengths; distinct EPCs with --tags.
printf '\n== rfid-log, peak memory (VmHWM from wait4)\n'
log_run few100k 100000 "$few_tags"
few_small=$(num "$run" maxrss_kib)
few_large=$(num "$few_run" maxrss_kib)
log_run fewtags "$flat_reads" "$few_tags" --tags "$work/fewtags.tags.csv"
baseline=$(num "$run" maxrss_kib)
log_run table "$flat_reads" 0
table_peak=$(num "$run" maxrss_kib)
log_run distinct "$flat_reads" 0 --tags "$work/distinct.tags.csv"
distinct_peak=$(num "$run" maxrss_kib)
distinct_rows=0
[ -e "$work/distinct.tags.csv" ] && distinct_rows=$(($(wc -l <"$work/distinct.tags.csv") - 1))
distinct_rate=$(num "$run" reads_per_s)
per_tag=$(awk -v p="$distinct_peak" -v b="$baseline" -v n="$flat_reads" \
    'BEGIN { printf "%.0f", (p - b) * 1024 / n }')
table_per_tag=$(awk -v p="$table_peak" -v b="$few_large" -v n="$flat_reads" \
    'BEGIN { printf "%.0f", (p - b) * 1024 / n }')
printf '  %s tags: %s KiB after 100,000 reads, %s KiB after 1,000,000\n' "$few_tags" \
    "$few_small" "$few_large"
printf '  --tags, 1,000,000 reads: %s KiB with %s tags, %s KiB with %s distinct EPCs (%s rows);\n' \
    "$baseline" "$few_tags" "$distinct_peak" "$flat_reads" "$distinct_rows"
printf '  %s bytes per distinct tag with --tags; %s without (%s KiB); %s reads/s with distinct EPCs\n' \
    "$per_tag" "$table_per_tag" "$table_peak" "$distinct_rate"
[ "$distinct_rows" = "$flat_reads" ] || { say "the tags file has $distinct_rows rows"; lost=1; }
[ "${RFID_BENCH_KEEP:-}" = 1 ] || rm -f "$work"/*.csv

pipe_runs

printf '\n== rfid-log targets\n'
target "every read logged (flat out, 64 readers, memory runs)" \
    "$lost == 0 && $short == 0 && $multi_sent > 0"
target ">= 1,000,000 reads/s flat out" "$(num "$few_run" reads_per_s) >= 1000000"
target "CPU per read <= 1/4 of the console's, $few_tags tags" "$few_ratio <= 0.25"
target "CPU per read <= 1/4 of the console's, every EPC new" "$new_ratio <= 0.25"
target "CPU per read with --gs1 <= 1.2 x without (SGTIN-96)" "$gs1_ratio <= 1.2"
target "$readers readers: CPU <= 1/4 of one core" "$core <= 0.25"
target "peak RSS < 16 MiB with $few_tags tags" "$few_small < 16384 && $few_large < 16384"
target "peak RSS flat from 100,000 to 1,000,000 reads" \
    "$few_large <= $few_small * 1.1 || $few_large - $few_small <= 512"
pipe_targets
exit $failed
