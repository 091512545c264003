// What the live view shows, without a terminal: the tags in the field with their counts, the
// readers and the run's figures, the keys a person presses, and the screen laid out as lines of
// styled text for a given size. The ncurses part (view.h) only feeds it and paints its lines.
//
// Times are UTC microseconds since the epoch, the clock of TagRead::timeUs, so that a read and
// "now" are on the same scale.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/loop_clock.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "records/tag_read.h"
#include "view/view_options.h"

enum class ViewSort { Reads, LastSeen, Rssi, Epc };

// When the screen is drawn again: at most ten times a second while something changes, however
// often it does, and twice a second otherwise (the clocks on the screen move on). A key the
// person typed is drawn at once by the view, outside this pace.
class RedrawPace {
  public:
    static constexpr auto kChanged = std::chrono::milliseconds(100);
    static constexpr auto kIdle = std::chrono::milliseconds(500);

    void changed() { changed_ = true; }
    LoopClock::time_point next() const { return last_ + (changed_ ? kChanged : kIdle); }
    bool due(LoopClock::time_point now) const { return now >= next(); }
    void drawn(LoopClock::time_point now) {
        last_ = now;
        changed_ = false;
    }

  private:
    LoopClock::time_point last_{};
    bool changed_ = true;
};

// What a piece of the screen means; the terminal turns it into colours, or into bold, dim and
// reverse when it has none.
enum class ViewStyle {
    Normal,
    Title,    // the program's name
    Heading,  // the table's column heads
    SortKey,  // the head of the column the rows are sorted by
    Stale,    // a tag not read for a while
    Good,     // a reader online; a strong signal's bar
    Warning,  // a reader connecting; malformed frames, non-frame bytes, dropped messages
    Bad,      // a reader lost or done
    Help,     // the key line at the bottom
    Input,    // the filter being typed
};

struct ViewSegment {
    std::string text;
    ViewStyle style = ViewStyle::Normal;
};
using ViewLine = std::vector<ViewSegment>;

// The plain text of a line, as a person reads it off the screen.
std::string viewLineText(const ViewLine& line);

// Keys as the model takes them; the terminal maps its own codes for these onto them.
constexpr int kViewKeyEnter = '\n';
constexpr int kViewKeyEscape = 27;
constexpr int kViewKeyBackspace = 127;
constexpr int kViewKeyCtrlC = 3;

enum class ViewKeyResult {
    Ignored,  // nothing changed
    Changed,  // redraw
    Quit,     // end the run
};

class ViewModel {
  public:
    // How long a tag may go unread before its row is dimmed; at most half of departAfter.
    static constexpr std::int64_t kStaleUs = 2'000'000;
    // Reads per second are counted over this many seconds.
    static constexpr int kRateSeconds = 5;

    // `readerNames` in the order of the reads' reader index; `antennaMask` the antennas asked for,
    // whose columns show even before they read anything; `departAfterSeconds` when a row
    // leaves the table; `startUs` the run's start.
    ViewModel(std::vector<std::string> readerNames, std::uint8_t antennaMask,
              double departAfterSeconds, std::int64_t startUs);

    // Fed from the run (RunObserver's calls). A read's `tag` names its EPC: the same EPC
    // always comes with the same id, and the ids are dense from 0.
    void onRead(const TagRead& read);
    // A reader that came after the model was made (index: the next one).
    void addReader(std::size_t reader, std::string name);
    // Named places whose columns sum their antennas' (the readers may come later).
    void setLocations(std::vector<ViewLocation> locations);
    void onReaderState(std::size_t reader, ReaderState state, std::string_view identity);
    // What one reader has sent since the last call (the gateway reports the increase).
    void onJunk(std::size_t reader, std::uint64_t malformedFrames, std::uint64_t nonFrameBytes);
    // With --gs1, the run's identities of its tags (heard of before the model hears a read):
    // the key `g` then shows each EPC's pure identity URI in place of its hex, and back; an
    // EPC with none stays hex.
    void setIdentities(const TagIdentities* identities) { identities_ = identities; }
    // Dropped broker messages so far; shown once set (only when publishing).
    void setDroppedMessages(std::uint64_t dropped) { dropped_ = dropped; }
    // The run is being ended (a quit key, a signal): the key line says so until the screen goes.
    void setStopping() { stopping_ = true; }
    // What the run last said while it ends (a wait for the broker, say), shown on the key line
    // in place of the readers' drain.
    void setStoppingNote(std::string note) { stoppingNote_ = std::move(note); }
    // Moves the clock: rows not read for departAfter leave the table.
    void advance(std::int64_t nowUs);

    // A key typed by the person.
    ViewKeyResult key(int code);

    // The screen: exactly `height` lines (none when it is 0), none wider than `width`.
    std::vector<ViewLine> layout(int width, int height) const;

    // What the keys have set, and the figures behind the screen (for the tests and the view).
    ViewSort sort() const { return sort_; }
    const std::string& filter() const { return filter_; }
    bool paused() const { return paused_; }
    bool showingUris() const { return showUris_; }
    bool editingFilter() const { return editing_; }
    std::size_t tagCount() const { return rowCount_; }
    std::uint64_t reads() const { return reads_; }

