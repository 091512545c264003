# shellcheck shell=bash
# Helpers the benchmark scripts share; sourced, not run.

# A line for people, on stderr, after say_prefix (a script may set its own after sourcing).
say_prefix=bench
say() { printf '%s: %s\n' "$say_prefix" "$*" >&2; }

# Every value of KEY in a line of key=value words, one per line: field LINE KEY.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# Only the first value of KEY: first_field LINE KEY.
first_field() { field "$1" "$2" | head -n 1; }

# "met" when the awk condition holds, else "MISSED".
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }

# wait_for_line FILE TEXT PID TRIES MESSAGE: polls every 0.1 s until FILE holds TEXT; when PID
# has ended first or TRIES polls have passed, says MESSAGE, shows FILE and exits 1.
wait_for_line() {
    local tries=0
    until grep -q "$2" "$1" 2>/dev/null; do
        if ! kill -0 "$3" 2>/dev/null || [ $tries -ge "$4" ]; then
            say "$5"
            cat "$1" >&2
            exit 1
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
}

# end_process PID TRIES: gives a child that ends by itself TRIES polls of 0.1 s, then TERM.
end_process() {
    local tries=0
    while kill -0 "$1" 2>/dev/null && [ $tries -lt "$2" ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Ends the simulator in $sim, if any: it ends by itself once its one connection has ended.
stop_sim() {
    [ -n "${sim:-}" ] || return 0
    end_process "$sim" 50
    sim=
}

# reexec_in_private_network SCRIPT ARGS...: runs SCRIPT again in a network namespace of its own
# (only loopback, so nothing leaves this machine); a user namespace too when not root.
reexec_in_private_network() {
    local unshare
    if [ "$(id -u)" = 0 ]; then
        unshare=(unshare --net)
    else
        unshare=(unshare --user --map-root-user --net)
    fi
    exec "${unshare[@]}" bash "$@"
}
