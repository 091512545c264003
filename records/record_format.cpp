#include "records/record_format.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "protocol/number_text.h"

// Everything here appends to the caller's buffer with no allocation of its own and no printf
// or stream: a record costs a few copies, so that one core logs well over a million reads a
// second.

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Reader names are padded to this width in the text form, so that the columns behind them
// line up for the usual names (an address and port is 14 to 21 characters).
constexpr std::size_t kTextReaderWidth = 21;

template <std::size_t N>
void appendLiteral(const char (&literal)[N], std::string& out) {
    out.append(literal, N - 1);
}

// Two digits of a date or time field.
char* putTwo(char* p, int value) {
    p[0] = static_cast<char>('0' + value / 10);
    p[1] = static_cast<char>('0' + value % 10);
    return p + 2;
}

// Days since 1970-01-01 to a proleptic Gregorian date, exact for every 64-bit day count the
// microseconds give (the 400-year cycle of 146097 days).
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;  // from 0000-03-01, so that the leap day ends a year
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// The UTF-8 sequence at the front of `p`: its length and whether it is valid. An invalid one
// is the longest start of a valid sequence there (at least one byte), so that it is replaced
// as one, as Unicode recommends; overlong forms, surrogates and values past U+10FFFF are
// invalid.
std::size_t utf8Sequence(const unsigned char* p, std::size_t left, bool& valid) {
    const unsigned char b = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= left || p[i] < low || p[i] > high) {
            valid = false;
            return i;
        }
        low = 0x80;
        high = 0xBF;
    }
    valid = true;
    return length;
}

