// rfid-sim as a process: its command line, a scenario played to a client, and exact
// counts under a reset. A plain client on loopback reads the stream and takes its frames
// apart with the protocol's decoder; the simulator's summary lines must match.
#include "tests/harness/sim_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "generated/rfid_version.h"
#include "protocol/tag_frame.h"
#include "tests/harness/console_process.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kStop = bytes({0x7E, 0x61, 0x73, 0x0D, 0x0A});
const std::string kStopReply = bytes({0x7E, 0x52, 0x73, 0x0D, 0x0A});

std::string startCommand(unsigned mask, unsigned runTime) {
    return bytes(
        {0x7E, 0x61, 0x66, 0xC0, 0x00, mask, runTime >> 8, runTime & 0xFF, 0, 0, 0x0D, 0x0A});
}

class Client {
  public:
    Client() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9600);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Nothing more is sent; the simulator then ends the connection.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }
    void send(const std::string& data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    // Hands each piece read to `take` as it comes, without keeping it, until `take` says
    // enough (true) or the peer ends the connection (true), or the time-out passes (false).
    bool readPieces(const std::function<bool(std::string_view)>& take,
                    std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<char> buffer(65536);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                if (take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                    return true;
                }
            } else if (got == 0 || errno == ECONNRESET) {
                ended_ = got == 0 ? "closed" : "reset";
                return true;
            } else if (errno != EINTR) {
                ended_ = std::string("error ") + std::strerror(errno);
                return true;
            }
        }
    }
    // Reads until the peer ends the connection (true) or `done` holds for what was read
    // (true), or the time-out passes (false).
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout) {
        if (done(received_)) return true;
        return readPieces(
            [&](std::string_view piece) {
                received_.append(piece);
                return done(received_);
            },
            timeout);
    }
    bool readToEnd(std::chrono::milliseconds timeout) {
        return readUntil([](const std::string&) { return false; }, timeout) && !ended_.empty();
    }
    const std::string& received() const { return received_; }
    const std::string& ended() const { return ended_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
    std::string ended_;
};

struct Frames {
    std::vector<std::string> reports;  // "EPC@ANTENNA/RSSI" of each whole tag report
    std::array<long long, 8> perAntenna{};
    std::size_t others = 0;  // whole frames that are no tag report
};

// Every frame closed by CR LF; what follows the last CR LF was cut off and is no frame.
Frames wholeFrames(const std::string& stream) {
    Frames f;
    std::string_view rest(stream);
    rest = rest.substr(0, stream.rfind("\r\n") == std::string::npos ? 0 : stream.rfind("\r\n") + 2);
    std::string_view frame;
    while (takeFrame(rest, frame)) {
        TagReport r;
        if (frame.size() < 3 || frame[2] != 'T' || decodeTagFrame(frame, r) != TagFrameStatus::Ok) {
            ++f.others;
            continue;
        }
        int antenna = 0;
        while (antenna < 8 && !(r.antennaMask & (1u << antenna))) ++antenna;
        ++f.perAntenna[static_cast<std::size_t>(antenna)];
        f.reports.push_back(upperHex(r.epc) + "@" + std::to_string(antenna + 1) + "/" +
                            std::string(r.rssi, 3));
    }
    return f;
}

struct Usage {
    std::vector<std::string> args;
    int status;
    const char* stdoutHas;  // nullptr: nothing at all on standard output
    const char* stderrHas;  // nullptr: nothing at all on standard error
};

