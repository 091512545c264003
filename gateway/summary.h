// The people's side of a run on standard error: the redrawn status line and the summary at
// the end. Pure: figures in, text out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ReaderFigures {
    std::string name;
    std::string identity;  // empty when the reader never told it
    std::uint64_t reads = 0;
    std::uint64_t distinctEpcs = 0;
    std::uint64_t reconnects = 0;
    double secondsConnected = 0;
};

struct RunFigures {
    double seconds = 0;
    std::uint64_t reads = 0;   // every read, filtered or not
    std::uint64_t logged = 0;  // reads that went to the records
    std::uint64_t distinctEpcs = 0;
    std::size_t readersConnected = 0;
    std::vector<ReaderFigures> readers;
    std::array<std::uint64_t, 9> readsPerAntenna{};  // index: antenna (0 for a mask of 0)
    std::uint64_t malformedFrames = 0;
    std::uint64_t nonFrameBytes = 0;
};

// "12.3 s  4567 reads  371.3/s  17 EPCs  readers 3/4", without a line end; the parts of the
// run add their own figures behind it.
std::string formatStatusLine(const RunFigures& figures);

// The summary's lines, each ending in LF:
//   summary: 10.0 s, 2000 reads, 2000 logged, 40 distinct EPCs
//   reader dock-1 (rfid-sim SIM-0001): 1000 reads, 40 distinct EPCs, 0 reconnects,
//     10.0 s connected, 100.0 reads/s                        (on one line)
//   antenna 1: 500 reads                                     (antennas that read)
//   malformed frames: 0, non-frame bytes: 0
// and then the lines the parts of the run add.
void appendSummary(const RunFigures& figures, std::string& out);
