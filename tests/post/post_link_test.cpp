// The rules of posting, fed records, answers and time: when a batch goes, what it holds, how
// long a retry waits, and that every record is delivered, dropped, given up or still held.
#include "post/post_link.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a gzip body holds, inflated by zlib itself.
std::string gunzip(const std::string& body) {
    // Inflates in one call into a fixed 1 MiB buffer, so a body that expands further ends without
    // Z_STREAM_END and yields the failure text. That text is no JSON, so numbers() throws on it
    // and the test fails instead of comparing half an array.
    z_stream stream{};
    // 15 is the largest window and the added 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return "inflateInit2 failed";
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream, Z_FINISH);
    // total_out has to be read before inflateEnd releases the stream; it cuts the buffer down to
    // the bytes really written.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : "inflate failed";
}

PostAnswer status(long code) {
    PostAnswer answer;
    answer.status = code;
    return answer;
}

// An attempt that got no HTTP answer: the status keeps its default and the failure text is set.
PostAnswer noConnection() {
    PostAnswer answer;
    answer.failure = "Couldn't connect to server";
    return answer;
}

class PostLinkTest : public testing::Test {
  protected:
    // The defaults keep two of the three limits out of the way: a mebibyte per batch and a million
    // records are far beyond what these tests add, so a batch goes by age alone unless a test
    // passes smaller numbers.
    PostLinkSettings settings(std::size_t bytes = 1 << 20, std::uint64_t limit = 1000000) {
        PostLinkSettings s;
        s.batchTime = 1000ms;
        s.batchBytes = bytes;
        s.queueLimit = limit;
        s.clientId = "gw";
        return s;
    }
    // Record `n` as a JSON object of exactly 10 bytes: {"n":  12}.
    static std::string record(int n) {
        // Padding to four characters fixes the size: 5 for the opening, 4 for the number, 1 for
        // the brace. The number may have at most four digits, since a longer one would wrap the
        // unsigned subtraction.
        std::string digits = std::to_string(n);
        return "{\"n\":" + std::string(4 - digits.size(), ' ') + digits + "}";
    }
    // Half-open like range(), so add(link, 0, 4, t) goes out as range(0, 4).
    void add(PostLink& link, int from, int to, LoopClock::time_point at) {
        for (int n = from; n < to; ++n) link.add(record(n), at);
    }
    // The records' numbers in a batch body, parsed back.
    static std::vector<int> numbers(const std::string& body) {
        std::vector<int> out;
        for (const json& object : json::parse(body)) out.push_back(object.at("n").get<int>());
        return out;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int n = from; n < to; ++n) out.push_back(n);
        return out;
    }
    // The sum holds at any moment, not just at the end: a record still in a batch or waiting for
    // one counts as held. A record lost or counted twice shows up here even when the single
    // figures look plausible.
    static void expectAccounted(const PostLink& link, std::uint64_t added) {
        const PostFigures f = link.figures();
        EXPECT_EQ(f.delivered + f.dropped() + f.held + f.kept, added)
            << f.delivered << " delivered, " << f.overBound << " over the bound, " << f.refused
            << " refused, " << f.givenUp << " given up, " << f.held << " held";
    }

    // A fixed start well away from the clock's epoch and from time_point::min(), which the link
    // returns for "due now". Time moves only by the values the tests pass in, so nothing sleeps.
    const LoopClock::time_point t0 = LoopClock::time_point() + 1000h;
};

TEST_F(PostLinkTest, ABatchGoesOnceItsFirstRecordIsTheBatchTimeOld) {
    PostLink link(settings());
    EXPECT_EQ(link.next(t0), nullptr);
    EXPECT_FALSE(link.nextDeadline());
    link.add(record(1), t0);
    link.add(record(2), t0 + 300ms);
    // The age counts from the first record; the second, 300 ms younger, does not push the deadline
    // back.
    EXPECT_EQ(link.nextDeadline(), t0 + 1000ms);
    EXPECT_EQ(link.next(t0 + 999ms), nullptr);
    const PostBatch* batch = link.next(t0 + 1000ms);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->body, R"([{"n":   1},{"n":   2}])");
    EXPECT_EQ(batch->id, "gw-1");
    EXPECT_EQ(batch->sequence, 1u);
    EXPECT_EQ(batch->records, 2u);
    EXPECT_EQ(batch->attempts, 1u);
    EXPECT_TRUE(link.sending());
    EXPECT_EQ(link.answered(status(200), t0 + 1100ms).verdict, PostVerdict::Delivered);
    EXPECT_EQ(link.figures().delivered, 2u);
    EXPECT_EQ(link.figures().batches, 1u);
    EXPECT_EQ(link.figures().held, 0u);
}

