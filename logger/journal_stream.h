// Standard error as the journal reads it: when JOURNAL_STREAM names the descriptor standard
// error is, each line gets its priority prefix (<3> the program's own faults, <4> lost and
// refused connections and drops, <6> the rest), so that `journalctl -p warning` shows what
// went wrong. The lines of every room pass here; their words decide.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// The priority of one line of rfid-log's standard error: 3, 4 or 6.
int journalPriority(std::string_view line);

// Whether JOURNAL_STREAM ("DEVICE:INODE") names `fd`.
bool isJournalStream(int fd, const char* journalStream);

// Puts the prefixes on `stream`'s lines while it lives, then gives the stream back as it was.
class JournalPrefixes {
  public:
    explicit JournalPrefixes(std::ostream& stream);
    ~JournalPrefixes();

    JournalPrefixes(const JournalPrefixes&) = delete;
    JournalPrefixes& operator=(const JournalPrefixes&) = delete;

  private:
    class Buffer;
    std::ostream& stream_;
    std::streambuf* original_;
    std::unique_ptr<Buffer> buffer_;
};
