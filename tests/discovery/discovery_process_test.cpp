// Discovery as the operator meets it: the console answers y at start-up while a sender in
// the test announces readers on the group over loopback, inside the test's own network
// namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/discovery_constants.h"
#include "tests/harness/console_process.h"
#include "tests/harness/netns.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The expected texts are compared whole, so a changed space or line end in the console's dialogue
// fails these tests.
const std::string kQuestion = "Search for online devices？（y/n） ";
const std::string kWaiting = "[clear]\nGroup connected,Waiting...\n";
// The tests that expect these lines send exactly five datagrams, one for each number. With no
// datagram, none of the lines is printed.
const std::string kCountdown = "4...\n3...\n2...\n1...\n0...\n";
const std::string kClosingLine = "###############################\n";
const std::string kAddressPrompt =
    "\n\n\n\n\t\t******************************************\n\t\tPlease input the IP address:";
// Input ends at the prompt, so the empty address is refused and the console ends with
// status 1.
const std::string kAfterPrompt = "Connection failed\n";
// Goes to standard error, while "Connection failed" goes to standard output, so the two are
// checked apart.
const std::string kRefusedAddress = "Invalid server IP address!\n";

std::string frame(int number) {
    return "###########    " + std::to_string(number) + "    ###########\n";
}

// A reader's announcements, sent to the group out of loopback.
class Announcer {
  public:
    // Failures are reported with EXPECT because a constructor cannot use the ASSERT macros; the
    // object then exists with a socket that may not work, and the later sends report it.
    Announcer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        // Picks loopback as the outgoing interface for group datagrams; without it the routing
        // table would choose.
        EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0)
            << std::strerror(errno);
        // Has the kernel hand group datagrams back to members on this host, which is where the
        // console listens.
        const unsigned char loop = 1;
        EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0)
            << std::strerror(errno);
    }
    ~Announcer() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    void announce(const std::string& bytes) { sendTo(kDiscoveryGroup, bytes); }
    // Any datagram reaching the port counts, to the group or not.
    void sendDirect(const std::string& bytes) { sendTo("127.0.0.1", bytes); }

  private:
    void sendTo(const char* address, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        // A failed ASSERT leaves only this function, so the calling test goes on and usually fails
        // again on the console's output.
        ASSERT_EQ(::inet_pton(AF_INET, address, &to.sin_addr), 1);
        const auto sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A datagram goes out whole or not at all, so a different count means that the
        // announcement was not sent as written.
        ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    }

    int fd_;
};

// Starts the console with discovery asked for and waits until it has joined the group.
void startDiscovery(ConsoleProcess& console) {
    // Closing the input right after the answer makes the later address prompt meet the end of
    // input, so the console finishes without further help. The wait matters because a datagram
    // sent before the group is joined would be lost. A failed ASSERT here leaves only the helper,
    // which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    console.write("y\n");
    console.closeInput();
    ASSERT_TRUE(console.waitForOutput(kWaiting, 5s)) << console.output() << console.error();
}

TEST(Discovery, OneReaderFiveEqualAnnouncements) {
    ConsoleProcess console(consolePath());
    ASSERT_NO_FATAL_FAILURE(startDiscovery(console));
    Announcer reader;
    const std::string announcement =
        "HOST_SERVER_IP:192.168.1.116\nHOST_SERVER_PORT:9600\nMAC:84,C2,E4,00,12,9A\n"
        "RFID_READER_INFORMATION:H9-0042\n";
    // No pause is needed between the sends, since the console's socket queues what has arrived.
    // Five equal blocks collapse into one frame.
    for (int i = 0; i < 5; ++i) reader.announce(announcement);

    EXPECT_EQ(console.wait(20s), 1);
    // The commas of the MAC are gone, and the empty line after the block is added by the listing.
    EXPECT_EQ(console.output(), kQuestion + kWaiting + kCountdown + frame(1) +
                                    "IP:192.168.1.116\nPORT:9600\nMAC:84C2E400129A\n"
                                    "MANUFACTURE NUMBER:H9-0042\n\n" +
                                    kClosingLine + kAddressPrompt + kAfterPrompt);
    EXPECT_EQ(console.error(), kRefusedAddress);
}

TEST(Discovery, TwoReadersInTurnsAreListedInByteOrder) {
    ConsoleProcess console(consolePath());
    ASSERT_NO_FATAL_FAILURE(startDiscovery(console));
    Announcer first;
    Announcer second;
    // As text, .20 sorts after .100.
    const std::string twenty = "HOST_SERVER_IP:10.0.0.20\r\nHOST_SERVER_PORT:9600\r\n";
    const std::string hundred = "HOST_SERVER_IP:10.0.0.100\r\nHOST_SERVER_PORT:9600\r\n";
    // Three and two datagrams make up the five. The reader that announces first is listed second,
    // so arrival order cannot pass for the sorted one.
    first.announce(twenty);
    second.announce(hundred);
    first.announce(twenty);
    second.announce(hundred);
    first.announce(twenty);

    EXPECT_EQ(console.wait(20s), 1);
    EXPECT_EQ(console.output(), kQuestion + kWaiting + kCountdown +                  //
                                    frame(1) + "IP:10.0.0.100\r\nPORT:9600\r\n\n" +  //
                                    frame(2) + "IP:10.0.0.20\r\nPORT:9600\r\n\n" +   //
                                    kClosingLine + kAddressPrompt + kAfterPrompt);
}

