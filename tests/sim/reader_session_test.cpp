/*
 * Drives a reader session with hand-built command bytes and a clock that moves when a test says
 * so, then checks the stream, the summary lines and the way the session ends. The Harness plays
 * the socket: a command or a clock step goes in, and the writes offered in return are collected,
 * reported as written and acknowledged until no more come. The collected stream is cut at CR LF
 * and decoded, and the counts found there are compared with the totals in the summaries. Runs are
 * cut short by limits, stops, restarts and injected faults, with garbage or small writes mixed in.
 */
#include "sim/reader_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tag_frame.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = ReaderSession::TimePoint;

// The opening bytes get no answer, and they lack the leading 0x7E and the closing CR LF that the
// commands below have.
const std::string kOpening = bytes({0xC0, 0x00, 0x00, 0x00, 0x00, 0x01});
const std::string kDeviceInfo = bytes({0x7E, 0x72, 0x64, 0x0D, 0x0A});
const std::string kStop = bytes({0x7E, 0x61, 0x73, 0x0D, 0x0A});
// The third byte is 0x73, not 'T', so decodeStream files this reply under the others and never
// takes it for a report.
const std::string kStopReply = bytes({0x7E, 0x52, 0x73, 0x0D, 0x0A});

// Builds a start command. The mask holds one bit per antenna, the lowest for antenna 1, so 0x06
// means antennas 2 and 3. Run time (in seconds) and count are 16-bit values sent high byte first:
// a count of 2000 goes out as 0x07 0xD0. A zero in either leaves that limit off.
std::string startCommand(bool tid, unsigned mask, unsigned runTime, unsigned count) {
    return bytes({0x7E, 0x61, 0x66, tid ? 0xB0u : 0xC0u, 0x00, mask, runTime >> 8, runTime & 0xFF,
                  count >> 8, count & 0xFF, 0x0D, 0x0A});
}

// Rate 0 drops the pacing: reports come as fast as the writes are taken, without the clock moving.
// A run started this way needs a limit, a fault, an empty antenna mask or a socket that takes
// nothing, or else pump() reaches its bound and fails the test.
SimOptions fastOptions() {
    SimOptions o;
    o.rate = 0;
    o.announce = false;
    return o;
}

// A session with a clock the test moves, and a socket that takes every byte offered.
class Harness {
  public:
    // The session is built from the other members, so options_, tags_ and now_ must stay declared
    // before session_. C++ initialises members in the order of their declaration, whatever order
    // this list has.
    explicit Harness(SimOptions options)
        : options_(std::move(options)),
          tags_(makePopulation(options_.population)),
          session_(options_, tags_, 1, now_) {}

    // With socketTakes false the session handles the command but its output stays inside, for this
    // call alone; a later wait() would still collect it.
    void send(const std::string& command, bool socketTakes = true) {
        session_.receive(command.data(), command.size(), now_);
        if (socketTakes) pump();
    }
    void wait(std::chrono::milliseconds ms) { advanceTo(now_ + ms); }
    // One call is one jump: the session is told the new time and none of the times between, and
    // what it then writes is reported at the new time. Tests that care about the moments between
    // take small steps.
    void advanceTo(TimePoint t) {
        now_ = t;
        session_.advance(now_);
        pump();
    }
    TimePoint now() const { return now_; }
    // Takes writes until nothing is left or the session stops; bounded so no test spins.
    void pump(std::size_t maxWrites = 1000000) {
        if (!taking_) return;
        for (std::size_t i = 0; i < maxWrites; ++i) {
            // A close or reset ends the collecting at once, so received_ holds what went out
            // before the fault and nothing offered afterwards.
            if (session_.ending() != ReaderSession::Ending::None) return;
            const std::string_view piece = session_.nextWrite();
            if (piece.empty()) return;
            largestWrite_ = std::max(largestWrite_, piece.size());
            received_.append(piece.data(), piece.size());
            session_.written(piece.size(), now_);
            // The argument is the number of bytes the peer has yet to acknowledge, so 0 means it
            // has everything written so far.
            if (acknowledging_) session_.acknowledged(0);
        }
        ADD_FAILURE() << "the session never stopped writing";
    }
    // Whether the peer acknowledges every byte at once (it does unless told otherwise).
    void acknowledging(bool on) { acknowledging_ = on; }
    // Whether the socket takes what the session writes (it does unless told otherwise).
    void taking(bool on) { taking_ = on; }
    void finish(const std::string& reason) { session_.finish(reason); }
    // Taking the lines removes them from the session, so they are gathered here. A second call
    // returns the earlier lines along with the new ones.
    std::vector<std::string> summaries() {
        auto lines = session_.takeSummaryLines();
        summaries_.insert(summaries_.end(), lines.begin(), lines.end());
        return summaries_;
    }

