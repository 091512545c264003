// Faults from the outside: a reader that resets, closes, floods or cuts its frames
// anywhere, a datagram flood during discovery, a command that does not convert and sends
// after the reader has vanished. Each scenario checks what the operator sees and that the
// console still serves its menu and ends as it should.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery_constants.h"
#include "tests/console/transcript.h"
#include "tests/e2e/e2e_support.h"
#include "tests/harness/console_process.h"
#include "tests/harness/scripted_reader.h"
#include "tests/harness/sim_process.h"

using namespace std::chrono_literals;

namespace {

using e2e::kStopEcho;

const std::string kStopBytes = hexBytes("7E 61 73 0D 0A");
const std::string kDeviceInfoBytes = hexBytes("7E 72 64 0D 0A");
const std::string kIncomplete = "Received incomplete or corrupted message.\n";
const std::string kNotRunning = "Client is not running!\n";

// The worked example of a tag report, without and with a TID.
const std::string kReport = hexBytes(
    "7E 52 54 19 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 0D C6 5E 0D 0A");
const std::string kReportWithTid = hexBytes(
    "7E 52 54 27 01 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 37 31 65 00 0D F7 32 "
    "00 0C 10 11 12 13 14 15 16 17 18 19 1A 1B 0D 0A");

std::string reportLines(long long total) {
    return "ANTENNA：3\tPC：3000\tRSSI : -58\tPHASE : 180\tFREQUENCY : 902.75\n"
           "EPC:112233445566778899AABBCC\t\tTotal： " +
           std::to_string(total) + "\n";
}
std::string tidReportLines(long long total) {
    return "ANTENNA：1\tPC：3000\tTID ：101112131415161718191A1B\tRSSI : -71\tPHASE : "
           "284.062\tFREQUENCY : 915.25\nEPC:112233445566778899AABBCC\t\tTotal： " +
           std::to_string(total) + "\n";
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Takes out the link's hex dumps of dropped bytes ("7E 52 54 " ...), wherever they
// stand, and gives back how many bytes they showed.
std::string withoutDumps(const std::string& text, std::size_t& dumped) {
    std::string rest;
    rest.reserve(text.size() / 2);
    dumped = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i + 2 < text.size() && isUpperHex(text[i]) && isUpperHex(text[i + 1]) &&
            text[i + 2] == ' ') {
            ++dumped;
            i += 3;
        } else {
            rest.push_back(text[i++]);
        }
    }
    return rest;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// --- the reader resetting the connection mid-run ----------------------------------------

struct ResetCase {
    const char* name;
    std::vector<std::string> simArgs;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ReaderResets : public testing::TestWithParam<ResetCase> {};

TEST_P(ReaderResets, ReceiveFailureIsReportedAndTheMenuGoesOn) {
    std::vector<std::string> args = {"--no-announce", "--rate", "0", "--split-writes", "200"};
    args.insert(args.end(), GetParam().simArgs.begin(), GetParam().simArgs.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.listening()) << sim.error();
    ConsoleProcess console(consolePath());
    console.write("n 127.0.0.1 1 n 10000000 0\n");
    ASSERT_TRUE(console.waitForError("Failed to receive message!\n", 20s)) << console.error();
    console.write("s\n");
    ASSERT_TRUE(console.waitForError(kNotRunning));
    console.write("2\n9\n");
    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(sim.terminate(), 0);

    // A frame cut by the reset is shown and reported once, before the end of the link.
    const std::string error = console.error();
    const bool cut = error.rfind(kIncomplete, 0) == 0;
    EXPECT_EQ(error, (cut ? kIncomplete : "") + "Failed to receive message!\n" + kNotRunning +
                         kNotRunning);
    std::size_t dumped = 0;
    e2e::PrinterOutput printed;
    const std::string own = e2e::consoleOwnText(withoutDumps(console.output(), dumped), printed);
    EXPECT_EQ(cut, dumped > 0);
    const std::string echo = "7E,61,66,C0,00,01,00,00,00,00,0D,0A";
    using namespace transcript;
    EXPECT_EQ(own, e2e::withoutEmptyLines(untilFirstMenu() + e2e::runStart(echo) + menu() +
                                          clear() + menu() + "Disconnected\n"));
    // Bytes the reader had sent may be lost with the reset, but nothing is counted twice
    // or invented.
    const auto runs = sim.summaries("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text("end"), "reset");
    EXPECT_LE(e2e::countedInRun(printed.totals), runs[0].number("total"));
    EXPECT_GT(printed.totals.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReaderResets,
    testing::Values(ResetCase{"After5000Reports", {"--reset-after-reports", "5000"}},
                    ResetCase{"AfterHalfASecond", {"--reset-after-seconds", "0.5"}}),
    [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// --- sends after the reader has gone ------------------------------------------------------

// The console's standard output through a FIFO that the test reads slowly, about 800 kB
// a second. The receive thread, which prints every report, then falls behind the reader
// and the socket's receive queue fills; when the reader goes away, that queue takes the
// receive thread most of a second to work through, and meanwhile the console's own sends
// meet a connection that is gone without the link having noticed.
class SlowlyReadOutput {
  public:
    SlowlyReadOutput() : path_(dir_.file("console.out")) {
        ::mkfifo(path_.c_str(), 0600);
        thread_ = std::thread([this] { pump(); });
    }
    ~SlowlyReadOutput() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    SlowlyReadOutput(const SlowlyReadOutput&) = delete;
    SlowlyReadOutput& operator=(const SlowlyReadOutput&) = delete;

    const std::string& path() const { return path_; }
    // The reader goes away, as `head` does once it has its lines.
    void hangUp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool waitFor(const std::string& what, std::chrono::milliseconds timeout) const {
        return e2e::pollUntil([&] { return text().find(what) != std::string::npos; }, timeout);
    }

  private:
    void pump() {
        // Non-blocking, so that a console that never opens its end cannot hold the test.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        bool opened = false;
        char buffer[8192];
        while (!stop_) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                opened = true;
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 && opened) {
                break;  // the console has ended
            }
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    }

    TempDir dir_{"rfid-e2e"};
    std::string path_;
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends tag reports until the console's receive queue and the reader's send queue are full.
void fillWithReports(int fd) {
    std::string burst;
    while (burst.size() < (8u << 20)) burst += kReport;
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done < burst.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n =
            ::send(fd, burst.data() + done, burst.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        pollfd out{fd, POLLOUT, 0};
        if (::poll(&out, 1, 300) == 0) return;  // full: the console is behind
    }
}

// Closes the reader's socket for good, so that whatever the console sends next is
// answered with a reset: the receiver is woken and ended first, then the descriptor is
// pointed at /dev/null, which releases the socket and keeps the number valid for the
// harness.
void closeForGood(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    std::this_thread::sleep_for(50ms);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, fd);
    ::close(null);
}

struct VanishCase {
    const char* name;
    bool reset;  // RST; otherwise FIN and a closed socket
    // Of the start command and the stop typed behind it, the ones that fail: after a
    // reset both (the reset, then a broken pipe); after a close the second only, once
    // the first has drawn the reader's reset.
    std::size_t failedSends;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class ReaderVanishes : public testing::TestWithParam<VanishCase> {};

TEST_P(ReaderVanishes, SendsMeetTheDeadConnectionAndTheConsoleLives) {
    const VanishCase& c = GetParam();
    SlowlyReadOutput output;
    // Outlives the reader, whose script thread sets it.
    std::atomic<bool> gone{false};
    ScriptedReader reader;
    reader.expect(openingBytes())
        .run([&](int) { output.waitFor(transcript::menu(), 10s); })
        .run(fillWithReports);
    if (c.reset) {
        reader.reset();
    } else {
        reader.run(closeForGood);
    }
    reader.run([&](int) { gone = true; });
    reader.start();
    ConsoleProcess console("/bin/sh", {"-c", "exec \"$0\" >\"$1\"", consolePath(), output.path()});
    console.write("n 127.0.0.1\n");
    ASSERT_TRUE(e2e::pollUntil([&] { return gone.load(); }, 30s)) << reader.failure();
    // Typed ahead: the start command and the stop go out one right behind the other.
    console.write("1 n 10000000 0 s\n");
    ASSERT_TRUE(e2e::pollUntil(
        [&] {
            const std::string error = console.error();
            return error.find("Server disconnected!\n") != std::string::npos ||
                   error.find("Failed to receive message!\n") != std::string::npos;
        },
        60s))
        << console.error();
    console.write("2\n9\n");
    EXPECT_EQ(console.wait(60s), 0) << "128 + 13 would be death by SIGPIPE";
    ASSERT_TRUE(output.waitFor("Disconnected\n", 30s));

    // Each failed send is reported after its echo; the end of the link once; the
    // command after that is refused without an echo.
    const std::string failed = "Failed to send message!\n";
    std::string expectedError;
    for (std::size_t i = 0; i < c.failedSends; ++i) expectedError += failed;
    const std::string error = console.error();
    const std::string end = error.find("Failed to receive message!\n") != std::string::npos
                                ? "Failed to receive message!\n"
                                : "Server disconnected!\n";
    // The queue may end inside a frame, which is then shown and reported as incomplete.
    const bool cut = error.find(kIncomplete) != std::string::npos;
    EXPECT_EQ(error, expectedError + (cut ? kIncomplete : "") + end + kNotRunning);
    std::size_t dumped = 0;
    e2e::PrinterOutput printed;
    using namespace transcript;
    EXPECT_EQ(e2e::consoleOwnText(withoutDumps(output.text(), dumped), printed),
              e2e::withoutEmptyLines(untilFirstMenu() +
                                     e2e::runStart("7E,61,66,C0,00,01,00,00,00,00,0D,0A") +
                                     kStopEcho + menu() + clear() + menu() + "Disconnected\n"));
    EXPECT_EQ(cut, dumped > 0);
    EXPECT_LT(dumped, kReport.size());
    // The reports that had reached the console before the reader went were all counted.
    EXPECT_GT(printed.totals.size(), 1000u);
    // Counted from 1 at the menu, again from the run's start, and again after its end.
    EXPECT_EQ(static_cast<std::size_t>(e2e::countedInRun(printed.totals, 3)),
              printed.totals.size());
    RecordProperty("reports_counted_after_vanish", std::to_string(printed.totals.size()));
}

INSTANTIATE_TEST_SUITE_P(Faults, ReaderVanishes,
                         testing::Values(VanishCase{"Resets", true, 2},
                                         VanishCase{"ClosesForGood", false, 1}),
                         [](const testing::TestParamInfo<VanishCase>& info) {
                             return std::string(info.param.name);
                         });

// --- standard output a pipe whose reader has gone -----------------------------------------

TEST(Faults, OutputWhoseReaderHasGoneLeavesTheConsoleServingMenuAndReader) {
    SlowlyReadOutput output;
    const std::string start = hexBytes("7E 61 66 C0 00 01 00 00 00 00 0D 0A");
    std::atomic<long> sent{0};
    ScriptedReader reader;
    // Reports flow until the console has sent two stops or can no longer be written to.
    reader.expect(openingBytes()).expect(start).run([&](int fd) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline &&
               countOf(reader.received(), kStopBytes) < 2) {
            if (::send(fd, kReport.data(), kReport.size(), MSG_NOSIGNAL) < 0) return;
            ++sent;
            std::this_thread::sleep_for(2ms);
        }
    });
    reader.start();
    ConsoleProcess console("/bin/sh", {"-c", "exec \"$0\" >\"$1\"", consolePath(), output.path()});
    console.write("n 127.0.0.1\n");
    ASSERT_TRUE(output.waitFor(transcript::menu(), 10s)) << output.text();
    console.write("1 n 10000000 0\n");
    ASSERT_TRUE(output.waitFor(e2e::kTotalLabel + "20\n", 10s)) << output.text();

    output.hangUp();
    // The console writes the reports that keep coming into the pipe nobody reads.
    const long sentAtHangUp = sent;
    ASSERT_TRUE(e2e::pollUntil(
        [&] { return sent >= sentAtHangUp + 100 || reader.waitForPeerClose(0ms); }, 10s));
    console.write("s\n");
    console.write("2\n");  // the menu still answers: a second stop
    e2e::pollUntil(
        [&] { return countOf(reader.received(), kStopBytes) == 2 || reader.waitForPeerClose(0ms); },
        10s);
    EXPECT_EQ(reader.received(), openingBytes() + start + kStopBytes + kStopBytes);
    console.write("9\n");
    EXPECT_EQ(console.wait(30s), 0) << "128 + 13 would be death by SIGPIPE";
    EXPECT_TRUE(reader.waitForPeerClose(10s));
    // The console itself reported nothing; the stand-in `clear` may complain of the pipe.
    std::istringstream errors(console.error());
    std::string ownErrors;
    for (std::string line; std::getline(errors, line);) {
        if (line.find("/clear: ") == std::string::npos) ownErrors += line + "\n";
    }
    EXPECT_EQ(ownErrors, "");
}

// --- a reader flooding bytes that are no frames -------------------------------------------

TEST(Faults, FloodOfNonFrameBytesKeepsMemoryFlatAndTheMenuAnswering) {
    constexpr std::size_t kFlood = 32u << 20;  // 32 MiB
    constexpr std::size_t kChunk = 64u << 10;
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(0x20 + (i * 7) % 0x5E);  // printable, never 7E, CR or LF
    }

    e2e::ConsoleWritingToFile console;
    std::atomic<std::size_t> flooded{0};
    std::atomic<std::size_t> stopSeenAt{0};
    ScriptedReader reader;
    reader.expect(openingBytes()).run([&](int fd) {
        // From the menu on, so that the console reads its input while the flood lasts.
        e2e::pollUntil([&] { return console.tailContains(transcript::menu()); }, 10s);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::size_t done = 0;
        while (done < kFlood && std::chrono::steady_clock::now() < deadline) {
            const std::size_t offset = done % kChunk;
            const ssize_t n =
                ::send(fd, chunk.data() + offset, kChunk - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                flooded = done;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 100);
            } else {
                return;
            }
            if (stopSeenAt == 0 && reader.received().find(kStopBytes) != std::string::npos) {
                stopSeenAt = done;
            }
        }
    });
    reader.start();
    ConsoleProcess& process = console.process();
    process.write("n 127.0.0.1\n");

    // The resident size once the flood is well under way, then every 20 ms to its end.
    ASSERT_TRUE(e2e::pollUntil([&] { return flooded >= (2u << 20) && console.execed(); }, 30s))
        << flooded << " " << e2e::processName(console.pid()) << " " << process.error().size()
        << reader.failure();
    const long baseline = e2e::statusKb(console.pid(), "VmRSS");
    ASSERT_GT(baseline, 0);
    long highest = baseline;
    bool typed = false;
    e2e::pollUntil(
        [&] {
            highest = std::max(highest, e2e::statusKb(console.pid(), "VmRSS"));
            if (!typed && flooded >= kFlood / 2) {
                process.write("2\n");  // a menu code typed in the middle of the flood
                typed = true;
            }
            return reader.finished(0ms);
        },
        150s, 20ms);
    ASSERT_TRUE(reader.finished(0ms)) << reader.failure();
    ASSERT_EQ(flooded.load(), kFlood);
    // The console answered while the flood was still coming.
    EXPECT_GT(stopSeenAt.load(), 0u);
    EXPECT_LT(stopSeenAt.load(), kFlood);

    // Once everything has been shown, one more command and the end.
    const std::string shownBefore3 =
        transcript::untilFirstMenu() + transcript::clear() + kStopEcho + transcript::menu();
    ASSERT_TRUE(e2e::pollUntil(
        [&] {
            // Every byte dumped and the console's text up to the menu after code 2.
            return console.size() >= static_cast<long long>(3 * kFlood + shownBefore3.size());
        },
        60s, 20ms));
    process.write("3 7E,72,64,0D,0A\n");
    ASSERT_TRUE(reader.waitForReceived(openingBytes().size() + kDeviceInfoBytes.size() +
                                       kStopBytes.size()));
    const long hwm = e2e::statusKb(console.pid(), "VmHWM");
    highest = std::max(highest, e2e::statusKb(console.pid(), "VmRSS"));
    process.write("9\n");
    EXPECT_EQ(process.wait(), 0);

    RecordProperty("flood_bytes", std::to_string(kFlood));
    RecordProperty("rss_baseline_kb", std::to_string(baseline));
    RecordProperty("rss_highest_kb", std::to_string(highest));
    RecordProperty("vmhwm_kb", std::to_string(hwm));
    std::printf("flood %zu bytes: VmRSS %ld kB after 2 MiB, highest %ld kB, VmHWM %ld kB\n", kFlood,
                baseline, highest, hwm);
#if !defined(RFID_ASAN_QUARANTINE)
    // Flat: within 1 MiB of the resident size early in the flood. (Under AddressSanitizer
    // every freed block waits in its quarantine, so that tree cannot show this.)
    EXPECT_LE(highest - baseline, 1024);
    EXPECT_LE(hwm - baseline, 1024);
#endif

    // Every flooded byte was shown once, and reported; nothing else reached the operator.
    const std::string error = process.error();
    EXPECT_EQ(error.size() % kIncomplete.size(), 0u);
    const std::size_t reports = error.size() / kIncomplete.size();
    EXPECT_EQ(countOf(error, kIncomplete), reports);
    EXPECT_GE(reports, kFlood / 1023);
    std::size_t dumped = 0;
    const std::string own = withoutDumps(console.all(), dumped);
    EXPECT_EQ(dumped, kFlood);
    using namespace transcript;
    EXPECT_EQ(own, untilFirstMenu() + clear() + kStopEcho + menu() + clear() + codeThreePrompt() +
                       "7E,72,64,0D,0A\n" + menu() + "Disconnected\n");
    EXPECT_EQ(reader.received(), openingBytes() + kStopBytes + kDeviceInfoBytes);
}

// --- frames cut at every byte offset --------------------------------------------------------

TEST(Faults, FramesCutAtEveryOffsetAreCountedWhole) {
    // Two frames back to back, cut once at every offset: in the first frame, between the
    // two, and in the second.
    const std::string pair = kReport + kReportWithTid;
    ConsoleProcess console(consolePath());
    ScriptedReader reader;
    // The pieces all come while the menu is shown.
    reader.expect(openingBytes()).run([&console](int) {
        console.waitForOutput(transcript::menu(), 10s);
    });
    std::string expected;
    long long total = 0;
    for (std::size_t k = 1; k < pair.size(); ++k) {
        const std::string first = pair.substr(0, k);
        const std::string second = pair.substr(k);
        std::string shownFirst;
        if (k >= kReport.size()) {
            // The first frame is complete in the first piece and shown before the second
            // piece is sent, so the two pieces can never reach the console together.
            shownFirst = e2e::kSeparatorLine + reportLines(total + 1) + "\n";
            reader.send(first).run([&console, shownFirst, before = expected](int) {
                console.waitForOutput(before + shownFirst, 10s);
            });
            reader.send(second);
            expected += shownFirst + e2e::kSeparatorLine + tidReportLines(total + 2) + "\n";
        } else {
            reader.send(first).pause(15ms).send(second);
            expected +=
                e2e::kSeparatorLine + reportLines(total + 1) + tidReportLines(total + 2) + "\n";
        }
        total += 2;
        reader.run([&console, expected](int) { console.waitForOutput(expected, 10s); });
    }
    reader.start();

    console.write("n 127.0.0.1\n");
    ASSERT_TRUE(reader.finished(120s)) << reader.failure();
    ASSERT_TRUE(console.waitForOutput(expected, 10s));
    console.write("9\n");
    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.error(), "");
    EXPECT_EQ(console.output(), transcript::untilFirstMenu() + expected + "Disconnected\n");
    EXPECT_EQ(total, static_cast<long long>(2 * (pair.size() - 1)));
}

// --- a datagram flood on the discovery port ---------------------------------------------------

TEST(Faults, DatagramFloodDuringDiscoveryTakesFiveAndGoesOn) {
    SimProcess sim({"--no-announce", "--rate", "50"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    ConsoleProcess console(consolePath());
    console.write("y\n");
    ASSERT_TRUE(console.waitForOutput("Group connected,Waiting...\n", 10s));

    // Every datagram says the same, to the group and straight to the port, some longer
    // than the receive buffer.
    const std::string announcement =
        "HOST_SERVER_IP:127.0.0.1\nHOST_SERVER_PORT:9600\nMAC:02:00:00:00:00:07\n";
    const std::string longOne = announcement + std::string(3000, 'x');
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kDiscoveryPort);
    ::inet_pton(AF_INET, kDiscoveryGroup, &group.sin_addr);
    sockaddr_in direct = group;
    direct.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr long kMaxDatagrams = 400000;
    long sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string listingEnd = "###############################\n";
    while (sent < kMaxDatagrams && std::chrono::steady_clock::now() < deadline &&
           (sent % 1000 != 0 || !console.waitForOutput(listingEnd, 0ms))) {
        const std::string& bytes = sent % 3 == 0 ? longOne : announcement;
        const sockaddr_in& to = sent % 2 == 0 ? group : direct;
        if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0 &&
            errno != ENOBUFS && errno != EAGAIN) {
            ADD_FAILURE() << std::strerror(errno);
            break;
        }
        // About 50,000 a second, so that the flood lasts through the whole discovery.
        if (++sent % 100 == 0) std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
    RecordProperty("datagrams_sent", std::to_string(sent));
    std::printf("datagrams sent during discovery: %ld\n", sent);
    ASSERT_TRUE(console.waitForOutput(listingEnd, 10s)) << console.output();

    console.write("127.0.0.1 1 n 10000000 0\n");
    ASSERT_TRUE(console.waitForOutput("Total： 20\n", 10s));
    console.write("s 9\n");
    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.error(), "");
    e2e::PrinterOutput printed;
    const std::string block = "IP:127.0.0.1\nPORT:9600\nMAC:02:00:00:00:00:07\n";
    using namespace transcript;
    EXPECT_EQ(
        e2e::consoleOwnText(console.output(), printed),
        e2e::withoutEmptyLines(
            question() + "[clear]\nGroup connected,Waiting...\n4...\n3...\n2...\n1...\n0...\n" +
            "###########    1    ###########\n" + block + "\n" + listingEnd + addressPrompt() +
            opening() + menu() + e2e::runStart("7E,61,66,C0,00,01,00,00,00,00,0D,0A") + kStopEcho +
            menu() + "Disconnected\n"));
    EXPECT_GE(printed.totals.size(), 20u);
}

// --- commands that do not convert ---------------------------------------------------------

TEST(Faults, CommandsThatDoNotConvertAreEchoedReportedAndNotSent) {
    struct Word {
        const char* text;
        bool converts;
        const char* bytes;  // what goes out when it converts
    };
    // A pair with no hex digit at all fails the whole command; a pair with one digit
    // still converts, as strtol would read it.
    const Word words[] = {
        {"G1,00", false, ""},
        {"7E,XX,0D,0A", false, ""},
        {"7E，72", false, ""},
        {"--", false, ""},
        {"0x7E", true, "00 7E"},
        {"7e,72,64,0d,0g", true, "7E 72 64 0D 00"},
        {"7E,72,64,0D,0A", true, "7E 72 64 0D 0A"},
    };
    ScriptedReader reader;
    reader.start();
    ConsoleProcess console(consolePath());
    std::string input = "n 127.0.0.1";
    std::string expected = transcript::untilFirstMenu();
    std::string errors;
    std::string sent = openingBytes();
    for (const auto& word : words) {
        input += std::string(" 3 ") + word.text;
        expected += transcript::clear() + transcript::codeThreePrompt() + word.text + "\n" +
                    transcript::menu();
        if (word.converts) {
            sent += hexBytes(word.bytes);
        } else {
            errors += "Not a hex string, nothing sent!\n";
        }
    }
    console.write(input + " 9\n");
    EXPECT_EQ(console.wait(60s), 0);
    EXPECT_EQ(console.output(), expected + "Disconnected\n");
    EXPECT_EQ(console.error(), errors);
    EXPECT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), sent);
}

}  // namespace
