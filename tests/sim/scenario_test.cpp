/*
 * Checks how a text scenario of tags entering, moving and leaving is parsed, and how a reader
 * session plays it. The parser tests look at the tags, the ordered events or the line named in the
 * error. The playing tests hand a parsed scenario to a session inside Player, which moves the
 * clock, collects the bytes written and turns each report into a short text. The time in that text
 * is the clock when take() is called, so a test must call it after each step it wants to tell
 * apart.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "protocol/tag_frame.h"
#include "sim/reader_session.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string startCommand(bool tid, unsigned mask, unsigned runTime, unsigned count) {
    return bytes({0x7E, 0x61, 0x66, tid ? 0xB0u : 0xC0u, 0x00, mask, runTime >> 8, runTime & 0xFF,
                  count >> 8, count & 0xFF, 0x0D, 0x0A});
}

// A parse error fails the calling test but does not stop it: the scenario is returned as it stands
// and the checks that follow still run.
Scenario parsed(const std::string& text, PopulationSettings settings = {}) {
    std::istringstream in(text);
    Scenario scenario;
    const std::string error = parseScenario(in, settings, scenario);
    EXPECT_EQ(error, "");
    return scenario;
}

// Tags are numbered by their first line in the file, not by time, so BBBB0002 is tag 0 although
// AAAA0001 enters earlier. Its TID comes from a later line than the one that first names it. Lines
// may end with or without CR, start with blanks, use tabs and write hex in lower case.
TEST(SimScenario, ParsesTagsAndOrdersEventsByTime) {
    PopulationSettings settings;
    settings.tidBytes = 4;
    const Scenario s = parsed(
        "# a comment line\r\n"
        "\n"
        "2.5\tBBBB0002 leave   # moved away\n"
        "0 aaaa0001 enter 1 -58\n"
        "0.5 BBBB0002 enter 2 -61 e2001122\r\n"
        "2.5 AAAA0001 move 8 -99\n"
        "  2.5 BBBB0002 enter 3 -10\n",
        settings);
    ASSERT_EQ(s.tags.size(), 2u);
    EXPECT_EQ(upperHex(s.tags[0].epc), "BBBB0002");  // first line first
    EXPECT_EQ(upperHex(s.tags[0].tid), "E2001122");
    EXPECT_EQ(upperHex(s.tags[1].epc), "AAAA0001");
    ASSERT_EQ(s.tags[1].tid.size(), 4u);  // made from the seed
    EXPECT_EQ(static_cast<unsigned char>(s.tags[1].tid[0]), 0xE2);

    std::ostringstream events;
    // An event refers to its tag by index, and a leave carries 0 for antenna and signal because
    // its line gives neither.
    for (const ScenarioEvent& e : s.events) {
        const char* kind = e.kind == ScenarioEvent::Kind::Enter  ? "enter"
                           : e.kind == ScenarioEvent::Kind::Move ? "move"
                                                                 : "leave";
        events << e.at << " " << e.tag << " " << kind << " " << e.antenna << " " << e.rssi << "; ";
    }
    // Events of one time stay in file order: B leaves before it enters again.
    EXPECT_EQ(events.str(),
              "0 1 enter 1 -58; 0.5 0 enter 2 -61; 2.5 0 leave 0 0; 2.5 1 move 8 -99; "
              "2.5 0 enter 3 -10; ");

    // The same file and seed give the same TIDs.
    EXPECT_EQ(parsed("0 AAAA0001 enter 1 -58\n", settings).tags[0].tid,
              parsed("0 AAAA0001 enter 1 -58\n", settings).tags[0].tid);
}

TEST(SimScenario, RejectsMalformedFilesNamingTheLine) {
    // 124 hex digits are 62 bytes, so the row that appends AAAA asks for an EPC of 64 bytes.
    const std::string epc62(124, 'A');
    struct Case {
        std::string text;
        std::size_t line;
    };
    const Case cases[] = {
        {"0 AAAA enter 1 -58\nx AAAA leave\n", 2},
        {"-1 AAAA enter 1 -58\n", 1},
        {"1e3 AAAA enter 1 -58\n", 1},
        {"1. AAAA enter 1 -58\n", 1},
        {"0x10 AAAA enter 1 -58\n", 1},
        {"0 AAA enter 1 -58\n", 1},
        {"0 AA enter 1 -58\n", 1},
        {"0 AAAG enter 1 -58\n", 1},
        {"0 " + epc62 + "AAAA enter 1 -58\n", 1},
        {"# fine\n0 0D0A0000 enter 1 -58\n", 2},
        {"0 AAAA enter 9 -58\n", 1},
        {"0 AAAA enter 0 -58\n", 1},
        {"0 AAAA enter 1 -5\n", 1},
        {"0 AAAA enter 1 -100\n", 1},
        {"0 AAAA enter 1 58\n", 1},
        {"0 AAAA enter 1 -09\n", 1},
        {"0 AAAA enter 1\n", 1},
        {"0 AAAA enter 1 -58 E200 more\n", 1},
        {"0 AAAA enter 1 -58 E2X0\n", 1},
        {"0 AAAA enter 1 -58 0D0A\n", 1},
        {"0 AAAA enter 1 -58\n1 AAAA move 2 -58 E200\n", 2},
        {"0 AAAA enter 1 -58\n1 AAAA leave now\n", 2},
        {"0 AAAA jump 1 -58\n", 1},
        {"0 AAAA\n", 1},
        {"0 AAAA leave\n", 1},
        {"0 AAAA move 1 -50\n", 1},
        {"0 AAAA enter 1 -58\n1 AAAA enter 2 -50\n", 2},
        // Checked in time order: the leave at 5 finds the tag gone already.
        {"5 AAAA leave\n1 AAAA enter 1 -58\n3 AAAA leave\n", 1},
        {"0 AAAA enter 1 -58 E200\n1 AAAA leave\n2 AAAA enter 1 -58 E201\n", 3},
        {"0 " + epc62 + " enter 1 -58 " + std::string(2 * 180, 'E') + "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        Scenario scenario;
        const std::string error = parseScenario(in, PopulationSettings{}, scenario);
        // Searching backwards from position 0 can match nowhere but at the front, so this checks
        // that the message begins with the line number.
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // The generated TID counts too, on the tag's first line.
    PopulationSettings longTids;
    longTids.tidBytes = 180;
    std::istringstream in("# x\n0 " + epc62 + " enter 1 -58\n");
    Scenario scenario;
    EXPECT_EQ(parseScenario(in, longTids, scenario).rfind("line 2: ", 0), 0u);
}

// A session playing a scenario under a clock the test moves, with a socket that takes
// every byte; each report is noted with the tick it arrived at.
class Player {
  public:
    // The session gets an empty tag list, so its reports must come from the scenario. The members
    // handed to it have to stay declared before session_, since members are initialised in
    // declaration order.
    Player(const std::string& scenario, double rate)
        : scenario_(parsed(scenario)),
          options_(optionsWithRate(rate)),
          session_(options_, noTags_, 1, now_, &scenario_) {}

    static SimOptions optionsWithRate(double rate) {
        SimOptions o;
        o.announce = false;
        o.rate = rate;
        return o;
    }
    void send(const std::string& command) {
        session_.receive(command.data(), command.size(), now_);
        pump();
    }
    void wait(std::chrono::milliseconds ms) {
        now_ += ms;
        session_.advance(now_);
        pump();
    }
    void pump() {
        for (int i = 0; i < 100000; ++i) {
            const std::string_view piece = session_.nextWrite();
            if (piece.empty()) return;
            received_.append(piece.data(), piece.size());
            session_.written(piece.size(), now_);
        }
        ADD_FAILURE() << "the session never stopped writing";
    }
    // "tick:EPC@antenna/rssi" for every report since the last call, `tick` counted in
    // tenths of a second.
    std::string take() {
        std::string seen;
        std::string_view rest(received_);
        std::string_view frame;
        // Both rest and frame are views into received_, so the buffer may be cleared after the
        // loop but not inside it.
        while (takeFrame(rest, frame)) {
            TagReport r;
            if (decodeTagFrame(frame, r) != TagFrameStatus::Ok) {
                ADD_FAILURE() << "not a tag report";
                continue;
            }
            // Finds the lowest antenna bit that is set: mask 0x04 stops at index 2 and is printed
            // as antenna 3. The bound of 8 ends the search when no bit is set.
            int antenna = 0;
            while (antenna < 8 && !(r.antennaMask & (1u << antenna))) ++antenna;
            const auto tenths = (now_ - start_) / 100ms;
            seen += std::to_string(tenths) + ":" + upperHex(r.epc) + "@" +
                    std::to_string(antenna + 1) + "/" + std::string(r.rssi, 3) +
                    (r.hasTid ? "+" + upperHex(r.tid) : "") + " ";
        }
        received_.clear();
        return seen;
    }

    ReaderSession& session() { return session_; }
    ReaderSession::TimePoint start() const { return start_; }

  private:
    Scenario scenario_;
    SimOptions options_;
    std::vector<SimTag> noTags_;
    ReaderSession::TimePoint start_{};
    ReaderSession::TimePoint now_{};
    ReaderSession session_;
    std::string received_;
};

// BBBB0002 enters between ticks 2 and 3 and is first read at 3. A change that falls on a tick
// takes effect before the reading: at 0.5 s AAAA0001 is already read at antenna 3, and at 0.7 s
// BBBB0002 is no longer read.
const char* const kWalk =
    "0    AAAA0001 enter 1 -58\n"
    "0.25 BBBB0002 enter 2 -61 E2001122\n"
    "0.5  AAAA0001 move 3 -70\n"
    "0.7  BBBB0002 leave\n"
    "1    AAAA0001 leave\n";

TEST(SimScenario, EachTagInTheFieldIsReadEveryTick) {
    struct Case {
        unsigned mask;
        bool tid;
        std::string expected;
        const char* summary;
    };
    const std::string a1 = "AAAA0001@1/-58 ";
    const std::string a3 = "AAAA0001@3/-70 ";
    const std::string b = "BBBB0002@2/-61 ";
    // With all antennas on, AAAA0001 is read at ticks 0 to 4 on antenna 1 and 5 to 9 on antenna 3,
    // and BBBB0002 at ticks 3 to 6, which gives 5 + 4 + 5 = 14.
    const Case cases[] = {
        {0xFF, false,
         "0:" + a1 + "1:" + a1 + "2:" + a1 + "3:" + a1 + "3:" + b + "4:" + a1 + "4:" + b +
             "5:" + a3 + "5:" + b + "6:" + a3 + "6:" + b + "7:" + a3 + "8:" + a3 + "9:" + a3,
         "end=time total=14 ant1=5 ant2=4 ant3=5 "},
        // Antenna 3 is off: the tag is still in the field, but no one reads it there.
        {0x03, false,
         "0:" + a1 + "1:" + a1 + "2:" + a1 + "3:" + a1 + "3:" + b + "4:" + a1 + "4:" + b +
             "5:" + b + "6:" + b,
         "end=time total=9 ant1=5 ant2=4 ant3=0 "},
        {0x02, true,
         "3:BBBB0002@2/-61+E2001122 4:BBBB0002@2/-61+E2001122 5:BBBB0002@2/-61+E2001122 "
         "6:BBBB0002@2/-61+E2001122 ",
         "end=time total=4 ant1=0 ant2=4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        Player p(kWalk, 10);
        p.send(startCommand(c.tid, c.mask, 2, 0));
        std::string seen = p.take();
        // Half-tick steps, so that every tick's reports are seen at the tick itself.
        for (int step = 0; step < 30; ++step) {
            p.wait(50ms);
            seen += p.take();
        }
        EXPECT_EQ(seen, c.expected);
        // Everyone has left: nothing is due before the run's end.
        ASSERT_TRUE(p.session().nextDeadline());
        EXPECT_EQ(*p.session().nextDeadline(), p.start() + 2s);
        // The loop stopped at 1.5 s, so this step reaches the run time of 2 s and brings out the
        // summary line.
        p.wait(500ms);
        const auto lines = p.session().takeSummaryLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.summary), std::string::npos) << lines[0];
    }
}

// At rate 1000 a tick is 1 ms, yet the first deadline is 100 s away, where the tag enters, and not
// at the next tick.
TEST(SimScenario, WaitsForTheFieldToChangeWithoutWakingEachTick) {
    Player p("100 AAAA0001 enter 4 -45\n100.002 AAAA0001 leave\n", 1000);
    p.send(startCommand(false, 0xFF, 0, 0));
    ASSERT_TRUE(p.session().nextDeadline());
    EXPECT_EQ(*p.session().nextDeadline(), p.start() + 100s);
    p.wait(99999ms);
    EXPECT_EQ(p.take(), "");
    p.wait(1ms);
    EXPECT_EQ(p.take(), "1000:AAAA0001@4/-45 ");
    p.wait(1ms);
    p.wait(1ms);
    // The tag is read at 100.000 and 100.001 s and is gone at 100.002 s, so the last step adds
    // nothing. The division into tenths drops the remainder, which is why this report also shows
    // 1000.
    EXPECT_EQ(p.take(), "1000:AAAA0001@4/-45 ");
    // No event is left and the run has no limit, so there is nothing to wake for.
    EXPECT_FALSE(p.session().nextDeadline());
}

// Without pacing, the tags in the field are read alternately until the count of 5 is reached. The
// clock has not moved by then, so the leave at 0.5 s plays no part.
TEST(SimScenario, RateZeroTakesTheTagsInTurn) {
    Player p("0 AAAA0001 enter 1 -58\n0 BBBB0002 enter 2 -61\n0.5 BBBB0002 leave\n", 0);
    p.send(startCommand(false, 0xFF, 0, 5));
    EXPECT_EQ(p.take(),
              "0:AAAA0001@1/-58 0:BBBB0002@2/-61 0:AAAA0001@1/-58 0:BBBB0002@2/-61 "
              "0:AAAA0001@1/-58 ");
    // With nobody in the field it waits for the next change, then reads at once.
    Player later("0.3 AAAA0001 enter 1 -58\n", 0);
    later.send(startCommand(false, 0xFF, 0, 2));
    ASSERT_TRUE(later.session().nextDeadline());
    EXPECT_EQ(*later.session().nextDeadline(), later.start() + 300ms);
    later.wait(299ms);
    EXPECT_EQ(later.take(), "");
    later.wait(1ms);
    EXPECT_EQ(later.take(), "3:AAAA0001@1/-58 3:AAAA0001@1/-58 ");
}

}  // namespace
