// The GS1 decoding that --gs1 adds to the logger's read path: an EPC bank decoded and its tag
// URI, pure identity URI and element string appended to strings the caller keeps, as the
// logger does for every read. Items per second give the time per decode; the allocation
// count shows that none is made once the strings have grown.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/allocation_count.h"
#include "gs1/epc_decoder.h"
#include "gs1/epc_encoder.h"

namespace {

// Distinct tags, so that serials of every length come by as on a real floor.
constexpr std::size_t kTags = 1024;

std::vector<gs1::EpcBytes> population(const std::string& front, bool alphanumeric) {
    std::vector<gs1::EpcBytes> tags(kTags);
    std::uint64_t serial = 1;
    for (gs1::EpcBytes& tag : tags) {
        serial = serial * 2862933555777941757ull + 3037000493ull;
        std::string text = std::to_string(serial % 274877906944ull >> (serial % 30));
        if (alphanumeric) text = "A%2F" + text;
        std::string error;
        if (!gs1::encodeTagUri(front + text, tag, error)) std::abort();
    }
    return tags;
}

void decodeAndAppend(benchmark::State& state, const std::vector<gs1::EpcBytes>& tags) {
    std::string tagUri, pureUri, elementString;
    tagUri.reserve(128);
    pureUri.reserve(128);
    elementString.reserve(64);
    gs1::EpcIdentity identity;
    std::size_t next = 0;
    [[maybe_unused]] const std::size_t allocationsBefore = allocationCount();
    for (auto _ : state) {
        const gs1::EpcBytes& tag = tags[next++ % kTags];
        tagUri.clear();
        pureUri.clear();
        elementString.clear();
        if (!gs1::decodeEpc(gs1::pcWordFor(tag.size), tag.data(), tag.size, identity)) {
            state.SkipWithError("a tag did not decode");
            break;
        }
        identity.appendTagUri(tagUri);
        identity.appendPureUri(pureUri);
        identity.appendElementString(elementString);
        benchmark::DoNotOptimize(tagUri.data());
        benchmark::DoNotOptimize(pureUri.data());
        benchmark::DoNotOptimize(elementString.data());
    }
#ifdef RFID_COUNT_ALLOCATIONS
    state.counters["allocations"] = static_cast<double>(allocationCount() - allocationsBefore);
#endif
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Sgtin96DecodeAndTexts(benchmark::State& state) {
    decodeAndAppend(state, population("urn:epc:tag:sgtin-96:3.0614141.812345.", false));
}
BENCHMARK(BM_Sgtin96DecodeAndTexts);

void BM_Sgtin198DecodeAndTexts(benchmark::State& state) {
    decodeAndAppend(state, population("urn:epc:tag:sgtin-198:3.0614141.812345.", true));
}
BENCHMARK(BM_Sgtin198DecodeAndTexts);

void BM_Sscc96DecodeAndTexts(benchmark::State& state) {
    std::vector<gs1::EpcBytes> tags(kTags);
    for (std::size_t i = 0; i < kTags; ++i) {
        std::string reference = std::to_string(1000000000 + i * 7919);
        std::string error;
        if (!gs1::encodeTagUri("urn:epc:tag:sscc-96:3.0614141." + reference, tags[i], error)) {
            std::abort();
        }
    }
    decodeAndAppend(state, tags);
}
BENCHMARK(BM_Sscc96DecodeAndTexts);

// The decode alone, for what the texts add.
void BM_Sgtin96DecodeOnly(benchmark::State& state) {
    const std::vector<gs1::EpcBytes> tags =
        population("urn:epc:tag:sgtin-96:3.0614141.812345.", false);
    gs1::EpcIdentity identity;
    std::size_t next = 0;
    for (auto _ : state) {
        const gs1::EpcBytes& tag = tags[next++ % kTags];
        benchmark::DoNotOptimize(gs1::decodeEpc(0x3000, tag.data(), tag.size, identity));
        benchmark::DoNotOptimize(identity);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sgtin96DecodeOnly);

}  // namespace

BENCHMARK_MAIN();
