// The --products file: the stock count per product at the run's end, one row per GTIN of the
// SGTINs read, sorted by GTIN, written whole or not at all (state/whole_file.h). CSV
// "gtin,tags,reads,first_seen,last_seen", or JSON Lines with the same keys; `tags` counts the
// distinct EPCs of the GTIN, that is its serials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_options.h"
#include "records/tag_identities.h"
#include "records/tag_table.h"

struct ProductCount {
    std::string_view gtin;  // 14 digits, into the identities
    std::uint64_t tags = 0;
    std::uint64_t reads = 0;
    std::int64_t firstUs = 0;
    std::int64_t lastUs = 0;
};

// The products of the tags that both know, by GTIN.
std::vector<ProductCount> countProducts(const TagTable& tags, const TagIdentities& identities);

// The whole file's text: JSON Lines with Jsonl, CSV (with its header) otherwise.
void appendProducts(OutputFormat format, const std::vector<ProductCount>& products,
                    std::string& out);

// False with `error` ("cannot write PATH: why") when the file could not be written.
bool writeProductListFile(const TagTable& tags, const TagIdentities& identities,
                          OutputFormat format, const std::string& path, std::string& error);