// Writing through a pointer into room made once per record: a record is then one copy into
// the buffer instead of a dozen appends, which were most of its cost. `room` is an upper bound
// of what the record needs; a usual record is built on the stack (filling the buffer's room
// first would cost as much as the record), a huge one in the buffer itself.
class Room {
  public:
    Room(std::string& out, std::size_t room) : out_(out) {
        if (room <= sizeof local_) {
            p_ = local_;
        } else {
            start_ = out.size();
            out.resize(start_ + room);
            p_ = &out[start_];
        }
    }
    ~Room() {
        if (start_ == kLocal) {
            out_.append(local_, static_cast<std::size_t>(p_ - local_));
        } else {
            out_.resize(static_cast<std::size_t>(p_ - out_.data()));
        }
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    char*& p() { return p_; }

  private:
    static constexpr std::size_t kLocal = SIZE_MAX;
    std::string& out_;
    std::size_t start_ = kLocal;
    char* p_;
    char local_[2048];
};

template <std::size_t N>
char* putLiteral(char* p, const char (&literal)[N]) {
    std::memcpy(p, literal, N - 1);
    return p + N - 1;
}

char* putText(char* p, std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

char* putHex(char* p, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        *p++ = kUpperDigits[bytes[i] >> 4];
        *p++ = kUpperDigits[bytes[i] & 0xF];
    }
    return p;
}
char* putHex(char* p, std::string_view bytes) { return putHex(p, bytes.data(), bytes.size()); }

char* putInt(char* p, std::int64_t value) {
    return std::to_chars(p, p + kNumberTextSize, value).ptr;
}

char* putRssi(char* p, const TagRead& read) {
    if (!read.rssi) return p;
    NumberText text;
    const std::size_t length = formatDouble(*read.rssi, text);
    std::memcpy(p, text, length);
    return p + length;
}

char* putPhase(char* p, std::uint8_t phaseByte) { return putText(p, phaseText(phaseByte)); }

char* putFrequency(char* p, const std::uint8_t* frequencyBytes) {
    NumberText text;
    const std::size_t length = formatThousandths(kilohertzOf(frequencyBytes), text);
    std::memcpy(p, text, length);
    return p + length;
}

// Bounds of the pieces: a time, a number, a CSV field and a JSON string of `n` bytes.
constexpr std::size_t kTimeRoom = 48;
constexpr std::size_t kNumberRoom = kNumberTextSize;
constexpr std::size_t csvRoom(std::size_t n) { return 2 * n + 2; }
constexpr std::size_t jsonRoom(std::size_t n) { return 6 * n + 2; }

char* putIsoTime(char* p, std::int64_t timeUs);
char* putCsvField(char* p, std::string_view text);
char* putJsonString(char* p, std::string_view text);

std::size_t readRoom(const TagRead& read) {
    return kTimeRoom + 4 * kNumberRoom + 2 * (2 + read.report.epc.size() + read.report.tid.size()) +
           96;
}

constexpr std::size_t gs1Room(const Gs1Texts* gs1) {
    return gs1 == nullptr ? 0
                          : jsonRoom(gs1->uri.size()) + jsonRoom(gs1->elementString.size()) + 32;
}

// A text of up to 64 bytes in two fixed-size copies that may overlap, reading nothing outside
// it: the identities' texts are that short, and a call of memcpy for each costs more than the
// copy.
char* putShortText(char* p, std::string_view text) {
    const char* s = text.data();
    const std::size_t n = text.size();
    if (n > 64) return putText(p, text);
    if (n >= 32) {
        std::memcpy(p, s, 32);
        std::memcpy(p + n - 32, s + n - 32, 32);
    } else if (n >= 16) {
        std::memcpy(p, s, 16);
        std::memcpy(p + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(p, s, 8);
        std::memcpy(p + n - 8, s + n - 8, 8);
    } else {
        for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
    }
    return p + n;
}

// The texts are known plain nearly always (Gs1Texts::plain), which spares scanning them.
char* putGs1Csv(char* p, const Gs1Texts& gs1) {
    *p++ = ',';
    p = gs1.plain ? putShortText(p, gs1.uri) : putCsvField(p, gs1.uri);
    *p++ = ',';
    return gs1.plain ? putShortText(p, gs1.elementString) : putCsvField(p, gs1.elementString);
}

char* putGs1Json(char* p, const Gs1Texts& gs1) {
    if (!gs1.decoded()) return p;
    p = putLiteral(p, ",\"epc_uri\":");
    if (gs1.plain) {
        *p++ = '"';
        p = putShortText(p, gs1.uri);
        *p++ = '"';
    } else {
        p = putJsonString(p, gs1.uri);
    }
    if (gs1.elementString.empty()) return p;
    p = putLiteral(p, ",\"gs1\":");
    if (gs1.plain) {
        *p++ = '"';
        p = putShortText(p, gs1.elementString);
        *p++ = '"';
        return p;
    }
    return putJsonString(p, gs1.elementString);
}

void appendCsvRecord(const TagRead& read, std::string_view readerName, const Gs1Texts* gs1,
                     std::string& out) {
    Room room(out, readRoom(read) + csvRoom(readerName.size()) + gs1Room(gs1));
    char*& p = room.p();
    p = putIsoTime(p, read.timeUs);
    *p++ = ',';
    p = putCsvField(p, readerName);
    *p++ = ',';
    p = putInt(p, read.antenna);
    *p++ = ',';
    p = putHex(p, read.report.pc, 2);
    *p++ = ',';
    p = putHex(p, read.report.epc);
    *p++ = ',';
    if (read.report.hasTid) p = putHex(p, read.report.tid);
    *p++ = ',';
    p = putRssi(p, read);
    *p++ = ',';
    p = putPhase(p, read.report.phase);
    *p++ = ',';
    p = putFrequency(p, read.report.frequency);
    if (gs1 != nullptr) p = putGs1Csv(p, *gs1);
    *p++ = '\n';
}

// For people: fixed-width columns first, then the identities, whose length varies.
//   2026-12-22T04:10:00.123456Z  127.0.0.1:9600         ant 1  rssi  -61  phase  126.562
//   freq 902.75   pc 3000  epc E2000017221101441890ABCD  tid E2801105...
// (one line).
void appendTextRecord(const TagRead& read, std::string_view readerName, const Gs1Texts* gs1,
                      std::string& out) {
    appendIsoTime(read.timeUs, out);
    appendLiteral("  ", out);
    std::size_t start = out.size();
    out.append(readerName);
    padTo(start, kTextReaderWidth, out);
    appendLiteral("  ant ", out);
    appendInteger(read.antenna, out);
    appendLiteral("  rssi ", out);
    start = out.size();
    if (read.rssi) {
        appendRssi(read, out);
    } else {
        appendLiteral("-", out);
    }
    padTo(start, 4, out);
    appendLiteral("  phase ", out);
    start = out.size();
    appendPhase(read.report.phase, out);
    padTo(start, 7, out);
    appendLiteral("  freq ", out);
    start = out.size();
    appendFrequency(read.report.frequency, out);
    padTo(start, 7, out);
    appendLiteral("  pc ", out);
    appendUpperHex(std::string_view(reinterpret_cast<const char*>(read.report.pc), 2), out);
    appendLiteral("  epc ", out);
    appendUpperHex(read.report.epc, out);
    if (gs1 != nullptr && gs1->decoded()) {
        appendLiteral("  uri ", out);
        out.append(gs1->uri);
        if (!gs1->elementString.empty()) {
            appendLiteral("  gs1 ", out);
            out.append(gs1->elementString);
        }
    }
    if (read.report.hasTid) {
        appendLiteral("  tid ", out);
        appendUpperHex(read.report.tid, out);
    }
    out.push_back('\n');
}

// An announced text on a person's line: as it is when it is plain printable ASCII, otherwise
// quoted and escaped as in JSON, so that no byte can upset the terminal; "-" when empty.
void appendForPeople(std::string_view text, std::string& out) {
    bool plain = true;
    for (char c : text) plain = plain && c > 0x20 && c < 0x7F && c != '"';
    if (text.empty()) {
        out.push_back('-');
    } else if (plain) {
        out.append(text);
    } else {
        appendJsonString(text, out);
    }
}

// The announced port as a JSON number, when it is one.
bool isPortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 && (text.size() == 1 || text[0] != '0');
}

}  // namespace

