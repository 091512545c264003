/*
 * Feeds datagram text to blockFromAnnouncement and compares the block it returns byte for byte.
 * One table pairs datagrams with expected blocks; two of its entries are built from
 * kAnnouncementBufferSize, so they stay on the limit when that constant changes. Two further tests
 * compare blocks with each other, because the listing merges announcements only when their blocks
 * are equal.
 */
#include "discovery/announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/discovery_constants.h"

namespace {

using namespace std::string_literals;

// Filled by position, so the order of the fields matters. The datagram is a std::string because it
// may hold zero bytes, which a C string could not carry.
struct Case {
    const char* name;
    std::string datagram;
    std::string block;
};

// The text of a datagram of exactly kAnnouncementBufferSize bytes whose last line is cut
// by the buffer's end in the middle of its value, followed by more that is never read.
std::string overlongDatagram() {
    const std::string head = "HOST_SERVER_IP:10.1.2.3\n";
    const std::string tail = "MAC:abc";
    // The head takes 24 bytes, the tail 7 and the LF before the tail 1, so the filler is the
    // buffer size less 32. The line of x has no label and leaves no trace in the block.
    std::string text = head +
                       std::string(kAnnouncementBufferSize - head.size() - tail.size() - 1, 'x') +
                       "\n" + tail;
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(text.size(), kAnnouncementBufferSize);
    return text + "def\nHOST_SERVER_PORT:9600\n";
}

std::string fullBufferDatagram() {
    const std::string head = "MAC:";
    // The label and its value fill the buffer to the last byte, so a reader that reserves room for
    // a terminator would lose the final 7.
    const std::string value(kAnnouncementBufferSize - head.size(), '7');
    return head + value;
}

std::vector<Case> cases() {
    // The s suffix on the entries with a zero byte keeps what follows that byte; a plain literal
    // would stop there and the case would prove nothing. In the comma case,
    // "HOST_SERVER,_IP:1,0.0.1" first becomes "HOST_SERVER_IP:10.0.1", which is then recognised.
    return {
        {"all four labels with LF",
         "HOST_SERVER_IP:192.168.1.100\nHOST_SERVER_PORT:9600\nMAC:00-11-22-33-44-55\n"
         "RFID_READER_INFORMATION:SN0042\n",
         "IP:192.168.1.100\nPORT:9600\nMAC:00-11-22-33-44-55\nMANUFACTURE NUMBER:SN0042\n"},
        {"CR LF line ends keep their CR", "HOST_SERVER_IP:10.0.0.5\r\nMAC:AA-BB\r\n",
         "IP:10.0.0.5\r\nMAC:AA-BB\r\n"},
        {"lower-case and indented labels are dropped",
         "host_server_ip:1.2.3.4\n HOST_SERVER_IP:1.2.3.4\nmac:aa\n\tMAC:bb\n"
         "Rfid_Reader_Information:x\n",
         ""},
        {"PORT is not taken for IP nor IP for PORT",
         "HOST_SERVER_PORT:9600\nHOST_SERVER_IP:1.2.3.4\nHOST_SERVER_PORTS:1\n"
         "HOST_SERVER_IP 5.6.7.8\n",
         "PORT:9600\nIP:1.2.3.4\n"},
        {"a MAC with commas is shown without them", "MAC:00,11,22,33,44,55\n",
         "MAC:001122334455\n"},
        {"commas go before labels are tested", "HOST_SERVER,_IP:1,0.0.1\n", "IP:10.0.1\n"},
        {"no recognised line gives an empty block", "hello\nREADER\n\n", ""},
        {"an empty datagram gives an empty block", "", ""},
        {"a zero byte ends the text",
         "HOST_SERVER_IP:1.2.3.4\nMAC:aa\0bb\nHOST_SERVER_PORT:9600\n"s, "IP:1.2.3.4\nMAC:aa\n"},
        {"a leading zero byte leaves nothing", "\0MAC:aa\n"s, ""},
        {"more than the buffer: the text ends with it", overlongDatagram(),
         "IP:10.1.2.3\nMAC:abc\n"},
        {"a full buffer without a zero byte is kept whole", fullBufferDatagram(),
         fullBufferDatagram() + "\n"},
        {"every occurrence of a label is rewritten",
         "HOST_SERVER_IP:HOST_SERVER_1\nRFID_READER_INFORMATION:RFID_READER_INFORMATION\n",
         "IP:1\nMANUFACTURE NUMBER:MANUFACTURE NUMBER\n"},
        {"a MAC line is never rewritten", "MAC:HOST_SERVER_RFID_READER_INFORMATION\n",
         "MAC:HOST_SERVER_RFID_READER_INFORMATION\n"},
        {"a label twice gives two lines, in datagram order",
         "MAC:2\nJUNK\nHOST_SERVER_IP:9.9.9.9\nMAC:1\n", "MAC:2\nIP:9.9.9.9\nMAC:1\n"},
        {"a label alone and a last line without LF", "MAC:\nRFID_READER_INFORMATION:7",
         "MAC:\nMANUFACTURE NUMBER:7\n"},
        {"control bytes in a value reach the block as received", "HOST_SERVER_IP:\x1b[2J1.2.3.4\n",
         "IP:\x1b[2J1.2.3.4\n"},
    };
}

TEST(AnnouncementTest, BlocksFromDatagrams) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blockFromAnnouncement(c.datagram), c.block);
    }
}

TEST(AnnouncementTest, LineEndsMakeDifferentBlocks) {
    // The CR stays in the block, so the same values sent with other line ends make a second entry
    // in the listing.
    EXPECT_NE(blockFromAnnouncement("HOST_SERVER_IP:1.2.3.4\nMAC:aa\n"),
              blockFromAnnouncement("HOST_SERVER_IP:1.2.3.4\r\nMAC:aa\r\n"));
}

TEST(AnnouncementTest, UnrecognisedLinesDoNotMakeBlocksDiffer) {
    // Neither the value nor the position of a dropped line may leave a mark, or a changing counter
    // would list one reader repeatedly.
    EXPECT_EQ(blockFromAnnouncement("HOST_SERVER_IP:1.2.3.4\nUPTIME:5\n"),
              blockFromAnnouncement("UPTIME:77\nHOST_SERVER_IP:1.2.3.4\n"));
}

}  // namespace
