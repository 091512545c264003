// What --gs1, --gtin and --company-prefix add to each read of the logger: a CSV record with
// and without the identity's two fields (taken from the identities by tag id), the GS1
// filters on reads that match and that do not, and what a new tag's identity costs (decoded
// once) and holds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gs1/epc_encoder.h"
#include "records/read_filter.h"
#include "records/record_format.h"
#include "records/tag_identities.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;
constexpr std::size_t kReads = 4096;

std::string epcOf(const std::string& uri) {
    gs1::EpcBytes bytes;
    std::string why;
    if (!gs1::encodeTagUri(uri, bytes, why)) throw std::runtime_error(uri + ": " + why);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size);
}

// Reads of `tags` SGTIN-96s of one product (or of as many SSCC-96s), numbered as a run's tag
// table would; their EPCs point into `epcs`.
struct Reads {
    std::vector<std::string> epcs;
    std::vector<TagRead> reads;
};

Reads makeReads(std::size_t tags, bool sscc = false) {
    Reads out;
    for (std::size_t i = 0; i < tags; ++i) {
        out.epcs.push_back(
            sscc ? epcOf("urn:epc:tag:sscc-96:0.0614141." + std::to_string(1000000000 + i))
                 : epcOf("urn:epc:tag:sgtin-96:1.0614141.812345." + std::to_string(100000 + i)));
    }
    for (std::size_t i = 0; i < kReads; ++i) {
        TagReport report;
        report.antennaMask = 1;
        report.pc[0] = 0x30;
        report.epc = out.epcs[i % tags];
        report.rssi[0] = '-';
        report.rssi[1] = '6';
        report.rssi[2] = static_cast<char>('0' + i % 10);
        report.frequency[1] = 0x0D;
        TagRead read = makeTagRead(report, kStart + static_cast<std::int64_t>(i), 0);
        read.tag = static_cast<TagId>(i % tags);
        out.reads.push_back(read);
    }
    return out;
}

void csvRecords(benchmark::State& state, bool gs1) {
    const Reads reads = makeReads(8);
    TagIdentities identities;
    for (const TagRead& read : reads.reads) identities.onRead(read);
    std::string out;
    out.reserve(1 << 20);
    std::size_t next = 0;
    for (auto _ : state) {
        const TagRead& read = reads.reads[next++ % kReads];
        if (out.size() > (1 << 19)) out.clear();
        if (gs1) {
            const Gs1Texts texts = identities.texts(read.tag);
            appendReadRecord(OutputFormat::Csv, read, "stream", out, &texts);
        } else {
            appendReadRecord(OutputFormat::Csv, read, "stream", out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CsvRecordSgtin96(benchmark::State& state) { csvRecords(state, false); }
BENCHMARK(BM_CsvRecordSgtin96);

void BM_CsvRecordSgtin96Gs1(benchmark::State& state) { csvRecords(state, true); }
BENCHMARK(BM_CsvRecordSgtin96Gs1);

void filtered(benchmark::State& state, const FilterOptions& options, const Reads& reads,
              bool expected) {
    const ReadFilter filter(options);
    std::size_t next = 0;
    for (auto _ : state) {
        const bool passes = filter.passes(reads.reads[next++ % kReads]);
        if (passes != expected) {
            state.SkipWithError("the filter decided otherwise");
            break;
        }
        benchmark::DoNotOptimize(passes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FilterGtinMatch(benchmark::State& state) {
    FilterOptions options;
    options.gtins = {"80614141123458"};
    filtered(state, options, makeReads(1000), true);
}
BENCHMARK(BM_FilterGtinMatch);

void BM_FilterGtinOther(benchmark::State& state) {
    FilterOptions options;
    options.gtins = {"00614141000012", "00614141000029", "00614141000036"};
    filtered(state, options, makeReads(1000), false);
}
BENCHMARK(BM_FilterGtinOther);

void BM_FilterCompanyPrefixSgtin96(benchmark::State& state) {
    FilterOptions options;
    options.companyPrefixes = {"0614141"};
    filtered(state, options, makeReads(1000), true);
}
BENCHMARK(BM_FilterCompanyPrefixSgtin96);

// Another scheme than SGTIN-96 of the prefix is confirmed by the decoder.
void BM_FilterCompanyPrefixSscc96(benchmark::State& state) {
    FilterOptions options;
    options.companyPrefixes = {"0614141"};
    filtered(state, options, makeReads(1000, true), true);
}
BENCHMARK(BM_FilterCompanyPrefixSscc96);

// A new tag: decoded and its texts kept. `identity_bytes` is what the identities hold per tag.
void BM_IdentityOfNewTag(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> epcs;
    for (std::size_t i = 0; i < count; ++i) {
        epcs.push_back(epcOf("urn:epc:tag:sgtin-96:1.0614141.812345." + std::to_string(i * 7919)));
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        TagIdentities identities;
        for (std::size_t i = 0; i < count; ++i) {
            identities.add(static_cast<TagId>(i), 0x3000, epcs[i]);
        }
        bytes = identities.memoryBytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["identity_bytes"] = static_cast<double>(bytes) / static_cast<double>(count);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_IdentityOfNewTag)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
