// What the logger makes of the readers' announcements: the reader each one names, who is
// found by MAC or serial, and which readers an announcement brings back.
#include "gateway/announcements.h"

#include <gtest/gtest.h>

namespace {

std::string datagram(const std::string& ip, const std::string& port, const std::string& mac,
                     const std::string& serial) {
    return "HOST_SERVER_IP:" + ip + "\nHOST_SERVER_PORT:" + port + "\nMAC:" + mac +
           "\nRFID_READER_INFORMATION:" + serial + "\n";
}

TEST(Announcements, TheReaderADatagramNames) {
    struct Case {
        std::string datagram;
        bool good;
        Announcement expected;
    };
    const Case cases[] = {
        {datagram("127.0.0.2", "9601", "02:00:00:52:46:0a", "SIM-A"),
         true,
         {"127.0.0.2", 9601, "02:00:00:52:46:0A", "SIM-A"}},
        // Written out in the one form they are compared in; a blank or CR around a value goes.
        {datagram(" 0:0::1\r", "9600", "", "SIM-6"), true, {"::1", 9600, "", "SIM-6"}},
        // No address in it: the sender's; no port: the readers' own.
        {"MAC:02:00:00:52:46:0b\nRFID_READER_INFORMATION:S\n",
         true,
         {"127.0.0.9", 9600, "02:00:00:52:46:0B", "S"}},
        {datagram("127.0.0.2", "1", "", "S"), true, {"127.0.0.2", 1, "", "S"}},
        {datagram("127.0.0.2", "65535", "", "S"), true, {"127.0.0.2", 65535, "", "S"}},
        {datagram("127.0.0.2", "65536", "", "S"), false, {}},
        {datagram("127.0.0.2", "0", "", "S"), false, {}},
        // A label given twice: the first one counts.
        {datagram("127.0.0.2", "9601", "", "SIM-A") + "HOST_SERVER_IP:127.0.0.3\n" +
             "HOST_SERVER_PORT:9602\nRFID_READER_INFORMATION:SIM-B\n",
         true,
         {"127.0.0.2", 9601, "", "SIM-A"}},
        {datagram("127.0.0.2", "http", "", "S"), false, {}},
        {datagram("reader.local", "9600", "", "S"), false, {}},
        {"nothing of a reader", true, {"127.0.0.9", 9600, "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        Announcement got{"sentinel", 1, "sentinel", "sentinel"};
        EXPECT_EQ(readAnnouncement(c.datagram, "127.0.0.9", got), c.good);
        const Announcement& want =
            c.good ? c.expected : Announcement{"sentinel", 1, "sentinel", "sentinel"};
        EXPECT_EQ(got.ip, want.ip);
        EXPECT_EQ(got.port, want.port);
        EXPECT_EQ(got.mac, want.mac);
        EXPECT_EQ(got.serial, want.serial);
    }
}

TEST(Announcements, TheBookKeepsTheLastAddressOfEachIdentity) {
    AnnouncementBook book;
    EXPECT_EQ(book.find(ReaderBy::Serial, "SIM-A"), nullptr);
    EXPECT_TRUE(book.heard({"127.0.0.1", 9600, "02:00:00:52:46:0A", "SIM-A"}));
    EXPECT_FALSE(book.heard({"127.0.0.1", 9600, "02:00:00:52:46:0A", "SIM-A"}));
    ASSERT_NE(book.find(ReaderBy::Mac, "02:00:00:52:46:0A"), nullptr);
    EXPECT_EQ(book.find(ReaderBy::Mac, "02:00:00:52:46:0A")->ip, "127.0.0.1");
    // Moved: found at its new address by either identity.
    EXPECT_TRUE(book.heard({"127.0.0.2", 9600, "02:00:00:52:46:0A", "SIM-A"}));
    EXPECT_EQ(book.find(ReaderBy::Serial, "SIM-A")->ip, "127.0.0.2");
    EXPECT_EQ(book.find(ReaderBy::Mac, "02:00:00:52:46:0A")->ip, "127.0.0.2");
    EXPECT_EQ(book.find(ReaderBy::Serial, "SIM-B"), nullptr);
    EXPECT_EQ(book.find(ReaderBy::Address, "SIM-A"), nullptr);
}

TEST(Announcements, WhichReadersAnAnnouncementIsFrom) {
    const Announcement heard{"127.0.0.2", 9601, "02:00:00:52:46:0A", "SIM-A"};
    struct Case {
        const char* reader;
        bool from;
    };
    const Case cases[] = {
        {"127.0.0.2:9601", true},         {"127.0.0.2", false},
        {"127.0.0.3:9601", false},        {"mac:02:00:00:52:46:0a", true},
        {"mac:02:00:00:52:46:0b", false}, {"serial:SIM-A", true},
        {"serial:sim-a", false},          {"reader.local:9601", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        ReaderAddress reader;
        std::string why;
        ASSERT_TRUE(parseReaderArgument(c.reader, reader, why)) << why;
        EXPECT_EQ(announces(heard, reader), c.from);
    }
    ReaderAddress v6;
    std::string why;
    ASSERT_TRUE(parseReaderArgument("[0::1]", v6, why));
    EXPECT_TRUE(announces({"::1", 9600, "", ""}, v6));
}

}  // namespace
