// The live stream (/api/v1/stream) as Server-Sent Events: how an event is framed, which events
// a client asked for, and what one client has not been sent yet. Pure: the web server moves
// the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// "event: NAME", one "data: " line per line of `data`, and the blank line that ends it.
void appendSseEvent(std::string_view name, std::string_view data, std::string& out);
// A comment line, which clients ignore and proxies see as traffic.
void appendSseComment(std::string_view text, std::string& out);

// What a client asked for with the stream's query.
struct StreamFilter {
    std::string epcPrefix;    // upper-case hex digits; empty: every EPC
    bool eventsOnly = false;  // ?events=only: presence and status, no reads
    bool tagRows = false;     // ?reads=tags: the read tags' rows four times a second, not reads
};

// The query's values (nullptr when absent) into a filter; false with `why` for a value that
// means nothing (a prefix that is no hex, an unknown events= or reads=).
bool parseStreamFilter(const char* epc, const char* events, const char* reads, StreamFilter& filter,
                       std::string& why);

// "--epc"'s rule for a prefix: hex digits, either case, at least one; upper-cased into `upper`.
bool readEpcPrefix(std::string_view text, std::string& upper);

// The bytes waiting for one client. A client that falls further behind than the limit is not
// waited for: push() refuses, and the caller drops it and frees what it held.
class StreamQueue {
  public:
    static constexpr std::size_t kLimit = 1 << 20;

    // False, adding nothing, when the bytes would take what is held beyond the limit.
    bool push(std::string_view bytes);
    // Up to `max` of the oldest bytes into `out`; how many.
    std::size_t take(char* out, std::size_t max);
    std::size_t held() const { return buffer_.size() - sent_; }
    bool empty() const { return held() == 0; }
    // Gives up what is held, memory included.
    void clear();

  private:
    std::string buffer_;
    std::size_t sent_ = 0;  // bytes at the front of buffer_ already taken
};
