// Bodies compressed for Content-Encoding: gzip (RFC 1952), with zlib. Pure.
#pragma once

#include <string>
#include <string_view>

// `data` as one gzip member. The fastest level: a batch of JSON records still shrinks about
// tenfold, and at the loop's read rates the higher levels would cost more than they save.
std::string gzipCompress(std::string_view data);
