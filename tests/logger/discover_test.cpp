// What --discover makes of announcements, without sockets.
#include "logger/discover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_format.h"
#include "tests/support/record_parsers.h"

namespace {

TEST(Discovered, FieldsOfAnAnnouncement) {
    struct Case {
        std::string datagram;
        DiscoveredReader expected;
    };
    const Case cases[] = {
        {"HOST_SERVER_IP:127.0.0.2\nHOST_SERVER_PORT:9600\nMAC:02:00:00:52:46:01\n"
         "RFID_READER_INFORMATION:SIM-0002\n",
         {"127.0.0.2", "9600", "02:00:00:52:46:01", "SIM-0002", "127.0.0.9"}},
        // CR LF line ends, commas, a label twice (the first counts), lines not recognised.
        {"MAC:02,00,00\r\nHOST_SERVER_IP:10.0.0.1\r\nHOST_SERVER_IP:10.0.0.2\r\nip:x\r\n",
         {"10.0.0.1", "", "020000", "", "127.0.0.9"}},
        {"nothing here", {"", "", "", "", "127.0.0.9"}},
        {std::string("HOST_SERVER_PORT:1\0MAC:cut", 26), {"", "1", "", "", "127.0.0.9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.datagram));
        const DiscoveredReader r = discoveredFromAnnouncement(c.datagram, "127.0.0.9");
        EXPECT_EQ(r.ip, c.expected.ip);
        EXPECT_EQ(r.port, c.expected.port);
        EXPECT_EQ(r.mac, c.expected.mac);
        EXPECT_EQ(r.serial, c.expected.serial);
        EXPECT_EQ(r.from, c.expected.from);
    }
}

// What an announcement can put into a record: a CR inside a value survives the trimming of the
// line's ends, and the CSV record must still read back as one row of five fields.
TEST(Discovered, ACarriageReturnInsideAnAnnouncedValueReadsBackFromTheCsvRecord) {
    const DiscoveredReader r = discoveredFromAnnouncement(
        "HOST_SERVER_IP:127.0.0.2\r\nHOST_SERVER_PORT:96\r00\r\nMAC:02:00\r:00\r\n"
        "RFID_READER_INFORMATION:SIM\r0002\r\n",
        "127.0.0.9");
    ASSERT_EQ(r.serial, "SIM\r0002");
    std::string csv;
    appendDiscoveredCsvHeader(csv);
    appendDiscoveredRecord(OutputFormat::Csv, r, csv);
    CsvRows rows;
    ASSERT_NO_THROW(rows = parseCsv(csv)) << testing::PrintToString(csv);
    ASSERT_EQ(rows.size(), 2u) << testing::PrintToString(csv);
    EXPECT_EQ(rows[1], (std::vector<std::string>{"127.0.0.2", "96\r00", "02:00\r:00", "SIM\r0002",
                                                 "127.0.0.9"}));
}

TEST(Discovered, SortedByAddressAsANumberAndDistinct) {
    std::vector<DiscoveredReader> readers = {
        {"127.0.0.100", "9600", "m", "s", "127.0.0.100"},
        {"127.0.0.20", "9600", "m", "s", "127.0.0.20"},
        {"not-an-address", "1", "", "", "127.0.0.5"},
        {"127.0.0.20", "9600", "m", "s", "127.0.0.20"},
        {"127.0.0.3", "10000", "m", "s", "127.0.0.3"},
        {"127.0.0.3", "9601", "m", "s", "127.0.0.3"},
        {"9.255.255.255", "9600", "m", "s", "127.0.0.7"},
        // Five digits are a port number; six are text, after the numbers and in text order.
        {"127.0.0.4", "123456", "m", "s", "127.0.0.4"},
        {"127.0.0.4", "+1", "m", "s", "127.0.0.4"},
        {"127.0.0.4", "65535", "m", "s", "127.0.0.4"},
    };
    sortDistinctReaders(readers);
    std::vector<std::string> order;
    for (const auto& r : readers) order.push_back(r.ip + ":" + r.port);
    EXPECT_EQ(order, (std::vector<std::string>{"9.255.255.255:9600", "127.0.0.3:9601",
                                               "127.0.0.3:10000", "127.0.0.4:65535", "127.0.0.4:+1",
                                               "127.0.0.4:123456", "127.0.0.20:9600",
                                               "127.0.0.100:9600", "not-an-address:1"}));
}

}  // namespace