    ReaderSession& session() { return session_; }
    const std::string& received() const { return received_; }
    std::size_t largestWrite() const { return largestWrite_; }

  private:
    SimOptions options_;
    std::vector<SimTag> tags_;
    TimePoint now_{};
    ReaderSession session_;
    std::string received_;
    std::size_t largestWrite_ = 0;
    bool acknowledging_ = true;
    bool taking_ = true;
    std::vector<std::string> summaries_;
};

struct Decoded {
    std::vector<TagReport> reports;
    std::vector<std::string> frames;  // every frame, without CR LF, kept alive for reports
    std::vector<std::string> others;  // frames that are no tag report
};

// Works in two passes because a report refers to the text of its frame. All frames are stored
// before the first is decoded, as a growing vector could move the strings away from reports
// already made. Moving the vector out on return leaves its strings where they are.
Decoded decodeStream(const std::string& stream) {
    Decoded d;
    std::size_t at = 0;
    for (;;) {
        const auto crlf = stream.find("\r\n", at);
        if (crlf == std::string::npos) break;
        d.frames.push_back(stream.substr(at, crlf - at));
        at = crlf + 2;
    }
    // A frame cut off before its CR LF leaves bytes behind and fails here; an empty stream passes
    // with 0 on both sides.
    EXPECT_EQ(at, stream.size()) << "bytes after the last CR LF";
    for (const std::string& frame : d.frames) {
        TagReport report;
        // The size check guards the look at the third byte. A frame marked 'T' that does not
        // decode lands in others too, so a test that expects others to be empty also catches
        // broken reports.
        if (frame.size() > 2 && frame[2] == 'T' &&
            decodeTagFrame(frame, report) == TagFrameStatus::Ok) {
            d.reports.push_back(report);
        } else {
            d.others.push_back(frame);
        }
    }
    return d;
}

TEST(ReaderSession, AnswersTheFixedCommands) {
    Harness h(fastOptions());
    h.send(kOpening);
    EXPECT_EQ(h.received(), "");
    h.send(kDeviceInfo);
    EXPECT_EQ(h.received(), bytes({0x7E, 0x52, 0x64}) + "rfid-sim SIM-0001\r\n");
    // The stop is answered although no run was started. The earlier reply is still in front, hence
    // the look at the last five bytes.
    h.send(kStop);
    EXPECT_EQ(h.received().substr(h.received().size() - 5), kStopReply);
}

