/*
 * Keeps a table of the tags being read and turns it, on request, into lines of styled text for a
 * screen. Reads go through onRead() into rows found by tag number, advance() sets the clock and
 * removes rows whose tag has been silent too long, and key() changes the order, filter or pause
 * that the next layout() shows. layout() is const and works only from this stored state, so
 * advance() has to come before it for ages and rates to be current. Counts are kept per antenna,
 * and also per reader and antenna ("slots") once byAntenna() turns false; setLocations() and
 * addReader() convert the earlier counts at that moment.
 */
#include "view/view_model.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "records/read_filter.h"
#include "records/record_format.h"

namespace {

// Times here are whole microseconds, so dividing by this gives the second a read belongs to.
constexpr std::int64_t kSecondUs = 1'000'000;
// The bar beside the mean RSSI spans this range of dBm.
constexpr double kBarFloorDbm = -90;
// With the floor at -90, a mean of -60 fills half the bar; means outside the range are clamped to
// its ends.
constexpr double kBarFullDbm = -30;

// The length of these words also counts in layout(), where pieceSize() measures a reader's entry
// before its text is made.
const char* stateText(ReaderState state) {
    switch (state) {
        case ReaderState::Connecting:
            return "connecting";
        case ReaderState::Online:
            return "online";
        case ReaderState::Offline:
            return "lost";
        case ReaderState::Done:
            return "done";
    }
    // Reached only by a value outside the four states; with no default in the switch, a compiler
    // can warn when a new state is left out.
    return "?";
}

// A reader that is done gets the same alarming style as a lost one, as neither delivers reads.
ViewStyle stateStyle(ReaderState state) {
    switch (state) {
        case ReaderState::Online:
            return ViewStyle::Good;
        case ReaderState::Connecting:
            return ViewStyle::Warning;
        case ReaderState::Offline:
        case ReaderState::Done:
            return ViewStyle::Bad;
    }
    return ViewStyle::Normal;
}

// A reader's identity comes off the wire: only printable ASCII reaches the screen.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // An identity of nothing but spaces ends up empty, and layout() then leaves out its brackets.
    return out;
}

// A count in at most `width` characters: the digits while they fit, then k, M, G.
std::string compactCount(std::uint64_t n, std::size_t width) {
    // With a width of 4, 12345 becomes "12k", and 1234567 becomes "1.2M" because "1234k" is one
    // character too long.
    std::string digits = std::to_string(n);
    if (digits.size() <= width) return digits;
    static const char kUnits[] = "kMGTPE";
    double value = static_cast<double>(n);
    for (const char* unit = kUnits; *unit != '\0'; ++unit) {
        value /= 1000;
        char text[32];
        // One decimal while it fits and says something ("1.2M"), whole units otherwise.
        if (value < 10) {
            // Rounded down, not to nearest: 9.96 gives "9.9", where plain rounding would give
            // "10.0" and take one more character.
            std::snprintf(text, sizeof text, "%.1f%c", std::floor(value * 10) / 10, *unit);
            if (std::char_traits<char>::length(text) <= width) return text;
        }
        // Whole units are cut down too, so 99999 shows as "99k" and a count is not overstated.
        std::snprintf(text, sizeof text, "%.0f%c", std::floor(value), *unit);
        if (std::char_traits<char>::length(text) <= width) return text;
    }
    // Left for a width of 1, where a digit and a unit letter cannot fit together; stars show that
    // there is a number without giving a wrong one.
    return std::string(width, '*');
}

std::string rateText(double rate, std::size_t width) {
    char text[32];
    if (rate < 99.95) {
        std::snprintf(text, sizeof text, "%.1f", rate);
        return text;
    }
    return compactCount(static_cast<std::uint64_t>(std::llround(rate)), width);
}

// A whole value loses its decimal, so -61 shows as "-61" and -61.5 as "-61.5".
std::string rssiText(double rssi) {
    char text[32];
    if (rssi == std::floor(rssi) && std::fabs(rssi) < 1000) {
        std::snprintf(text, sizeof text, "%.0f", rssi);
    } else {
        std::snprintf(text, sizeof text, "%.1f", rssi);
    }
    return text;
}

// Each limit lies where the form before it would grow wider: 9.94 s gives "9.9" but 9.95 s gives
// "10", 999.5 s turns to minutes ("16m") and 59940 s to hours ("16h"). Minutes and hours are
// rounded down.
std::string ageText(std::int64_t ageUs) {
    // A row's last read can be newer than the clock, which moves only in advance(); such a row
    // counts as just seen.
    if (ageUs < 0) ageUs = 0;
    const double seconds = static_cast<double>(ageUs) / kSecondUs;
    char text[32];
    if (seconds < 9.95) {
        std::snprintf(text, sizeof text, "%.1f", seconds);
    } else if (seconds < 999.5) {
        std::snprintf(text, sizeof text, "%.0f", seconds);
    } else if (seconds < 60 * 999) {
        std::snprintf(text, sizeof text, "%.0fm", std::floor(seconds / 60));
    } else {
        std::snprintf(text, sizeof text, "%.0fh", std::floor(seconds / 3600));
    }
    return text;
}

