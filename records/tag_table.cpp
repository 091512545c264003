#include "records/tag_table.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "protocol/number_text.h"
#include "records/record_format.h"

namespace {

std::uint32_t capacityFor(std::uint32_t size) {
    std::uint32_t capacity = 4;
    while (capacity < size) capacity *= 2;
    return capacity;
}

}  // namespace

ReaderSet::ReaderSet(const ReaderSet& other) : size_(other.size_) {
    if (size_ <= kInPlace) {
        std::copy(other.inPlace_, other.inPlace_ + kInPlace, inPlace_);
    } else {
        heap_ = new std::uint32_t[capacityFor(size_)];
        std::copy(other.begin(), other.end(), heap_);
    }
}

ReaderSet::~ReaderSet() {
    if (size_ > kInPlace) delete[] heap_;
}

void ReaderSet::insert(std::uint32_t reader) {
    const std::uint32_t* first = begin();
    const std::uint32_t* at = std::lower_bound(first, end(), reader);
    if (at != end() && *at == reader) return;
    const auto position = static_cast<std::size_t>(at - first);
    if (size_ < kInPlace) {
        std::copy_backward(inPlace_ + position, inPlace_ + size_, inPlace_ + size_ + 1);
        inPlace_[position] = reader;
    } else if (size_ == kInPlace || size_ == capacityFor(size_)) {
        // Out of place, or the heap block is full: a block twice as large.
        auto* grown = new std::uint32_t[capacityFor(size_ + 1)];
        std::copy(begin(), begin() + position, grown);
        grown[position] = reader;
        std::copy(begin() + position, end(), grown + position + 1);
        if (size_ > kInPlace) delete[] heap_;
        heap_ = grown;
    } else {
        std::copy_backward(heap_ + position, heap_ + size_, heap_ + size_ + 1);
        heap_[position] = reader;
    }
    ++size_;
}

TagTable::TagTable() : slots_(1024, kNoEntry) {}

TagTable::~TagTable() = default;

std::uint32_t TagTable::slotFor(std::string_view epc, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t index = slots_[slot];
        if (index == kNoEntry || keyOf(entry(index)) == epc)
            return static_cast<std::uint32_t>(slot);
    }
}

void TagTable::grow() {
    std::vector<std::uint32_t> old(slots_.size() * 2, kNoEntry);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t index : old) {
        if (index == kNoEntry) continue;
        std::size_t slot = std::hash<std::string_view>{}(keyOf(entry(index))) & mask;
        while (slots_[slot] != kNoEntry) slot = (slot + 1) & mask;
        slots_[slot] = index;
    }
}

TagTable::Added TagTable::add(const TagRead& read) {
    const std::string_view epc = read.report.epc.substr(0, 0xFFFF);
    const std::size_t hash = std::hash<std::string_view>{}(epc);
    std::uint32_t slot = slotFor(epc, hash);
    const bool inserted = slots_[slot] == kNoEntry;
    if (inserted) {
        // At most half full, so that a look-up probes one or two slots.
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
            slot = slotFor(epc, hash);
        }
        const auto index = static_cast<std::uint32_t>(size_);
        if ((index & ((1u << kChunkBits) - 1)) == 0) {
            chunks_.push_back(std::make_unique<Entry[]>(std::size_t{1} << kChunkBits));
        }
        Entry& fresh = entry(index);
        fresh.keyOffset = keys_.size();
        keys_.push_back(static_cast<char>(epc.size() >> 8));
        keys_.push_back(static_cast<char>(epc.size() & 0xFF));
        keys_.append(epc);
        fresh.stats.firstUs = read.timeUs;
        fresh.stats.lastUs = read.timeUs;
        slots_[slot] = index;
        ++size_;
    }
    const TagId id = slots_[slot];
    TagStats& stats = entry(id).stats;
    ++stats.reads;
    stats.firstUs = std::min(stats.firstUs, read.timeUs);
    stats.lastUs = std::max(stats.lastUs, read.timeUs);
    stats.antennas = static_cast<std::uint16_t>(stats.antennas | 1u << read.antenna);
    if (read.rssi) {
        const double rssi = *read.rssi;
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
    // Nearly every tag is seen by one reader, so the usual case is a look at one entry.
    if (stats.readers.empty() || *(stats.readers.end() - 1) != reader) {
        stats.readers.insert(reader);
    }
    return {id, inserted};
}

const TagStats* TagTable::find(std::string_view epc) const {
    const std::uint32_t index = slots_[slotFor(epc, std::hash<std::string_view>{}(epc))];
    return index == kNoEntry ? nullptr : &entry(index).stats;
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
    if (!(std::fabs(hundredths) < 9e15)) {
        appendDouble(value, out);
        return;
    }
    auto whole = static_cast<std::int64_t>(hundredths);
    if (whole < 0) out.push_back('-');
    whole = whole < 0 ? -whole : whole;
    appendInteger(whole / 100, out);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + whole % 100 / 10));
    out.push_back(static_cast<char>('0' + whole % 10));
}

}  // namespace

void TagTable::appendCsv(const std::vector<std::string>& readerNames, std::string& out,
                         const std::function<void(std::string&)>& drain) const {
    constexpr std::size_t kDrainSize = 1 << 20;
    out.append("epc,reads,first_seen,last_seen,antennas,rssi_min,rssi_mean,rssi_max,readers\n");
    std::vector<std::uint32_t> order(size_);
    for (std::size_t i = 0; i < size_; ++i) order[i] = static_cast<std::uint32_t>(i);
    // In EPC order: the bytes compared as unsigned values, which is the order of their hex.
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return keyOf(entry(a)) < keyOf(entry(b));
    });
    std::vector<std::string_view> names;
    std::string joined;
    for (const std::uint32_t index : order) {
        const Entry& row = entry(index);
        const TagStats& stats = row.stats;
        appendUpperHex(keyOf(row), out);
        out.push_back(',');
        appendInteger(static_cast<std::int64_t>(stats.reads), out);
        out.push_back(',');
        appendIsoTime(stats.firstUs, out);
        out.push_back(',');
        appendIsoTime(stats.lastUs, out);
        out.push_back(',');
        bool first = true;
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
            out.append(",,");
        }
        out.push_back(',');
        names.clear();
        for (const std::uint32_t reader : stats.readers) {
            names.push_back(reader < readerNames.size() ? std::string_view(readerNames[reader])
                                                        : std::string_view("?"));
        }
        std::sort(names.begin(), names.end());
        joined.clear();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) joined.push_back(';');
            joined.append(names[i]);
        }
        appendCsvField(joined, out);
        out.push_back('\n');
        if (drain && out.size() >= kDrainSize) drain(out);
    }
}