TEST_F(PostLinkTest, ABatchGoesOnceItsArrayReachesTheByteLimitAndNeverPassesIt) {
    // [a,b,c,d] of 10-byte objects is 45 bytes; a fifth makes 56.
    PostLink link(settings(50));
    add(link, 0, 4, t0);
    EXPECT_EQ(link.next(t0), nullptr);
    add(link, 4, 5, t0);
    // Five records need 56 bytes and the limit is 50, so a batch is due whatever the time; min()
    // tells the caller not to wait.
    EXPECT_EQ(link.nextDeadline(), LoopClock::time_point::min());
    std::vector<int> arrived;
    // Each round starts with five records pending, sends four and adds four: 0..3 go first, then
    // 4..7, then 8..11. The one left over leads the next batch, which shows that the cut neither
    // skips nor repeats a record.
    for (int round = 0; round < 3; ++round) {
        const PostBatch* batch = link.next(t0 + 1500ms);
        ASSERT_NE(batch, nullptr) << round;
        EXPECT_LE(batch->body.size(), 50u);
        EXPECT_EQ(batch->jsonBytes, batch->body.size());
        for (int n : numbers(batch->body)) arrived.push_back(n);
        link.answered(status(204), t0 + 1500ms);
        add(link, 5 + round * 4, 9 + round * 4, t0);
    }
    EXPECT_EQ(arrived, range(0, 12));
    // A record larger than the whole limit still goes, alone.
    PostLink small(settings(5));
    small.add(record(7), t0);
    small.add(record(8), t0);
    const PostBatch* alone = small.next(t0);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(numbers(alone->body), std::vector<int>{7});
}

TEST_F(PostLinkTest, OneBatchIsInFlightAtATimeAndTheSequenceCountsOn) {
    PostLink link(settings(50));
    add(link, 0, 20, t0);
    const PostBatch* first = link.next(t0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(link.next(t0 + 5s), nullptr);  // full, but one is in flight
    // With a batch in flight there is no time to wait for, since it is the answer that moves the
    // link on, even though sixteen records are pending.
    EXPECT_FALSE(link.nextDeadline());
    link.answered(status(200), t0 + 5s);
    const PostBatch* second = link.next(t0 + 5s);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id, "gw-2");
    EXPECT_EQ(numbers(second->body), range(4, 8));
}

TEST_F(PostLinkTest, ARetryIsTheSameBatchAfterAWaitThatDoublesToThirtySeconds) {
    PostLink link(settings());
    add(link, 0, 3, t0);
    auto now = t0 + 1s;
    const PostBatch* batch = link.next(now);
    ASSERT_NE(batch, nullptr);
    // A copy, so that the retries are compared with the bytes of the first attempt and not with
    // whatever the link's batch holds by then.
    const std::string body = batch->body;
    const std::vector<std::chrono::milliseconds> waits = {500ms, 1s,  2s,  4s, 8s,
                                                          16s,   30s, 30s, 30s};
    // The wait is 500 ms doubled per failure: the sixth is 16 s, and the seventh would be 32 s but
    // is held at 30 s. The kind of failure changes from round to round, which must not disturb the
    // doubling.
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        // A connection error, a time-out and the retryable statuses alike.
        const PostAnswer answer = i % 3 == 0 ? noConnection() : status(i % 3 == 1 ? 503 : 408);
        const PostStep step = link.answered(answer, now);
        EXPECT_EQ(step.verdict, PostVerdict::Retry);
        EXPECT_EQ(step.wait, waits[i]);
        EXPECT_TRUE(link.waiting());
        EXPECT_EQ(link.nextDeadline(), now + waits[i]);
        // A millisecond early gives nothing; the same batch comes back at exactly the deadline.
        EXPECT_EQ(link.next(now + waits[i] - 1ms), nullptr);
        now += waits[i];
        const PostBatch* again = link.next(now);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->id, "gw-1");
        EXPECT_EQ(again->body, body);
        // The first send was attempt 1, so the resend after failure i = 0 is attempt 2.
        EXPECT_EQ(again->attempts, i + 2);
    }
    link.answered(status(200), now);
    EXPECT_EQ(link.figures().retries, waits.size());
    EXPECT_EQ(link.figures().delivered, 3u);
    // Delivered: the next failure waits the first step again.
    add(link, 3, 4, now);
    ASSERT_NE(link.next(now + 1s), nullptr);
    EXPECT_EQ(link.answered(status(500), now + 1s).wait, 500ms);
}

