// Turns the reader's TCP byte stream back into reader messages. TCP cuts the stream
// wherever it likes, so the bytes after the last CR LF of a receive are kept, when they
// can still become a frame, and put in front of the next receive. Pure: no sockets.
#pragma once

#include <cstddef>
#include <string>

class ReceiveAssembler {
  public:
    // The largest receive and the longest tail worth keeping: no frame is longer.
    static constexpr std::size_t kMaxPending = 1023;

    class Sink {
      public:
        // All bytes up to and including the last CR LF seen; ends in CR LF.
        virtual void onMessage(const std::string& message) = 0;
        // Bytes that can never become a frame; they are gone once reported.
        virtual void onDropped(const std::string& bytes) = 0;

      protected:
        ~Sink() = default;
    };

    ReceiveAssembler();

    // One receive's bytes. Calls the sink zero or more times, in stream order.
    void feed(const char* data, std::size_t size, Sink& sink);

    // The stream has ended: whatever is still kept is reported as dropped.
    void finish(Sink& sink);

    std::size_t pendingSize() const { return buffer_.size(); }

  private:
    void keepOrDropTail(Sink& sink);

    std::string buffer_;   // kept tail, then the receive appended behind it
    std::string message_;  // reused for each delivery, so steady state allocates nothing
};