void appendInteger(std::int64_t value, std::string& out) {
    NumberText text;
    out.append(text, formatInt(value, text));
}

void appendReadCsvHeader(std::string& out, bool gs1) {
    appendLiteral("time,reader,antenna,pc,epc,tid,rssi,phase,frequency", out);
    if (gs1) appendLiteral(",epc_uri,gs1", out);
    out.push_back('\n');
}

void appendReadRecord(OutputFormat format, const TagRead& read, std::string_view readerName,
                      std::string& out, const Gs1Texts* gs1) {
    switch (format) {
        case OutputFormat::Csv:
            appendCsvRecord(read, readerName, gs1, out);
            break;
        case OutputFormat::Jsonl:
            appendReadJson(read, readerName, out, gs1);
            out.push_back('\n');
            break;
        case OutputFormat::Text:
            appendTextRecord(read, readerName, gs1, out);
            break;
    }
}

void appendGs1Json(const Gs1Texts& gs1, std::string& out) {
    Room room(out, gs1Room(&gs1));
    room.p() = putGs1Json(room.p(), gs1);
}

void appendGs1Csv(const Gs1Texts& gs1, std::string& out) {
    Room room(out, gs1Room(&gs1));
    room.p() = putGs1Csv(room.p(), gs1);
}

void appendReadJson(const TagRead& read, std::string_view readerName, std::string& out,
                    const Gs1Texts* gs1) {
    Room room(out, readRoom(read) + jsonRoom(readerName.size()) + gs1Room(gs1));
    char*& p = room.p();
    p = putLiteral(p, "{\"time\":\"");
    p = putIsoTime(p, read.timeUs);
    p = putLiteral(p, "\",\"reader\":");
    p = putJsonString(p, readerName);
    p = putLiteral(p, ",\"antenna\":");
    p = putInt(p, read.antenna);
    p = putLiteral(p, ",\"pc\":\"");
    p = putHex(p, read.report.pc, 2);
    p = putLiteral(p, "\",\"epc\":\"");
    p = putHex(p, read.report.epc);
    if (read.report.hasTid) {
        p = putLiteral(p, "\",\"tid\":\"");
        p = putHex(p, read.report.tid);
    }
    p = putLiteral(p, "\",\"rssi\":");
    p = read.rssi ? putRssi(p, read) : putLiteral(p, "null");
    p = putLiteral(p, ",\"phase\":");
    p = putPhase(p, read.report.phase);
    p = putLiteral(p, ",\"frequency\":");
    p = putFrequency(p, read.report.frequency);
    if (gs1 != nullptr) p = putGs1Json(p, *gs1);
    *p++ = '}';
}