TEST_F(PostLinkTest, RetryAfterIsHonouredButNeverSoonerThanTheBackoff) {
    struct Case {
        std::chrono::milliseconds asked, wait;
        bool receiverWait;
    };
    // The wait is the larger of the two, capped at an hour: 2 s beats the first backoff of 500 ms,
    // 100 ms and 0 ms do not, and 48 h is cut to 1 h. receiverWait is set just where the
    // receiver's figure decided.
    for (const Case& c : {Case{2s, 2s, true}, Case{100ms, 500ms, false}, Case{0ms, 500ms, false},
                          Case{48h, 1h, true}}) {
        SCOPED_TRACE(c.asked.count());
        PostLink link(settings());
        link.add(record(1), t0);
        ASSERT_NE(link.next(t0 + 1s), nullptr);
        PostAnswer answer = status(429);
        answer.retryAfter = c.asked;
        const PostStep step = link.answered(answer, t0 + 1s);
        EXPECT_EQ(step.wait, c.wait);
        EXPECT_EQ(step.receiverWait, c.receiverWait);
        EXPECT_EQ(link.next(t0 + 1s + c.wait - 1ms), nullptr);
        EXPECT_NE(link.next(t0 + 1s + c.wait), nullptr);
    }
}

TEST(PostVerdict, TwoHundredsDeliverRetryableStatusesRetryTheRestRefuse) {
    for (long code : {200L, 201L, 202L, 204L, 299L}) EXPECT_EQ(judge(code), PostVerdict::Delivered);
    // Status 0, where no HTTP answer came, counts as retryable beside 408, 429 and the 5xx range.
    for (long code : {0L, 408L, 429L, 500L, 502L, 503L, 504L, 599L}) {
        EXPECT_EQ(judge(code), PostVerdict::Retry) << code;
    }
    // Redirects are refused as well, and so is 600, just past the retryable range. Sending the
    // same body again is not tried for these.
    for (long code :
         {100L, 199L, 300L, 301L, 302L, 307L, 400L, 401L, 403L, 404L, 409L, 413L, 600L}) {
        EXPECT_EQ(judge(code), PostVerdict::Refused) << code;
    }
}

TEST_F(PostLinkTest, ARefusedBatchIsDroppedAndCountedAndTheNextGoesOn) {
    PostLink link(settings(50));
    add(link, 0, 12, t0);
    ASSERT_NE(link.next(t0), nullptr);
    link.answered(status(200), t0);
    ASSERT_NE(link.next(t0), nullptr);
    const PostStep step = link.answered(status(400), t0);
    EXPECT_EQ(step.verdict, PostVerdict::Refused);
    // The last four records make 45 bytes, under the limit of 50, so this batch goes by age and
    // needs the extra second. The refused batch used up its number, hence gw-3.
    const PostBatch* third = link.next(t0 + 1s);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->id, "gw-3");
    EXPECT_EQ(numbers(third->body), range(8, 12));
    link.answered(status(200), t0 + 1s);
    const PostFigures f = link.figures();
    EXPECT_EQ(f.refused, 4u);
    EXPECT_EQ(f.refusedBatches, 1u);
    EXPECT_EQ(f.delivered, 8u);
    EXPECT_EQ(f.dropped(), 4u);
    expectAccounted(link, 12);
}