TEST(SimProcess, CommandLineUsageHelpAndVersion) {
    const TempFile bad("0 AAAA0001 enter 1 -58\n\n1 AAAA0001 move 9 -58\n");
    const Usage cases[] = {
        {{"--version"}, 0, "rfid-sim " RFID_VERSION "\n", nullptr},
        {{"--help"}, 0, "--scenario FILE", nullptr},
        {{"--bogus"}, 2, nullptr, "--bogus"},
        {{"--port"}, 2, nullptr, "--port"},
        {{"--rate", "fast"}, 2, nullptr, "--rate"},
        {{"--address", "10.0.0.1"}, 2, nullptr, "127.0.0.0/8"},
        {{"extra"}, 2, nullptr, "extra"},
        {{"--scenario", bad.path()}, 2, nullptr, "line 3: "},
        {{"--scenario", bad.path() + ".none"}, 2, nullptr, "--scenario"},
    };
    for (const Usage& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ConsoleProcess sim(simPath(), c.args);
        EXPECT_EQ(sim.wait(10s), c.status);
        if (c.stdoutHas == nullptr) {
            EXPECT_EQ(sim.output(), "");
        } else if (c.status == 0 && c.args[0] == "--version") {
            EXPECT_EQ(sim.output(), c.stdoutHas);
        } else {
            EXPECT_NE(sim.output().find(c.stdoutHas), std::string::npos);
        }
        if (c.stderrHas == nullptr) {
            EXPECT_EQ(sim.error(), "");
        } else {
            // One line, naming the problem.
            const std::string error = sim.error();
            EXPECT_NE(error.find(c.stderrHas), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
        }
    }
}

TEST(SimProcess, ScenarioPlaysEnterMoveAndLeave) {
    const TempFile scenario(
        "# A walks from antenna 1 to 2; B passes antenna 3 meanwhile; C stays off the mask\n"
        "0    E2000000000000000000000A enter 1 -58\n"
        "0.3  BBBB0002 enter 3 -50\n"
        "0.5  E2000000000000000000000A move 2 -64\n"
        "0.8  BBBB0002 leave\n"
        "0.9  E2000000000000000000000A leave\n"
        "0    CCCC0003 enter 5 -40\n");
    SimProcess sim({"--no-announce", "--rate", "10", "--scenario", scenario.path()});
    ASSERT_TRUE(sim.listening()) << sim.error();
    Client client;
    ASSERT_TRUE(client.connected());
    client.send(startCommand(0x07, 1));
    ASSERT_TRUE(sim.waitForSummaries("run", 1, 10s)) << sim.error();
    client.send(kStop);
    ASSERT_TRUE(client.readUntil(
        [](const std::string& r) { return r.find(kStopReply) != std::string::npos; }, 10s));

    const Frames f = wholeFrames(client.received());
    std::vector<std::string> expected;
    const std::string a1 = "E2000000000000000000000A@1/-58";
    const std::string a2 = "E2000000000000000000000A@2/-64";
    const std::string b = "BBBB0002@3/-50";
    // Ticks every 0.1 s, the tags of one tick in the order of their first line.
    for (int tick = 0; tick < 9; ++tick) {
        expected.push_back(tick < 5 ? a1 : a2);
        if (tick >= 3 && tick < 8) expected.push_back(b);
    }
    EXPECT_EQ(f.reports, expected);
    EXPECT_EQ(f.others, 1u);  // the stop reply
    const auto runs = sim.summaries("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text("end"), "time");
    EXPECT_EQ(runs[0].number("total"), 14);
    EXPECT_EQ(runs[0].number("ant1"), 5);
    EXPECT_EQ(runs[0].number("ant2"), 4);
    EXPECT_EQ(runs[0].number("ant3"), 5);
    EXPECT_EQ(runs[0].number("ant5"), 0);
    EXPECT_EQ(sim.terminate(), 0);
}

// What the client got against the simulator's line for that connection.
void expectSameCounts(const Frames& f, const SimSummary& line) {
    long long total = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        total += f.perAntenna[i];
        EXPECT_EQ(f.perAntenna[i], line.number("ant" + std::to_string(i + 1)))
            << "antenna " << i + 1;
    }
    EXPECT_EQ(total, line.number("total"));
    EXPECT_EQ(line.text("end"), "reset");
    EXPECT_EQ(f.others, 0u);
}

struct ResetCase {
    const char* name;
    std::vector<std::string> args;
};

TEST(SimProcess, ResetCountsExactlyWhatAReadingClientReceived) {
    const ResetCase cases[] = {
        {"after reports", {"--reset-after-reports", "30000"}},
        {"after seconds", {"--reset-after-seconds", "0.2"}},
        {"after seconds, cut writes", {"--reset-after-seconds", "0.2", "--split-writes", "700"}},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--no-announce", "--rate", "0", "--tags", "50"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimProcess sim(args);
        ASSERT_TRUE(sim.listening()) << sim.error();
        // Each connection is flooded until the reset, with megabytes in flight.
        for (std::size_t round = 1; round <= 4; ++round) {
            SCOPED_TRACE(round);
            Client client;
            ASSERT_TRUE(client.connected());
            client.send(startCommand(0x0F, 0));
            ASSERT_TRUE(client.readToEnd(10s));
            EXPECT_EQ(client.ended(), "reset");
            ASSERT_TRUE(sim.waitForSummaries("connection", round)) << sim.error();
            const Frames f = wholeFrames(client.received());
            expectSameCounts(f, sim.summaries("connection").back());
            EXPECT_GT(f.reports.size(), 1000u);
        }
        EXPECT_EQ(sim.terminate(), 0);
    }
}

TEST(SimProcess, ResetCountsWhatAClientThatDoesNotReadCanStillGet) {
    SimProcess sim({"--no-announce", "--rate", "0", "--reset-after-seconds", "0.1"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    Client client;
    ASSERT_TRUE(client.connected());
    client.send(startCommand(0x01, 0));
    // Both sides' buffers fill; after its bound the simulator resets anyway and counts
    // what its socket still held as not sent.
    ASSERT_TRUE(sim.waitForSummaries("connection", 1, 10s)) << sim.error();
    EXPECT_TRUE(sim.waitForError("reports were still in the socket at the reset", 1s))
        << sim.error();
    // What reached this side before the reset can still be read.
    ASSERT_TRUE(client.readToEnd(10s));
    EXPECT_EQ(client.ended(), "reset");
    const Frames f = wholeFrames(client.received());
    expectSameCounts(f, sim.summaries("connection").back());
    EXPECT_GT(f.reports.size(), 1000u);
    EXPECT_EQ(sim.terminate(), 0);
}

// With --connections N the simulator exits by itself once N connections have ended, and its
// exit summary adds up theirs, antenna by antenna and the garbage too.
TEST(SimProcess, ExitsAfterItsConnectionsWithTheirCountsAddedUp) {
    SimProcess sim({"--no-announce", "--rate", "0", "--reports", "40", "--garbage-every", "3",
                    "--connections", "2"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Client client;
        ASSERT_TRUE(client.connected());
        client.send(startCommand(0x03, 0));
        ASSERT_TRUE(sim.waitForSummaries("run", round)) << sim.error();
        client.finishSending();
        ASSERT_TRUE(client.readToEnd(10s));
        EXPECT_EQ(client.ended(), "closed");
        ASSERT_TRUE(sim.waitForSummaries("connection", round)) << sim.error();
    }
    ASSERT_TRUE(sim.waitForSummaries("summary", 1, 5s)) << "still running after two connections";
    const auto connections = sim.summaries("connection");
    const SimSummary summary = sim.summaries("summary").at(0);
    EXPECT_EQ(summary.number("connections"), 2);
    for (const char* key : {"total", "ant1", "ant2", "garbage"}) {
        SCOPED_TRACE(key);
        EXPECT_GT(connections[0].number(key), 0);
        EXPECT_EQ(summary.number(key), connections[0].number(key) + connections[1].number(key));
    }
    EXPECT_EQ(summary.number("total"), 80);
    EXPECT_EQ(sim.terminate(), 0);
}

// Counts the whole frames of a stream as it arrives, keeping only a cut-off last one.
struct StreamCount {
    long long reports = 0;
    long long others = 0;
    std::uint64_t bytes = 0;
    std::string lastOther;  // the last whole frame that is no tag report
    bool lastWasReport = false;
    std::string pending;

    void feed(std::string_view piece) {
        bytes += piece.size();
        pending.append(piece);
        const auto end = pending.rfind("\r\n");
        if (end == std::string::npos) return;
        std::string_view rest(pending.data(), end + 2);
        std::string_view frame;
        while (takeFrame(rest, frame)) {
            TagReport r;
            lastWasReport = frame.size() >= 3 && frame[2] == 'T' &&
                            decodeTagFrame(frame, r) == TagFrameStatus::Ok;
            if (lastWasReport) {
                ++reports;
            } else {
                ++others;
                lastOther = std::string(frame) + "\r\n";
            }
        }
        pending.erase(0, end + 2);
    }
};

TEST(SimProcess, StopIsSeenWhileAClientKeepsUpWithAFlatOutStream) {
    SimProcess sim({"--no-announce", "--rate", "0", "--tags", "50"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    Client client;
    ASSERT_TRUE(client.connected());
    client.send(startCommand(0x0F, 0));
    // Read as fast as it comes and keep nothing, so that the simulator's socket need never
    // fill: its writes then never have to wait.
    StreamCount count;
    ASSERT_TRUE(client.readPieces(
        [&count](std::string_view piece) {
            count.feed(piece);
            return count.bytes >= (8u << 20);
        },
        10s));
    const std::uint64_t beforeStop = count.bytes;
    client.send(kStop);
    ASSERT_TRUE(client.readPieces(
        [&count](std::string_view piece) {
            count.feed(piece);
            return count.others != 0;
        },
        3s))
        << "no stop reply after " << count.bytes - beforeStop << " more bytes";
    ASSERT_TRUE(client.ended().empty()) << client.ended();
    EXPECT_EQ(count.lastOther, kStopReply);
    // What the sockets held at the stop, not a stream that went on.
    EXPECT_LT(count.bytes - beforeStop, 32u << 20);
    ASSERT_TRUE(sim.waitForSummaries("run", 1)) << sim.error();
    client.finishSending();
    ASSERT_TRUE(client.readPieces(
        [&count](std::string_view piece) {
            count.feed(piece);
            return false;
        },
        10s));
    EXPECT_EQ(client.ended(), "closed");

    // The reply comes last and whole: once stopped, the run sends nothing more.
    EXPECT_EQ(count.others, 1);
    EXPECT_FALSE(count.lastWasReport);
    EXPECT_EQ(count.pending, "");
    EXPECT_GT(count.reports, 1000);
    const auto runs = sim.summaries("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text("end"), "stop");
    EXPECT_EQ(runs[0].number("total"), count.reports);
    ASSERT_TRUE(sim.waitForSummaries("connection", 1)) << sim.error();
    const SimSummary connection = sim.summaries("connection").back();
    EXPECT_EQ(connection.text("end"), "peer-closed");
    EXPECT_EQ(connection.number("total"), count.reports);
    EXPECT_EQ(sim.terminate(), 0);
}

}  // namespace
