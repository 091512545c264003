// The dashboard's files, compiled into the program (web/dashboard/, embedded at build time by
// cmake/embed_files.cmake), so that the page needs nothing beside the program and nothing from
// another host.
#pragma once

#include <cstddef>
#include <string_view>

struct EmbeddedFile {
    const char* name;  // the file's name, without its folder
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

struct WebAsset {
    std::string_view body;
    const char* contentType;
};

// The file served at `path` ("/" is the dashboard's page, "/NAME" one of its files); false
// when there is none.
bool findAsset(std::string_view path, WebAsset& asset);
