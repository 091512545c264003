/*
 * Folds a stream of tag reads into one running record per EPC and writes those records out as CSV.
 * add() updates counts, extremes and sums in place, so no read is kept and the mean is worked out
 * only in appendCsv(). Readers are held as indices and become names only there, through the list
 * the caller passes in.
 */
#include "tag_table.h"

#include <algorithm>
#include <cmath>

#include "number_text.h"
#include "record_format.h"

bool TagTable::add(const TagRead& read) {
    auto [it, inserted] = tags_.try_emplace(std::string(read.report.epc));
    TagStats& stats = it->second;
    // The default 0 would win the std::min below against a positive time, so the first read sets
    // the start.
    if (inserted) stats.firstUs = read.timeUs;
    ++stats.reads;
    // Reads may arrive out of time order: an older one moves the start back and leaves the end
    // alone.
    stats.firstUs = std::min(stats.firstUs, read.timeUs);
    stats.lastUs = std::max(stats.lastUs, read.timeUs);
    stats.antennas = static_cast<std::uint16_t>(stats.antennas | 1u << read.antenna);
    if (read.rssi) {
        const double rssi = *read.rssi;
        // Tests rssiCount rather than reads, since earlier reads may have had no RSSI. Starting
        // from the default 0 would leave the maximum at 0 when the values are all negative.
        if (stats.rssiCount == 0) {
            stats.rssiMin = stats.rssiMax = rssi;
        } else {
            stats.rssiMin = std::min(stats.rssiMin, rssi);
            stats.rssiMax = std::max(stats.rssiMax, rssi);
        }
        stats.rssiSum += rssi;
        ++stats.rssiCount;
    }
    const auto reader = static_cast<std::uint32_t>(read.reader);
    // Nearly every tag is seen by one reader, so the usual case is a look at the last entry.
    if (stats.readers.empty() || stats.readers.back() != reader) {
        // Keeps the list ascending and free of duplicates: with {1, 4}, reader 2 goes in before 4,
        // while reader 1 is found and not added.
        const auto at = std::lower_bound(stats.readers.begin(), stats.readers.end(), reader);
        if (at == stats.readers.end() || *at != reader) stats.readers.insert(at, reader);
    }
    return inserted;
}

const TagStats* TagTable::find(std::string_view epc) const {
    const auto it = tags_.find(std::string(epc));
    // An unordered_map does not move its elements when it grows, so the pointer outlives later
    // add() calls, which may change the figures behind it.
    return it == tags_.end() ? nullptr : &it->second;
}

namespace {

void appendDouble(double value, std::string& out) {
    NumberText text;
    out.append(text, formatDouble(value, text));
}

// The mean to two decimals, from the integer of hundredths so that no printf is needed;
// halves round away from zero.
void appendTwoDecimals(double value, std::string& out) {
    const double hundredths = std::round(value * 100);
    // Negated so that NaN, which fails every comparison, also leaves here, as do infinities:
    // converting either to an integer is undefined.
    if (!(std::fabs(hundredths) < 9e15)) {
        appendDouble(value, out);
        return;
    }
    auto whole = static_cast<std::int64_t>(hundredths);
    // The sign is written apart because -0.5 gives -50, and -50 / 100 is 0, which would lose the
    // minus.
    if (whole < 0) out.push_back('-');
    whole = whole < 0 ? -whole : whole;
    NumberText text;
    out.append(text, formatInt(whole / 100, text));
    out.push_back('.');
    // For -61.256 whole is now 6126: 61 is already out, 26 / 10 gives the 2 and the next line the
    // 6.
    out.push_back(static_cast<char>('0' + whole % 100 / 10));
    out.push_back(static_cast<char>('0' + whole % 10));
}

}  // namespace

void TagTable::appendCsv(const std::vector<std::string>& readerNames, std::string& out) const {
    out.append("epc,reads,first_seen,last_seen,antennas,rssi_min,rssi_mean,rssi_max,readers\n");
    std::vector<const std::pair<const std::string, TagStats>*> rows;
    rows.reserve(tags_.size());
    for (const auto& entry : tags_) rows.push_back(&entry);
    // In EPC order: the bytes compared as unsigned values, which is the order of their hex.
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
    });
    std::vector<std::string_view> names;
    for (const auto* row : rows) {
        const TagStats& stats = row->second;
        appendUpperHex(row->first, out);
        out.push_back(',');
        NumberText text;
        out.append(text, formatInt(static_cast<std::int64_t>(stats.reads), text));
        out.push_back(',');
        appendIsoTime(stats.firstUs, out);
        out.push_back(',');
        appendIsoTime(stats.lastUs, out);
        out.push_back(',');
        bool first = true;
        // Antennas 1 and 3 are stored as 2 | 8 = 10 and come out as "1;3". One character per
        // antenna is enough only because the numbers end at 8.
        for (int antenna = 0; antenna <= 8; ++antenna) {
            if ((stats.antennas & 1u << antenna) == 0) continue;
            if (!first) out.push_back(';');
            first = false;
            out.push_back(static_cast<char>('0' + antenna));
        }
        out.push_back(',');
        if (stats.rssiCount != 0) {
            appendDouble(stats.rssiMin, out);
            out.push_back(',');
            appendTwoDecimals(stats.rssiSum / static_cast<double>(stats.rssiCount), out);
            out.push_back(',');
            appendDouble(stats.rssiMax, out);
        } else {
            // With the commas before and after, this leaves three empty fields, so the readers
            // stay in the ninth column.
            out.append(",,");
        }
        out.push_back(',');
        names.clear();
        for (std::uint32_t reader : stats.readers) {
            names.push_back(reader < readerNames.size() ? std::string_view(readerNames[reader])
                                                        : std::string_view("?"));
        }
        // The indices ascend, but their names need not, so the names are sorted again.
        std::sort(names.begin(), names.end());
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) joined.push_back(';');
            joined.append(names[i]);
        }
        appendCsvField(joined, out);
        out.push_back('\n');
    }
}