TEST(ReaderSession, EachLimitEndsTheRunWithExactlyThatManyReports) {
    struct Case {
        const char* name;
        unsigned countLimit;
        std::uint64_t ownLimit;
        std::uint64_t expected;
        const char* end;
    };
    // Zero switches a limit off. With 30 in the command and 12 in the options the run stops at 12
    // and says "limit", so the end word names the limit that was reached first.
    const Case cases[] = {
        {"command's count limit", 25, 0, 25, "count"},
        {"own limit", 0, 40, 40, "limit"},
        {"smaller of both", 30, 12, 12, "limit"},
        {"more than a batch", 2000, 0, 2000, "count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o = fastOptions();
        o.reportsLimit = c.ownLimit;
        Harness h(o);
        h.send(startCommand(false, 0x01, 0, c.countLimit));
        // More time gives the session a chance to send reports past the limit, which the exact
        // count below would show.
        h.wait(10ms);
        EXPECT_FALSE(h.session().running());
        const Decoded d = decodeStream(h.received());
        EXPECT_EQ(d.reports.size(), c.expected);
        EXPECT_TRUE(d.others.empty());
        const auto lines = h.summaries();
        ASSERT_EQ(lines.size(), 1u);
        // Antenna 1 alone is switched on, so its count must equal the total and the whole line can
        // be compared.
        EXPECT_EQ(lines[0], "rfid-sim run: connection=1 run=1 end=" + std::string(c.end) +
                                " total=" + std::to_string(c.expected) +
                                " ant1=" + std::to_string(c.expected) +
                                " ant2=0 ant3=0 ant4=0 ant5=0 ant6=0 ant7=0 ant8=0 garbage=0");
    }
}

TEST(ReaderSession, ReportsFollowTheCommandsTidFlagAndAntennaMask) {
    for (bool tid : {false, true}) {
        SCOPED_TRACE(tid ? "TID on" : "TID off");
        Harness h(fastOptions());
        h.send(startCommand(tid, 0x06, 0, 300));
        const Decoded d = decodeStream(h.received());
        ASSERT_EQ(d.reports.size(), 300u);
        // Nine slots make the antenna number the index, with slot 0 unused. In a report, mask 0x02
        // stands for antenna 2 and 0x04 for antenna 3.
        int perAntenna[9] = {};
        for (const TagReport& r : d.reports) {
            EXPECT_EQ(r.hasTid, tid);
            if (tid) {
                EXPECT_EQ(r.tid.size(), 12u);
            }
            EXPECT_EQ(r.epc.size(), 12u);
            ASSERT_TRUE(r.antennaMask == 0x02 || r.antennaMask == 0x04) << int(r.antennaMask);
            ++perAntenna[r.antennaMask == 0x02 ? 2 : 3];
        }
        EXPECT_GT(perAntenna[2], 0);
        EXPECT_GT(perAntenna[3], 0);
        // The session's own count per antenna must agree with the count made from the decoded
        // stream.
        const auto lines = h.summaries();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" total=300 ant1=0 ant2=" + std::to_string(perAntenna[2]) +
                                " ant3=" + std::to_string(perAntenna[3]) + " ant4=0"),
                  std::string::npos)
            << lines[0];
    }
}

TEST(ReaderSession, StopEndsTheStreamAndIsAnsweredBehindTheLastReport) {
    SimOptions o = fastOptions();
    o.rate = 100;
    Harness h(o);
    h.send(startCommand(false, 0xFF, 0, 0));
    h.wait(500ms);
    EXPECT_TRUE(h.session().running());
    h.send(kStop);
    EXPECT_FALSE(h.session().running());
    const std::size_t atStop = h.received().size();
    // If the run were still going, these two seconds would bring 200 more reports at this rate.
    h.wait(2000ms);
    EXPECT_EQ(h.received().size(), atStop) << "reports after the stop";
    const Decoded d = decodeStream(h.received());
    // One report at once, then one every 10 ms.
    EXPECT_EQ(d.reports.size(), 51u);
    // The one frame that is no report is the stop reply, and since it fills the last five bytes it
    // stands behind the 51st report.
    ASSERT_EQ(d.others.size(), 1u);
    EXPECT_EQ(h.received().substr(h.received().size() - 5), kStopReply);
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("end=stop total=51 "), std::string::npos) << lines[0];
}

// At 10 a second the reports fall at 0, 100 and so on up to 1900 ms, which makes 20. A 21st would
// be due at exactly 2 s, and the total shows that the end of the run wins over it.
TEST(ReaderSession, RunTimeOfTheCommandEndsTheRun) {
    SimOptions o = fastOptions();
    o.rate = 10;
    Harness h(o);
    h.send(startCommand(false, 0x01, 2, 0));
    // Sixty steps of 50 ms reach 3 s, a full second past the end, so late reports would be seen as
    // well.
    for (int i = 0; i < 60; ++i) h.wait(50ms);
    EXPECT_FALSE(h.session().running());
    EXPECT_EQ(decodeStream(h.received()).reports.size(), 20u);
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("end=time total=20 "), std::string::npos) << lines[0];
}

// Even at rate 0 an empty mask leaves nothing to report, yet the run stays active until the stop
// command. The stop reply is then the whole stream.
TEST(ReaderSession, NoAntennaOnStreamsNothingUntilStopped) {
    Harness h(fastOptions());
    h.send(startCommand(true, 0x00, 0, 0));
    h.wait(1000ms);
    EXPECT_TRUE(h.session().running());
    EXPECT_EQ(h.received(), "");
    h.send(kStop);
    EXPECT_EQ(h.received(), kStopReply);
}

