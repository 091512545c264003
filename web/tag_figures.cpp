#include "web/tag_figures.h"

#include <algorithm>

namespace {

constexpr std::int64_t kSecondUs = 1'000'000;

std::int64_t secondOf(std::int64_t timeUs) {
    return timeUs >= 0 ? timeUs / kSecondUs : (timeUs - kSecondUs + 1) / kSecondUs;
}

std::size_t bucketOf(std::int64_t second) {
    const std::int64_t n = TagFigures::kRateBuckets;
    return static_cast<std::size_t>(((second % n) + n) % n);
}

}  // namespace

void TagFigures::onRead(const TagRead& read, const TagStats& stats) {
    if (read.tag >= tags_.size()) tags_.resize(std::size_t{read.tag} + 1);
    if (read.reader >= distinct_.size()) distinct_.resize(read.reader + 1, 0);
    Tag& tag = tags_[read.tag];
    // The table's set of readers grows only by the reader of the read it just counted.
    if (stats.readers.size() > tag.readersSeen) {
        tag.readersSeen = static_cast<std::uint32_t>(stats.readers.size());
        ++distinct_[read.reader];
    }
    if (read.report.hasTid && !read.report.tid.empty()) tag.tid.assign(read.report.tid);
    tag.lastReader = static_cast<std::uint32_t>(read.reader);
    const auto antenna = static_cast<std::size_t>(std::clamp(read.antenna, 0, 8));
    tag.lastAntenna = static_cast<std::uint8_t>(antenna);
    tag.hasRssi = read.rssi.has_value();
    ++tag.antennaReads[antenna];
    if (read.rssi) {
        tag.lastRssi = static_cast<float>(*read.rssi);
        // A running mean: a sum in a float would lose the last reads of a long run.
        const std::uint32_t count = ++tag.antennaRssiCount[antenna];
        tag.antennaRssiMean[antenna] +=
            (tag.lastRssi - tag.antennaRssiMean[antenna]) / static_cast<float>(count);
    }
    const std::int64_t second = secondOf(read.timeUs);
    if (second > tag.rateSecond) {
        const std::int64_t stale = std::min<std::int64_t>(second - tag.rateSecond, kRateBuckets);
        for (std::int64_t s = second - stale + 1; s <= second; ++s) tag.rateReads[bucketOf(s)] = 0;
        tag.rateSecond = second;
    }
    // A read from before the latest second (clocks of several readers) still counts when it
    // is in the window.
    if (second > tag.rateSecond - kRateBuckets) ++tag.rateReads[bucketOf(second)];
    if (tag.changedIn != round_) {
        tag.changedIn = round_;
        changed_.push_back(read.tag);
    }
}

double TagFigures::rate(const Tag& tag, std::int64_t firstUs, std::int64_t nowUs) {
    // Whole seconds before the current one, so that the figure does not jump within a second.
    const std::int64_t nowSecond = secondOf(nowUs);
    std::uint64_t reads = 0;
    for (std::int64_t s = nowSecond - kRateSeconds; s < nowSecond; ++s) {
        if (s <= tag.rateSecond && s > tag.rateSecond - kRateBuckets) {
            reads += tag.rateReads[bucketOf(s)];
        }
    }
    const double since =
        static_cast<double>(nowSecond * kSecondUs - firstUs) / static_cast<double>(kSecondUs);
    const double span = std::clamp(since, 1.0, static_cast<double>(kRateSeconds));
    return static_cast<double>(reads) / span;
}

int TagFigures::bestAntenna(const Tag& tag) {
    int best = 0;
    bool anyRssi = false;
    // Slot 0 is no antenna one could point at.
    for (std::size_t a = 1; a < kAntennaSlots; ++a) anyRssi |= tag.antennaRssiCount[a] > 0;
    for (std::size_t a = 1; a < kAntennaSlots; ++a) {
        if (tag.antennaReads[a] == 0 || (anyRssi && tag.antennaRssiCount[a] == 0)) continue;
        if (best == 0) {
            best = static_cast<int>(a);
            continue;
        }
        const auto b = static_cast<std::size_t>(best);
        const bool stronger = anyRssi && tag.antennaRssiMean[a] != tag.antennaRssiMean[b];
        if (stronger ? tag.antennaRssiMean[a] > tag.antennaRssiMean[b]
                     : tag.antennaReads[a] > tag.antennaReads[b]) {
            best = static_cast<int>(a);
        }
    }
    return best;
}

std::vector<TagId> TagFigures::takeChanged() {
    std::vector<TagId> changed;
    changed.swap(changed_);
    ++round_;
    return changed;
}
