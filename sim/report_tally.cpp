/*
 * Adds up and prints the counts: array slot 0 is printed as ant1, an antenna without reports still
 * appears as 0, and garbage is given in bytes and stays out of the total.
 */
#include "sim/report_tally.h"

std::uint64_t ReportTally::total() const {
    std::uint64_t sum = 0;
    for (auto n : perAntenna) sum += n;
    return sum;
}

void ReportTally::merge(const ReportTally& other) {
    for (std::size_t i = 0; i < perAntenna.size(); ++i) perAntenna[i] += other.perAntenna[i];
    garbageBytes += other.garbageBytes;
}

std::string formatTally(const ReportTally& tally) {
    std::string text = "total=" + std::to_string(tally.total());
    for (std::size_t i = 0; i < tally.perAntenna.size(); ++i) {
        text += " ant" + std::to_string(i + 1) + "=" + std::to_string(tally.perAntenna[i]);
    }
    text += " garbage=" + std::to_string(tally.garbageBytes);
    return text;
}
