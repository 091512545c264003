// One file of a run's state folder: written whole through a temporary file, fsync and rename,
// so that a crash at any moment leaves the old file or the new one, never a part; read back
// with a header that names it, its version, its length and a CRC-32 of its bytes, so that a
// file cut short, damaged or of another version is known and put aside (NAME.bad), never
// taken for state.
#pragma once

#include <string>
#include <string_view>

class StateFile {
  public:
    enum class Loaded {
        Missing,  // no such file: a first start
        Ok,
        Bad,  // renamed aside; `why` says what was wrong
    };

    // NAME in DIR (which must exist), of `version`.
    StateFile(std::string dir, std::string name, int version);

    // Replaces the file with `payload`; false with `error` set (the old file is untouched).
    bool write(std::string_view payload, std::string& error) const;
    // The payload of the file as it was last written.
    Loaded read(std::string& payload, std::string& why) const;
    // Gone, as nothing is held any more (missing is no fault).
    void remove() const;

    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string name_;
    int version_;
    std::string path_;
};

// The CRC-32 (IEEE 802.3, as zlib computes it) of `bytes`.
unsigned long crc32Of(std::string_view bytes);
