// The --tags file is written whole or not at all: a failure at the end keeps the last good
// file, leaves no temporary file behind and names the failing call's own reason.
#include "records/tag_list_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/record_parsers.h"
#include "tests/support/test_support.h"

namespace {

std::unique_ptr<TagTable> tableOf(std::size_t tags) {
    auto table = std::make_unique<TagTable>();
    for (std::uint32_t i = 0; i < tags; ++i) {
        TagReport report;
        report.antennaMask = 1;
        report.pc[0] = 0x30;
        const std::string epc(reinterpret_cast<const char*>(&i), sizeof i);
        report.epc = epc;
        std::copy_n("-60", 3, report.rssi);
        table->add(makeTagRead(report, 1797912600LL * 1000000 + i, 0));
    }
    return table;
}

std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t filesIn(const std::string& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

TEST(TagListFile, ReplacesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.file("tags.csv");
    std::ofstream(path) << "an older list\n";
    std::string error;
    ASSERT_TRUE(writeTagListFile(*tableOf(3000), {"r"}, path, error)) << error;
    const CsvRows rows = parseCsv(contentOf(path));
    EXPECT_EQ(rows.size(), 3001u);
    EXPECT_EQ(filesIn(dir.path()), 1u);  // no temporary file left
}

// A list of megabytes goes out in pieces as it is made: every row once, in order, the same
// text as the table makes whole.
TEST(TagListFile, AListOfManyMegabytesIsWrittenWholeAndOnce) {
    TempDir dir;
    const std::string path = dir.file("tags.csv");
    const auto table = tableOf(40000);
    std::string whole;
    table->appendCsv({"r"}, whole);
    ASSERT_GT(whole.size(), 3u << 20);
    std::string error;
    ASSERT_TRUE(writeTagListFile(*table, {"r"}, path, error)) << error;
    const std::string written = contentOf(path);
    EXPECT_EQ(written.size(), whole.size());
    EXPECT_TRUE(written == whole) << "rows lost, repeated or out of order";
    EXPECT_EQ(parseCsv(written).size(), 40001u);
}

TEST(TagListFile, AFailureKeepsTheLastGoodFileAndSaysWhy) {
    TempDir dir;
    const std::string path = dir.file("tags.csv");
    std::string error;
    ASSERT_TRUE(writeTagListFile(*tableOf(10), {"r"}, path, error)) << error;
    const std::string good = contentOf(path);
    // A file size limit makes the write of a longer list fail half-way (EFBIG); in a child,
    // so that the limit stays there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::string why;
        const bool wrote = writeTagListFile(*tableOf(5000), {"r"}, path, why);
        const bool said = why == "cannot write " + path + ": File too large";
        ::_exit(!wrote && said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the write did not fail, or not with the failing call's reason";
    EXPECT_EQ(contentOf(path), good);
    EXPECT_EQ(filesIn(dir.path()), 1u);
}

TEST(TagListFile, APathThatIsNoRegularFileIsWrittenInPlace) {
    TempDir dir;
    const std::string fifo = dir.file("tags.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        ::_exit(writeTagListFile(*tableOf(2), {"r"}, fifo, error) ? 0 : 1);
    }
    received = contentOf(fifo);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(parseCsv(received).size(), 3u);
}

TEST(TagListFile, AMissingDirectoryIsRefusedWithItsReason) {
    std::string error;
    EXPECT_FALSE(writeTagListFile(*tableOf(1), {"r"}, "/nonexistent-dir/tags.csv", error));
    EXPECT_EQ(error, "cannot write /nonexistent-dir/tags.csv: No such file or directory");
}

}  // namespace
