/*
 * Copies the names in reader order, so positions match the readers' indexes.
 */
#include "gateway/run_options.h"

std::vector<std::string> readerNames(const RunOptions& options) {
    std::vector<std::string> names;
    names.reserve(options.readers.size());
    for (const auto& reader : options.readers) names.push_back(reader.name);
    return names;
}