void appendDiscoveredCsvHeader(std::string& out) {
    appendLiteral("ip,port,mac,serial,from\n", out);
}

void appendDiscoveredRecord(OutputFormat format, const DiscoveredReader& reader, std::string& out) {
    switch (format) {
        case OutputFormat::Csv:
            appendCsvField(reader.ip, out);
            out.push_back(',');
            appendCsvField(reader.port, out);
            out.push_back(',');
            appendCsvField(reader.mac, out);
            out.push_back(',');
            appendCsvField(reader.serial, out);
            out.push_back(',');
            appendCsvField(reader.from, out);
            break;
        case OutputFormat::Jsonl:
            appendLiteral("{\"ip\":", out);
            appendJsonString(reader.ip, out);
            appendLiteral(",\"port\":", out);
            if (isPortNumber(reader.port)) {
                out.append(reader.port);
            } else {
                appendLiteral("null", out);
            }
            appendLiteral(",\"mac\":", out);
            appendJsonString(reader.mac, out);
            appendLiteral(",\"serial\":", out);
            appendJsonString(reader.serial, out);
            appendLiteral(",\"from\":", out);
            appendJsonString(reader.from, out);
            out.push_back('}');
            break;
        case OutputFormat::Text: {
            std::size_t start = out.size();
            appendForPeople(reader.ip, out);
            padTo(start, 15, out);
            appendLiteral("  port ", out);
            start = out.size();
            appendForPeople(reader.port, out);
            padTo(start, 5, out);
            appendLiteral("  mac ", out);
            start = out.size();
            appendForPeople(reader.mac, out);
            padTo(start, 17, out);
            appendLiteral("  serial ", out);
            appendForPeople(reader.serial, out);
            appendLiteral("  from ", out);
            out.append(reader.from);
            break;
        }
    }
    out.push_back('\n');
}