    // Per antenna 1..8; index 0 counts reads whose mask named no antenna.
    static constexpr std::size_t kAntennaSlots = 9;

    // The reads of one reader's antenna: slot reader * kAntennaSlots + antenna.
    struct SlotCount {
        std::uint32_t slot = 0;
        std::uint64_t reads = 0;
        double rssiSum = 0;
        std::uint32_t rssiCount = 0;
    };

    struct Row {
        TagId tag = 0;    // the run's number for the EPC
        std::string epc;  // raw bytes; what the rows sort and filter by
        std::uint64_t reads = 0;
        std::array<std::uint64_t, kAntennaSlots> antennaReads{};
        std::array<double, kAntennaSlots> antennaRssiSum{};
        std::array<std::uint32_t, kAntennaSlots> antennaRssiCount{};
        // The same per reader, for the columns of several readers: the few slots that read.
        std::vector<SlotCount> slots;
        std::optional<double> lastRssi;
        double rssiSum = 0;
        std::uint64_t rssiCount = 0;
        std::int64_t firstUs = 0;  // since the counts were last cleared
        std::int64_t lastUs = 0;
        // Reads in one-second buckets, for the rate: bucket i holds the second bucketSecond[i].
        std::array<std::int64_t, kRateSeconds + 1> bucketSecond{};
        std::array<std::uint32_t, kRateSeconds + 1> bucketReads{};

        std::optional<double> meanRssi() const;
        // The antenna whose reads came in strongest on average (ties: more reads, then the
        // lower number); by most reads when no read carried a number. 0 when none.
        int bestAntenna() const;
        double ratePerSecond(std::int64_t nowUs) const;
    };

  private:
    struct ReaderInfo {
        std::string name;
        ReaderState state = ReaderState::Connecting;
        std::string identity;
        std::uint64_t malformed = 0;
        std::uint64_t nonFrame = 0;
    };
    // The rows a screen shows, sorted, filtered, at most `limit` of them; `matching` how many
    // passed the filter.
    std::vector<const Row*> visibleRows(std::size_t limit, std::size_t& matching) const;
    void dropRow(std::size_t index);
    void releaseSpareRows();
    void clearCounts();
    void freeze();

    // The columns of counts: per antenna with one reader; per reader and antenna, and per named
    // location, with several or with locations.
    struct Place {
        std::string location;    // a named location's name; empty for one reader's antenna
        std::uint32_t slot = 0;  // that reader's antenna
    };
    // "door", or "dock-1/2" for a reader's antenna, written out only for what is shown.
    std::string placeLabel(const Place& place) const;
    std::size_t placeLabelSize(const Place& place) const;
    bool byAntenna() const { return readers_.size() <= 1 && locations_.empty(); }
    // The places a screen shows, and for every slot its place (or kNoPlace).
    std::vector<Place> places(std::vector<std::uint32_t>& placeOf) const;
    static constexpr std::uint32_t kNoPlace = UINT32_MAX;
    // With one reader the antenna counts say it all, and no slots are kept; when a second
    // reader or a location comes, the first reader's counts become its slots.
    void countBySlots();
    void countSlot(Row& row, const TagRead& read, std::size_t antenna);

    std::vector<ReaderInfo> readers_;
    std::vector<ViewLocation> locations_;
    std::uint8_t antennaMask_;
    std::uint16_t antennasSeen_ = 0;  // bit a: antenna a has read something
    std::vector<bool> slotsSeen_;     // by slot: that reader's antenna has read something
    std::int64_t departUs_;
    std::int64_t startUs_;
    std::int64_t nowUs_;

    // The table: rows in chunks that never move, the first rowCount_ of them in use, in no
    // order; and where each tag's row is, so that a read finds its row by its tag id and a new
    // tag costs no allocation of its own. When a row leaves, the last one takes its place, so
    // the rows in use are the tags in the table; a tag that left keeps only its entry in
    // rowOf_.
    static constexpr std::size_t kChunkRows = 256;
    static constexpr std::uint32_t kNoRow = UINT32_MAX;
    Row& rowAt(std::size_t index) { return chunks_[index / kChunkRows][index % kChunkRows]; }
    const Row& rowAt(std::size_t index) const {
        return chunks_[index / kChunkRows][index % kChunkRows];
    }
    std::vector<std::unique_ptr<Row[]>> chunks_;
    std::size_t rowCount_ = 0;
    std::vector<std::uint32_t> rowOf_;  // by tag id: the row's index, or kNoRow

    std::uint64_t reads_ = 0;  // since the last clear
    Row totals_;               // the rate of all reads together, kept like a row's
    std::optional<std::uint64_t> dropped_;

    const TagIdentities* identities_ = nullptr;
    bool showUris_ = false;

    ViewSort sort_ = ViewSort::Reads;
    std::string filter_;
    std::string filterBefore_;  // restored when the typing is cancelled
    bool editing_ = false;
    bool stopping_ = false;
    std::string stoppingNote_;

    // While paused the table shows these copies, taken when the pause began; the header
    // keeps counting.
    bool paused_ = false;
    std::vector<Row> frozen_;
    std::int64_t frozenUs_ = 0;
};
