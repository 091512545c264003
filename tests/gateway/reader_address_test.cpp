// Readers as the command line and the configuration file give them: addresses, host names and
// identities, the names an unnamed reader gets, and the texts that are no reader.
#include "gateway/reader_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ReaderArgument, Texts) {
    // In refused rows name, address and port are fillers, since the loop compares them only after
    // a successful parse.
    struct Case {
        const char* text;
        bool good;
        const char* name;
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1:9600", "127.0.0.1", 9600},
        {"127.0.0.1:1", true, "127.0.0.1:1", "127.0.0.1", 1},
        {"192.168.1.20:65535", true, "192.168.1.20:65535", "192.168.1.20", 65535},
        {"dock-1=127.0.0.1", true, "dock-1", "127.0.0.1", 9600},
        {"A.b_C-9=10.1.2.3:7000", true, "A.b_C-9", "10.1.2.3", 7000},
        {"0.0.0.0", true, "0.0.0.0:9600", "0.0.0.0", 9600},
        {"[::1]", true, "[::1]:9600", "::1", 9600},
        {"dock-1=[fd00::7]:9601", true, "dock-1", "fd00::7", 9601},
        {"localhost", true, "localhost:9600", "localhost", 9600},
        {"reader.local:9700", true, "reader.local:9700", "reader.local", 9700},
        {"r=rack-2.site_a.example", true, "r", "rack-2.site_a.example", 9600},
        {"", false, "", "", 0},
        {"127.0.0.1:0", false, "", "", 0},
        {"127.0.0.1:65536", false, "", "", 0},
        {"127.0.0.1:+80", false, "", "", 0},
        {"127.0.0.1:80:81", false, "", "", 0},
        {"127.0.0.01", false, "", "", 0},
        {"127.1", false, "", "", 0},
        {"256.0.0.1", false, "", "", 0},
        {" 127.0.0.1", false, "", "", 0},
        {"::1", false, "", "", 0},
        {"[fd00::1", false, "", "", 0},
        {"[fd00::1]9600", false, "", "", 0},
        {"[127.0.0.1]", false, "", "", 0},
        {"[]", false, "", "", 0},
        {"-reader", false, "", "", 0},
        {"reader..local", false, "", "", 0},
        {"reader.local.", false, "", "", 0},
        {"a:b=127.0.0.1", false, "", "", 0},
        {"a=b=127.0.0.1", false, "", "", 0},
        {"=127.0.0.1", false, "", "", 0},
        {"dock/1=127.0.0.1", false, "", "", 0},
        {"dock-1=", false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReaderAddress reader;
        // A recognisable value set beforehand shows whether a refused text has changed the
        // caller's reader name.
        reader.name = "sentinel";
        std::string why;
        const bool good = parseReaderArgument(c.text, reader, why);
        EXPECT_EQ(good, c.good);
        // Branches on what the parser returned, so a row with an unexpected result still gets the
        // checks that suit that result.
        if (good) {
            EXPECT_EQ(reader.name, c.name);
            EXPECT_EQ(reader.address, c.address);
            EXPECT_EQ(reader.port, c.port);
            EXPECT_EQ(reader.by, ReaderBy::Address);
            EXPECT_EQ(why, "");
        } else {
            EXPECT_EQ(reader.name, "sentinel");
            EXPECT_NE(why, "");
        }
    }
}

// A host name is at most 253 characters in labels of at most 63: each bound taken, the next
// character past it refused.
TEST(ReaderArgument, HostNameBounds) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    struct Case {
        std::string host;
        bool good;
    };
    // Each refused row breaks one bound only. A label of 64 stays far below 253 in total, and the
    // extra "b" makes the last label 62, still allowed, while the whole reaches 254.
    const Case cases[] = {
        {label63, true},
        {label63 + "a", false},
        {"r." + label63 + ".local", true},
        {"r." + label63 + "a.local", false},
        {longest, true},
        {longest + "b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.host.size()) + " characters: " + c.host);
        ReaderAddress reader;
        std::string why;
        // The port suffix does not count towards the host's length: the longest host makes a text
        // of 258 characters and must still pass.
        EXPECT_EQ(parseReaderArgument(c.host + ":9700", reader, why), c.good) << why;
        if (c.good) {
            EXPECT_EQ(reader.address, c.host);
            EXPECT_EQ(reader.port, 9700);
        }
    }
}

