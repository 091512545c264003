// The presence rules on their own: how many reads a second they decide on, for a few tags
// read over and over, for many tags, for tags that keep moving between two antennas and for
// EPCs never read before; and the memory a present tag holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "presence/presence.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;

const std::vector<std::string> kReaders = {"dock-1"};

// The 12-byte EPC numbered `i`, in `bytes`.
std::string_view epcOf(std::uint64_t i, char (&bytes)[12]) {
    for (int b = 0; b < 4; ++b) bytes[b] = 0;
    for (int b = 0; b < 8; ++b) bytes[11 - b] = static_cast<char>(i >> (8 * b));
    return std::string_view(bytes, sizeof bytes);
}

std::vector<std::string> epcs(std::size_t count) {
    std::vector<std::string> out;
    char bytes[12];
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(epcOf(i, bytes));
    return out;
}

// The heap in use: small blocks and those malloc maps on their own (large arrays).
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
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
        read.tag = static_cast<TagId>(tag);  // the tags were first read in this order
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

// Batches of state.range(0) EPCs never read before (the tag ids go on growing, as in a run),
// each read once; between batches, untimed, they all depart, so that every batch but the first
// finds the room the one before left.
void BM_ReadsOfNewTags(benchmark::State& state) {
    const PresenceOptions options;
    LocationMap locations;
    std::string why;
    if (!locations.build(kReaders, options.locations, why)) state.SkipWithError(why.c_str());
    const PresenceRules rules = presenceRules(options);
    PresenceTracker tracker(locations, rules);
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    std::vector<PresenceEvent> events;
    events.reserve(batch);
    TagRead read;
    read.antenna = 1;
    read.rssi = -60.0;
    char bytes[12];
    std::int64_t now = kStart;
    std::uint64_t n = 0;
    std::chrono::steady_clock::duration departing{};
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i, ++n) {
            read.report.epc = epcOf(n, bytes);
            read.tag = static_cast<TagId>(n);
            read.timeUs = now++;
            tracker.onRead(read, events);
        }
        state.PauseTiming();
        events.clear();
        now += rules.departAfterUs;
        const auto before = std::chrono::steady_clock::now();
        tracker.advance(now, events);
        departing += std::chrono::steady_clock::now() - before;
        if (tracker.present() != 0) state.SkipWithError("tags left after the departure check");
        events.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.counters["ns_per_departure"] =
        std::chrono::duration<double, std::nano>(departing).count() / static_cast<double>(n);
}
BENCHMARK(BM_ReadsOfNewTags)->Arg(1000)->Arg(100000);

// The heap a present tag holds, read at one place, with the tracker's share of the id index.
void BM_MemoryPerPresentTag(benchmark::State& state) {
    const PresenceOptions options;
    LocationMap locations;
    std::string why;
    if (!locations.build(kReaders, options.locations, why)) state.SkipWithError(why.c_str());
    const auto tags = epcs(100000);
    double perTag = 0, perArrivalNs = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        PresenceTracker tracker(locations, presenceRules(options));
        std::vector<PresenceEvent> events;
        events.reserve(1);
        TagRead read;
        read.antenna = 1;
        read.rssi = -60.0;
        read.timeUs = kStart;
        // Arrivals into a tracker that has to grow for each of them, unlike BM_ReadsOfNewTags.
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            read.report.epc = tags[i];
            read.tag = static_cast<TagId>(i);
            tracker.onRead(read, events);
            events.clear();
        }
        perArrivalNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count() /
            static_cast<double>(tags.size());
        perTag = static_cast<double>(heapInUse() - before) / tags.size();
    }
    state.counters["bytes_per_tag"] = perTag;
    state.counters["ns_per_first_arrival"] = perArrivalNs;
}
BENCHMARK(BM_MemoryPerPresentTag)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
