/*
 * The rows are made inside the writer's callback: appendCsv gets both its text buffer and its
 * drain, and the writer's result is returned unchanged.
 */
#include "records/tag_list_file.h"

#include "state/whole_file.h"

bool writeTagListFile(const TagTable& tags, const std::vector<std::string>& readerNames,
                      const std::string& path, std::string& error,
                      const TagIdentities* identities) {
    return writeWholeFile(
        path,
        [&](std::string& text, const WholeFileDrain& drain) {
            tags.appendCsv(readerNames, text, drain, identities);
        },
        error);
}