TEST_F(PostLinkTest, PastTheBoundTheOldestPendingAreDroppedAndTheBatchInFlightIsKept) {
    PostLink link(settings(1 << 20, 10));
    add(link, 0, 8, t0);
    const PostBatch* batch = link.next(t0 + 1s);
    ASSERT_NE(batch, nullptr);
    // Of the eight records 0..4 go into the batch and 5..7 stay pending.
    EXPECT_EQ(numbers(batch->body), range(0, 5));  // half the bound at most
    link.answered(noConnection(), t0 + 1s);
    add(link, 8, 30, t0 + 1s);
    // The batch waiting for its retry counts towards the bound: its five records leave room for
    // five pending ones. Of 5..29 the oldest twenty, 5..24, are dropped.
    EXPECT_EQ(link.figures().held, 10u);
    EXPECT_EQ(link.figures().overBound, 20u);
    expectAccounted(link, 30);
    ASSERT_NE(link.next(t0 + 2s), nullptr);
    EXPECT_EQ(link.answered(status(200), t0 + 2s).verdict, PostVerdict::Delivered);
    const PostBatch* rest = link.next(t0 + 3s);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(numbers(rest->body), range(25, 30));  // the newest were kept
    link.answered(status(200), t0 + 3s);
    expectAccounted(link, 30);
    EXPECT_EQ(link.figures().held, 0u);
}

TEST_F(PostLinkTest, AtTheEndBatchesGoAtOnceRetriesComeFastAndTheRestIsGivenUpAfterTheGrace) {
    PostLink link(settings());
    add(link, 0, 3, t0);
    EXPECT_FALSE(link.drained());
    link.beginEnd(t0 + 100ms, 5s);
    // The end makes what is pending due at once, although the oldest record is just 100 ms old.
    EXPECT_EQ(link.nextDeadline(), LoopClock::time_point::min());
    ASSERT_NE(link.next(t0 + 100ms), nullptr);  // not a second old, but the run ends
    // Retries wait the first step only, however long the failures went on.
    EXPECT_EQ(link.answered(status(503), t0 + 200ms).wait, 500ms);
    EXPECT_EQ(link.answered(status(503), t0 + 200ms).wait, 0ms);  // not in flight: ignored
    ASSERT_NE(link.next(t0 + 700ms), nullptr);
    EXPECT_EQ(link.answered(status(503), t0 + 700ms).wait, 500ms);
    // Records are still taken during the grace, and they have to be settled too before the link is
    // drained.
    add(link, 3, 5, t0 + 800ms);
    EXPECT_FALSE(link.drained());
    // The grace runs from beginEnd, so it ends at 100 ms + 5 s. One millisecond earlier the three
    // records of the batch and the two pending ones are still held.
    link.advance(t0 + 5099ms);
    EXPECT_FALSE(link.drained());
    link.advance(t0 + 5100ms);
    EXPECT_TRUE(link.drained());
    EXPECT_EQ(link.figures().givenUp, 5u);
    EXPECT_EQ(link.next(t0 + 6s), nullptr);
    expectAccounted(link, 5);
}

TEST_F(PostLinkTest, TheEndIsDrainedAsSoonAsEverythingIsDelivered) {
    PostLink link(settings());
    link.beginEnd(t0, 5s);
    EXPECT_TRUE(link.drained());  // nothing held
    PostLink busy(settings());
    add(busy, 0, 2, t0);
    ASSERT_NE(busy.next(t0 + 1s), nullptr);
    busy.beginEnd(t0 + 1s, 5s);
    // Nothing is pending here, but the batch in flight still keeps the link from being drained.
    EXPECT_FALSE(busy.drained());
    busy.answered(status(200), t0 + 1010ms);
    EXPECT_TRUE(busy.drained());
    EXPECT_EQ(busy.figures().givenUp, 0u);
}