TEST(ReaderSession, SameSeedSameBytes) {
    SimOptions o = fastOptions();
    Harness a(o);
    Harness b(o);
    // The Harness takes its options by value, so changing the seed now affects c and leaves a and
    // b alike.
    o.population.seed = 2;
    Harness c(o);
    for (Harness* h : {&a, &b, &c}) h->send(startCommand(true, 0xFF, 0, 100));
    EXPECT_EQ(a.received(), b.received());
    EXPECT_NE(a.received(), c.received());
}

TEST(ReaderSession, SplitWritesCutTheSameStreamIntoSmallPieces) {
    SimOptions whole = fastOptions();
    SimOptions cut = fastOptions();
    cut.splitWrites = 7;
    Harness a(whole);
    Harness b(cut);
    for (Harness* h : {&a, &b}) h->send(startCommand(true, 0x0F, 0, 500));
    EXPECT_EQ(a.received(), b.received());
    // This guards the test itself: if the uncut session also wrote tiny pieces, the bound on b
    // would say nothing about splitWrites.
    EXPECT_GT(a.largestWrite(), 7u);
    EXPECT_LE(b.largestWrite(), 7u);
}

// Tells garbage from reports by searching for the next 0x7E, which works as long as the garbage
// holds no such byte.
TEST(ReaderSession, GarbageIsInterleavedAndCounted) {
    SimOptions o = fastOptions();
    o.garbageEvery = 10;
    Harness h(o);
    h.send(startCommand(false, 0x01, 0, 100));
    const std::string& stream = h.received();
    // Garbage has no CR LF of its own, so it sticks to the front of the next frame.
    std::size_t reports = 0;
    std::size_t garbage = 0;
    std::size_t at = 0;
    for (;;) {
        const auto crlf = stream.find("\r\n", at);
        if (crlf == std::string::npos) break;
        const auto start = stream.find('\x7E', at);
        // A missing 0x7E gives npos, the largest value, so this check covers both no start byte
        // and one beyond the CR LF. Without it the length passed to substr could wrap around.
        ASSERT_LT(start, crlf);
        garbage += start - at;
        TagReport report;
        EXPECT_EQ(decodeTagFrame(std::string_view(stream).substr(start, crlf - start), report),
                  TagFrameStatus::Ok);
        ++reports;
        at = crlf + 2;
    }
    // Garbage behind the 100th report has no later frame to stick to and is added here.
    garbage += stream.size() - at;
    EXPECT_EQ(reports, 100u);
    EXPECT_GT(garbage, 0u);
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" total=100 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" garbage=" + std::to_string(garbage)), std::string::npos) << lines[0];
}

