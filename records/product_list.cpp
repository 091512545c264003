/*
 * Sums up the tag table per GTIN and writes the result as CSV or as one JSON object per line. The
 * counting joins two tables by tag id, the statistics from one and the GTIN from the other, and
 * the finished list then goes through the formatter into a whole-file write.
 */
#include "records/product_list.h"

#include <algorithm>
#include <map>

#include "records/record_format.h"
#include "state/whole_file.h"

std::vector<ProductCount> countProducts(const TagTable& tags, const TagIdentities& identities) {
    // The ordered map returns the products sorted by GTIN text, whatever order the tags came in.
    // Its keys are views, so the identity texts must stay in place while it is used.
    std::map<std::string_view, ProductCount> byGtin;
    // The tables may differ in length; only ids present in both are looked up.
    const std::size_t known = std::min(tags.size(), identities.size());
    for (std::size_t i = 0; i < known; ++i) {
        const auto id = static_cast<TagId>(i);
        const std::string_view gtin = identities.texts(id).gtin;
        if (gtin.empty()) continue;
        const TagStats& stats = tags.stats(id);
        ProductCount& product = byGtin[gtin];
        // A count of zero marks a product just created by the lookup. Its times start from this
        // tag, since a first time left at zero would win every later minimum. Tags first seen at
        // 500 and 300 give 300.
        if (product.tags == 0) {
            product.gtin = gtin;
            product.firstUs = stats.firstUs;
            product.lastUs = stats.lastUs;
        }
        ++product.tags;
        product.reads += stats.reads;
        product.firstUs = std::min(product.firstUs, stats.firstUs);
        product.lastUs = std::max(product.lastUs, stats.lastUs);
    }
    std::vector<ProductCount> products;
    products.reserve(byGtin.size());
    for (const auto& entry : byGtin) products.push_back(entry.second);
    return products;
}

void appendProducts(OutputFormat format, const std::vector<ProductCount>& products,
                    std::string& out) {
    const bool json = format == OutputFormat::Jsonl;
    // An empty list still gives the CSV header line, but no text at all as JSON lines.
    if (!json) out += "gtin,tags,reads,first_seen,last_seen\n";
    for (const ProductCount& product : products) {
        if (json) {
            out += "{\"gtin\":\"";
            out += product.gtin;
            out += "\",\"tags\":";
            appendInteger(static_cast<std::int64_t>(product.tags), out);
            out += ",\"reads\":";
            appendInteger(static_cast<std::int64_t>(product.reads), out);
            out += ",\"first_seen\":\"";
            appendIsoTime(product.firstUs, out);
            out += "\",\"last_seen\":\"";
            appendIsoTime(product.lastUs, out);
            out += "\"}\n";
        } else {
            out += product.gtin;
            out += ',';
            appendInteger(static_cast<std::int64_t>(product.tags), out);
            out += ',';
            appendInteger(static_cast<std::int64_t>(product.reads), out);
            out += ',';
            appendIsoTime(product.firstUs, out);
            out += ',';
            appendIsoTime(product.lastUs, out);
            out += '\n';
        }
    }
}

bool writeProductListFile(const TagTable& tags, const TagIdentities& identities,
                          OutputFormat format, const std::string& path, std::string& error) {
    const std::vector<ProductCount> products = countProducts(tags, identities);
    // The whole text is appended in one call, so the drain argument goes unused.
    return writeWholeFile(
        path,
        [&](std::string& text, const WholeFileDrain&) { appendProducts(format, products, text); },
        error);
}