// 3725 seconds give "1:02:05". The hours have no upper limit and do not turn into days, and a
// clock set back before the start shows as zero.
std::string elapsedText(std::int64_t us) {
    if (us < 0) us = 0;
    const std::int64_t seconds = us / kSecondUs;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// The longest URI kept whole before columns go: an SGTIN-96's with a 12-digit serial.
constexpr std::size_t kUriKept = 44;

// An EPC longer than its column keeps its head and its tail (where serial numbers are), cut
// in the middle.
std::string fitEpc(const std::string& hex, std::size_t width) {
    if (hex.size() <= width) return hex;
    // Below six cells the two dots would take up too much of the room, so the head alone is shown.
    if (width < 6) return hex.substr(0, width);
    // For a width of 11 the tail is (11 - 2) / 2 = 4 and the head 5, which with the two dots makes
    // 11; an odd cell goes to the head.
    const std::size_t tail = (width - 2) / 2;
    const std::size_t head = width - 2 - tail;
    return hex.substr(0, head) + ".." + hex.substr(hex.size() - tail);
}

// Neither padding function cuts: a text already wide enough comes back whole, and LineBuilder
// stops it at the screen's edge.
std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string padRight(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Counts one read into the row's rate buckets.
void countRate(ViewModel::Row& row, std::int64_t timeUs) {
    // The buckets form a ring with one more place than the rate window has seconds. If
    // kRateSeconds were 10, second 25 would use slot 25 % 11 = 3, the one second 14 had.
    const std::int64_t second = timeUs / kSecondUs;
    const std::size_t slot = static_cast<std::size_t>(second % (ViewModel::kRateSeconds + 1));
    // A bucket is emptied when a new second first needs it, so no timer has to clear old ones.
    // Until then it holds old reads, and ratePerSecond() tells them by this stamp.
    if (row.bucketSecond[slot] != second) {
        row.bucketSecond[slot] = second;
        row.bucketReads[slot] = 0;
    }
    ++row.bucketReads[slot];
}

// Builds a line piece by piece and never lets it grow past the width.
class LineBuilder {
  public:
    explicit LineBuilder(std::size_t width) : width_(width) {}

    std::size_t used() const { return used_; }
    // Cannot wrap below zero, since add() takes no more than what is left.
    std::size_t left() const { return width_ - used_; }
    void add(const std::string& text, ViewStyle style = ViewStyle::Normal) {
        const std::size_t n = std::min(text.size(), left());
        if (n == 0) return;
        // Neighbours of one style are joined into one segment, so that whoever draws the line sets
        // each style once per run of text.
        if (!line_.empty() && line_.back().style == style) {
            line_.back().text.append(text, 0, n);
        } else {
            line_.push_back({text.substr(0, n), style});
        }
        used_ += n;
    }
    void fill(ViewStyle style) { add(std::string(left(), ' '), style); }
    // The text moves out but used_ stays as it was, so a builder has to be replaced before another
    // line is built, as flow() does.
    ViewLine take() { return std::move(line_); }

  private:
    std::size_t width_;
    std::size_t used_ = 0;
    ViewLine line_;
};

// Pieces of text laid out on lines of `width`, two spaces apart, a piece that does not fit
// starting the next line.
struct Piece {
    // The size is the sum over the segments, so a piece may mix styles and still be placed as one
    // unit.
    ViewLine segments;
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& segment : segments) n += segment.text.size();
        return n;
    }
};

// Where flow() puts pieces, from their sizes alone, so that a layout can be tried without
// building its text.
struct FlowCursor {
    // The cursor is a plain value: layout() copies it to try a piece and drops the copy if the
    // result has too many lines.
    std::size_t width;
    std::size_t lines = 0;  // begun so far
    std::size_t left = 0;   // on the last of them

    // True when the piece begins a line.
    bool place(std::size_t size) {
        // On a width of 20, pieces of 8, 9 and 5 go like this: the first leaves 12, the second
        // needs 9 + 2 = 11 and leaves 1, the third needs 7 and begins line two.
        const bool fresh = lines == 0 || size + 2 > left;
        if (fresh) {
            ++lines;
            left = width;
        } else {
            left -= 2;
        }
        // A piece wider than the line fills it and leaves 0; without the minimum the unsigned
        // subtraction would wrap to a huge room.
        left -= std::min(size, left);
        return fresh;
    }
};

// Placement is asked of the same FlowCursor that layout() uses for its trials, so the text takes
// as many lines as the sizes alone foretold.
std::vector<ViewLine> flow(const std::vector<Piece>& pieces, std::size_t width) {
    std::vector<ViewLine> lines;
    FlowCursor cursor{width};
    LineBuilder line(width);
    for (const auto& piece : pieces) {
        if (cursor.place(piece.size())) {
            // The first piece begins a line too, but then there is no finished one to store yet.
            if (cursor.lines > 1) lines.push_back(line.take());
            line = LineBuilder(width);
        } else {
            line.add("  ");
        }
        for (const auto& segment : piece.segments) line.add(segment.text, segment.style);
    }
    // The line still being built is stored here; with no pieces the result stays empty and not one
    // blank line.
    if (cursor.lines > 0) lines.push_back(line.take());
    return lines;
}

// Zero counts as one digit, as std::to_string() writes it.
std::size_t decimalDigits(std::size_t n) {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// What stands for the readers that do not fit: "+12 more (5 online)".
constexpr std::string_view kMoreText = " more (";
constexpr std::string_view kOnlineText = " online)";

// Has to agree with the text moreNote() builds. For 12 hidden and 5 online it is 1 + 2 + 7 + 1 + 8
// = 19, the length of "+12 more (5 online)".
std::size_t moreNoteSize(std::size_t hidden, std::size_t online) {
    return 1 + decimalDigits(hidden) + kMoreText.size() + decimalDigits(online) +
           kOnlineText.size();
}

Piece moreNote(std::size_t hidden, std::size_t online) {
    std::string text = "+" + std::to_string(hidden);
    text += kMoreText;
    text += std::to_string(online);
    text += kOnlineText;
    return {{{std::move(text), ViewStyle::Normal}}};
}

// Epc takes whatever width the others leave, so layout() handles it apart and does not put it in
// its list of columns.
enum class Column { Epc, Reads, Rate, Antenna, Place, Rssi, Mean, Bar, Best, Last };

// What one row read at each place (the columns of several readers or of locations).
struct PlaceSum {
    // reads can exceed rssiCount, as a read may come without a signal strength; means are
    // therefore divided by rssiCount.
    std::uint64_t reads = 0;
    double rssiSum = 0;
    std::uint32_t rssiCount = 0;
};

// The place whose reads came in strongest on average, as Row::bestAntenna() decides among
// antennas (ties: more reads, then the lower place); -1 when none read.
int bestPlace(const std::vector<std::pair<std::uint32_t, PlaceSum>>& sums) {
    const std::pair<std::uint32_t, PlaceSum>* best = nullptr;
    for (const auto& entry : sums) {
        const PlaceSum& a = entry.second;
        if (a.reads == 0) continue;
        if (best == nullptr) {
            best = &entry;
            continue;
        }
        const PlaceSum& b = best->second;
        const bool aMean = a.rssiCount > 0, bMean = b.rssiCount > 0;
        // The 0 for a missing mean is compared only when both places lack one, so it cannot beat a
        // real, negative mean.
        const double ma = aMean ? a.rssiSum / a.rssiCount : 0;
        const double mb = bMean ? b.rssiSum / b.rssiCount : 0;
        bool better = false;
        // A place with a mean beats one without, then the higher mean wins: -55 over 3 reads is
        // better than -60 over 40. The read count decides only between equal means.
        if (aMean != bMean) {
            better = aMean;
        } else if (ma != mb) {
            better = ma > mb;
        } else if (a.reads != b.reads) {
            better = a.reads > b.reads;
        } else {
            better = entry.first < best->first;
        }
        if (better) best = &entry;
    }
    return best == nullptr ? -1 : static_cast<int>(best->first);
}

// The width leaves out the single space drawn before the column, which layout() adds in its sums.
// A dropOrder of 0 keeps the column on any screen.
struct ColumnLayout {
    Column kind;
    int antenna;  // for Column::Antenna; the place for Column::Place
    std::size_t width;
    int dropOrder;  // higher goes first when the screen is too narrow
};

}  // namespace

std::string viewLineText(const ViewLine& line) {
    std::string text;
    for (const auto& segment : line) text += segment.text;
    return text;
}

