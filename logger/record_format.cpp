#include "record_format.h"

#include <cstring>

#include "number_text.h"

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

void appendNumber(std::int64_t value, std::string& out) {
    NumberText text;
    out.append(text, formatInt(value, text));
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

void appendCsvRecord(const TagRead& read, std::string_view readerName, std::string& out) {
    appendIsoTime(read.timeUs, out);
    out.push_back(',');
    appendCsvField(readerName, out);
    out.push_back(',');
    appendNumber(read.antenna, out);
    out.push_back(',');
    appendUpperHex(std::string_view(reinterpret_cast<const char*>(read.report.pc), 2), out);
    out.push_back(',');
    appendUpperHex(read.report.epc, out);
    out.push_back(',');
    if (read.report.hasTid) appendUpperHex(read.report.tid, out);
    out.push_back(',');
    appendRssi(read, out);
    out.push_back(',');
    appendPhase(read.report.phase, out);
    out.push_back(',');
    appendFrequency(read.report.frequency, out);
    out.push_back('\n');
}

void padTo(std::size_t start, std::size_t width, std::string& out) {
    if (out.size() - start < width) out.append(width - (out.size() - start), ' ');
}

// For people: fixed-width columns first, then the identities, whose length varies.
//   2026-12-22T04:10:00.123456Z  127.0.0.1:9600         ant 1  rssi  -61  phase  126.562
//   freq 902.75   pc 3000  epc E2000017221101441890ABCD  tid E2801105...
// (one line).
void appendTextRecord(const TagRead& read, std::string_view readerName, std::string& out) {
    appendIsoTime(read.timeUs, out);
    appendLiteral("  ", out);
    std::size_t start = out.size();
    out.append(readerName);
    padTo(start, kTextReaderWidth, out);
    appendLiteral("  ant ", out);
    appendNumber(read.antenna, out);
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
    if (read.report.hasTid) {
        appendLiteral("  tid ", out);
        appendUpperHex(read.report.tid, out);
    }
    out.push_back('\n');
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

void appendReadCsvHeader(std::string& out) {
    appendLiteral("time,reader,antenna,pc,epc,tid,rssi,phase,frequency\n", out);
}

void appendReadRecord(OutputFormat format, const TagRead& read, std::string_view readerName,
                      std::string& out) {
    switch (format) {
        case OutputFormat::Csv:
            appendCsvRecord(read, readerName, out);
            break;
        case OutputFormat::Jsonl:
            appendReadJson(read, readerName, out);
            out.push_back('\n');
            break;
        case OutputFormat::Text:
            appendTextRecord(read, readerName, out);
            break;
    }
}

void appendReadJson(const TagRead& read, std::string_view readerName, std::string& out) {
    appendLiteral("{\"time\":\"", out);
    appendIsoTime(read.timeUs, out);
    appendLiteral("\",\"reader\":", out);
    appendJsonString(readerName, out);
    appendLiteral(",\"antenna\":", out);
    appendNumber(read.antenna, out);
    appendLiteral(",\"pc\":\"", out);
    appendUpperHex(std::string_view(reinterpret_cast<const char*>(read.report.pc), 2), out);
    appendLiteral("\",\"epc\":\"", out);
    appendUpperHex(read.report.epc, out);
    if (read.report.hasTid) {
        appendLiteral("\",\"tid\":\"", out);
        appendUpperHex(read.report.tid, out);
    }
    appendLiteral("\",\"rssi\":", out);
    if (read.rssi) {
        appendRssi(read, out);
    } else {
        appendLiteral("null", out);
    }
    appendLiteral(",\"phase\":", out);
    appendPhase(read.report.phase, out);
    appendLiteral(",\"frequency\":", out);
    appendFrequency(read.report.frequency, out);
    out.push_back('}');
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
            // The announced texts may hold anything; a person's line shows them escaped.
            std::size_t start = out.size();
            appendJsonString(reader.ip, out);
            padTo(start, 17, out);
            appendLiteral(" port ", out);
            start = out.size();
            appendJsonString(reader.port, out);
            padTo(start, 7, out);
            appendLiteral(" mac ", out);
            start = out.size();
            appendJsonString(reader.mac, out);
            padTo(start, 19, out);
            appendLiteral(" serial ", out);
            appendJsonString(reader.serial, out);
            appendLiteral(" from ", out);
            out.append(reader.from);
            break;
        }
    }
    out.push_back('\n');
}