TEST(Discovery, WhateverReachesThePortCountsAndOnlyTheBufferIsRead) {
    ConsoleProcess console(consolePath());
    ASSERT_NO_FATAL_FAILURE(startDiscovery(console));
    Announcer reader;
    const std::string head = "MAC:01\n";
    // The head takes 7 bytes, and the LF with "MAC:02" another 7, so the buffer ends exactly after
    // "MAC:02". The rest of that line and the address after it must not show up.
    const std::string longer = head + std::string(kAnnouncementBufferSize - head.size() - 7, '.') +
                               "\nMAC:02" + "-cut-off\nHOST_SERVER_IP:never.read\n";
    reader.announce(longer);
    // The zero byte ends the text, so the port behind it is missing from the expected block.
    reader.announce("HOST_SERVER_IP:10.0.0.1\nMAC:03\0HOST_SERVER_PORT:1\n"s);
    // Has no known label, yet uses up one of the five and gives an empty block, which sorts first
    // and gets frame 1.
    reader.announce("nothing to see\n");
    reader.sendDirect("MAC:04\n");
    // This block is only the beginning of the first datagram's block, so the two stay separate and
    // the shorter sorts first.
    reader.announce("MAC:01\n");

    EXPECT_EQ(console.wait(20s), 1);
    EXPECT_EQ(console.output(), kQuestion + kWaiting + kCountdown +         //
                                    frame(1) + "\n" +                       //
                                    frame(2) + "IP:10.0.0.1\nMAC:03\n\n" +  //
                                    frame(3) + "MAC:01\n\n" +               //
                                    frame(4) + "MAC:01\nMAC:02\n\n" +       //
                                    frame(5) + "MAC:04\n\n" +               //
                                    kClosingLine + kAddressPrompt + kAfterPrompt);
}

TEST(Discovery, EscapeSequencesNeverReachTheTerminal) {
    ConsoleProcess console(consolePath());
    ASSERT_NO_FATAL_FAILURE(startDiscovery(console));
    Announcer reader;
    // Would clear the screen, home the cursor and overwrite the address on a real terminal.
    const std::string hostile =
        "HOST_SERVER_IP:10.0.0.7\x1b[2J\x1b[H\r10.6.6.6\r\nMAC:\x1b]0;t\x07\x7f\r\n";
    for (int i = 0; i < 5; ++i) reader.announce(hostile);

    EXPECT_EQ(console.wait(20s), 1);
    const std::string out = console.output();
    // Checked apart from the exact text, so that a raw escape byte is reported as such wherever it
    // stands in the output.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out, kQuestion + kWaiting + kCountdown + frame(1) +
                       "IP:10.0.0.7\\x1b[2J\\x1b[H\\x0d10.6.6.6\r\nMAC:\\x1b]0;t\\x07\\x7f\r\n\n" +
                       kClosingLine + kAddressPrompt + kAfterPrompt);
}

TEST(Discovery, NoAnnouncementEndsTheConsoleAfterTheTimeOut) {
    ConsoleProcess console(consolePath());
    ASSERT_NO_FATAL_FAILURE(startDiscovery(console));

    // Allows more time than the tests with announcements, as the console has to sit out its own
    // time-out first.
    EXPECT_EQ(console.wait(25s), 1);
    // The console ends here without asking for an address, so neither a countdown nor a prompt
    // follows.
    EXPECT_EQ(console.output(), kQuestion + kWaiting + "IP address not found.\n");
    EXPECT_EQ(console.error(), "");
}

TEST(Discovery, PortAlreadyHeldFailsTheBind) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    // A holder willing to share: only a console that asked for address reuse could bind now.
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to every local address, the holder conflicts with whichever one the console binds on
    // this port.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kDiscoveryPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
        << std::strerror(errno);

    // startDiscovery would not do here: it waits for the text that follows a successful join,
    // which never comes.
    ConsoleProcess console(consolePath());
    console.write("y\n");
    console.closeInput();
    EXPECT_EQ(console.wait(10s), 1);
    EXPECT_EQ(console.output(), kQuestion);
    // The message is built from the expected errno, so the test does not depend on the C library's
    // wording.
    EXPECT_EQ(console.error(), "bind: "s + std::strerror(EADDRINUSE) + "\n");
    ::close(holder);
}

TEST(Discovery, NoMulticastRouteFailsTheJoin) {
    // Has to happen before the console starts, since the join looks for an interface through the
    // routes present at that moment.
    ASSERT_TRUE(removeMulticastRoute());

    ConsoleProcess console(consolePath());
    console.write("y\n");
    console.closeInput();
    EXPECT_EQ(console.wait(10s), 1);
    EXPECT_EQ(console.output(), kQuestion);
    // On Linux a join that finds no interface for the group fails with ENODEV.
    EXPECT_EQ(console.error(), "setsockopt: IP_ADD_MEMBERSHIP: "s + std::strerror(ENODEV) + "\n");
}

}  // namespace
