// Arbitrary bytes, in arbitrary receives, through the logger's whole read path: reassembly,
// frames, the tag decoder, makeTagRead, and the CSV and JSON Lines writers with an arbitrary
// reader name, without and with --gs1 (the tag's identity from the run's TagIdentities).
// Every record must parse back with a real parser (libcsv, nlohmann-json) to the values
// worked out here independently, with printf and gmtime, and its identity to the texts the
// decoder gives for the EPC on its own; the --tags file too.
// A seed: the reader name (ended by a backslash and one other byte), the stream; from the
// back: eight bytes of time, then two bytes per receive size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gs1/epc_decoder.h"
#include "link/receive_assembler.h"
#include "protocol/tag_frame.h"
#include "records/record_format.h"
#include "records/tag_identities.h"
#include "records/tag_read.h"
#include "records/tag_table.h"
#include "tests/support/record_parsers.h"

namespace {

using nlohmann::json;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z, the years ISO 8601 writes in four
// digits.
constexpr std::int64_t kMinUs = -62135596800LL * 1000000;
constexpr std::int64_t kMaxUs = 253402300800LL * 1000000 - 1;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string printfG(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}
std::string hexOf(std::string_view bytes) {
    return hexOf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string isoTime(std::int64_t us) {
    std::int64_t seconds = us / 1000000;
    std::int64_t micros = us % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    check(gmtime_r(&t, &tm) != nullptr);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(micros));
    return text;
}

// The name as a JSON parser must read it back: nlohmann's own replacement of invalid UTF-8.
std::string jsonReadingOf(const std::string& name) {
    return json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

struct Expected {
    std::string time, antenna, pc, epc, tid, rssi, phase, frequency;
    bool hasTid = false;
    bool hasRssi = false;
    double rssiValue = 0;
};

Expected expectedOf(const TagReport& r, std::int64_t timeUs) {
    Expected e;
    e.time = isoTime(timeUs);
    int antenna = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (r.antennaMask & (1u << bit)) {
            antenna = bit + 1;
            break;
        }
    }
    e.antenna = std::to_string(antenna);
    e.pc = hexOf(r.pc, 2);
    e.epc = hexOf(r.epc);
    e.hasTid = r.hasTid;
    e.tid = r.hasTid ? hexOf(r.tid) : "";
    const char text[4] = {r.rssi[0], r.rssi[1], r.rssi[2], '\0'};
    char* end = nullptr;
    const double rssi = std::strtod(text, &end);
    e.hasRssi = end != text && std::isfinite(rssi);
    e.rssiValue = rssi;
    e.rssi = e.hasRssi ? printfG(rssi) : "";
    e.phase = printfG(r.phase / 128.0 * 360.0);
    const auto kHz =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(r.frequency[0]) << 24 |
                                  static_cast<std::uint32_t>(r.frequency[1]) << 16 |
                                  static_cast<std::uint32_t>(r.frequency[2]) << 8 | r.frequency[3]);
    e.frequency = printfG(kHz / 1000.0);
    return e;
}

// A number written in a record, read back as the text's own value.
bool sameNumber(const json& value, const std::string& text) {
    return value.is_number() && value.get<double>() == std::strtod(text.c_str(), nullptr);
}

struct Checker final : ReceiveAssembler::Sink {
    std::string name;
    std::string nameInJson;
    std::int64_t timeUs = 0;
    TagTable table;
    TagIdentities identities;
    std::uint64_t reads = 0;

    void onMessage(const std::string& message) override {
        std::string_view rest = message;
        std::string_view frame;
        while (takeFrame(rest, frame)) {
            TagReport report;
            if (decodeTagFrame(frame, report) != TagFrameStatus::Ok) continue;
            TagRead read = makeTagRead(report, timeUs, 0);
            read.tag = table.add(read).id;
            identities.onRead(read);
            ++reads;
            const Expected e = expectedOf(report, timeUs);
            checkRecords(read, e);
            checkGs1Records(read, e);
        }
    }
    void onDropped(const std::string&) override {}

    // The texts of the tag's first read, which decided its identity.
    struct Identity {
        std::string uri, element;
    };
    std::vector<Identity> decoded;