// No value rather than 0 when nothing was measured: 0 dBm would sort above real tags as an
// extremely strong signal.
std::optional<double> ViewModel::Row::meanRssi() const {
    if (rssiCount == 0) return std::nullopt;
    return rssiSum / static_cast<double>(rssiCount);
}

int ViewModel::Row::bestAntenna() const {
    // A strong signal says more about how an antenna sees a tag than the read count, which
    // mostly follows how long the reader dwells on each antenna.
    auto better = [&](std::size_t a, std::size_t b) {
        // Each step is a strict comparison, so on a full tie the antenna found first, the lower
        // number, stays the best.
        const bool aMean = antennaRssiCount[a] > 0, bMean = antennaRssiCount[b] > 0;
        if (aMean != bMean) return aMean;
        if (aMean) {
            const double ma = antennaRssiSum[a] / antennaRssiCount[a];
            const double mb = antennaRssiSum[b] / antennaRssiCount[b];
            if (ma != mb) return ma > mb;
        }
        return antennaReads[a] > antennaReads[b];
    };
    std::size_t best = 0;
    bool any = false;
    // Slot 0 takes the reads whose antenna number was 0 or less, so it is no candidate, and the
    // result 0 is free to mean "none".
    for (std::size_t a = 1; a < kAntennaSlots; ++a) {
        if (antennaReads[a] == 0) continue;
        if (!any || better(a, best)) best = a;
        any = true;
    }
    return any ? static_cast<int>(best) : 0;
}

// Counts the reads in the last kRateSeconds calendar seconds, the current and still unfinished one
// included, and divides by the time they really cover.
double ViewModel::Row::ratePerSecond(std::int64_t nowUs) const {
    const std::int64_t nowSecond = nowUs / kSecondUs;
    std::uint64_t recent = 0;
    for (std::size_t i = 0; i < bucketSecond.size(); ++i) {
        // The lower bound skips buckets not reused since an earlier round of the ring, the upper
        // one skips reads stamped later than the given time.
        if (bucketSecond[i] > nowSecond - kRateSeconds && bucketSecond[i] <= nowSecond) {
            recent += bucketReads[i];
        }
    }
    if (recent == 0) return 0;
    // The window runs from the start of the oldest second counted, or from the first read
    // when that came later; never less than a second, so one early read is no huge rate.
    const std::int64_t windowStart = (nowSecond - kRateSeconds + 1) * kSecondUs;
    // With a window of 10 seconds and the clock at 25.5 s, the oldest second counted is 16, so the
    // span is 9.5 s and 19 reads give 2.0 a second.
    const std::int64_t since = std::max(windowStart, firstUs);
    // Three reads from a tag first seen 0.2 s ago give 3 a second, not 15.
    const std::int64_t span = std::max<std::int64_t>(nowUs - since, kSecondUs);
    return static_cast<double>(recent) * kSecondUs / static_cast<double>(span);
}

// A departure time of zero or less is stored as 0, which advance() takes as "rows stay for good";
// 2.5 becomes 2500000 microseconds.
ViewModel::ViewModel(std::vector<std::string> readerNames, std::uint8_t antennaMask,
                     double departAfterSeconds, std::int64_t startUs)
    : antennaMask_(antennaMask),
      departUs_(departAfterSeconds > 0 ? static_cast<std::int64_t>(departAfterSeconds * kSecondUs)
                                       : 0),
      startUs_(startUs),
      nowUs_(startUs) {
    for (auto& name : readerNames) readers_.push_back({std::move(name), {}, {}, 0, 0});
    totals_.firstUs = startUs;
}

// Does one read's work in near constant time: a lookup by tag number, some sums and a ring bucket.
// Sorting and formatting wait for layout(), so a burst of reads stays cheap.
void ViewModel::onRead(const TagRead& read) {
    // The index has an entry for every number up to the highest tag seen, so tag numbers should be
    // small and closely packed.
    if (read.tag >= rowOf_.size()) rowOf_.resize(std::size_t{read.tag} + 1, kNoRow);
    std::uint32_t& at = rowOf_[read.tag];
    if (at == kNoRow) {
        // Rows live in chunks of fixed size, so a growing table adds a chunk and does not copy the
        // rows it has.
        if (rowCount_ == chunks_.size() * kChunkRows) {
            chunks_.push_back(std::make_unique<Row[]>(kChunkRows));
        }
        at = static_cast<std::uint32_t>(rowCount_++);
        Row& fresh = rowAt(at);
        // The place may have held a row that left; its slots' room is kept.
        std::vector<SlotCount> slots = std::move(fresh.slots);
        // Emptied but not freed, so a new tag in a used place need not allocate again.
        slots.clear();
        // Everything else is reset, or the new tag would inherit the counts and rate buckets of
        // the one that left.
        fresh = Row();
        fresh.slots = std::move(slots);
        fresh.tag = read.tag;
        fresh.epc.assign(read.report.epc.data(), read.report.epc.size());
        fresh.firstUs = read.timeUs;
    }
    Row* row = &rowAt(at);
    // A tag number has to stand for the same EPC throughout, since rows are found by number alone.
    assert(row->epc == read.report.epc);
    // Keeps the index inside the row's arrays: a negative antenna counts in slot 0, one past the
    // end in the last slot.
    const auto antenna =
        static_cast<std::size_t>(std::clamp(read.antenna, 0, static_cast<int>(kAntennaSlots) - 1));
    ++row->reads;
    ++row->antennaReads[antenna];
    row->lastUs = read.timeUs;
    // Set even when the read has no RSSI, so the column then shows "-" while the mean keeps the
    // earlier values.
    row->lastRssi = read.rssi;
    if (read.rssi) {
        row->rssiSum += *read.rssi;
        ++row->rssiCount;
        row->antennaRssiSum[antenna] += *read.rssi;
        ++row->antennaRssiCount[antenna];
    }
    // The antenna counts above are kept in either mode, but slots only when needed; countBySlots()
    // makes up for what was skipped here.
    if (!byAntenna()) countSlot(*row, read, antenna);
    countRate(*row, read.timeUs);
    // The run's rate counts from its first read, not from the connecting before it.
    if (reads_ == 0) totals_.firstUs = read.timeUs;
    countRate(totals_, read.timeUs);
    // Bit a stands for antenna a. Bits are not cleared when rows leave, so a column does not
    // vanish with the last tag read there.
    antennasSeen_ |= static_cast<std::uint16_t>(1u << antenna);
    ++reads_;
}

