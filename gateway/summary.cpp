/*
 * Turns a run's figures into text: one status line, and a summary of several lines appended to
 * what the caller's string already holds. Both share the same helpers, so times and rates are
 * rounded alike, to one decimal.
 */
#include "gateway/summary.h"

#include <cstdio>

namespace {

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A rate over no time is given as 0.0 instead of dividing by zero, as for a reader that never
// connected; 2000 reads in 10 s give "200.0".
std::string rate(std::uint64_t reads, double seconds) {
    return oneDecimal(seconds > 0 ? static_cast<double>(reads) / seconds : 0.0);
}

}  // namespace

std::string formatStatusLine(const RunFigures& figures) {
    return oneDecimal(figures.seconds) + " s  " + std::to_string(figures.reads) + " reads  " +
           rate(figures.reads, figures.seconds) + "/s  " + std::to_string(figures.distinctEpcs) +
           " EPCs  readers " + std::to_string(figures.readersConnected) + "/" +
           std::to_string(figures.readers.size());
}

void appendSummary(const RunFigures& figures, std::string& out) {
    out += "summary: " + oneDecimal(figures.seconds) + " s, " + std::to_string(figures.reads) +
           " reads, " + std::to_string(figures.logged) + " logged, " +
           std::to_string(figures.distinctEpcs) + " distinct EPCs\n";
    for (const auto& reader : figures.readers) {
        out += "reader " + reader.name;
        if (!reader.identity.empty()) out += " (" + reader.identity + ")";
        // The rate below divides by this reader's connected time, not the run's: 100 reads in 5 s
        // connected are 20.0 reads/s, however long the run was.
        out += ": " + std::to_string(reader.reads) + " reads, " +
               std::to_string(reader.distinctEpcs) + " distinct EPCs, " +
               std::to_string(reader.reconnects) +
               (reader.reconnects == 1 ? " reconnect, " : " reconnects, ") +
               oneDecimal(reader.secondsConnected) + " s connected, " +
               rate(reader.reads, reader.secondsConnected) + " reads/s\n";
    }
    for (std::size_t antenna = 0; antenna < figures.readsPerAntenna.size(); ++antenna) {
        // The index is the antenna number itself, so skipping silent ones leaves the others'
        // numbers unchanged.
        if (figures.readsPerAntenna[antenna] == 0) continue;
        out += "antenna " + std::to_string(antenna) + ": " +
               std::to_string(figures.readsPerAntenna[antenna]) + " reads\n";
    }
    out += "malformed frames: " + std::to_string(figures.malformedFrames) +
           ", non-frame bytes: " + std::to_string(figures.nonFrameBytes) + "\n";
}
