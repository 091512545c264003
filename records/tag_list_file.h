// The --tags file, written whole or not at all (state/whole_file.h).
#pragma once

#include <string>
#include <vector>

#include "records/tag_table.h"

// `readerNames` in the order of the reads' reader index. A path that is no regular file (a
// FIFO, /dev/stdout) is written in place. False with `error` ("cannot write PATH: why", the
// failing call's own reason) when it could not be written; the temporary file is then gone.
// With `identities` (--gs1) the rows carry the tags' identities.
bool writeTagListFile(const TagTable& tags, const std::vector<std::string>& readerNames,
                      const std::string& path, std::string& error,
                      const TagIdentities* identities = nullptr);
