// Standard error for the journal: each line with its priority, and only when JOURNAL_STREAM
// names the descriptor.
#include "logger/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

// The number in angle brackets is the syslog level that the journal reads from the head of a line:
// 3 error, 4 warning, 6 information. The wording alone does not decide it: "cannot connect" from a
// reader is 4, while "cannot open" behind the program's own name is 3.
TEST(JournalStream, EachLineCarriesItsPriority) {
    std::ostringstream err;
    {
        // The inner block bounds the life of the prefixes, so the write after it meets the stream
        // as it was.
        JournalPrefixes prefixes(err);
        err << "reader dock-1: connected (SIM)\n"
            << "reader dock-2: cannot connect (Connection refused); retrying in 1 s\n"
            << "mqtt: lost the broker at 127.0.0.1:1883 (x); retrying in 0.5 s\n"
            << "mqtt: 3 held reads and events could not go out\n"
            << "post: 12 records held could not be delivered to http://127.0.0.1:80\n"
            << "post: cannot deliver to http://127.0.0.1:80 (answered 503); holding 4 records\n"
            << "rfid-log: cannot open /x: Permission denied\n"
            << "rfid-log: reload refused: f.toml:1:1: unknown key 'x'; the running goes on\n"
            << "reloaded f.toml: 2 readers (0 added, 0 removed, 0 restarted, 2 unchanged)\n"
            << "summary: 1.0 s, 3 reads" << std::flush;
        // std::flush has run by now, yet the text without its newline must still be held back.
        EXPECT_EQ(err.str().find("summary"), std::string::npos) << "a line waits for its end";
        err << "\n";
    }
    EXPECT_EQ(err.str(),
              "<6>reader dock-1: connected (SIM)\n"
              "<4>reader dock-2: cannot connect (Connection refused); retrying in 1 s\n"
              "<4>mqtt: lost the broker at 127.0.0.1:1883 (x); retrying in 0.5 s\n"
              "<4>mqtt: 3 held reads and events could not go out\n"
              "<4>post: 12 records held could not be delivered to http://127.0.0.1:80\n"
              "<4>post: cannot deliver to http://127.0.0.1:80 (answered 503); holding 4 records\n"
              "<3>rfid-log: cannot open /x: Permission denied\n"
              "<3>rfid-log: reload refused: f.toml:1:1: unknown key 'x'; the running goes on\n"
              "<6>reloaded f.toml: 2 readers (0 added, 0 removed, 0 restarted, 2 unchanged)\n"
              "<6>summary: 1.0 s, 3 reads\n");
    err << "after\n";
    // A newline directly before the word shows that no "<6>" came between them.
    EXPECT_NE(err.str().find("\nafter\n"), std::string::npos) << "the stream is given back";
}

// /dev/null opens on any host and has a device and inode of its own to compare with.
TEST(JournalStream, OnlyTheDescriptorThatJournalStreamNames) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // JOURNAL_STREAM holds device and inode as decimal numbers with a colon between.
    const std::string names = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    EXPECT_TRUE(isJournalStream(fd, names.c_str()));
    // A null pointer is what getenv gives when the variable is not set.
    EXPECT_FALSE(isJournalStream(fd, nullptr));
    // Well formed, but the numbers of some other file.
    EXPECT_FALSE(isJournalStream(fd, "1:2"));
    EXPECT_FALSE(isJournalStream(fd, "nonsense"));
    ::close(fd);
}

}  // namespace
