#include "logger/journal_stream.h"

#include <sys/stat.h>

#include <cstdio>

int journalPriority(std::string_view line) {
    // The program's own faults all begin with its name.
    if (line.rfind("rfid-log: ", 0) == 0) return 3;
    for (const std::string_view word :
         {"lost", "cannot connect", "refused", "dropped", "could not", "giving up", "retrying",
          "renamed to", "no answer", "cannot "}) {
        if (line.find(word) != std::string_view::npos) return 4;
    }
    return 6;
}

bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(journalStream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    return ::fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

// Holds a line until its end, then hands it on whole with its prefix.
class JournalPrefixes::Buffer final : public std::streambuf {
  public:
    explicit Buffer(std::streambuf* target) : target_(target) {}

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        // A carriage return (a status line being cleared) is no line of its own.
        if (ch == '\r') return c;
        line_.push_back(ch);
        if (ch == '\n') emit();
        return c;
    }
    int sync() override {
        // A partial line waits for its end; what is whole is out already.
        return target_->pubsync();
    }

  private:
    void emit() {
        std::string out = "<" + std::to_string(journalPriority(line_)) + ">" + line_;
        target_->sputn(out.data(), static_cast<std::streamsize>(out.size()));
        line_.clear();
    }

    std::streambuf* target_;
    std::string line_;
};

JournalPrefixes::JournalPrefixes(std::ostream& stream)
    : stream_(stream), original_(stream.rdbuf()), buffer_(std::make_unique<Buffer>(original_)) {
    stream_.rdbuf(buffer_.get());
}

JournalPrefixes::~JournalPrefixes() {
    stream_.flush();
    stream_.rdbuf(original_);
}
