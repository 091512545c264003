/*
 * Answers a request path from the table of embedded files by exact name, without touching the file
 * system. The content type is then chosen from the name's ending, with plain text for endings it
 * does not know.
 */
#include "web/assets.h"

namespace {

const char* contentTypeOf(std::string_view name) {
    const auto endsWith = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".svg")) return "image/svg+xml";
    return "text/plain; charset=utf-8";
}

}  // namespace

bool findAsset(std::string_view path, WebAsset& asset) {
    if (path.empty() || path[0] != '/') return false;
    const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        if (name == kEmbeddedFiles[i].name) {
            // The body views the embedded bytes without copying them. On a miss the caller's asset
            // is left as it was.
            asset.body = {reinterpret_cast<const char*>(kEmbeddedFiles[i].data),
                          kEmbeddedFiles[i].size};
            asset.contentType = contentTypeOf(name);
            return true;
        }
    }
    return false;
}