// With several report faults the first one due ends the stream, however the writes are cut.
TEST(ReaderSession, ReportCountFaultsStopBehindTheNthReport) {
    struct Case {
        const char* name;
        std::uint64_t SimOptions::*field;
        ReaderSession::Ending ending;
        const char* end;
        std::uint64_t SimOptions::*later;  // another fault, due at twice the count; or none
    };
    const Case cases[] = {
        {"close", &SimOptions::closeAfterReports, ReaderSession::Ending::Close, "close", nullptr},
        {"reset", &SimOptions::resetAfterReports, ReaderSession::Ending::Reset, "reset", nullptr},
        {"silent", &SimOptions::silentAfterReports, ReaderSession::Ending::None, "silent", nullptr},
        {"close before a silence", &SimOptions::closeAfterReports, ReaderSession::Ending::Close,
         "close", &SimOptions::silentAfterReports},
        {"silence before a reset", &SimOptions::silentAfterReports, ReaderSession::Ending::None,
         "silent", &SimOptions::resetAfterReports},
        {"reset before a close", &SimOptions::resetAfterReports, ReaderSession::Ending::Reset,
         "reset", &SimOptions::closeAfterReports},
    };
    for (const Case& c : cases) {
        // A split of 0 leaves the writes uncut, while 5 puts write boundaries inside frames.
        // Either way the stream must stop right behind the CR LF of report 77; decodeStream fails
        // on bytes left over.
        for (std::size_t split : {0, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", writes of " + std::to_string(split));
            SimOptions o = fastOptions();
            // The pointer to member lets one loop body set a different option for each row.
            o.*c.field = 77;
            // This fault would fall due at report 154. It must leave no trace, since the one at 77
            // has already ended the stream.
            if (c.later) o.*c.later = 154;
            o.splitWrites = split;
            Harness h(o);
            h.send(startCommand(false, 0x01, 0, 0));
            h.wait(100ms);
            EXPECT_EQ(h.session().ending(), c.ending);
            const Decoded d = decodeStream(h.received());
            EXPECT_EQ(d.reports.size(), 77u);
            if (c.ending == ReaderSession::Ending::None) {
                EXPECT_TRUE(h.session().silent());
                // Silent, it reads commands but acts on none: no reply, no run.
                h.send(kDeviceInfo);
                h.send(kStop);
                h.send(startCommand(false, 0x01, 0, 0));
                EXPECT_FALSE(h.session().running());
                EXPECT_EQ(decodeStream(h.received()).others.size(), 0u) << "a reply while silent";
                EXPECT_EQ(decodeStream(h.received()).reports.size(), 77u);
            }
            // The run was ended by the fault, so its line keeps the fault's word. Finishing adds
            // the line for the connection behind it.
            h.finish("peer-closed");
            const auto lines = h.summaries();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].find("run=1 end=" + std::string(c.end) + " total=77 "),
                      std::string::npos)
                << lines[0];
            EXPECT_NE(lines[1].find("rfid-sim connection: connection=1 end="), std::string::npos);
            EXPECT_NE(lines[1].find(" runs=1 total=77 "), std::string::npos) << lines[1];
        }
    }
}

// Tag reports and the garbage between them: garbage has no CR LF of its own, so it sticks to
// the front of the next frame, or trails behind the last.
struct Interleaved {
    std::size_t reports = 0;
    std::size_t garbageBytes = 0;
};

Interleaved splitGarbage(const std::string& stream) {
    Interleaved split;
    std::size_t at = 0;
    for (;;) {
        const auto crlf = stream.find("\r\n", at);
        if (crlf == std::string::npos) break;
        // If no 0x7E comes before the CR LF, the frame text is empty and the decode check fails,
        // instead of the length wrapping around. An ASSERT cannot stand here because it returns
        // without a value, and this function must return one.
        const auto start = std::min(stream.find('\x7E', at), crlf);
        split.garbageBytes += start - at;
        TagReport report;
        EXPECT_EQ(decodeTagFrame(std::string_view(stream).substr(start, crlf - start), report),
                  TagFrameStatus::Ok);
        ++split.reports;
        at = crlf + 2;
    }
    // What remains is garbage behind the last report, or the whole stream if it has no CR LF.
    split.garbageBytes += stream.size() - at;
    return split;
}

// Every count of reports (the faults', --reports and the command's count limit) counts tag
// reports only, however much garbage goes between them.
TEST(ReaderSession, ReportCountsCountReportsNotTheGarbageBetweenThem) {
    constexpr std::uint64_t kReports = 30;
    struct Case {
        const char* name;
        std::uint64_t SimOptions::*field;  // none: the command's count limit
        const char* end;
    };
    const Case cases[] = {
        {"close", &SimOptions::closeAfterReports, "close"},
        {"reset", &SimOptions::resetAfterReports, "reset"},
        {"silent", &SimOptions::silentAfterReports, "silent"},
        {"reports", &SimOptions::reportsLimit, "limit"},
        {"count limit", nullptr, "count"},
    };
    for (const Case& c : cases) {
        // With garbage behind every report, a count that took in garbage as well would reach 30
        // after about 15 reports, so the smallest spacing shows such a mistake most clearly.
        for (std::uint64_t every : {1, 2, 7}) {
            for (std::uint64_t split : {0, 5}) {
                SCOPED_TRACE(std::string(c.name) + ", garbage every " + std::to_string(every) +
                             ", writes of " + std::to_string(split));
                SimOptions o = fastOptions();
                if (c.field) o.*c.field = kReports;
                o.garbageEvery = every;
                o.splitWrites = split;
                Harness h(o);
                // The row without a field puts its count into the command. The others send 0
                // there, so that the option under test is the one limit in force.
                h.send(startCommand(false, 0x01, 0, c.field ? 0 : kReports));
                h.wait(100ms);
                const Interleaved got = splitGarbage(h.received());
                EXPECT_EQ(got.reports, kReports);
                EXPECT_GT(got.garbageBytes, 0u);
                h.finish("peer-closed");
                const auto lines = h.summaries();
                ASSERT_FALSE(lines.empty());
                EXPECT_NE(lines[0].find("run=1 end=" + std::string(c.end) +
                                        " total=" + std::to_string(kReports) + " "),
                          std::string::npos)
                    << lines[0];
                // The summary counts garbage in bytes, not in pieces, and leaves it out of the
                // total.
                EXPECT_NE(lines[0].find(" garbage=" + std::to_string(got.garbageBytes)),
                          std::string::npos)
                    << lines[0];
            }
        }
    }
}

