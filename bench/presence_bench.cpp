// The presence rules on their own: how many reads a second they decide on, for a few tags
// read over and over, for many tags, and for tags that keep moving between two antennas; and
// the memory a present tag holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "presence/presence.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;

const std::vector<std::string> kReaders = {"dock-1"};

std::vector<std::string> epcs(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string epc(12, '\0');
        for (int b = 0; b < 8; ++b) epc[11 - b] = static_cast<char>(i >> (8 * b));
        out.push_back(epc);
    }
    return out;
}

// state.range(0) tags read in turn at 1 µs steps; with `moving`, each tag fades at its place and
// shows up strong at the other antenna, over and over, so that moves keep coming.
void run(benchmark::State& state, bool moving) {
    const PresenceOptions options;
    LocationMap locations;
    std::string why;
    if (!locations.build(kReaders, options.locations, why)) state.SkipWithError(why.c_str());
    PresenceTracker tracker(locations, presenceRules(options));
    const auto tags = epcs(static_cast<std::size_t>(state.range(0)));
    std::vector<PresenceEvent> events;
    TagRead read;
    std::int64_t now = kStart;
    std::uint64_t n = 0, decided = 0;
    for (auto _ : state) {
        const std::size_t tag = n % tags.size();
        read.report.epc = tags[tag];
        read.antenna = 1;
        read.rssi = -60.0;
        if (moving) {
            // Phases of 40 rounds: fading at the tag's place for 20, then strong at the other.
            const std::uint64_t round = n / tags.size();
            const int here = static_cast<int>(round / 40 % 2) + 1;
            const bool fading = round % 40 < 20;
            read.antenna = fading ? here : 3 - here;
            read.rssi = fading ? -70.0 : -45.0;
        }
        read.timeUs = now;
        tracker.onRead(read, events);
        decided += events.size();
        events.clear();
        ++n;
        now += 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.counters["events"] = static_cast<double>(decided);
    state.counters["present"] = static_cast<double>(tracker.present());
}

void BM_ReadsOfPresentTags(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ReadsOfPresentTags)->Arg(8)->Arg(1000)->Arg(100000);

void BM_ReadsOfMovingTags(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ReadsOfMovingTags)->Arg(8)->Arg(1000);

// The heap a present tag holds, read at one place (its map entry, its order and one ring).
void BM_MemoryPerPresentTag(benchmark::State& state) {
    const PresenceOptions options;
    LocationMap locations;
    std::string why;
    if (!locations.build(kReaders, options.locations, why)) state.SkipWithError(why.c_str());
    const auto tags = epcs(100000);
    double perTag = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        PresenceTracker tracker(locations, presenceRules(options));
        std::vector<PresenceEvent> events;
        events.reserve(1);
        TagRead read;
        read.antenna = 1;
        read.rssi = -60.0;
        read.timeUs = kStart;
        for (const std::string& epc : tags) {
            read.report.epc = epc;
            tracker.onRead(read, events);
            events.clear();
        }
        perTag = static_cast<double>(mallinfo2().uordblks - before) / tags.size();
    }
    state.counters["bytes_per_tag"] = perTag;
}
BENCHMARK(BM_MemoryPerPresentTag)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
