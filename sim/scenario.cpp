/*
 * Reads a scenario text into tags and time-ordered events, then replays the events as reports.
 * parseScenario() checks each line as it is read, makes up the TIDs not given, and finally sorts
 * the events and checks that each fits the tag's presence; the schedule does not check this again.
 * ScenarioSchedule works in rounds over the tags: nextAt() brings the field up to the round's time
 * and finds the next readable tag, and take() builds its report and moves on.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "sim/tag_encoder.h"
#include "sim/tag_uris.h"

namespace {

// The line number stays with the event through the sort, so that later errors can still name the
// line.
struct Line {
    ScenarioEvent event;
    std::size_t number = 0;
};

bool isDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional fraction only: no sign, exponent or hex, which strtod would take.
bool parseTime(const std::string& text, double& value) {
    // Without a dot, substr() takes the whole text. Both sides of a dot need digits, so "5." and
    // ".5" are refused, as is "1.2.3".
    const auto dot = text.find('.');
    if (!isDigits(text.substr(0, dot))) return false;
    if (dot != std::string::npos && !isDigits(text.substr(dot + 1))) return false;
    value = std::strtod(text.c_str(), nullptr);
    // The limit also refuses a number so long that strtod returns infinity.
    return value <= 1e6;
}

// Takes digits of either case. Empty text succeeds with no bytes, so callers test for that
// themselves, and after a failure `bytes` may be partly filled.
bool parseHex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int byte = 0;
        for (char c : text.substr(i, 2)) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return false;
            byte = byte * 16 + digit;
        }
        bytes.push_back(static_cast<char>(byte));
    }
    return true;
}

bool parseAntenna(const std::string& text, int& antenna) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '8') return false;
    antenna = text[0] - '0';
    return true;
}

// Exactly a minus and two digits, the first not 0, which gives the range -99 to -10.
bool parseRssi(const std::string& text, int& rssi) {
    if (text.size() != 3 || text[0] != '-' || !isDigits(text.substr(1)) || text[1] == '0') {
        return false;
    }
    rssi = -std::atoi(text.c_str() + 1);
    return true;
}

std::string at(std::size_t line, const std::string& why) {
    return "line " + std::to_string(line) + ": " + why;
}

}  // namespace

// Stops at the first error and may then leave `scenario` partly filled, so it is usable only when
// the result is empty.
std::string parseScenario(std::istream& in, const PopulationSettings& settings,
                          Scenario& scenario) {
    scenario = Scenario{};
    std::map<std::string, std::size_t> tagIndex;
    // firstLine and tidGiven run parallel to scenario.tags: whatever adds a tag must extend all
    // three.
    std::vector<std::size_t> firstLine;
    std::vector<bool> tidGiven;
    std::vector<Line> lines;

    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        // A '#' starts a comment anywhere, even inside a word; without one, find() gives npos and
        // the whole line stays.
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        if (w.size() < 3) return at(number, "expected SECONDS EPC enter|move|leave ...");

        Line line;
        line.number = number;
        ScenarioEvent& e = line.event;
        if (!parseTime(w[0], e.at)) {
            return at(number, "bad time \"" + w[0] + "\" (seconds: digits, optional fraction)");
        }
        std::string epc;
        if (w[1].rfind("urn:", 0) == 0) {
            const std::string why = epcOfTagUri(w[1], epc);
            if (!why.empty()) return at(number, "bad tag URI " + why);
        } else if (!parseHex(w[1], epc) || epc.size() % 2 != 0 || epc.empty() ||
                   epc.size() > kMaxEpcBytes) {
            return at(number,
                      "bad EPC \"" + w[1] + "\" (hex, 4 to 124 digits, whole words, or a tag URI)");
        }
        if (holdsCrLf(epc)) return at(number, "the EPC holds the bytes 0D 0A");

        const std::string& kind = w[2];
        std::string tid;
        if (kind == "enter" || kind == "move") {
            e.kind = kind == "enter" ? ScenarioEvent::Kind::Enter : ScenarioEvent::Kind::Move;
            const std::size_t most = kind == "enter" ? 6 : 5;
            if (w.size() < 5 || w.size() > most) {
                return at(number, kind == "enter" ? "expected SECONDS EPC enter ANTENNA RSSI [TID]"
                                                  : "expected SECONDS EPC move ANTENNA RSSI");
            }
            if (!parseAntenna(w[3], e.antenna)) {
                return at(number, "bad antenna \"" + w[3] + "\" (1 to 8)");
            }
            if (!parseRssi(w[4], e.rssi)) {
                return at(number, "bad RSSI \"" + w[4] + "\" (whole dBm, -99 to -10)");
            }
            if (w.size() == 6) {
                if (!parseHex(w[5], tid) || tid.empty()) {
                    return at(number, "bad TID \"" + w[5] + "\" (hex bytes)");
                }
                if (holdsCrLf(tid)) return at(number, "the TID holds the bytes 0D 0A");
                if (tagDataBytes(epc.size(), tid.size()) > kMaxTagDataBytes) {
                    return at(number, "EPC and TID make a report longer than 255 bytes");
                }
            }
        } else if (kind == "leave") {
            e.kind = ScenarioEvent::Kind::Leave;
            if (w.size() != 3) return at(number, "expected SECONDS EPC leave");
        } else {
            return at(number, "unknown event \"" + kind + "\" (enter, move or leave)");
        }

        // The key is the EPC's bytes, so a tag URI and hex digits of either case that give the
        // same bytes mean the same tag.
        auto found = tagIndex.find(epc);
        if (found == tagIndex.end()) {
            found = tagIndex.emplace(epc, scenario.tags.size()).first;
            SimTag tag;
            tag.epc = epc;
            scenario.tags.push_back(tag);
            firstLine.push_back(number);
            tidGiven.push_back(false);
        }
        e.tag = found->second;
        // Any of the tag's enter lines may give the TID, and it then holds for all its reports,
        // even those before that line's time. Repeating the same TID is allowed.
        if (!tid.empty()) {
            SimTag& tag = scenario.tags[e.tag];
            if (tidGiven[e.tag] && tag.tid != tid) {
                return at(number, "another TID than before for this EPC");
            }
            tag.tid = tid;
            tidGiven[e.tag] = true;
        }
        lines.push_back(line);
    }
    // getline() ends the loop at the end of the file and on a read error alike; bad() tells the
    // two apart.
    if (in.bad()) return "cannot be read";

    // Made in the order of the tags, so that the same file and seed give the same TIDs.
    Prng prng(settings.seed);
    for (std::size_t i = 0; i < scenario.tags.size(); ++i) {
        if (tidGiven[i]) continue;
        SimTag& tag = scenario.tags[i];
        // No line gives this TID, so the error names the line where the tag first appears.
        if (tagDataBytes(tag.epc.size(), settings.tidBytes) > kMaxTagDataBytes) {
            return at(firstLine[i], "the EPC and --tid-bytes make a report longer than 255 bytes");
        }
        tag.tid = randomTid(prng, settings.tidBytes);
    }

    // Must be stable: a tag that leaves and enters again at the same second passes the check below
    // only if the file's order is kept.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.event.at < b.event.at; });
    // Presence can be checked only after sorting, since the file may list its events in any order
    // of time.
    std::vector<bool> present(scenario.tags.size(), false);
    for (const Line& line : lines) {
        const ScenarioEvent& e = line.event;
        if (e.kind == ScenarioEvent::Kind::Enter && present[e.tag]) {
            return at(line.number, "the tag enters but is in the field already");
        }
        if (e.kind != ScenarioEvent::Kind::Enter && !present[e.tag]) {
            return at(line.number, std::string("the tag ") +
                                       (e.kind == ScenarioEvent::Kind::Move ? "moves" : "leaves") +
                                       " but is not in the field");
        }
        present[e.tag] = e.kind != ScenarioEvent::Kind::Leave;
        scenario.events.push_back(e);
    }
    return {};
}

ScenarioSchedule::ScenarioSchedule(const Scenario& scenario, std::uint8_t antennaMask, bool withTid,
                                   double rate, std::uint64_t seed)
    : scenario_(scenario),
      antennaMask_(antennaMask),
      withTid_(withTid),
      rate_(rate),
      prng_(seed),
      state_(scenario.tags.size()) {}

// Moves forward only. An event at exactly `t` is included, so a tag entering at a tick is already
// reported in that tick's round.
void ScenarioSchedule::applyUntil(double t) {
    const auto& events = scenario_.events;
    for (; nextEvent_ < events.size() && events[nextEvent_].at <= t; ++nextEvent_) {
        const ScenarioEvent& e = events[nextEvent_];
        TagState& s = state_[e.tag];
        s.present = e.kind != ScenarioEvent::Kind::Leave;
        s.antenna = e.antenna;
        s.rssi = e.rssi;
    }
}

bool ScenarioSchedule::readable(std::size_t tag) const {
    const TagState& s = state_[tag];
    // `present` must be tested first: a tag that is absent has antenna 0, which would make the
    // shift negative. Antenna 3 is bit 2, so mask 05 reads antennas 1 and 3.
    return s.present && (antennaMask_ & (1u << (s.antenna - 1))) != 0;
}

// Leaves the cursor on the tag it finds, for take() to report and step over.
bool ScenarioSchedule::findInRound() {
    for (; position_ < state_.size(); ++position_) {
        if (readable(position_)) return true;
    }
    return false;
}

// The field changes only here, so an event that falls due during a round is first seen by the next
// one.
void ScenarioSchedule::startRound(double t) {
    roundAt_ = t;
    applyUntil(t);
    position_ = 0;
}

std::optional<double> ScenarioSchedule::nextAt(double elapsed) {
    // Asking again before take() gives the same answer and moves nothing.
    if (pending_) return roundAt_;
    if (!started_) {
        started_ = true;
        // With a rate the rounds keep to fixed ticks from time 0, even if the first call comes
        // late; without one they begin at the time of the call.
        startRound(rate_ > 0 ? 0.0 : elapsed);
    }
    const auto& events = scenario_.events;
    for (;;) {
        if (findInRound()) {
            pending_ = true;
            return roundAt_;
        }
        if (rate_ <= 0) {
            // As fast as the socket takes them: the next round starts now, or when the
            // field next changes.
            startRound(std::max(elapsed, roundAt_));
            if (findInRound()) continue;
            if (nextEvent_ == events.size()) return std::nullopt;
            // Only a wake-up time, with no report pending. It lies after `elapsed`, since all
            // earlier events were just applied, so the caller waits and the next call starts a new
            // round.
            return events[nextEvent_].at;
        }
        ++tick_;
        // Computed from the tick number instead of adding up intervals, so rounding errors do not
        // accumulate.
        const double t = static_cast<double>(tick_) / rate_;
        startRound(t);
        if (findInRound()) continue;
        // No tag is readable and no event is left to change that, so the schedule is over.
        if (nextEvent_ == events.size()) return std::nullopt;
        // Nobody to read until the field changes: straight to the first tick at or after it.
        const double change = events[nextEvent_].at;
        // At rate 10 a change at 2.35 s gives ceil(23.5) = 24, the tick at 2.4 s. The two loops
        // correct k where rounding in the product put it one tick off.
        auto k = static_cast<std::uint64_t>(std::ceil(change * rate_));
        while (static_cast<double>(k) / rate_ < change) ++k;
        while (k > tick_ + 1 && static_cast<double>(k - 1) / rate_ >= change) --k;
        // One below the target, because the next pass increments it first; the max() keeps the
        // ticks from going backwards.
        tick_ = std::max(k, tick_ + 1) - 1;
        position_ = state_.size();  // the loop's next pass starts tick k
    }
}

GeneratedReport ScenarioSchedule::take() {
    pending_ = false;
    // Stepping past the tag is what limits it to one report per round.
    const std::size_t tag = position_++;
    const TagState& s = state_[tag];
    return makeReport(scenario_.tags[tag], s.antenna, s.rssi, withTid_, prng_);
}