    void checkGs1Records(const TagRead& read, const Expected& e) {
        if (read.tag == decoded.size()) {
            gs1::EpcIdentity identity;
            Identity texts;
            if (gs1::decodeEpc(read.pc, read.report.epc, identity)) {
                identity.appendPureUri(texts.uri);
                identity.appendElementString(texts.element);
            }
            decoded.push_back(texts);
        }
        const Identity& want = decoded[read.tag];
        const Gs1Texts gs1 = identities.texts(read.tag);
        check(gs1.uri == want.uri && gs1.elementString == want.element);

        std::string csv;
        appendReadCsvHeader(csv, true);
        appendReadRecord(OutputFormat::Csv, read, name, csv, &gs1);
        const CsvRows rows = parseCsv(csv);
        check(rows.size() == 2 && rows[0].size() == 11 && rows[0][9] == "epc_uri" &&
              rows[0][10] == "gs1");
        check(rows[1] ==
              (std::vector<std::string>{e.time, name, e.antenna, e.pc, e.epc, e.tid, e.rssi,
                                        e.phase, e.frequency, want.uri, want.element}));

        std::string line;
        appendReadRecord(OutputFormat::Jsonl, read, name, line, &gs1);
        check(!line.empty() && line.find('\n') == line.size() - 1);
        const auto j = nlohmann::ordered_json::parse(line);
        std::string plain;
        appendReadRecord(OutputFormat::Jsonl, read, name, plain);
        auto without = nlohmann::ordered_json::parse(plain);
        if (!want.uri.empty()) without["epc_uri"] = want.uri;
        if (!want.element.empty()) without["gs1"] = want.element;
        check(j == without);
    }

    void checkRecords(const TagRead& read, const Expected& e) {
        std::string csv;
        appendReadCsvHeader(csv);
        appendReadRecord(OutputFormat::Csv, read, name, csv);
        const CsvRows rows = parseCsv(csv);
        check(rows.size() == 2 && rows[0].size() == 9);
        check(rows[1] == (std::vector<std::string>{e.time, name, e.antenna, e.pc, e.epc, e.tid,
                                                   e.rssi, e.phase, e.frequency}));

        std::string line;
        appendReadRecord(OutputFormat::Jsonl, read, name, line);
        check(!line.empty() && line.find('\n') == line.size() - 1);
        const auto j = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& item : j.items()) keys.push_back(item.key());
        std::vector<std::string> expectedKeys = {"time", "reader", "antenna", "pc", "epc"};
        if (e.hasTid) expectedKeys.push_back("tid");
        for (const char* key : {"rssi", "phase", "frequency"}) expectedKeys.push_back(key);
        check(keys == expectedKeys);
        check(j["time"] == e.time);
        check(j["reader"].get<std::string>() == nameInJson);
        check(j["antenna"].is_number_integer() &&
              std::to_string(j["antenna"].get<int>()) == e.antenna);
        check(j["pc"] == e.pc && j["epc"] == e.epc);
        check(!e.hasTid || j["tid"] == e.tid);
        check(e.hasRssi ? sameNumber(j["rssi"], e.rssi) : j["rssi"].is_null());
        check(sameNumber(j["phase"], e.phase));
        check(sameNumber(j["frequency"], e.frequency));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    Checker checker;
    checker.name = provider.ConsumeRandomLengthString(64);
    checker.nameInJson = jsonReadingOf(checker.name);
    checker.timeUs = provider.ConsumeIntegralInRange<std::int64_t>(kMinUs, kMaxUs);

    ReceiveAssembler assembler;
    while (provider.remaining_bytes() > 0) {
        const auto wanted = provider.ConsumeIntegralInRange<std::size_t>(0, 2 * 1023);
        const std::string bytes = provider.ConsumeBytesAsString(wanted);
        assembler.feed(bytes.data(), bytes.size(), checker);
    }
    assembler.finish(checker);

    std::string tags;
    checker.table.appendCsv({checker.name}, tags);
    const CsvRows rows = parseCsv(tags);
    check(rows.size() == checker.table.size() + 1);
    std::uint64_t reads = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        check(rows[i].size() == 9);
        check(rows[i][8] == checker.name);
        // EPC order: the hex of the bytes sorts as the bytes do.
        if (i > 1) check(rows[i - 1][0] < rows[i][0]);
        reads += std::stoull(rows[i][1]);
    }
    check(reads == checker.reads);
    return 0;
}
