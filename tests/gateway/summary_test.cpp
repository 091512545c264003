// The end-of-run summary and the status line, from figures.
#include "gateway/summary.h"

#include <gtest/gtest.h>

namespace {

// The exact text pins the order of the lines and the wording. A reader with an empty identity gets
// no parentheses, and a count of 1 takes the singular "1 reconnect".
TEST(Summary, NamesEveryReaderTheAntennasThatReadAndTheJunk) {
    RunFigures figures;
    figures.seconds = 10;
    figures.reads = 3000;
    figures.logged = 2500;
    figures.distinctEpcs = 40;
    // The last value of each entry is its connected seconds, which divide its reads: 2000 / 8
    // gives 250.0 reads/s, where the run's 10 s would give 200.0.
    figures.readers = {{
                           "dock-1",
                           "rfid-sim SIM-0001",
                           2000,
                           30,
                           1,
                           8,
                       },
                       {"127.0.0.2:9600", "", 1000, 12, 0, 10}};
    // The index is the antenna number as printed; antennas left at zero get no line.
    figures.readsPerAntenna[1] = 2900;
    figures.readsPerAntenna[4] = 100;
    figures.malformedFrames = 2;
    figures.nonFrameBytes = 17;
    std::string text;
    appendSummary(figures, text);
    EXPECT_EQ(text,
              "summary: 10.0 s, 3000 reads, 2500 logged, 40 distinct EPCs\n"
              "reader dock-1 (rfid-sim SIM-0001): 2000 reads, 30 distinct EPCs, 1 reconnect, "
              "8.0 s connected, 250.0 reads/s\n"
              "reader 127.0.0.2:9600: 1000 reads, 12 distinct EPCs, 0 reconnects, 10.0 s "
              "connected, 100.0 reads/s\n"
              "antenna 1: 2900 reads\n"
              "antenna 4: 100 reads\n"
              "malformed frames: 2, non-frame bytes: 17\n");
}

TEST(Summary, StatusLineAndAReaderThatNeverConnected) {
    RunFigures figures;
    figures.seconds = 2.5;
    figures.reads = 1001;
    figures.distinctEpcs = 7;
    figures.readersConnected = 1;
    // Reader b has zero connected seconds, so its rate must print as 0.0 rather than the result of
    // 0 / 0.
    figures.readers = {{"a", "", 1001, 7, 0, 2.5}, {"b", "", 0, 0, 0, 0}};
    // The rate is 1001 / 2.5 = 400.4, and 1/2 is readersConnected over the number of entries in
    // readers.
    EXPECT_EQ(formatStatusLine(figures), "2.5 s  1001 reads  400.4/s  7 EPCs  readers 1/2");
    std::string text;
    appendSummary(figures, text);
    EXPECT_NE(text.find("reader b: 0 reads, 0 distinct EPCs, 0 reconnects, 0.0 s connected, "
                        "0.0 reads/s\n"),
              std::string::npos)
        << text;
}

}  // namespace