// The 1.5 s run from the start command, not from the creation of the session 5 s earlier. Reports
// fall at 0 to 1400 ms after the start, 15 in all; the one due at 1500 ms meets the reset and is
// not counted.
TEST(ReaderSession, TimeFaultsCountFromTheFirstRun) {
    SimOptions o = fastOptions();
    o.rate = 10;
    o.resetAfterSeconds = 1.5;
    Harness h(o);
    h.wait(5000ms);  // no run yet: the clock has not started
    EXPECT_EQ(h.session().ending(), ReaderSession::Ending::None);
    h.send(startCommand(false, 0x01, 0, 0));
    ASSERT_TRUE(h.session().nextDeadline());
    // Checks half-way between report times, so no check falls on a boundary.
    h.wait(50ms);
    // With the 50 ms before, 14 steps reach 1450 ms, just short of the reset. The step after the
    // loop lands at 1550 ms.
    for (int i = 0; i < 14; ++i) h.wait(100ms);
    EXPECT_EQ(h.session().ending(), ReaderSession::Ending::None);
    h.wait(100ms);
    EXPECT_EQ(h.session().ending(), ReaderSession::Ending::Reset);
    // The connection's line still says "reset", although another reason is passed here: a fault
    // that has already struck keeps its place.
    h.finish("peer-closed");
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("end=reset total=15 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("end=reset runs=1 total=15 "), std::string::npos) << lines[1];
}

// Each time fault falls due at its deadline, counted from the connection's first run however
// many runs follow; a silence ends the run at once, with what was never sent not counted.
TEST(ReaderSession, TimeFaultsFallDueAtTheirDeadlineCountedFromTheFirstRun) {
    struct Case {
        const char* name;
        double SimOptions::*field;
        ReaderSession::Ending ending;
    };
    const Case cases[] = {
        {"close", &SimOptions::closeAfterSeconds, ReaderSession::Ending::Close},
        {"reset", &SimOptions::resetAfterSeconds, ReaderSession::Ending::Reset},
        {"silent", &SimOptions::silentAfterSeconds, ReaderSession::Ending::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o = fastOptions();
        o.*c.field = 1.5;
        Harness h(o);
        h.taking(false);  // the reports pile up unsent, as many as the session queues
        const TimePoint first = h.now();
        h.send(startCommand(false, 0x01, 0, 0));
        h.wait(1000ms);
        // The second start ends the first run but does not set the fault's clock back, so the
        // deadline stays at 1500 ms after the first start and does not move to 2500 ms.
        h.send(startCommand(false, 0x01, 0, 0));
        ASSERT_TRUE(h.session().nextDeadline());
        EXPECT_EQ(*h.session().nextDeadline(), first + 1500ms);
        h.advanceTo(first + 1499ms);
        EXPECT_EQ(h.session().ending(), ReaderSession::Ending::None);
        EXPECT_FALSE(h.session().silent());
        h.advanceTo(first + 1500ms);
        EXPECT_EQ(h.session().ending(), c.ending);
        // Silence is a state of an open connection and not an ending, which is why the row for it
        // expects None above and true here.
        EXPECT_EQ(h.session().silent(), c.ending == ReaderSession::Ending::None);
        if (h.session().silent()) {
            EXPECT_FALSE(h.session().running());
            auto lines = h.summaries();
            // Sorting puts run 1 before run 2 in whatever order the session handed them out. The
            // connection has not been finished, so these two are all the lines there are.
            std::sort(lines.begin(), lines.end());
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].find("run=1 end=restart total=0 "), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find("run=2 end=silent total=0 "), std::string::npos) << lines[1];
        }
    }
}

