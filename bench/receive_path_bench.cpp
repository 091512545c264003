// The console's receive path without a socket: the reader's byte stream in receive-sized
// pieces through reassembly, frame decoding and printing into a stream that discards what
// it is given, and the codecs on that path one by one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "bench/allocation_count.h"
#include "bench/tag_stream.h"
#include "link/receive_assembler.h"
#include "protocol/hex_codec.h"
#include "protocol/message_printer.h"
#include "protocol/tag_frame.h"

namespace {

// What the link asks of one receive.
constexpr std::size_t kReceiveSize = 1023;
// Without a TID a frame is 29 bytes, so the stream is 4096 * 29 = 118784 bytes: 116 receives of
// 1023 and a last one of 116.
constexpr std::size_t kFramesPerStream = 4096;

// No put area is ever set, so single characters reach overflow and blocks reach xsputn. Both must
// report success: a failure would set badbit on the stream, later output would be skipped, and the
// benchmark would time less work.
class DiscardingBuffer final : public std::streambuf {
  protected:
    // not_eof turns even an eof argument into a success value.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// BM_ReceivePath makes one view before its loop and reads inventory after it, so the view has to
// refer to these atomics and must not outlive them.
struct Counters {
    std::atomic<std::int32_t> inventory{0};
    std::atomic<std::int32_t> inventoryOverRC{0};
    std::atomic<bool> needStop{false};
    InventoryCounters view() { return {inventory, inventoryOverRC, needStop}; }
};

// Holds references only, so the stream and the counters must outlive the sink.
class PrintingSink final : public ReceiveAssembler::Sink {
  public:
    PrintingSink(std::ostream& out, const InventoryCounters& counters)
        : out_(out), counters_(counters) {}
    void onMessage(const std::string& message) override { printMessage(message, out_, counters_); }
    void onDropped(const std::string&) override { ++dropped; }
    std::size_t dropped = 0;

  private:
    std::ostream& out_;
    const InventoryCounters& counters_;
};

void BM_ReceivePath(benchmark::State& state) {
    const bool withTid = state.range(0) != 0;
    const std::string stream = makeTagStream(kFramesPerStream, withTid);
    DiscardingBuffer discard;
    std::ostream out(&discard);
    Counters counters;
    const InventoryCounters view = counters.view();
    PrintingSink sink(out, view);
    // Lives across pieces and iterations: 1023 is not a multiple of 29, so a piece usually ends
    // inside a frame and the rest comes with the next feed.
    ReceiveAssembler assembler;
    // Read after the set-up, so building the stream is not counted; without RFID_COUNT_ALLOCATIONS
    // nothing uses it.
    [[maybe_unused]] const std::size_t allocationsBefore = allocationCount();
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kReceiveSize) {
            assembler.feed(stream.data() + at, std::min(kReceiveSize, stream.size() - at), sink);
        }
    }
#ifdef RFID_COUNT_ALLOCATIONS
    // A total over all iterations, not a figure per frame.
    state.counters["allocations"] = static_cast<double>(allocationCount() - allocationsBefore);
#endif
    // The counters start at zero in each call and run on through its iterations, so 100 iterations
    // must end at 409600. A fast result from skipped frames is thus reported as an error.
    if (sink.dropped != 0 || counters.inventory.load() !=
                                 static_cast<std::int32_t>(state.iterations() * kFramesPerStream)) {
        state.SkipWithError("not every frame was printed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerStream));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReceivePath)->ArgName("tid")->Arg(0)->Arg(1);

// Reassembly alone: the part of the receive path that runs before the printer.
void BM_ReceiveAssembler(benchmark::State& state) {
    const std::string stream = makeTagStream(kFramesPerStream, false);
    // Adding up the sizes gives the messages a use without the cost of printing.
    struct CountingSink final : ReceiveAssembler::Sink {
        void onMessage(const std::string& message) override { bytes += message.size(); }
        void onDropped(const std::string&) override {}
        std::size_t bytes = 0;
    } sink;
    ReceiveAssembler assembler;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kReceiveSize) {
            assembler.feed(stream.data() + at, std::min(kReceiveSize, stream.size() - at), sink);
        }
    }
    benchmark::DoNotOptimize(sink.bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerStream));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReceiveAssembler);

// One whole receive's worth of frames printed as one message.
void BM_PrintMessage(benchmark::State& state) {
    const bool withTid = state.range(0) != 0;
    std::string message = makeTagStream(kFramesPerStream, withTid);
    // Cuts behind the last CR LF that starts at or before offset 1023. With 29-byte frames that is
    // the 35th, at 1013, leaving 1015 bytes and no partial frame.
    message.resize(message.rfind("\r\n", kReceiveSize) + 2);
    const auto frames = static_cast<std::int64_t>(std::count(message.begin(), message.end(), '\n'));
    DiscardingBuffer discard;
    std::ostream out(&discard);
    Counters counters;
    for (auto _ : state) printMessage(message, out, counters.view());
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_PrintMessage)->ArgName("tid")->Arg(0)->Arg(1);

void BM_TakeAndDecodeFrames(benchmark::State& state) {
    const std::string stream = makeTagStream(kFramesPerStream, state.range(0) != 0);
    for (auto _ : state) {
        // takeFrame consumes this view, not the stream, so each iteration starts again from the
        // first frame.
        std::string_view rest = stream;
        std::string_view frame;
        TagReport report;
        while (takeFrame(rest, frame)) {
            // Both the result and the report are marked as used, or the compiler could drop the
            // decoding.
            benchmark::DoNotOptimize(decodeTagFrame(frame, report));
            benchmark::DoNotOptimize(report);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerStream));
}
BENCHMARK(BM_TakeAndDecodeFrames)->ArgName("tid")->Arg(0)->Arg(1);

void BM_Get_RSSI(benchmark::State& state) {
    // Exactly three characters, with no terminating zero.
    const char rssiChars[3] = {'-', '5', '8'};
    const std::uint8_t frequencyBytes[4] = {0x00, 0x0D, 0xC6, 0x5E};
    std::uint8_t phaseByte = 0;
    for (auto _ : state) {
        double rssi = 0;
        double phase = 0;
        double frequency = 0;
        // The phase byte wraps from 255 to 0, so the input varies and the call cannot be folded
        // into a constant.
        Get_RSSI(rssiChars, rssi, phaseByte++, phase, frequencyBytes, frequency);
        benchmark::DoNotOptimize(rssi);
        benchmark::DoNotOptimize(phase);
        benchmark::DoNotOptimize(frequency);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Get_RSSI);

void BM_FindFirstOnPosition(benchmark::State& state) {
    std::int32_t mask = 0;
    for (auto _ : state) {
        // Cycles through 0 to 255, so the time is an average over all one-byte masks, the empty
        // one included.
        benchmark::DoNotOptimize(FindFirstOnPosition(mask & 0xFF));
        ++mask;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FindFirstOnPosition);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
