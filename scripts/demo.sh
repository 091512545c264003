#!/usr/bin/env bash
# The one-command demo: builds rfid-console, rfid-sim and rfid-log, then runs the simulated
# reader in the background, the console in the foreground on this terminal, and once the
# console has ended, rfid-log's live view of the same reader.
#
# Where it can, it runs both in a private network namespace with loopback and a multicast
# route over it, so that discovery finds the simulator and nothing reaches this machine's
# network. Where no namespace can be made it falls back to plain loopback, without
# announcements, and says so.
#
# Usage: scripts/demo.sh [rfid-sim options]     (see build-demo/rfid-sim --help)
# Environment: RFID_DEMO_BUILD, the build directory (default build-demo);
#              RFID_DEMO_NO_NAMESPACE=1 takes the plain-loopback way even where a
#              namespace could be made.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RFID_DEMO_BUILD:-$root/build-demo}

say() { printf 'demo: %s\n' "$*" >&2; }

install_missing() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v c++ >/dev/null || missing+=(g++)
    command -v ip >/dev/null || missing+=(iproute2)
    command -v unshare >/dev/null || missing+=(util-linux)
    # Libraries the build needs even for the console and the simulator alone.
    [ -e /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
    [ -e /usr/include/mosquitto.h ] || missing+=(libmosquitto-dev)
    [ -e /usr/include/ncurses.h ] || missing+=(libncurses-dev)
    command -v curl-config >/dev/null || missing+=(libcurl4-openssl-dev)
    [ -e /usr/include/zlib.h ] || missing+=(zlib1g-dev)
    [ -e /usr/include/toml++/toml.h ] || missing+=(libtomlplusplus-dev)
    [ -e /usr/include/systemd/sd-daemon.h ] || missing+=(libsystemd-dev)
    [ -e /usr/include/microhttpd.h ] || missing+=(libmicrohttpd-dev)
    [ -e /usr/include/prometheus/text_serializer.h ] || missing+=(prometheus-cpp-dev)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        say "installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        say "missing: ${missing[*]}; install them (as root: apt-get install ${missing[*]})"
        case " ${missing[*]} " in
            *" cmake "*|*" ninja-build "*|*" g++ "*|*" libcli11-dev "*|*" libmosquitto-dev "*|*" libncurses-dev "*|*" libcurl4-openssl-dev "*|*" zlib1g-dev "*|*" libtomlplusplus-dev "*|*" libsystemd-dev "*|*" libmicrohttpd-dev "*|*" prometheus-cpp-dev "*) exit 1 ;;
        esac
    fi
}

build_programs() {
    cmake -S "$root" -B "$build" -G Ninja -DRFID_TESTS=OFF >/dev/null
    cmake --build "$build" --target rfid-console rfid-sim rfid-log
}

# Runs inside the namespace (or on plain loopback): the simulator, then the console.
log=$build/rfid-sim.log
sim=
run_pair() {
    "$build/rfid-sim" "$@" >"$log.out" 2>"$log" &
    sim=$!
    finish() {
        kill -TERM "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
        say "the simulator's account of what it sent:"
        sed 's/^/  /' "$log.out" >&2
    }
    trap finish EXIT
    local tries=0
    until grep -q 'listening on' "$log" 2>/dev/null; do
        if ! kill -0 "$sim" 2>/dev/null || [ $tries -ge 50 ]; then
            say "the simulator did not start:"
            cat "$log" >&2
            exit 1
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
    say "$(grep 'listening on' "$log" | sed 's/^rfid-sim: //')"
    say "the simulator's log: $log"
    "$build/rfid-console" || true
    # rfid-log listens for the readers' announcements on the discovery group: only inside the
    # private namespace, where joining it reaches nothing beyond this machine.
    if [ "$in_namespace" != 1 ]; then
        say "rfid-log is left out here: it would join the discovery group on this machine's network"
        return
    fi
    # The simulator serves one connection at a time: the console's is over, the logger's next.
    if [ -t 0 ] && [ -t 1 ]; then
        say "now rfid-log's live view of the same reader, antennas 1-4: q (or Ctrl-C) quits"
        sleep 2
        "$build/rfid-log" --view -a 1-4 127.0.0.1 || true
    else
        say "now rfid-log, logging the same reader's antennas 1-4 for 3 seconds"
        "$build/rfid-log" -a 1-4 -t 3 127.0.0.1 || true
    fi
}

in_namespace=0
if [ "${1:-}" = "--inside-namespace" ]; then
    shift
    in_namespace=1
    ip link set lo up
    ip route add 224.0.0.0/4 dev lo
    say "private network namespace: answer y to find the simulated reader, then type 127.0.0.1"
    run_pair "$@"
    exit
fi

install_missing
build_programs

if [ "$(id -u)" = 0 ]; then
    unshare=(unshare --net)
else
    unshare=(unshare --user --map-root-user --net)
fi
if [ "${RFID_DEMO_NO_NAMESPACE:-}" != 1 ] && command -v ip >/dev/null &&
    "${unshare[@]}" sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo' 2>/dev/null; then
    exec "${unshare[@]}" bash "${BASH_SOURCE[0]}" --inside-namespace "$@"
fi

say "no private network namespace can be made here; running on plain loopback WITHOUT"
say "discovery (the simulator does not announce itself): answer n, then type 127.0.0.1"
run_pair --no-announce "$@"
