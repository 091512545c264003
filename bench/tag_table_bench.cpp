// rfid-log's tag table on its own: what an insert of an EPC never seen before costs with
// 200,000 and 1,000,000 distinct tags (the EPCs of the logger benchmark's all-new stream),
// what a read of one of 8 tags costs, and the heap a distinct tag holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/report_stream.h"
#include "records/tag_table.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;

// The reads are made beforehand, so that only the table is measured; their EPCs point into
// `epcs`, which must outlive them.
struct Reads {
    std::vector<std::string> epcs;
    std::vector<TagRead> reads;
};

Reads makeReads(std::size_t count, std::size_t tags) {
    Reads out;
    for (std::size_t i = 0; i < tags; ++i) out.epcs.push_back(distinctEpc(i));
    out.reads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TagReport report;
        report.antennaMask = static_cast<std::uint8_t>(1u << (i % 4));
        report.pc[0] = 0x30;
        report.epc = out.epcs[i % tags];
        report.rssi[0] = '-';
        report.rssi[1] = static_cast<char>('4' + i % 4);
        report.rssi[2] = '7';
        out.reads.push_back(makeTagRead(report, kStart + static_cast<std::int64_t>(i), 0));
    }
    return out;
}

// state.range(0) EPCs, each new, into an empty table; the table is dropped outside the time.
void BM_InsertNewEpcs(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Reads reads = makeReads(count, count);
    for (auto _ : state) {
        auto table = std::make_unique<TagTable>();
        for (const TagRead& read : reads.reads) benchmark::DoNotOptimize(table->add(read));
        state.PauseTiming();
        if (table->size() != count) state.SkipWithError("an EPC was taken for another");
        table.reset();
        state.ResumeTiming();
    }
    state.counters["insert"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InsertNewEpcs)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Reads of 8 tags over and over: every add finds its EPC.
void BM_ReadsOfEightTags(benchmark::State& state) {
    const Reads reads = makeReads(4096, 8);
    TagTable table;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.add(reads.reads[i]));
        i = (i + 1) % reads.reads.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadsOfEightTags);

// The heap the table holds per distinct tag after 1,000,000 EPCs: what it has allocated,
// which is at least what it has touched (the logger benchmark measures the pages touched).
void BM_HeapPerTag(benchmark::State& state) {
    constexpr std::size_t kCount = 1000000;
    const Reads reads = makeReads(kCount, kCount);
    double perTag = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        auto table = std::make_unique<TagTable>();
        for (const TagRead& read : reads.reads) table->add(read);
        const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
        perTag = static_cast<double>(after - before) / kCount;
    }
    state.counters["bytes_per_tag"] = perTag;
}
BENCHMARK(BM_HeapPerTag)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
