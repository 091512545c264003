#!/usr/bin/env bash
# Builds and runs every test: a plain build, one under AddressSanitizer with
# UndefinedBehaviorSanitizer, one under ThreadSanitizer, and the fuzzers for a bounded time.
#
#   scripts/test.sh [--werror] [--fuzz-seconds N]
#
# Installs what is missing with apt-get when run as root; otherwise says what to install.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
fuzz_seconds=${FUZZ_SECONDS:-60}
while [ $# -gt 0 ]; do
  case "$1" in
    --werror) werror=ON ;;
    --fuzz-seconds) fuzz_seconds=$2; shift ;;
    *) echo "usage: $0 [--werror] [--fuzz-seconds N]" >&2; exit 2 ;;
  esac
  shift
done

# Tools and packages the tests need, as command-or-file and the Debian package that has it.
needs=(
  "cmake:cmake" "ninja:ninja-build" "g++:g++" "clang++:clang" "ip:iproute2"
  "/usr/include/gtest/gtest.h:libgtest-dev" "/usr/include/gmock/gmock.h:libgmock-dev"
  "/usr/include/benchmark/benchmark.h:libbenchmark-dev" "valgrind:valgrind" "tmux:tmux"
  "/usr/include/CLI/CLI.hpp:libcli11-dev" "/usr/include/mosquitto.h:libmosquitto-dev"
  "/usr/include/ncurses.h:libncurses-dev" "mosquitto:mosquitto" "mosquitto_sub:mosquitto-clients"
  "openssl:openssl" "/usr/include/nlohmann/json.hpp:nlohmann-json3-dev" "/usr/include/csv.h:libcsv-dev"
  "scdoc:scdoc" "lintian:lintian" "dpkg-shlibdeps:dpkg-dev" "man:man-db"
  "curl-config:libcurl4-openssl-dev" "/usr/include/zlib.h:zlib1g-dev"
  "python3:python3"
  "/usr/include/toml++/toml.h:libtomlplusplus-dev" "/usr/include/systemd/sd-daemon.h:libsystemd-dev"
  "systemd-analyze:systemd"
  "/usr/include/microhttpd.h:libmicrohttpd-dev" "/usr/include/prometheus/text_serializer.h:prometheus-cpp-dev"
  "promtool:prometheus"
  "chromium:chromium" "chromedriver:chromium-driver" "/usr/lib/python3/dist-packages/selenium:python3-selenium"
)
missing=()
for need in "${needs[@]}"; do
  what=${need%%:*} package=${need##*:}
  if [[ $what == /* ]]; then [ -e "$what" ] || missing+=("$package")
  else command -v "$what" >/dev/null 2>&1 || missing+=("$package"); fi
done
# The fuzzers need clang's runtime libraries.
if command -v clang++ >/dev/null 2>&1 && ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  missing+=("libclang-rt-dev")
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  else
    echo "missing: ${missing[*]}; install them (as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi

jobs=$(nproc)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

build() {  # name, compiler, target, extra cmake options...
  local dir=$1 cxx=$2 target=$3; shift 3
  echo "== building $dir ($cxx $*)"
  CXX=$cxx cmake -S . -B "$dir" "${generator[@]}" -DRFID_WERROR="$werror" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}

# The benchmarks are compiled (and so held to the warnings) in the plain tree only; the fuzz
# tree builds nothing but the fuzzers.
build build g++ all
build build-asan g++ all -DRFID_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DRFID_BENCH=OFF
build build-tsan clang++ all -DRFID_SANITIZE=thread -DRFID_BENCH=OFF
fuzz=no
if command -v clang++ >/dev/null 2>&1; then
  build build-fuzz clang++ fuzzers -DRFID_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRFID_BENCH=OFF
  fuzz=yes
fi

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Most tests wait on the console's fixed pauses rather than on the processor, so the
# three trees run side by side.
logs=$(mktemp -d)
pids=()
for dir in build build-asan build-tsan; do
  wrap=()
  # ThreadSanitizer's runtime cannot map its shadow memory on kernels with high address
  # randomisation; without randomisation it always can.
  if [ $dir = build-tsan ] && command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    wrap=(setarch "$(uname -m)" -R)
  fi
  (cd "$dir" && "${wrap[@]}" ctest -j "$jobs" --output-on-failure --timeout 300) >"$logs/$dir.log" 2>&1 &
  pids+=($!)
done
if [ $fuzz = yes ] && [ -x build-fuzz/tests/fuzz/run-fuzzers.sh ]; then
  build-fuzz/tests/fuzz/run-fuzzers.sh "$fuzz_seconds" >"$logs/fuzz.log" 2>&1 &
  pids+=($!)
fi

status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for log in "$logs"/*.log; do
  echo "== $(basename "$log" .log)"
  if [ $status -ne 0 ]; then cat "$log"
  elif [[ $log == */fuzz.log ]]; then grep '^== ' "$log"
  else tail -n 4 "$log"; fi
done
rm -rf "$logs"
[ $status -eq 0 ] && echo "== all tests passed" || echo "== TESTS FAILED" >&2
exit $status