void appendIsoTime(std::int64_t timeUs, std::string& out) {
    constexpr std::int64_t kUsPerDay = 86400LL * 1000000;
    std::int64_t days = timeUs / kUsPerDay;
    std::int64_t inDay = timeUs % kUsPerDay;
    if (inDay < 0) {
        inDay += kUsPerDay;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    // Years outside 0..9999 cannot come from a clock; they still give a readable text.
    if (year >= 0 && year <= 9999) {
        char text[4];
        const int y = static_cast<int>(year);
        putTwo(putTwo(text, y / 100), y % 100);
        out.append(text, 4);
    } else {
        appendNumber(year, out);
    }
    const std::int64_t seconds = inDay / 1000000;
    const std::int64_t micros = inDay % 1000000;
    char text[23];
    char* p = text;
    *p++ = '-';
    p = putTwo(p, month);
    *p++ = '-';
    p = putTwo(p, day);
    *p++ = 'T';
    p = putTwo(p, static_cast<int>(seconds / 3600));
    *p++ = ':';
    p = putTwo(p, static_cast<int>(seconds / 60 % 60));
    *p++ = ':';
    p = putTwo(p, static_cast<int>(seconds % 60));
    *p++ = '.';
    const int m = static_cast<int>(micros);
    p = putTwo(putTwo(putTwo(p, m / 10000), m / 100 % 100), m % 100);
    *p++ = 'Z';
    out.append(text, static_cast<std::size_t>(p - text));
}

void appendCsvField(std::string_view text, std::string& out) {
    // Blanks at either end are quoted too: they belong to the field, but many readers of CSV
    // drop them when they stand outside quotes.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (text.find_first_of(",\"\r\n") == std::string_view::npos &&
        (text.empty() || (!blank(text.front()) && !blank(text.back())))) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void appendJsonString(std::string_view text, std::string& out) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of plain ASCII, the usual content, are copied in one piece.
        std::size_t plain = i;
        while (plain < size && p[plain] >= 0x20 && p[plain] < 0x7F && p[plain] != '"' &&
               p[plain] != '\\') {
            ++plain;
        }
        out.append(text.data() + i, plain - i);
        i = plain;
        if (i == size) break;
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n':
                    appendLiteral("\\n", out);
                    break;
                case '\r':
                    appendLiteral("\\r", out);
                    break;
                case '\t':
                    appendLiteral("\\t", out);
                    break;
                case '\b':
                    appendLiteral("\\b", out);
                    break;
                case '\f':
                    appendLiteral("\\f", out);
                    break;
                default: {
                    const char escape[6] = {
                        '\\', 'u', '0', '0', kUpperDigits[c >> 4], kUpperDigits[c & 0xF]};
                    out.append(escape, sizeof escape);
                }
            }
            ++i;
        } else {
            bool valid = false;
            const std::size_t length = utf8Sequence(p + i, size - i, valid);
            if (valid) {
                out.append(text.data() + i, length);
            } else {
                appendLiteral(kReplacement, out);
            }
            i += length;
        }
    }
    out.push_back('"');
}

void appendUpperHex(std::string_view bytes, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* p = &out[start];
    for (unsigned char byte : bytes) {
        *p++ = kUpperDigits[byte >> 4];
        *p++ = kUpperDigits[byte & 0xF];
    }
}

void appendRssi(const TagRead& read, std::string& out) {
    if (!read.rssi) return;
    NumberText text;
    out.append(text, formatDouble(*read.rssi, text));
}

void appendPhase(std::uint8_t phaseByte, std::string& out) { out.append(phaseText(phaseByte)); }

void appendFrequency(const std::uint8_t* frequencyBytes, std::string& out) {
    NumberText text;
    out.append(text, formatThousandths(kilohertzOf(frequencyBytes), text));
}
