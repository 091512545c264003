// The logger's records read back with real parsers (libcsv, nlohmann-json), never with the
// code that wrote them.
#pragma once

#include <csv.h>

#include <stdexcept>
#include <string>
#include <vector>

using CsvRows = std::vector<std::vector<std::string>>;

// Strict RFC 4180 reading of `text`; throws on a parse error.
inline CsvRows parseCsv(const std::string& text) {
    struct Collector {
        CsvRows rows;
        std::vector<std::string> row;
    } collector;
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        throw std::runtime_error("csv_init");
    }
    const auto onField = [](void* field, std::size_t size, void* data) {
        static_cast<Collector*>(data)->row.emplace_back(static_cast<const char*>(field), size);
    };
    const auto onRow = [](int, void* data) {
        auto* c = static_cast<Collector*>(data);
        c->rows.push_back(std::move(c->row));
        c->row.clear();
    };
    const bool parsed =
        csv_parse(&parser, text.data(), text.size(), onField, onRow, &collector) == text.size() &&
        csv_fini(&parser, onField, onRow, &collector) == 0;
    const std::string why = csv_strerror(csv_error(&parser));
    csv_free(&parser);
    if (!parsed) throw std::runtime_error("CSV parse error: " + why);
    return collector.rows;
}