// Numbers each pair of reader and antenna as reader * kAntennaSlots + antenna, so division and
// remainder give the two back.
void ViewModel::countSlot(Row& row, const TagRead& read, std::size_t antenna) {
    const auto slot = static_cast<std::uint32_t>(read.reader * kAntennaSlots + antenna);
    // A plain search, as the list holds an entry only for slots where this one tag was read.
    auto counted = std::find_if(row.slots.begin(), row.slots.end(),
                                [slot](const SlotCount& c) { return c.slot == slot; });
    if (counted == row.slots.end()) {
        row.slots.push_back({slot, 0, 0, 0});
        // push_back() may move the list, so the iterator from the search is taken anew.
        counted = row.slots.end() - 1;
    }
    ++counted->reads;
    if (read.rssi) {
        counted->rssiSum += *read.rssi;
        ++counted->rssiCount;
    }
    if (slot >= slotsSeen_.size()) slotsSeen_.resize(slot + 1, false);
    slotsSeen_[slot] = true;
}

// Files the antenna counts so far under reader 0, whose slot numbers equal its antenna numbers. It
// replaces the slots outright, so it must run just once, before another reader's reads are
// counted.
void ViewModel::countBySlots() {
    const auto convert = [](Row& row) {
        row.slots.clear();
        for (std::size_t a = 0; a < kAntennaSlots; ++a) {
            if (row.antennaReads[a] == 0) continue;
            row.slots.push_back({static_cast<std::uint32_t>(a), row.antennaReads[a],
                                 row.antennaRssiSum[a], row.antennaRssiCount[a]});
        }
    };
    for (std::size_t i = 0; i < rowCount_; ++i) convert(rowAt(i));
    // The copies on a paused screen are converted too, or their place columns would be empty until
    // the pause ends.
    for (Row& row : frozen_) convert(row);
    // Goes by what was ever read, not by the rows present, so antennas whose tags have left keep
    // their columns.
    for (std::size_t a = 0; a < kAntennaSlots; ++a) {
        if ((antennasSeen_ & (1u << a)) == 0) continue;
        if (a >= slotsSeen_.size()) slotsSeen_.resize(a + 1, false);
        slotsSeen_[a] = true;
    }
}

void ViewModel::setLocations(std::vector<ViewLocation> locations) {
    // Comparing before and after finds the one change that needs converting. Going the other way
    // needs nothing, since onRead() keeps the antenna counts up to date in both modes.
    const bool before = byAntenna();
    locations_ = std::move(locations);
    if (before && !byAntenna()) countBySlots();
}

// Returns the places in the order of their columns and fills placeOf with the index of each slot's
// place, or kNoPlace. layout() works it out afresh, so a reader added later joins its location
// without more ado.
std::vector<ViewModel::Place> ViewModel::places(std::vector<std::uint32_t>& placeOf) const {
    placeOf.assign(readers_.size() * kAntennaSlots, kNoPlace);
    std::vector<Place> shown;
    std::vector<std::pair<std::string, std::size_t>> byName;  // the locations' names
    std::unordered_map<std::string, std::size_t> readerIndex;
    // emplace() keeps the first entry, so of two readers with one name the location means the
    // earlier.
    for (std::size_t r = 0; r < readers_.size(); ++r) readerIndex.emplace(readers_[r].name, r);
    // The named places always show, as the asked antennas do with one reader; the same name
    // given twice is one place.
    for (const auto& location : locations_) {
        auto known = std::find_if(byName.begin(), byName.end(),
                                  [&](const auto& entry) { return entry.first == location.name; });
        if (known == byName.end()) {
            byName.emplace_back(location.name, shown.size());
            shown.push_back({location.name, 0});
            // emplace_back() may have moved the names, so the iterator is set again before its
            // index is used below.
            known = byName.end() - 1;
        }
        for (const auto& [reader, antenna] : location.members) {
            const auto found = readerIndex.find(reader);
            if (found == readerIndex.end() || antenna < 0 ||
                antenna >= static_cast<int>(kAntennaSlots)) {
                continue;  // a reader yet to come
            }
            const std::size_t slot =
                found->second * kAntennaSlots + static_cast<std::size_t>(antenna);
            // The first location to name an antenna keeps it; each slot has one place, so no read
            // is summed twice.
            if (placeOf[slot] != kNoPlace) continue;
            placeOf[slot] = static_cast<std::uint32_t>(known->second);
        }
    }
    // Every other antenna of every reader that has read: "dock-1/2".
    for (std::size_t slot = 0; slot < placeOf.size() && slot < slotsSeen_.size(); ++slot) {
        if (placeOf[slot] != kNoPlace || !slotsSeen_[slot]) continue;
        placeOf[slot] = static_cast<std::uint32_t>(shown.size());
        // The empty name marks a single antenna, which placeLabel() then names from its slot
        // number.
        shown.push_back({{}, static_cast<std::uint32_t>(slot)});
    }
    return shown;
}

// Slot 2 * kAntennaSlots + 3 of a reader called "gate" with index 2 gives "gate/3".
std::string ViewModel::placeLabel(const Place& place) const {
    if (!place.location.empty()) return place.location;
    return readers_[place.slot / kAntennaSlots].name + "/" +
           std::to_string(place.slot % kAntennaSlots);
}

// Must give the length of placeLabel()'s text, as column widths come from here; this holds while
// antenna numbers have a single digit.
std::size_t ViewModel::placeLabelSize(const Place& place) const {
    if (!place.location.empty()) return place.location.size();
    return readers_[place.slot / kAntennaSlots].name.size() + 2;  // "/" and a digit
}

void ViewModel::addReader(std::size_t reader, std::string name) {
    // Readers are known by their position, so only the next free index is taken; a repeated one or
    // one that leaves a gap is ignored.
    if (reader != readers_.size()) return;
    const bool before = byAntenna();
    readers_.push_back({std::move(name), {}, {}, 0, 0});
    // Done at once, while all counts so far still belong to the readers known before, so none of
    // the new one's reads are mixed in.
    if (before && !byAntenna()) countBySlots();
}

void ViewModel::onReaderState(std::size_t reader, ReaderState state, std::string_view identity) {
    if (reader >= readers_.size()) return;
    readers_[reader].state = state;
    // An empty identity keeps the old one, so a reader that is lost still shows what it was.
    if (!identity.empty()) readers_[reader].identity = printable(identity);
}

void ViewModel::onJunk(std::size_t reader, std::uint64_t malformedFrames,
                       std::uint64_t nonFrameBytes) {
    if (reader >= readers_.size()) return;
    // The arguments are added up, so a caller has to pass what is new since its last call and not
    // running totals.
    readers_[reader].malformed += malformedFrames;
    readers_[reader].nonFrame += nonFrameBytes;
}

// Sets the time that later calls use and drops the rows whose last read is departUs_ or more ago:
// with 5 s, a tag last read at 10.0 s leaves at 15.0 s. The total of reads keeps what those rows
// had counted.
void ViewModel::advance(std::int64_t nowUs) {
    nowUs_ = nowUs;
    if (departUs_ <= 0) return;
    for (std::size_t i = 0; i < rowCount_;) {
        if (nowUs - rowAt(i).lastUs >= departUs_) {
            dropRow(i);  // the last row comes here, and is looked at next
        } else {
            ++i;
        }
    }
    releaseSpareRows();
}

