// What a sink holds that its peer (a broker, an HTTP receiver) has not yet accepted. Records (a
// read or an event each, opaque bytes) sit in streams, one per destination, in the order they
// came; a stream's records go out in that order: taken (handed to the peer's client), then
// accepted (acknowledged), or put back when the connection is lost. The bound counts records
// over all streams, those in flight included; past it the oldest record not yet taken is
// dropped and counted, so nothing is lost without a number. Pure: no sockets, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class RecordQueue {
  public:
    explicit RecordQueue(std::uint64_t limit);

    std::size_t addStream();  // the new stream's index

    // Appends a record; drops the oldest pending record of any stream while over the bound.
    void push(std::size_t stream, std::string_view record);

    // Hands the next up to `max` pending records of `stream` to `visit`, oldest first; they
    // are then in flight. Returns how many.
    std::size_t take(std::size_t stream, std::size_t max,
                     const std::function<void(std::string_view)>& visit);
    // The oldest `count` in-flight records of `stream` were accepted: they are gone.
    void accept(std::size_t stream, std::size_t count);
    // Every record in flight is pending again, in its place (the connection was lost).
    void putBack();

    // The next pending record of `stream`, not taken; empty when none is pending.
    std::string_view front(std::size_t stream) const;
    // Every record of `stream` still held, oldest first: those in flight, then the pending.
    void forEachHeld(std::size_t stream, const std::function<void(std::string_view)>& visit) const;

    std::uint64_t held() const { return held_; }  // pending and in flight
    std::uint64_t inFlight() const { return inFlight_; }
    std::size_t pending(std::size_t stream) const { return streams_[stream].pending; }
    // The bytes of the pending records of `stream`, added up.
    std::uint64_t pendingBytes(std::size_t stream) const { return streams_[stream].pendingBytes; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t limit() const { return limit_; }
    // Counts records as dropped that can no longer go out (the run ended with the broker
    // away); the queue is empty afterwards.
    void dropAll();

  private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0;
        std::size_t capacity = 0;
    };
    struct Cursor {
        std::size_t chunk = 0;
        std::size_t offset = 0;
    };
    // Records between head and next are in flight or dropped; from next on, pending. Both
    // cursors always rest on a live record or the end.
    struct Stream {
        std::deque<Chunk> chunks;
        Cursor head, next;
        std::size_t inFlight = 0;
        std::size_t pending = 0;
        std::uint64_t pendingBytes = 0, inFlightBytes = 0;
    };

    static std::string_view recordAt(const Stream& stream, const Cursor& at);
    bool atEnd(const Stream& stream, const Cursor& at) const;
    void step(const Stream& stream, Cursor& at) const;  // past the record at `at`
    void skipDropped(const Stream& stream, Cursor& at) const;
    void releaseFront(Stream& stream);  // frees chunks wholly behind head
    void dropOldestPending();

    std::uint64_t limit_;
    std::uint64_t seq_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t inFlight_ = 0;
    std::uint64_t dropped_ = 0;
    std::deque<Stream> streams_;  // a deque: Stream cannot be copied, and moves may throw
};