// Where the garbage goes: after every N-th report of the connection, across its runs, but
// never behind the last report before a fault, so that the stream ends behind that report.
TEST(ReaderSession, GarbageFollowsEveryNthReportOfTheConnectionButNotTheLastBeforeAFault) {
    struct Case {
        const char* name;
        std::uint64_t SimOptions::*limit;  // at 10 reports; none: two runs of 7
        std::size_t reports;
        std::vector<std::size_t> after;  // the reports before each piece of garbage
    };
    // Two runs of 7 make 14 reports, with garbage behind the 5th and the 10th. The 10th is the
    // third report of the second run; counting afresh in each run would give the 5th and the 12th.
    // A fault at 10 drops the second piece, while an ordinary limit of 10 keeps it.
    const Case cases[] = {
        {"two runs", nullptr, 14, {5, 10}},
        {"close", &SimOptions::closeAfterReports, 10, {5}},
        {"reset", &SimOptions::resetAfterReports, 10, {5}},
        {"silent", &SimOptions::silentAfterReports, 10, {5}},
        {"the run's own limit, no fault", &SimOptions::reportsLimit, 10, {5, 10}},
    };
    for (const Case& c : cases) {
        for (std::size_t split : {0, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", writes of " + std::to_string(split));
            SimOptions o = fastOptions();
            o.garbageEvery = 5;
            o.splitWrites = split;
            if (c.limit) o.*c.limit = 10;
            Harness h(o);
            for (int run = 0; run < (c.limit ? 1 : 2); ++run) {
                // At rate 0 a run of 7 reports is over before send() returns, so the second start
                // does not cut the first run short.
                h.send(startCommand(false, 0x01, 0, c.limit ? 0 : 7));
                h.wait(100ms);
            }
            std::vector<std::size_t> after;
            std::size_t reports = 0;
            const std::string& stream = h.received();
            // A 0x7E begins a report, and anything else is garbage up to the next 0x7E, so two
            // pieces in a row would be seen as one. When garbage ends the stream, find gives npos
            // and min turns it into the stream's size, which ends the loop.
            for (std::size_t at = 0; at < stream.size();) {
                if (stream[at] == '\x7E') {
                    const auto crlf = stream.find("\r\n", at);
                    ASSERT_NE(crlf, std::string::npos);
                    ++reports;
                    at = crlf + 2;
                } else {
                    after.push_back(reports);
                    at = std::min(stream.find('\x7E', at), stream.size());
                }
            }
            EXPECT_EQ(reports, c.reports);
            EXPECT_EQ(after, c.after);
        }
    }
}

// The session asks to be woken when its next report is due, and that report comes then.
TEST(ReaderSession, EachReportComesAtItsTimeAndTheSessionAsksToBeWokenThen) {
    SimOptions o = fastOptions();
    o.rate = 10;
    Harness h(o);
    const TimePoint start = h.now();
    // Decodes the whole stream again at each call, so the result is the total so far and not the
    // number of new reports.
    auto reports = [&] { return decodeStream(h.received()).reports.size(); };
    h.send(startCommand(false, 0x01, 0, 0));
    EXPECT_EQ(reports(), 1u);  // the first at once
    for (std::size_t k = 1; k <= 20; ++k) {
        SCOPED_TRACE(k);
        const TimePoint due = start + k * 100ms;
        const auto wake = h.session().nextDeadline();
        ASSERT_TRUE(wake);
        // The wake-up may be less than a millisecond early but not late, as a late one would delay
        // the report.
        EXPECT_LE(*wake, due);
        EXPECT_GT(*wake, due - 1ms);
        // Just before the due time there are k reports: the one sent at the start and k - 1 paced
        // ones. Just after it there is one more.
        h.advanceTo(due - 1ms);
        EXPECT_EQ(reports(), k);
        h.advanceTo(due + 1ms);
        EXPECT_EQ(reports(), k + 1);
    }
}

