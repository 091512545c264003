/*
 * Frames events as text, turns the stream's query into a filter, and buffers the bytes one client
 * still has to get. StreamQueue appends at the back and moves an offset forward as bytes are
 * taken, so a take need not shift the rest. The framing functions only append to a string; passing
 * the result to push() is the caller's part.
 */
#include "web/event_stream.h"

#include <cstring>

void appendSseEvent(std::string_view name, std::string_view data, std::string& out) {
    out.append("event: ").append(name).push_back('\n');
    std::size_t start = 0;
    while (true) {
        const std::size_t end = data.find('\n', start);
        // On the last line `end` is npos and substr cuts the oversized length to what is left.
        // Empty data still gives one `data: ` line, and `a\nb` gives two.
        out.append("data: ").append(data.substr(start, end - start)).push_back('\n');
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out.push_back('\n');
}

void appendSseComment(std::string_view text, std::string& out) {
    out.append(": ").append(text).append("\n\n");
}

bool readEpcPrefix(std::string_view text, std::string& upper) {
    if (text.empty()) return false;
    std::string digits;
    for (char c : text) {
        if (c >= 'a' && c <= 'f') {
            digits.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
            digits.push_back(c);
        } else {
            return false;
        }
    }
    // Assigned only once every character has passed, so a refused text leaves `upper` unchanged.
    upper = std::move(digits);
    return true;
}

bool parseStreamFilter(const char* epc, const char* events, const char* reads, StreamFilter& filter,
                       std::string& why) {
    filter = StreamFilter{};
    // An absent epc means no restriction, but a present and empty one is refused, as readEpcPrefix
    // wants at least one digit.
    if (epc != nullptr && !readEpcPrefix(epc, filter.epcPrefix)) {
        why = "epc: '" + std::string(epc) + "' is no hex prefix";
        return false;
    }
    if (events != nullptr) {
        if (std::strcmp(events, "only") != 0) {
            why = "events: '" + std::string(events) + "' is not 'only'";
            return false;
        }
        filter.eventsOnly = true;
    }
    if (reads != nullptr) {
        if (std::strcmp(reads, "tags") != 0) {
            why = "reads: '" + std::string(reads) + "' is not 'tags'";
            return false;
        }
        filter.tagRows = true;
    }
    return true;
}

bool StreamQueue::push(std::string_view bytes) {
    // All or nothing, so an event is never queued in part. With 1,000,000 bytes held, 48,576 more
    // just fit and 48,577 do not.
    if (held() + bytes.size() > kLimit) return false;
    // What was taken is dropped from the front once it is most of the buffer, so the buffer
    // never grows past twice the limit and the copy is paid for by the bytes taken.
    if (sent_ > 0 && sent_ >= buffer_.size() / 2) {
        buffer_.erase(0, sent_);
        sent_ = 0;
    }
    buffer_.append(bytes);
    return true;
}

std::size_t StreamQueue::take(char* out, std::size_t max) {
    const std::size_t size = std::min(max, held());
    std::memcpy(out, buffer_.data() + sent_, size);
    sent_ += size;
    // Once everything is taken the offset starts over, which spares push() the move.
    if (sent_ == buffer_.size()) {
        buffer_.clear();
        sent_ = 0;
    }
    return size;
}

void StreamQueue::clear() {
    // The swap hands the memory to a temporary that frees it; clear() alone may keep the capacity.
    std::string().swap(buffer_);
    sent_ = 0;
}
