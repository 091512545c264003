/*
 * Keeps one payload per file behind a single text line: magic, name, version, payload size and
 * CRC. write builds that line and gives it to writeWholeFile together with the payload; read
 * parses it in the same order and hands the payload out only when all five agree, otherwise it
 * moves the file aside. The two must change together. The name must hold no blank, as read takes
 * the fields apart at blanks.
 */
#include "state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "state/whole_file.h"

namespace {

constexpr const char* kMagic = "rfid-log-state";

// Works out the CRC of each byte value bit by bit, lowest bit first, so that crc32Of needs one
// lookup per byte.
std::array<unsigned long, 256> crcTable() {
    std::array<unsigned long, 256> table{};
    for (unsigned long n = 0; n < 256; ++n) {
        unsigned long c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320UL ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

}  // namespace

unsigned long crc32Of(std::string_view bytes) {
    static const std::array<unsigned long, 256> table = crcTable();
    // Starting from all ones makes leading zero bytes count. Empty input comes out as 0, the two
    // inversions cancelling.
    unsigned long c = 0xFFFFFFFFUL;
    for (const char byte : bytes) {
        c = table[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFUL;
}

// path_ is built from the members, since the parameters have been moved from; it must stay
// declared after dir_ and name_.
StateFile::StateFile(std::string dir, std::string name, int version)
    : dir_(std::move(dir)), name_(std::move(name)), version_(version), path_(dir_ + "/" + name_) {}

bool StateFile::write(std::string_view payload, std::string& error) const {
    const std::string header = std::string(kMagic) + " " + name_ + " " + std::to_string(version_) +
                               " " + std::to_string(payload.size()) + " " +
                               std::to_string(crc32Of(payload)) + "\n";
    // Root's or the service's alone: held reads and present tags are the site's data.
    return writeWholeFile(
        path_,
        [&](std::string& text, const WholeFileDrain&) {
            text = header;
            text.append(payload);
        },
        error, 0600);
}

StateFile::Loaded StateFile::read(std::string& payload, std::string& why) const {
    payload.clear();
    std::ifstream file(path_, std::ios::binary);
    if (!file) {
        if (errno == ENOENT) return Loaded::Missing;
        why = std::strerror(errno);
    } else {
        std::ostringstream all;
        all << file.rdbuf();
        const std::string text = all.str();
        const std::size_t end = text.find('\n');
        // Without a newline `end` is npos and the whole text is taken; the first test below
        // refuses that before `end` is used in sums.
        std::istringstream header(text.substr(0, end));
        std::string magic, name;
        int version = 0;
        unsigned long long size = 0;
        unsigned long crc = 0;
        if (end == std::string::npos || !(header >> magic >> name >> version >> size >> crc) ||
            magic != kMagic || name != name_) {
            why = "no state file of rfid-log";
        } else if (version != version_) {
            why = "version " + std::to_string(version) + ", not " + std::to_string(version_);
        } else if (text.size() - end - 1 != size) {
            why = "cut short or too long (" + std::to_string(text.size() - end - 1) + " of " +
                  std::to_string(size) + " bytes)";
        } else if (crc32Of(std::string_view(text).substr(end + 1)) != crc) {
            why = "its checksum does not match";
        } else {
            payload = text.substr(end + 1);
            return Loaded::Ok;
        }
    }
    const std::string aside = path_ + ".bad";
    // rename replaces an earlier .bad file, so only the latest is kept. The result is Bad even
    // when the rename fails.
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
        why += "; renamed to " + aside;
    } else {
        why += "; cannot rename it to " + aside + ": " + std::strerror(errno);
    }
    return Loaded::Bad;
}

void StateFile::remove() const { ::unlink(path_.c_str()); }
