// The queue of what a peer has not accepted, checked against a plain model of the same
// rules over long random runs, plus the cases that show the rules one at a time.
#include "queue/record_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Moves up to `max` pending records of one stream into flight and returns copies of them, since
// the callback gets only views. The default is far above any bound used here and so means
// everything pending.
std::vector<std::string> takeAll(RecordQueue& queue, std::size_t stream,
                                 std::size_t max = 1000000) {
    std::vector<std::string> taken;
    queue.take(stream, max, [&](std::string_view record) { taken.emplace_back(record); });
    return taken;
}

using Records = std::vector<std::string>;

TEST(RecordQueue, KeepsEachStreamInOrderThroughTakeAcceptAndPutBack) {
    RecordQueue queue(100);
    const auto a = queue.addStream(), b = queue.addStream();
    for (const char* record : {"a1", "a2", "a3"}) queue.push(a, record);
    queue.push(b, "b1");
    EXPECT_EQ(takeAll(queue, a, 2), (Records{"a1", "a2"}));
    // Counts over all streams. Taking a record does not release it, so `held` below is still 4: a1
    // and a2 in flight, a3 and b1 pending.
    EXPECT_EQ(queue.inFlight(), 2u);
    EXPECT_EQ(queue.held(), 4u);
    queue.accept(a, 1);  // a1 is gone
    queue.putBack();     // a2 is pending again, in front of a3
    EXPECT_EQ(queue.inFlight(), 0u);
    EXPECT_EQ(takeAll(queue, a), (Records{"a2", "a3"}));
    EXPECT_EQ(takeAll(queue, b), (Records{"b1"}));
    queue.accept(a, 2);
    queue.accept(b, 1);
    EXPECT_EQ(queue.held(), 0u);
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST(RecordQueue, PastTheBoundDropsTheOldestPendingOverAllStreams) {
    RecordQueue queue(3);
    const auto a = queue.addStream(), b = queue.addStream();
    // Age runs across the streams in the order of the pushes, here 1, 2, 3, which fills the bound
    // of 3 exactly.
    queue.push(a, "1");
    queue.push(b, "2");
    queue.push(a, "3");
    EXPECT_EQ(takeAll(queue, a, 1), (Records{"1"}));  // in flight: never dropped
    queue.push(b, "4");                               // drops 2, the oldest pending
    queue.push(b, "5");                               // drops 3
    EXPECT_EQ(queue.dropped(), 2u);
    // Left are 1 in flight and 4 and 5 pending; the record in flight counts towards the bound even
    // though it cannot be dropped.
    EXPECT_EQ(queue.held(), 3u);
    queue.putBack();
    EXPECT_EQ(takeAll(queue, a), (Records{"1"}));
    EXPECT_EQ(takeAll(queue, b), (Records{"4", "5"}));
}

TEST(RecordQueue, DropAllCountsWhatIsLeft) {
    RecordQueue queue(10);
    const auto a = queue.addStream();
    // Gives "", "x", "xx" and "xxx": an empty record takes a place and is counted like the others.
    for (int i = 0; i < 4; ++i) queue.push(a, std::string(i, 'x'));  // the empty one too
    takeAll(queue, a, 1);
    // Unlike the bound, this also discards the record in flight, hence 4 and not 3. The stream
    // number stays valid for the push below.
    queue.dropAll();
    EXPECT_EQ(queue.dropped(), 4u);
    EXPECT_EQ(queue.held(), 0u);
    queue.push(a, "again");
    EXPECT_EQ(takeAll(queue, a), (Records{"again"}));
}

// The same rules written the slow, obvious way.
struct Model {
    struct Record {
        // Taken from one counter for all streams, so the fronts of two streams can be compared by
        // age.
        std::uint64_t seq;
        std::string bytes;
    };
    struct Stream {
        // Records in flight are older than the pending ones of the same stream; read one after the
        // other, the two parts give the stream in push order.
        std::deque<Record> inFlight, pending;
    };
    // The limit is a number of records, not of bytes. The order of these members matters, as the
    // test fills the struct by position.
    std::uint64_t limit, seq = 0, dropped = 0;
    std::vector<Stream> streams;

    std::uint64_t pendingBytes(std::size_t i) const {
        std::uint64_t n = 0;
        for (auto& r : streams[i].pending) n += r.bytes.size();
        return n;
    }
    Records held(std::size_t i) const {
        Records out;
        for (auto* part : {&streams[i].inFlight, &streams[i].pending}) {
            for (auto& r : *part) out.push_back(r.bytes);
        }
        return out;
    }
    std::uint64_t held() const {
        std::uint64_t n = 0;
        for (auto& s : streams) n += s.inFlight.size() + s.pending.size();
        return n;
    }
    // The new record goes in first and the bound is applied afterwards, so the new one may be
    // dropped itself: with limit 1 and one record in flight, it is the only pending record there
    // is.
    void push(std::size_t i, const std::string& bytes) {
        streams[i].pending.push_back({seq++, bytes});
        while (held() > limit) {
            Stream* oldest = nullptr;
            for (auto& s : streams) {
                // The front is the oldest pending record of its stream, so comparing the fronts is
                // enough.
                if (!s.pending.empty() &&
                    (!oldest || s.pending.front().seq < oldest->pending.front().seq)) {
                    oldest = &s;
                }
            }
            // Needs a pending record in some stream. That holds while no more than `limit` records
            // are in flight, because more than `limit` are held here; the random test caps its
            // takes for this.
            oldest->pending.pop_front();
            ++dropped;
        }
    }
    Records take(std::size_t i, std::size_t max) {
        Records out;
        auto& s = streams[i];
        while (out.size() < max && !s.pending.empty()) {
            out.push_back(s.pending.front().bytes);
            s.inFlight.push_back(s.pending.front());
            s.pending.pop_front();
        }
        return out;
    }
    void accept(std::size_t i, std::size_t n) {
        // An `n` above the number in flight accepts what there is and stops. The random runs do
        // ask for too many, so the queue must allow it too.
        for (; n > 0 && !streams[i].inFlight.empty(); --n) streams[i].inFlight.pop_front();
    }
    void putBack() {
        for (auto& s : streams) {
            // Inserting at the front as one range keeps the order, and the records keep their
            // numbers, so they are again first in line for a drop.
            s.pending.insert(s.pending.begin(), s.inFlight.begin(), s.inFlight.end());
            s.inFlight.clear();
        }
    }
};

TEST(RecordQueue, MatchesThePlainModelOverRandomRuns) {
    // Records up to twice the chunk size, and bounds small and large, so that drops land in
    // the middle of chunks, behind records in flight and across chunk ends.
    for (const std::uint64_t limit : {1u, 7u, 300u, 5000u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // Seeded by the limit: each bound has its own run, and a failure can be repeated.
        std::mt19937 random(static_cast<unsigned>(limit));
        RecordQueue queue(limit);
        Model model{limit, 0, 0, {}};
        for (int i = 0; i < 3; ++i) {
            queue.addStream();
            model.streams.emplace_back();
        }
        std::uint64_t serial = 0;
        for (int step = 0; step < 20000; ++step) {
            const std::size_t stream = random() % 3;
            // Of a hundred steps, about 70 push, 15 take, 13 accept and 2 put back.
            const unsigned what = random() % 100;
            if (what < 70) {
                const std::size_t size = random() % 50 == 0 ? random() % 140000 : random() % 300;
                std::string record = std::to_string(serial++) + ":";
                // The serial number makes each record unique, so a lost or swapped one cannot look
                // like its neighbour. The size is never below the prefix, as resizing would
                // otherwise cut the number off: "12345:" stays six bytes even when the size drawn
                // is 3.
                record.resize(std::max(record.size(), size), static_cast<char>('a' + size % 26));
                queue.push(stream, record);
                model.push(stream, record);
            } else if (what < 85) {
                // In flight stays within the bound, as the sink keeps it.
                const std::uint64_t room = limit - std::min(limit, queue.inFlight());
                // With limit 7 and 5 in flight, at most 2 are taken, whatever number is drawn.
                const std::size_t max = std::min<std::uint64_t>(room, random() % 20);
                ASSERT_EQ(takeAll(queue, stream, max), model.take(stream, max));
            } else if (what < 98) {
                const std::size_t n = random() % 10;
                queue.accept(stream, n);
                model.accept(stream, n);
            } else {
                queue.putBack();
                model.putBack();
            }
            ASSERT_EQ(queue.held(), model.held());
            ASSERT_EQ(queue.dropped(), model.dropped);
            ASSERT_EQ(queue.pending(stream), model.streams[stream].pending.size());
            ASSERT_EQ(queue.pendingBytes(stream), model.pendingBytes(stream));
            const auto& pending = model.streams[stream].pending;
            // An empty stream shows an empty front. That cannot be confused with a record here,
            // since each one has at least a digit and a colon.
            ASSERT_EQ(queue.front(stream), pending.empty() ? "" : pending.front().bytes);
            // Compares the full contents only now and then, because it copies every held record of
            // the stream; the counters above are compared at each step.
            if (step % 500 == 0) {
                Records held;
                queue.forEachHeld(stream, [&](std::string_view r) { held.emplace_back(r); });
                ASSERT_EQ(held, model.held(stream));
            }
        }
        // Puts everything back among the pending records, so the final takes compare all that is
        // left in each stream.
        queue.putBack();
        model.putBack();
        for (std::size_t s = 0; s < 3; ++s) {
            ASSERT_EQ(takeAll(queue, s), model.take(s, 1000000));
        }
    }
}

}  // namespace