TEST(ReaderSession, ResetCountsOnlyWhatThePeerAcknowledged) {
    SimOptions o = fastOptions();
    o.resetAfterReports = 50;
    Harness h(o);
    // Nothing is acknowledged along the way, so at the reset all 50 reports are written but
    // unconfirmed.
    h.acknowledging(false);
    h.send(startCommand(false, 0x01, 0, 0));
    EXPECT_EQ(h.session().ending(), ReaderSession::Ending::Reset);
    EXPECT_TRUE(h.session().awaitingAcks());
    const Decoded d = decodeStream(h.received());
    ASSERT_EQ(d.reports.size(), 50u);
    EXPECT_EQ(h.summaries().size(), 0u) << "a run counted before the peer has it";
    // The peer has all but the last ten reports.
    std::size_t lastTen = 0;
    // The stored frames lack their CR LF, so 2 bytes are added to each to get its size in the
    // stream.
    for (std::size_t i = 40; i < 50; ++i) lastTen += d.frames[i].size() + 2;
    // The bytes still missing begin exactly at a report boundary, so 50 - 10 = 40 reports count as
    // delivered.
    h.session().acknowledged(lastTen);
    EXPECT_TRUE(h.session().awaitingAcks());
    // Drops the lines logged so far, so that the log checked below holds what finish() adds.
    h.session().takeLogLines();
    h.finish("peer-closed");
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("run=1 end=reset total=40 ant1=40 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("end=reset runs=1 total=40 "), std::string::npos) << lines[1];
    const auto log = h.session().takeLogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("10 reports were still in the socket at the reset"),
              std::string::npos)
        << log.back();
}

TEST(ReaderSession, WithAResetFaultARunIsCountedOnceAcknowledged) {
    SimOptions o = fastOptions();
    // This reset never falls due, as the clock stands still in this test. Having it set is enough
    // to make the session hold back a run's summary until the peer has acknowledged the run.
    o.resetAfterSeconds = 100;
    Harness h(o);
    h.acknowledging(false);
    h.send(startCommand(false, 0x01, 0, 30));
    EXPECT_EQ(h.summaries().size(), 0u);
    h.session().acknowledged(0);
    auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("run=1 end=count total=30 "), std::string::npos) << lines[0];
    // Without a reset the socket still delivers what it holds, so an unacknowledged run
    // counts when the connection ends otherwise.
    h.send(startCommand(false, 0x02, 0, 5));
    EXPECT_TRUE(h.session().awaitingAcks());
    h.finish("peer-closed");
    lines = h.summaries();
    // The line of run 1 was taken before and is still in the list, followed by run 2 and the
    // connection. The connection total is 30 + 5 = 35.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("run=2 end=count total=5 ant1=0 ant2=5 "), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("end=peer-closed runs=2 total=35 "), std::string::npos) << lines[2];
}

TEST(ReaderSession, UnsentReportsAreNotCounted) {
    Harness h(fastOptions());
    h.send(startCommand(false, 0x01, 0, 0), false);
    // Reports are ready to go out, but written() is never called for them, so both totals below
    // stay 0.
    EXPECT_FALSE(h.session().nextWrite().empty());
    h.finish("peer-error");
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("run=1 end=peer-error total=0 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("end=peer-error runs=1 total=0 "), std::string::npos) << lines[1];
}

// At 10 a second the first run sends at 0, 100, 200, 300 and 400 ms, so the restart at 450 ms
// finds 5 reports. The new run keeps its own schedule and count, and its 3 reports fit into the
// second that follows.
TEST(ReaderSession, NewStartEndsTheRunningOne) {
    SimOptions o = fastOptions();
    o.rate = 10;
    Harness h(o);
    h.send(startCommand(false, 0x01, 0, 0));
    h.wait(450ms);
    h.send(startCommand(false, 0x02, 0, 3));
    h.wait(1000ms);
    const auto lines = h.summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("run=1 end=restart total=5 ant1=5 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("run=2 end=count total=3 ant1=0 ant2=3 "), std::string::npos)
        << lines[1];
}

}  // namespace
