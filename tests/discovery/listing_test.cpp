/*
 * Checks the steps between collected blocks and the printed list: sortDistinctBlocks orders the
 * raw blocks in place and drops repeats, visibleBlock spells out control bytes, and printListing
 * writes numbered frames with a closing line. Sorting works on the raw bytes and escaping happens
 * only on output, so two blocks that look alike on screen can both be listed. Everything runs in
 * memory, with a string stream in place of the terminal.
 */
#include "discovery/listing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Blocks = std::vector<std::string>;

TEST(ListingTest, SortsByteWiseAndDropsDuplicates) {
    struct Case {
        const char* name;
        Blocks in;
        Blocks out;
    };
    // The first differing byte decides: of .100, .20 and .3 the order is 1, 2, 3, whatever the
    // numeric value. LF (0x0a) puts "IP:1\n" before "IP:1\r\n" (0x0d), and a raw escape byte
    // (0x1b) comes before a backslash (0x5c).
    const std::vector<Case> cases = {
        {"addresses sort as text",
         {"IP:192.168.1.20\n", "IP:192.168.1.100\n", "IP:192.168.1.3\n"},
         {"IP:192.168.1.100\n", "IP:192.168.1.20\n", "IP:192.168.1.3\n"}},
        {"duplicates apart from each other collapse",
         {"IP:2\n", "IP:1\n", "IP:2\n", "IP:1\n", "IP:2\n"},
         {"IP:1\n", "IP:2\n"}},
        {"a prefix sorts first and an empty block before all",
         {"IP:1\nMAC:a\n", "IP:1\n", "", ""},
         {"", "IP:1\n", "IP:1\nMAC:a\n"}},
        {"bytes compare unsigned", {"IP:\xc3\xa9\n", "IP:z\n"}, {"IP:z\n", "IP:\xc3\xa9\n"}},
        {"CR LF and LF blocks stay apart", {"IP:1\r\n", "IP:1\n"}, {"IP:1\n", "IP:1\r\n"}},
        // An escape byte and its escaped spelling look alike on screen but are different
        // announcements; both are kept.
        {"raw blocks decide, not what is shown",
         {"IP:\\x1b\n", "IP:\x1b\n", "IP:\\x1b\n"},
         {"IP:\x1b\n", "IP:\\x1b\n"}},
        {"nothing stays nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sorting changes its argument, so it gets a copy and the table entry stays as written.
        Blocks blocks = c.in;
        sortDistinctBlocks(blocks);
        EXPECT_EQ(blocks, c.out);
    }
}

TEST(ListingTest, VisibleBlockEscapesControlBytes) {
    struct Case {
        std::string in;
        std::string shown;
    };
    // LF and tab pass, and CR passes only directly before LF: in "\r\r\n" the first is escaped and
    // the second kept. C1 controls in UTF-8, C2 80 to C2 9F, are escaped as both bytes, while C2
    // A0 passes. The literal before "2J" is split because the hex escape would otherwise take in
    // the 2.
    const std::vector<Case> cases = {
        {"IP:1.2.3.4\nMAC:a\n", "IP:1.2.3.4\nMAC:a\n"},
        {"IP:1.2.3.4\r\nMAC:a\r\n", "IP:1.2.3.4\r\nMAC:a\r\n"},
        {"IP:\x1b[2J\x1b[1;1H9.9.9.9\n", "IP:\\x1b[2J\\x1b[1;1H9.9.9.9\n"},
        {"IP:1.2.3.4\r9.9.9.9\n", "IP:1.2.3.4\\x0d9.9.9.9\n"},
        {"IP:1\r\r\n", "IP:1\\x0d\r\n"},
        {"IP:1\r", "IP:1\\x0d"},
        {"MAC:a\tb\n", "MAC:a\tb\n"},
        {"MAC:\x01\x07\x08\x0b\x0c\x1f\x7f\n", "MAC:\\x01\\x07\\x08\\x0b\\x0c\\x1f\\x7f\n"},
        {"MAC:\0x\n"s, "MAC:\\x00x\n"},
        {"MAC: ~\xc3\xa9\n", "MAC: ~\xc3\xa9\n"},
        {"IP:\xc2\x9b"
         "2J\xc2\x80\xc2\x9f\xc2\xa0\n",
         "IP:\\xc2\\x9b"
         "2J\\xc2\\x80\\xc2\\x9f\xc2\xa0\n"},
        {"IP:\xc2\x7f\n", "IP:\xc2\\x7f\n"},  // just below the C1 range
        {"IP:\xc2", "IP:\xc2"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(visibleBlock(c.in), c.shown);
    }
}

TEST(ListingTest, PrintsNumberedFramesAndClosingLine) {
    std::ostringstream out;
    // The empty block still uses up number 1 and prints as a bare empty line.
    printListing({"", "IP:1.2.3.4\nPORT:9600\n", "IP:5.6.7.8\r\n"}, out);
    EXPECT_EQ(out.str(),
              "###########    1    ###########\n"
              "\n"
              "###########    2    ###########\n"
              "IP:1.2.3.4\nPORT:9600\n\n"
              "###########    3    ###########\n"
              "IP:5.6.7.8\r\n\n"
              "###############################\n");
}

TEST(ListingTest, EmptyListPrintsOnlyTheClosingLine) {
    std::ostringstream out;
    printListing({}, out);
    EXPECT_EQ(out.str(), "###############################\n");
}

TEST(ListingTest, FramesFromTenOnAreOneLonger) {
    Blocks blocks;
    // Already in numeric order, which is not byte order: sorted, MAC:10 would follow MAC:1.
    // Finding it in frame 11 shows that printListing keeps the order it is given.
    for (int i = 0; i < 11; ++i) blocks.push_back("MAC:" + std::to_string(i) + "\n");
    std::ostringstream out;
    printListing(blocks, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("\n###########    9    ###########\nMAC:8\n\n"), std::string::npos);
    EXPECT_NE(text.find("\n###########    10    ###########\nMAC:9\n\n"), std::string::npos);
    EXPECT_NE(text.find("\n###########    11    ###########\nMAC:10\n\n"
                        "###############################\n"),
              std::string::npos);
    // 11 + 4 + 2 + 4 + 11 characters; a one-digit number gives 31, as the padding does not shrink.
    EXPECT_EQ(std::string("###########    10    ###########").size(), 32u);
}

TEST(ListingTest, RawControlBytesNeverReachTheStream) {
    std::ostringstream out;
    // Passes raw blocks straight in, so the escaping must happen inside printListing and not be
    // left to its caller.
    printListing({"IP:\x1b]0;x\x07\x1b[2K\r1.2.3.4\x7f\n", "IP:5.6.7.8\r\n"}, out);
    const std::string text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
    EXPECT_NE(text.find("IP:\\x1b]0;x\\x07\\x1b[2K\\x0d1.2.3.4\\x7f\n"), std::string::npos);
    EXPECT_NE(text.find("IP:5.6.7.8\r\n"), std::string::npos);
}

}  // namespace
