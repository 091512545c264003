// Feeds the receive reassembly arbitrary bytes in arbitrary receives. The input's front
// gives the stream, its back the size of each receive (FuzzedDataProvider); the very last
// byte chooses whether the stream is first rewritten into well-formed frames, so that
// both arbitrary and frame-shaped streams are explored from the same inputs.
// A seed is thus: the stream; two bytes per receive size (low, high; taken modulo 2047),
// the last receive's first and the first receive's last; then 0x01 (framed) or 0x00 (raw).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/receive_assembler.h"

namespace {

constexpr char kFrameStart = 0x7E;
// The longest frame before its CR LF: a receive of 1023 bytes holds it whole.
constexpr std::size_t kMaxFrameBody = 1021;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Recorder final : ReceiveAssembler::Sink {
    std::string messages;
    std::string dropped;
    std::string inOrder;  // messages and dropped bytes as they came
    void onMessage(const std::string& message) override {
        check(message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0);
        messages += message;
        inOrder += message;
    }
    void onDropped(const std::string& bytes) override {
        check(!bytes.empty());
        dropped += bytes;
        inOrder += bytes;
    }
};

// Rewrites the stream in place, length kept, into frames: 0x7E at each frame's start and a
// CR LF forced after kMaxFrameBody bytes; the CR LFs already there end frames early.
void makeFrames(std::string& stream) {
    std::size_t body = 0;
    for (std::size_t i = 0; i < stream.size();) {
        if (body == 0) {
            stream[i++] = kFrameStart;
            body = 1;
        } else if (body == kMaxFrameBody) {
            stream[i++] = '\r';
            if (i < stream.size()) stream[i++] = '\n';
            body = 0;
        } else if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') {
            i += 2;
            body = 0;
        } else {
            ++i;
            ++body;
        }
    }
}

// Where the complete frames end, or npos when the stream is not a run of well-formed
// frames followed by at most the start of one more.
std::size_t endOfWellFormedFrames(const std::string& stream) {
    std::size_t complete = 0;
    while (complete < stream.size()) {
        if (stream[complete] != kFrameStart) return std::string::npos;
        const std::size_t crlf = stream.find("\r\n", complete);
        const std::size_t body = (crlf == std::string::npos ? stream.size() : crlf) - complete;
        // A cut frame may already hold the CR of its CR LF.
        const bool cutAfterCr = crlf == std::string::npos && stream.back() == '\r';
        if (body > kMaxFrameBody + (cutAfterCr ? 1 : 0)) return std::string::npos;
        if (crlf == std::string::npos) break;
        complete = crlf + 2;
    }
    return complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool framed = provider.ConsumeBool();

    std::string stream;
    std::vector<std::size_t> receives;
    while (provider.remaining_bytes() > 0) {
        const auto wanted = provider.ConsumeIntegralInRange<std::size_t>(0, 2 * 1023);
        const std::string bytes = provider.ConsumeBytesAsString(wanted);
        receives.push_back(bytes.size());
        stream += bytes;
    }
    if (framed) makeFrames(stream);
    const std::size_t complete = endOfWellFormedFrames(stream);
    check(!framed || complete != std::string::npos);

    ReceiveAssembler assembler;
    Recorder sink;
    std::size_t fed = 0;
    for (const std::size_t n : receives) {
        assembler.feed(stream.data() + fed, n, sink);
        fed += n;
        // Everything fed is either handed on, in order, or kept: a tail without CR LF
        // that can still become a frame.
        check(sink.inOrder.size() + assembler.pendingSize() == fed);
        check(stream.compare(0, sink.inOrder.size(), sink.inOrder) == 0);
        check(assembler.pendingSize() <= ReceiveAssembler::kMaxPending);
        if (assembler.pendingSize() > 0) {
            const std::string kept = stream.substr(sink.inOrder.size(), assembler.pendingSize());
            check(kept[0] == kFrameStart && kept.find("\r\n") == std::string::npos);
        }
        if (complete != std::string::npos) {
            // Well-formed frames: each goes out as soon as its CR LF is in, none is lost.
            std::size_t ready = 0;
            if (fed >= 2) {
                const std::size_t last = stream.rfind("\r\n", fed - 2);
                if (last != std::string::npos) ready = last + 2;
            }
            check(sink.dropped.empty());
            check(sink.messages == stream.substr(0, ready));
        }
    }
    assembler.finish(sink);
    check(assembler.pendingSize() == 0);
    check(sink.inOrder == stream);
    if (complete != std::string::npos) {
        check(sink.messages == stream.substr(0, complete));
        check(sink.dropped == stream.substr(complete));
    }
    return 0;
}