namespace {

char* putIsoTime(char* p, std::int64_t timeUs) {
    constexpr std::int64_t kUsPerSecond = 1000000;
    std::int64_t seconds = timeUs / kUsPerSecond;
    std::int64_t micros = timeUs % kUsPerSecond;
    if (micros < 0) {
        micros += kUsPerSecond;
        --seconds;
    }
    // Reads come many to a second: the text up to the seconds is made once per second.
    thread_local std::int64_t cachedSecond = INT64_MIN;
    thread_local char cached[kTimeRoom];
    thread_local std::size_t cachedLength = 0;
    if (seconds != cachedSecond) {
        std::int64_t days = seconds / 86400;
        std::int64_t inDay = seconds % 86400;
        if (inDay < 0) {
            inDay += 86400;
            --days;
        }
        std::int64_t year = 0;
        int month = 0;
        int day = 0;
        civilFromDays(days, year, month, day);
        char* q = cached;
        // Years outside 0..9999 cannot come from a clock; they still give a readable text.
        if (year >= 0 && year <= 9999) {
            const int y = static_cast<int>(year);
            q = putTwo(putTwo(q, y / 100), y % 100);
        } else {
            q = putInt(q, year);
        }
        *q++ = '-';
        q = putTwo(q, month);
        *q++ = '-';
        q = putTwo(q, day);
        *q++ = 'T';
        q = putTwo(q, static_cast<int>(inDay / 3600));
        *q++ = ':';
        q = putTwo(q, static_cast<int>(inDay / 60 % 60));
        *q++ = ':';
        q = putTwo(q, static_cast<int>(inDay % 60));
        *q++ = '.';
        cachedLength = static_cast<std::size_t>(q - cached);
        cachedSecond = seconds;
    }
    std::memcpy(p, cached, cachedLength);
    p += cachedLength;
    const int m = static_cast<int>(micros);
    p = putTwo(putTwo(putTwo(p, m / 10000), m / 100 % 100), m % 100);
    *p++ = 'Z';
    return p;
}

char* putCsvField(char* p, std::string_view text) {
    // Blanks at either end are quoted too: they belong to the field, but many readers of CSV
    // drop them when they stand outside quotes.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    bool quote = !text.empty() && (blank(text.front()) || blank(text.back()));
    for (std::size_t i = 0; !quote && i < text.size(); ++i) {
        const char c = text[i];
        quote = c == ',' || c == '"' || c == '\r' || c == '\n';
    }
    if (!quote) return putText(p, text);
    *p++ = '"';
    for (char c : text) {
        if (c == '"') *p++ = '"';
        *p++ = c;
    }
    *p++ = '"';
    return p;
}

char* putJsonString(char* p, std::string_view text) {
    *p++ = '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            *p++ = static_cast<char>(c);
            ++i;
        } else if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            *p++ = '\\';
            switch (c) {
                case '\n':
                    *p++ = 'n';
                    break;
                case '\r':
                    *p++ = 'r';
                    break;
                case '\t':
                    *p++ = 't';
                    break;
                case '\b':
                    *p++ = 'b';
                    break;
                case '\f':
                    *p++ = 'f';
                    break;
                default:
                    p = putLiteral(p, "u00");
                    *p++ = kUpperDigits[c >> 4];
                    *p++ = kUpperDigits[c & 0xF];
            }
            ++i;
        } else {
            bool valid = false;
            const std::size_t length = utf8Sequence(bytes + i, size - i, valid);
            p = valid ? putText(p, text.substr(i, length)) : putLiteral(p, kReplacement);
            i += length;
        }
    }
    *p++ = '"';
    return p;
}

}  // namespace

void appendIsoTime(std::int64_t timeUs, std::string& out) {
    Room room(out, kTimeRoom);
    room.p() = putIsoTime(room.p(), timeUs);
}

void appendCsvField(std::string_view text, std::string& out) {
    Room room(out, csvRoom(text.size()));
    room.p() = putCsvField(room.p(), text);
}

void appendJsonString(std::string_view text, std::string& out) {
    Room room(out, jsonRoom(text.size()));
    room.p() = putJsonString(room.p(), text);
}

void padTo(std::size_t start, std::size_t width, std::string& out) {
    if (out.size() - start < width) out.append(width - (out.size() - start), ' ');
}

void appendUpperHex(std::string_view bytes, std::string& out) {
    Room room(out, 2 * bytes.size());
    room.p() = putHex(room.p(), bytes);
}

void appendRssi(const TagRead& read, std::string& out) {
    Room room(out, kNumberRoom);
    room.p() = putRssi(room.p(), read);
}

void appendPhase(std::uint8_t phaseByte, std::string& out) { out.append(phaseText(phaseByte)); }

void appendFrequency(const std::uint8_t* frequencyBytes, std::string& out) {
    Room room(out, kNumberRoom);
    room.p() = putFrequency(room.p(), frequencyBytes);
}
