// Small helpers shared by the tests: byte strings written as hex or as values, a bounded
// wait, and a temporary directory and file.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

// "7E 52 64 0D 0A" or "7E,52,64" to raw bytes; blanks, commas and line ends only separate.
inline std::string hexBytes(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != ',' && c != '\n') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex text in a test: " + hex);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Raw bytes as upper-case hex without separators, as the records and the scenarios write them.
inline std::string upperHex(std::string_view raw) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Raw bytes from their values.
inline std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Polls `done` every `step` until it holds (true) or `timeout` has passed (false).
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// A directory of its own under /tmp ("/tmp/PREFIX-XXXXXX"), removed with all it holds when the
// test is done. made() is false when it could not be made; file() then throws, so that no
// test writes elsewhere.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "rfid-test") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (made()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const {
        if (!made()) throw std::runtime_error("no temporary directory");
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// A file holding `text` in a TempDir of its own, removed with it.
class TempFile {
  public:
    explicit TempFile(const std::string& text, const std::string& prefix = "rfid-test")
        : dir_(prefix), path_(dir_.file("file")) {
        std::ofstream(path_) << text;
    }
    const std::string& path() const { return path_; }

  private:
    TempDir dir_;
    std::string path_;
};