TEST_F(PostLinkTest, TheEndRetriesAtOnceUnlessTheReceiverAskedForTheWait) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        PostLink link(settings());
        link.add(record(1), t0);
        ASSERT_NE(link.next(t0 + 1s), nullptr);
        for (int i = 0; i < 4; ++i) {  // the backoff grows to 8 s
            PostAnswer answer = status(503);
            if (asked) answer.retryAfter = 20s;
            // Each answer is stamped t0 + 1 s, although the resends happen at t0 + 100 s, so the
            // last wait counts from t0 + 1 s and is still running when the end begins at t0 + 2 s.
            link.answered(answer, t0 + 1s);
            if (i < 3) {
                ASSERT_NE(link.next(t0 + 100s), nullptr);
            }
        }
        link.beginEnd(t0 + 2s, 5s);
        // The end cuts short the link's own backoff, but not a wait the receiver asked for: with
        // 20 s asked, the batch is not due before t0 + 21 s.
        EXPECT_EQ(link.next(t0 + 2s) != nullptr, !asked);
    }
}

TEST_F(PostLinkTest, AbandonGivesUpEverythingHeldAndWhatComesAfter) {
    PostLink link(settings());
    add(link, 0, 4, t0);
    ASSERT_NE(link.next(t0 + 1s), nullptr);
    add(link, 4, 6, t0 + 1s);
    link.abandon();
    EXPECT_TRUE(link.drained());
    link.add(record(9), t0 + 2s);
    // Four in flight, two pending and the one added afterwards. The late record counts as given
    // up, not as over the bound.
    EXPECT_EQ(link.figures().givenUp, 7u);
    EXPECT_EQ(link.figures().overBound, 0u);
    EXPECT_EQ(link.next(t0 + 3s), nullptr);
    expectAccounted(link, 7);
}

TEST_F(PostLinkTest, GzipBodiesInflateToTheArrayAndStayTheSameOnRetries) {
    PostLinkSettings s = settings();
    s.gzip = true;
    PostLink link(s);
    add(link, 0, 300, t0);
    const PostBatch* batch = link.next(t0 + 1s);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(numbers(gunzip(batch->body)), range(0, 300));
    // jsonBytes is the size before compression: 300 records make 3301 bytes, so the body must stay
    // below 825.
    EXPECT_LT(batch->body.size(), batch->jsonBytes / 4);
    const std::string body = batch->body;
    link.answered(noConnection(), t0 + 1s);
    const PostBatch* again = link.next(t0 + 2s);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->body, body);
}

TEST_F(PostLinkTest, WhatIsHeldIsWalkedInOrderTheBatchInFlightFirst) {
    PostLink link(settings(50));
    add(link, 0, 7, t0);
    ASSERT_NE(link.next(t0), nullptr);
    std::vector<int> held;
    // The batch holds 0..3 and 4..6 are pending, so walking the batch first gives the order in
    // which they were added.
    link.forEachHeld(
        [&](std::string_view object) { held.push_back(json::parse(object).at("n").get<int>()); });
    EXPECT_EQ(held, range(0, 7));
    // Added again to a new link, as a next run would, they go out in the same order.
    PostLink next(settings());
    // The walk takes nothing out of the link: this second one meets the same seven records.
    link.forEachHeld([&](std::string_view object) { next.add(object, t0); });
    const PostBatch* batch = next.next(t0 + 1s);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(numbers(batch->body), range(0, 7));
}

TEST_F(PostLinkTest, AKeeperTakesWhatTheEndWouldGiveUpInOrder) {
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned);
        PostLink link(settings(50));
        std::vector<int> kept;
        // With a keeper set, records that would be given up are handed to it one by one and
        // counted as kept, which is why dropped() stays at zero below.
        link.setKeeper([&](std::string_view object) {
            kept.push_back(json::parse(object).at("n").get<int>());
        });
        add(link, 0, 9, t0);
        ASSERT_NE(link.next(t0), nullptr);  // 0..3 in flight
        link.beginEnd(t0, 5s);
        if (abandoned) {
            link.abandon();
        } else {
            link.advance(t0 + 5s);
        }
        // A record that comes after the end goes straight to the keeper, behind the batch's 0..3
        // and the pending 4..8.
        link.add(record(9), t0 + 6s);
        EXPECT_TRUE(link.drained());
        EXPECT_EQ(kept, range(0, 10));
        EXPECT_EQ(link.figures().kept, 10u);
        EXPECT_EQ(link.figures().dropped(), 0u);
        expectAccounted(link, 10);
    }
}

}  // namespace
