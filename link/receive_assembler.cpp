#include "link/receive_assembler.h"

#include <cstring>

namespace {

constexpr char kFrameStart = 0x7E;

// Index one past the last CR LF, or 0 when there is none.
std::size_t endOfLastCrLf(const std::string& bytes) {
    for (std::size_t i = bytes.size(); i >= 2; --i) {
        if (bytes[i - 2] == '\r' && bytes[i - 1] == '\n') return i;
    }
    return 0;
}

}  // namespace

ReceiveAssembler::ReceiveAssembler() {
    buffer_.reserve(2 * kMaxPending + 2);
    message_.reserve(2 * kMaxPending + 2);
}

void ReceiveAssembler::feed(const char* data, std::size_t size, Sink& sink) {
    if (size == 0) return;
    buffer_.append(data, size);
    const std::size_t end = endOfLastCrLf(buffer_);
    if (end > 0) {
        message_.assign(buffer_, 0, end);
        buffer_.erase(0, end);
        sink.onMessage(message_);
    }
    keepOrDropTail(sink);
}

void ReceiveAssembler::keepOrDropTail(Sink& sink) {
    if (buffer_.empty()) return;
    // Bytes in front of a frame start can never become a frame; they go at once, and the
    // frame behind them is kept, so that stray bytes never cost a tag report.
    const std::size_t start = buffer_.find(kFrameStart);
    if (start == std::string::npos) {
        sink.onDropped(buffer_);
        buffer_.clear();
        return;
    }
    if (start > 0) {
        message_.assign(buffer_, 0, start);
        buffer_.erase(0, start);
        sink.onDropped(message_);
    }
    // A tail that has outgrown any frame would only spoil the frames behind it.
    if (buffer_.size() > kMaxPending) {
        sink.onDropped(buffer_);
        buffer_.clear();
    }
}

void ReceiveAssembler::finish(Sink& sink) {
    if (buffer_.empty()) return;
    sink.onDropped(buffer_);
    buffer_.clear();
}