// Fills the gap with the last row, so rows stay packed and removal costs one move. With A, B, C,
// dropping A gives C, B. Row order therefore means nothing, and pointers to rows do not survive
// this call.
void ViewModel::dropRow(std::size_t index) {
    // Must come first, since the move below overwrites the tag number.
    rowOf_[rowAt(index).tag] = kNoRow;
    const std::size_t last = rowCount_ - 1;
    if (index != last) {
        rowAt(index) = std::move(rowAt(last));
        // The moved row has a new place, and without this the next read of its tag would be
        // counted in the wrong row.
        rowOf_[rowAt(index).tag] = static_cast<std::uint32_t>(index);
    }
    --rowCount_;
}

// A crowd that has gone leaves no rows behind; one chunk is kept spare, so that a table
// going to and fro across a chunk's end does not allocate each time.
void ViewModel::releaseSpareRows() {
    // Rounded up: if a chunk held 256 rows, 257 rows would use two chunks and a third would be
    // kept.
    const std::size_t inUse = (rowCount_ + kChunkRows - 1) / kChunkRows;
    while (chunks_.size() > inUse + 1) chunks_.pop_back();
}

// Starts the counting over but leaves the readers' error counts, the elapsed time and the columns
// already earned as they are.
void ViewModel::clearCounts() {
    // Runs before the count is zeroed; a tag left pointing at its old row would be counted there
    // without being set up anew.
    for (std::size_t i = 0; i < rowCount_; ++i) rowOf_[rowAt(i).tag] = kNoRow;
    rowCount_ = 0;
    releaseSpareRows();
    reads_ = 0;
    totals_ = Row();
    totals_.firstUs = nowUs_;
    // Swapping with an empty vector gives the memory back, which clear() would not. If the screen
    // is paused, its table is then empty until the pause ends.
    std::vector<Row>().swap(frozen_);
}

// Takes copies and not pointers, because live rows go on counting, move in dropRow() and may leave
// during the pause.
void ViewModel::freeze() {
    frozen_.clear();
    frozen_.reserve(rowCount_);
    for (std::size_t i = 0; i < rowCount_; ++i) frozen_.push_back(rowAt(i));
    // Ages and rates on a paused screen are worked out from this time, so they stand still like
    // the rows.
    frozenUs_ = nowUs_;
}

// While a filter is typed, letters are text and not commands: 'c' and 'e' are hex digits, and 'q'
// is ignored. Ctrl-C quits in both modes. The result tells the caller whether a redraw is
// worthwhile.
ViewKeyResult ViewModel::key(int code) {
    if (editing_) {
        // The range is tested first because isxdigit() is undefined for values beyond an unsigned
        // char, and special keys may have such codes.
        if (code >= 0 && code < 0x80 && std::isxdigit(code) != 0) {
            // Kept in upper case to match the digits as the EPC column shows them.
            filter_.push_back(static_cast<char>(std::toupper(code)));
            return ViewKeyResult::Changed;
        }
        switch (code) {
            case kViewKeyBackspace:
            case '\b':
                if (filter_.empty()) return ViewKeyResult::Ignored;
                filter_.pop_back();
                return ViewKeyResult::Changed;
            case kViewKeyEnter:
            case '\r':
                editing_ = false;
                return ViewKeyResult::Changed;
            case kViewKeyEscape:
                // Escape brings back the filter that '/' set aside, so looking in and leaving
                // changes nothing.
                filter_ = filterBefore_;
                editing_ = false;
                return ViewKeyResult::Changed;
            case kViewKeyCtrlC:
                return ViewKeyResult::Quit;
            default:
                return ViewKeyResult::Ignored;
        }
    }
    switch (code) {
        case 'r':
        case 'R':
            sort_ = ViewSort::Reads;
            return ViewKeyResult::Changed;
        case 'l':
        case 'L':
            sort_ = ViewSort::LastSeen;
            return ViewKeyResult::Changed;
        case 's':
        case 'S':
            sort_ = ViewSort::Rssi;
            return ViewKeyResult::Changed;
        case 'e':
        case 'E':
            sort_ = ViewSort::Epc;
            return ViewKeyResult::Changed;
        case 'g':
        case 'G':
            // URIs can be switched on here only when there is a table of them, and layout() uses
            // that table without another test.
            if (identities_ == nullptr) return ViewKeyResult::Ignored;
            showUris_ = !showUris_;
            return ViewKeyResult::Changed;
        case '/':
            // Typing starts from an empty filter, and since the filter works at once, all rows
            // show until the first digit.
            filterBefore_ = filter_;
            filter_.clear();
            editing_ = true;
            return ViewKeyResult::Changed;
        case 'c':
        case 'C':
            clearCounts();
            return ViewKeyResult::Changed;
        case 'p':
        case 'P':
            // Only the table stands still: onRead() does not look at this flag, so counts go on
            // and the header figures keep moving.
            paused_ = !paused_;
            if (paused_) {
                freeze();
            } else {
                std::vector<Row>().swap(frozen_);  // the copies' memory too
            }
            return ViewKeyResult::Changed;
        case 'q':
        case 'Q':
        case kViewKeyCtrlC:
            return ViewKeyResult::Quit;
        default:
            return ViewKeyResult::Ignored;
    }
}

// Gives the first `limit` rows in the chosen order, and in `matching` how many passed the filter
// before that cut. The pointers lead into the live rows or the frozen copies, so they are good
// only until either changes.
std::vector<const ViewModel::Row*> ViewModel::visibleRows(std::size_t limit,
                                                          std::size_t& matching) const {
    std::vector<const Row*> rows;
    auto consider = [&](const Row& row) {
        if (!epcHasPrefix(row.epc, filter_)) return;
        rows.push_back(&row);
    };
    if (paused_) {
        for (const auto& row : frozen_) consider(row);
    } else {
        for (std::size_t i = 0; i < rowCount_; ++i) consider(rowAt(i));
    }
    matching = rows.size();

    // Settles ties in every order, so that rows with equal values do not swap places from one
    // redraw to the next.
    auto epcOrder = [](const Row* a, const Row* b) { return a->epc < b->epc; };
    auto before = [&](const Row* a, const Row* b) {
        switch (sort_) {
            case ViewSort::Reads:
                if (a->reads != b->reads) return a->reads > b->reads;
                break;
            case ViewSort::LastSeen:
                if (a->lastUs != b->lastUs) return a->lastUs > b->lastUs;
                break;
            case ViewSort::Rssi: {
                const auto ma = a->meanRssi(), mb = b->meanRssi();
                // Tags without any RSSI go below those that have one.
                if (ma.has_value() != mb.has_value()) return ma.has_value();
                if (ma && *ma != *mb) return *ma > *mb;
                break;
            }
            case ViewSort::Epc:
                break;
        }
        return epcOrder(a, b);
    };
    // Only the rows that fit are put in order: thousands of tags cost a partial sort.
    if (rows.size() > limit) {
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit),
                          rows.end(), before);
        // With a limit of 0 this leaves no rows, yet `matching` has already been set.
        rows.resize(limit);
    } else {
        std::sort(rows.begin(), rows.end(), before);
    }
    return rows;
}

