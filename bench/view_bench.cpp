// The live view's model on its own: one screen laid out at 160x50 for few and many readers
// and tags (it runs on the loop's thread up to ten times a second), reads of EPCs the table
// has not seen, and the heap left behind by tags that came and went.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "view/view_model.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000;

// 96-bit EPCs, raw bytes, numbered.
std::vector<std::string> epcs(std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string epc(12, '\0');
        epc[0] = '\xE2';
        for (int b = 0; b < 8; ++b) epc[11 - b] = static_cast<char>(i >> (8 * b));
        out.push_back(epc);
    }
    return out;
}

// Blocks from the arena and blocks mapped on their own alike.
std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::vector<std::string> readerNames(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("dock-" + std::to_string(i + 1));
    return names;
}

// state.range(0) readers, three in four online with an identity, the others lost, and
// state.range(1) tags read a few times each on four antennas; the screen a 160x50 terminal.
void BM_Layout(benchmark::State& state) {
    const auto readers = static_cast<std::size_t>(state.range(0));
    const auto tags = epcs(static_cast<std::size_t>(state.range(1)));
    ViewModel model(readerNames(readers), 0x0F, 30, kStart);
    for (std::size_t i = 0; i < readers; ++i) {
        if (i % 4 == 3) {
            model.onReaderState(i, ReaderState::Offline, "");
        } else {
            model.onReaderState(i, ReaderState::Online, "rfid-sim SIM-" + std::to_string(i));
        }
    }
    TagRead read;
    for (int round = 0; round < 4; ++round) {
        for (std::size_t t = 0; t < tags.size(); ++t) {
            read.report.epc = tags[t];
            read.tag = static_cast<TagId>(t);
            read.reader = t % readers;
            read.antenna = 1 + static_cast<int>((t + round) % 4);
            read.rssi = -40.0 - static_cast<double>((t * 7 + round) % 40);
            read.timeUs = kStart + round * kSecond / 4 + static_cast<std::int64_t>(t);
            model.onRead(read);
        }
    }
    model.advance(kStart + kSecond);
    std::size_t lines = 0;
    for (auto _ : state) {
        const auto screen = model.layout(160, 50);
        lines += screen.size();
        benchmark::DoNotOptimize(screen.data());
    }
    benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_Layout)
    ->ArgNames({"readers", "tags"})
    ->ArgsProduct({{8, 256, 1024}, {50, 1000}})
    ->Unit(benchmark::kMicrosecond);

// state.range(0) reads, each of an EPC the table has not seen, into a fresh model; the model
// is made and dropped outside the timing. seconds_per_epc is the figure.
void BM_ReadsOfNewEpcs(benchmark::State& state) {
    const auto tags = epcs(static_cast<std::size_t>(state.range(0)));
    TagRead read;
    read.antenna = 1;
    read.rssi = -60.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<ViewModel>(readerNames(1), 0x01, 30, kStart);
        state.ResumeTiming();
        for (std::size_t t = 0; t < tags.size(); ++t) {
            read.report.epc = tags[t];
            read.tag = static_cast<TagId>(t);
            read.timeUs = kStart + static_cast<std::int64_t>(t);
            model->onRead(read);
        }
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    const auto reads = static_cast<double>(state.iterations()) * static_cast<double>(tags.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(reads));
    state.counters["seconds_per_epc"] =
        benchmark::Counter(reads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadsOfNewEpcs)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Reads of EPCs never seen before into one model for the whole run, each read once, a
// thousand a second, gone after a second as the loop's clock moves on: the cost of a tag
// passing through a table of about a thousand, its leaving included.
void BM_NewEpcsPassingThrough(benchmark::State& state) {
    ViewModel model(readerNames(1), 0x01, 1, kStart);
    std::string epc(12, '\0');
    epc[0] = '\xE2';
    TagRead read;
    read.antenna = 1;
    read.rssi = -60.0;
    read.report.epc = epc;
    std::uint64_t n = 0;
    for (auto _ : state) {
        for (int b = 0; b < 8; ++b) epc[11 - b] = static_cast<char>(n >> (8 * b));
        read.tag = static_cast<TagId>(n);
        read.timeUs = kStart + static_cast<std::int64_t>(n) * 1000;
        model.onRead(read);
        if (n % 100 == 99) model.advance(read.timeUs);
        ++n;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.counters["present"] = static_cast<double>(model.tagCount());
}
BENCHMARK(BM_NewEpcsPassingThrough);

// The heap the model still holds after a million tags went through it, a thousand a second,
// each read once and gone after a second (about a thousand in the table at any time).
void BM_MemoryAfterTagsLeft(benchmark::State& state) {
    const auto tags = epcs(1000000);
    double perTag = 0, present = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto model = std::make_unique<ViewModel>(readerNames(1), 0x01, 1, kStart);
        TagRead read;
        read.antenna = 1;
        read.rssi = -60.0;
        for (std::size_t t = 0; t < tags.size(); ++t) {
            read.report.epc = tags[t];
            read.tag = static_cast<TagId>(t);
            read.timeUs = kStart + static_cast<std::int64_t>(t) * 1000;
            model->onRead(read);
            if (t % 100 == 99) model->advance(read.timeUs);
        }
        // Every one of them leaves.
        model->advance(read.timeUs + 2 * kSecond);
        present = static_cast<double>(model->tagCount());
        perTag = static_cast<double>(heapInUse() - before) / tags.size();
    }
    state.counters["bytes_per_tag"] = perTag;
    state.counters["present"] = present;
}
BENCHMARK(BM_MemoryAfterTagsLeft)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The heap stays with the process: a model is made and dropped at every iteration, and
    // the figures are to be its own work, not the kernel's page faults for memory that the
    // allocator handed back a moment before (a run builds its table once).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