// A mac: or serial: prefix says who the reader is instead of where, so by and identity are filled
// and the address stays empty.
TEST(ReaderArgument, Identities) {
    struct Case {
        const char* text;
        bool good;
        ReaderBy by;
        const char* identity;
        const char* name;
        const char* why;  // part of the reason when refused
    };
    // A MAC is stored in upper case with colons, whichever single separator it came with; mixed
    // separators are refused. A serial is stored unchanged, but a name derived from it has
    // unsuitable characters replaced: "SIM 7/a" keeps its space and slash as identity and becomes
    // "SIM_7_a" as name.
    const Case cases[] = {
        {"dock-1=mac:AA:BB:CC:DD:EE:FF", true, ReaderBy::Mac, "AA:BB:CC:DD:EE:FF", "dock-1", ""},
        {"mac:02-00-00-52-46-0a", true, ReaderBy::Mac, "02:00:00:52:46:0A", "02:00:00:52:46:0A",
         ""},
        {"dock-1=serial:SN123", true, ReaderBy::Serial, "SN123", "dock-1", ""},
        {"serial:SIM 7/a", true, ReaderBy::Serial, "SIM 7/a", "SIM_7_a", ""},
        {"dock-1=mac:ZZ", false, ReaderBy::Address, "", "", "'ZZ' is no MAC"},
        {"mac:AA:BB:CC:DD:EE", false, ReaderBy::Address, "", "", "is no MAC"},
        {"mac:AA:BB-CC:DD:EE:FF", false, ReaderBy::Address, "", "", "is no MAC"},
        {"mac:AA:BB:CC:DD:EE:FG", false, ReaderBy::Address, "", "", "is no MAC"},
        {"serial:", false, ReaderBy::Address, "", "", "an empty serial"},
        {"serial:a\tb", false, ReaderBy::Address, "", "", "control characters"},
        {"serial:a\x7F", false, ReaderBy::Address, "", "", "control characters"},
        {"serial:a\x1Fz", false, ReaderBy::Address, "", "", "control characters"},
        {"serial:~ok", true, ReaderBy::Serial, "~ok", "_ok", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReaderAddress reader;
        reader.name = "sentinel";
        std::string why;
        EXPECT_EQ(parseReaderArgument(c.text, reader, why), c.good);
        if (c.good) {
            EXPECT_EQ(reader.by, c.by);
            EXPECT_EQ(reader.identity, c.identity);
            EXPECT_EQ(reader.name, c.name);
            EXPECT_EQ(reader.address, "");
        } else {
            EXPECT_EQ(reader.name, "sentinel");
            // Looks for a fragment, so the rest of the message can be reworded without breaking
            // the test.
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// The round trip holds because these texts are already in the stored form, with the port given and
// the MAC in upper case with colons. A MAC typed with dashes would not come back as typed.
TEST(ReaderArgument, WrittenOutAsGiven) {
    for (const char* text : {"127.0.0.1:9600", "[::1]:9601", "reader.local:9600",
                             "mac:AA:BB:CC:DD:EE:FF", "serial:SN123"}) {
        SCOPED_TRACE(text);
        ReaderAddress reader;
        std::string why;
        // A refused text ends the whole test here, as there would be no parsed reader to write
        // out.
        ASSERT_TRUE(parseReaderArgument(text, reader, why)) << why;
        EXPECT_EQ(readerLocationText(reader), text);
    }
}

}  // namespace