// Builds the screen from the top: the run's figures, the readers, the table if there is room,
// blank lines, and the key line at the bottom. For a positive height the result has exactly that
// many lines.
std::vector<ViewLine> ViewModel::layout(int width, int height) const {
    std::vector<ViewLine> screen;
    if (height <= 0) return screen;
    const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    const std::size_t h = static_cast<std::size_t>(height);
    // The table uses this time, which stands still in a pause; the header figures below use nowUs_
    // and stay live.
    const std::int64_t nowUs = paused_ ? frozenUs_ : nowUs_;

    // The run's figures.
    std::vector<Piece> figures;
    figures.push_back({{{"rfid-log", ViewStyle::Title}}});
    figures.push_back({{{"elapsed " + elapsedText(nowUs_ - startUs_), ViewStyle::Normal}}});
    figures.push_back({{{"reads " + std::to_string(reads_), ViewStyle::Normal}}});
    figures.push_back(
        {{{"rate " + rateText(totals_.ratePerSecond(nowUs_), 9) + "/s", ViewStyle::Normal}}});
    // The tags present now, whatever the filter hides and without those that have departed.
    figures.push_back({{{"tags " + std::to_string(rowCount_), ViewStyle::Normal}}});
    std::uint64_t malformed = 0, nonFrame = 0;
    for (const auto& reader : readers_) {
        malformed += reader.malformed;
        nonFrame += reader.nonFrame;
    }
    auto alarming = [](std::uint64_t n) { return n > 0 ? ViewStyle::Warning : ViewStyle::Normal; };
    figures.push_back({{{"malformed " + std::to_string(malformed), alarming(malformed)}}});
    figures.push_back({{{"non-frame " + std::to_string(nonFrame), alarming(nonFrame)}}});
    // The figure appears only once a count has been given, so its absence differs from a count of
    // zero.
    if (dropped_) {
        figures.push_back({{{"dropped " + std::to_string(*dropped_), alarming(*dropped_)}}});
    }
    if (paused_) figures.push_back({{{"PAUSED", ViewStyle::Warning}}});
    std::vector<ViewLine> header = flow(figures, w);

    // The readers, on as many lines as a third of the screen allows; when they do not all
    // fit, the most that fit with a note of how many more there are. Adding a piece never
    // takes a line away, so one pass along the readers' sizes finds how many fit, and text is
    // made only for those shown: the cost follows the readers' count, not its square.
    const std::size_t readerRoom = std::max<std::size_t>(1, (h > 3 ? h - 3 : 0) / 3);
    auto pieceOf = [](const ReaderInfo& reader) {
        Piece piece;
        piece.segments.push_back({reader.name + " ", ViewStyle::Normal});
        piece.segments.push_back({stateText(reader.state), stateStyle(reader.state)});
        if (!reader.identity.empty()) {
            piece.segments.push_back({" (" + reader.identity + ")", ViewStyle::Normal});
        }
        return piece;
    };
    auto pieceSize = [](const ReaderInfo& reader) {  // pieceOf(reader).size(), without the text
        // Must follow pieceOf() exactly, or too many readers would be kept. The 3 is a space and
        // two brackets: "dock-1 online (R1)" is 6 + 1 + 6 + 2 + 3 = 18.
        return reader.name.size() + 1 + std::char_traits<char>::length(stateText(reader.state)) +
               (reader.identity.empty() ? 0 : reader.identity.size() + 3);
    };
    // after[k]: where the flow stands after the first k readers, while they fit.
    std::vector<FlowCursor> after{FlowCursor{w}};
    // A screen of 24 lines allows (24 - 3) / 3 = 7 lines of readers. Each step starts from a copy
    // of the last cursor, so the first reader that would begin an eighth line ends the search.
    for (const auto& reader : readers_) {
        FlowCursor next = after.back();
        next.place(pieceSize(reader));
        if (next.lines > readerRoom) break;
        after.push_back(next);
    }
    // The list starts with the empty flow, so it has one entry more than the readers that fit:
    // five readers that all fit make six entries, and nothing is cut.
    const bool cut = after.size() <= readers_.size();
    std::size_t kept = readers_.size();
    std::size_t hiddenOnline = 0;
    if (cut) {
        kept = after.size() - 1;
        // Only the readers beyond the fitting ones are counted here; the loop below adds those it
        // gives up for the note.
        for (std::size_t i = kept; i < readers_.size(); ++i) {
            if (readers_[i].state == ReaderState::Online) ++hiddenOnline;
        }
        // The note alone always fits (the room is a line at least); its size depends on how
        // many it counts, so each count is tried from the most readers down.
        for (; kept > 0; --kept) {
            // Going back to after[kept] undoes a reader without placing the earlier ones again.
            FlowCursor withNote = after[kept];
            withNote.place(moreNoteSize(readers_.size() - kept, hiddenOnline));
            if (withNote.lines <= readerRoom) break;
            // The reader about to be given up joins the hidden ones, so the next try measures the
            // note with the right figure.
            if (readers_[kept - 1].state == ReaderState::Online) ++hiddenOnline;
        }
    }
    std::vector<Piece> readerPieces;
    readerPieces.reserve(kept + 1);
    for (std::size_t i = 0; i < kept; ++i) readerPieces.push_back(pieceOf(readers_[i]));
    if (cut) readerPieces.push_back(moreNote(readers_.size() - kept, hiddenOnline));
    const std::vector<ViewLine> readerLines = flow(readerPieces, w);
    header.insert(header.end(), readerLines.begin(), readerLines.end());

    // The help line stands on the last line whatever else fits.
    const std::size_t above = h - 1;
    // On a very low screen the header is cut from its end, which takes the readers before the
    // run's figures.
    for (std::size_t i = 0; i < header.size() && screen.size() < above; ++i) {
        screen.push_back(std::move(header[i]));
    }

    if (screen.size() < above) {
        // One line goes to the heading. With 24 lines and 3 of header this gives 23 - 3 - 1 = 19
        // rows; the test above keeps the subtraction from wrapping.
        const std::size_t rowRoom = above - screen.size() - 1;
        std::size_t matching = 0;
        const std::vector<const Row*> rows = visibleRows(rowRoom, matching);

        // With several readers or named locations the counts are per place, each row's
        // summed from its slots.
        const bool byAntenna = this->byAntenna();
        std::vector<std::uint32_t> placeOf;
        const std::vector<Place> placeList = byAntenna ? std::vector<Place>() : places(placeOf);
        // Per row shown, the few places it read at, in the order of its slots.
        std::vector<std::vector<std::pair<std::uint32_t, PlaceSum>>> sums(byAntenna ? 0
                                                                                    : rows.size());
        std::vector<int> bests(sums.size(), -1);
        // Starts at the width of the word "BEST" and grows only for places that are best in a row
        // on show.
        std::size_t bestWidth = 4;
        for (std::size_t i = 0; i < sums.size(); ++i) {
            for (const SlotCount& count : rows[i]->slots) {
                // Leaves out counts that have no place, since kNoPlace is no index into placeList.
                if (count.slot >= placeOf.size() || placeOf[count.slot] == kNoPlace) continue;
                const std::uint32_t place = placeOf[count.slot];
                auto at = std::find_if(sums[i].begin(), sums[i].end(),
                                       [place](const auto& entry) { return entry.first == place; });
                if (at == sums[i].end()) {
                    sums[i].emplace_back(place, PlaceSum{});
                    at = sums[i].end() - 1;
                }
                // Slots of one location add up: 10 reads at one of its antennas and 5 at another
                // show as 15. Sums and counts are added, not means, so the location's mean weighs
                // each measured read alike.
                at->second.reads += count.reads;
                at->second.rssiSum += count.rssiSum;
                at->second.rssiCount += count.rssiCount;
            }
            bests[i] = bestPlace(sums[i]);
            if (bests[i] >= 0) {
                bestWidth = std::max(bestWidth,
                                     placeLabelSize(placeList[static_cast<std::size_t>(bests[i])]));
            }
        }
        auto readsAt = [&](std::size_t row, std::size_t place) -> std::uint64_t {
            for (const auto& [at, sum] : sums[row]) {
                if (at == place) return sum.reads;
            }
            return 0;
        };

        // The columns, narrowest first to go when the screen is too narrow.
        std::vector<ColumnLayout> columns;
        // Listed in the order they stand on screen. The last number says when a column goes: the
        // bar first (9), then the last RSSI (7), the best place (6), the rate (5), the antennas or
        // places (4), the mean (3) and the age (2).
        columns.push_back({Column::Reads, 0, 7, 0});
        columns.push_back({Column::Rate, 0, 5, 5});
        if (byAntenna) {
            // Bit 0 of the mask is antenna 1, while antennasSeen_ has antenna a at bit a, so the
            // mask moves up by one: 0101 asks for antennas 1 and 3. Asked antennas get a column
            // even before they read.
            const std::uint16_t inUse =
                static_cast<std::uint16_t>(antennaMask_ << 1) | antennasSeen_;
            for (int a = 0; a < static_cast<int>(kAntennaSlots); ++a) {
                if ((inUse & (1u << a)) == 0) continue;
                columns.push_back({Column::Antenna, a, 4, 4});
            }
        } else {
            for (std::size_t p = 0; p < placeList.size(); ++p) {
                columns.push_back({Column::Place, static_cast<int>(p),
                                   std::max<std::size_t>(4, placeLabelSize(placeList[p])), 4});
            }
        }
        columns.push_back({Column::Rssi, 0, 4, 7});
        columns.push_back({Column::Mean, 0, 5, 3});
        columns.push_back({Column::Bar, 0, 5, 9});
        columns.push_back({Column::Best, 0, bestWidth, 6});
        columns.push_back({Column::Last, 0, 5, 2});

        std::string epcHead = "EPC";
        // When rows are left out the heading says so, for example "EPC 19 of 340".
        if (matching > rows.size()) {
            epcHead += " " + std::to_string(rows.size()) + " of " + std::to_string(matching);
        }
        std::size_t epcFull = epcHead.size();
        std::vector<std::string> epcs;
        for (const Row* row : rows) {
            const std::string_view uri =
                showUris_ ? identities_->find(row->tag).uri : std::string_view();
            // A tag without a URI keeps its hex digits, so both forms can stand in one table.
            if (uri.empty()) {
                appendUpperHex(row->epc, epcs.emplace_back());
            } else {
                epcs.emplace_back(uri);
            }
            epcFull = std::max(epcFull, epcs.back().size());
        }
        // A 96-bit EPC is kept whole before any column goes, and so is an SGTIN-96's URI;
        // longer ones may be cut. The reads column stays whatever the width.
        const std::size_t epcWanted = std::min<std::size_t>(epcFull, showUris_ ? kUriKept : 24);
        auto widthOf = [&](std::size_t epcWidth) {
            std::size_t total = epcWidth;
            for (const auto& column : columns) total += 1 + column.width;
            return total;
        };
        // Highest order first; among antennas (one order) the last goes first. In one pass, as
        // there may be thousands of readers' antennas.
        std::size_t total = widthOf(epcWanted);
        // With antennas 1 and 2 the columns take 52 cells with their spaces, and a 24-digit EPC
        // makes 76. On a width of 60 the bar (6), the RSSI (5) and the best antenna (5) go, which
        // leaves exactly 60.
        if (total > w) {
            std::vector<std::size_t> order(columns.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                if (columns[a].dropOrder != columns[b].dropOrder) {
                    return columns[a].dropOrder > columns[b].dropOrder;
                }
                return a > b;
            });
            std::vector<bool> dropped(columns.size(), false);
            for (const std::size_t k : order) {
                // Columns of order 0 come last in the sort, so reaching one means there is nothing
                // more to give up.
                if (total <= w || columns[k].dropOrder <= 0) break;
                dropped[k] = true;
                total -= 1 + columns[k].width;
            }
            // Closes the gaps in place and keeps the left-to-right order; the write position never
            // passes the read position.
            std::size_t kept = 0;
            for (std::size_t k = 0; k < columns.size(); ++k) {
                if (!dropped[k]) columns[kept++] = columns[k];
            }
            columns.resize(kept);
        }
        const std::size_t others = widthOf(0);
        // The EPC column gets what is left, up to its longest text: 80 cells less 52 leave 28, so
        // a 32-digit EPC is cut to 28. It is 0 when the others fill the line.
        const std::size_t epcWidth = w > others ? std::min(epcFull, w - others) : 0;

        // These words have to match the headings below, as headStyle() finds the sorted column by
        // comparing them. Sorting by RSSI marks MEAN, since visibleRows() compares means.
        const char* sortHead = sort_ == ViewSort::Reads      ? "READS"
                               : sort_ == ViewSort::LastSeen ? "LAST"
                               : sort_ == ViewSort::Epc      ? "EPC"
                                                             : "MEAN";

        LineBuilder heading(w);
        auto headStyle = [&](const char* name) {
            return std::string(name) == sortHead ? ViewStyle::SortKey : ViewStyle::Heading;
        };
        // The row counts are given up for a plain "EPC" when the column is too narrow for them.
        heading.add(padRight(epcWidth >= epcHead.size() ? epcHead : "EPC", epcWidth),
                    headStyle("EPC"));
        for (const auto& column : columns) {
            std::string name;
            switch (column.kind) {
                case Column::Reads:
                    name = "READS";
                    break;
                case Column::Rate:
                    name = "/s";
                    break;
                case Column::Antenna:
                    name = "A" + std::to_string(column.antenna);
                    break;
                case Column::Place:
                    name = placeLabel(placeList[static_cast<std::size_t>(column.antenna)]);
                    break;
                case Column::Rssi:
                    name = "RSSI";
                    break;
                case Column::Mean:
                    name = "MEAN";
                    break;
                case Column::Bar:
                    name = "";
                    break;
                case Column::Best:
                    name = "BEST";
                    break;
                case Column::Last:
                    name = "LAST";
                    break;
                case Column::Epc:
                    break;
            }
            heading.add(" ", ViewStyle::Heading);
            heading.add(padLeft(name, column.width), headStyle(name.c_str()));
        }
        // Carries the reversed bar on to the right edge, past the last column.
        heading.fill(ViewStyle::Heading);
        screen.push_back(heading.take());

        // A row dims at half the departure time if that comes before kStaleUs, so it is seen
        // fading before it leaves: with 4 s, after 2 s at the latest.
        const std::int64_t staleUs = departUs_ > 0 ? std::min(kStaleUs, departUs_ / 2) : kStaleUs;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = *rows[i];
            const bool stale = nowUs - row.lastUs >= staleUs;
            const ViewStyle base = stale ? ViewStyle::Stale : ViewStyle::Normal;
            LineBuilder line(w);
            line.add(padRight(fitEpc(epcs[i], epcWidth), epcWidth), base);
            const auto mean = row.meanRssi();
            for (const auto& column : columns) {
                line.add(" ", base);
                std::string text;
                ViewStyle style = base;
                switch (column.kind) {
                    case Column::Reads:
                        text = compactCount(row.reads, column.width);
                        break;
                    case Column::Rate:
                        text = rateText(row.ratePerSecond(nowUs), column.width);
                        break;
                    case Column::Antenna: {
                        const auto n = row.antennaReads[static_cast<std::size_t>(column.antenna)];
                        text = n == 0 ? "." : compactCount(n, column.width);
                        break;
                    }
                    case Column::Place: {
                        const auto n = readsAt(i, static_cast<std::size_t>(column.antenna));
                        text = n == 0 ? "." : compactCount(n, column.width);
                        break;
                    }
                    case Column::Rssi:
                        text = row.lastRssi ? rssiText(*row.lastRssi) : "-";
                        break;
                    case Column::Mean: {
                        char digits[32];
                        std::snprintf(digits, sizeof digits, "%.1f", mean ? *mean : 0.0);
                        text = mean ? digits : "-";
                        break;
                    }
                    case Column::Bar: {
                        std::size_t filled = 0;
                        if (mean) {
                            // A mean of -60 gives (-60 + 90) / 60 = 0.5, and 0.5 * 5 = 2.5 rounds
                            // to 3 cells. Without the clamp a mean above -30 would fill more than
                            // the column and wrap the subtraction for the blanks.
                            const double share =
                                (*mean - kBarFloorDbm) / (kBarFullDbm - kBarFloorDbm);
                            filled = static_cast<std::size_t>(std::lround(
                                std::clamp(share, 0.0, 1.0) * static_cast<double>(column.width)));
                        }
                        line.add(std::string(filled, '#'), stale ? base : ViewStyle::Good);
                        line.add(std::string(column.width - filled, ' '), base);
                        // The bar has two styles and has added itself, so it skips the common add
                        // at the end of the loop.
                        continue;
                    }
                    case Column::Best: {
                        if (!byAntenna) {
                            text = bests[i] >= 0
                                       ? placeLabel(placeList[static_cast<std::size_t>(bests[i])])
                                       : "-";
                            break;
                        }
                        const int best = row.bestAntenna();
                        text = best > 0 ? "A" + std::to_string(best) : "-";
                        break;
                    }
                    case Column::Last:
                        text = ageText(nowUs - row.lastUs);
                        break;
                    case Column::Epc:
                        break;
                }
                line.add(padLeft(text, column.width), style);
            }
            screen.push_back(line.take());
        }
    }
    while (screen.size() < above) screen.emplace_back();

    // The key line, or the filter being typed.
    LineBuilder help(w);
    // Stopping comes before typing: once the run ends, its progress replaces even a half-typed
    // filter.
    if (stopping_) {
        help.add("stopping: " + (stoppingNote_.empty()
                                     ? std::string("the readers are told to stop and drained")
                                     : stoppingNote_),
                 ViewStyle::Help);
    } else if (editing_) {
        help.add("filter EPC prefix: ", ViewStyle::Help);
        help.add(filter_ + "_", ViewStyle::Input);
        help.add("  Enter keep  Esc cancel  Backspace erase", ViewStyle::Help);
    } else {
        const char* sortName = sort_ == ViewSort::Reads      ? "reads"
                               : sort_ == ViewSort::LastSeen ? "last seen"
                               : sort_ == ViewSort::Rssi     ? "rssi"
                                                             : "epc";
        std::string state = "   sort: " + std::string(sortName);
        if (!filter_.empty()) state += "  filter: " + filter_;
        if (paused_) state += "  PAUSED";
        // On a narrow screen the state goes first, then the keys from the right, but the way
        // out stays to the last.
        std::vector<std::string> keys = {"r reads", "l last", "s rssi", "e epc"};
        if (identities_ != nullptr) keys.push_back(showUris_ ? "g hex" : "g uri");
        keys.insert(keys.end(), {"/ filter", "c clear", "p pause"});
        const std::string quit = "q quit";
        // Reads the list afresh at each call, so the loop below sees the shorter text after each
        // key it removes.
        auto keysText = [&] {
            std::string text;
            for (const auto& key : keys) text += key + "  ";
            return text + quit;
        };
        // The state goes as a whole, since a cut filter could be taken for another one.
        if (keysText().size() + state.size() > w) state.clear();
        while (!keys.empty() && keysText().size() > w) keys.pop_back();
        // If even "q quit" is wider than the screen, the builder cuts it at the edge.
        help.add(keysText() + state, ViewStyle::Help);
    }
    help.fill(ViewStyle::Help);
    // Completes the height asked for, so a caller drawing line by line covers what the last screen
    // left there.
    screen.push_back(help.take());
    return screen;
}
