// A tmux server of the test's own (a private socket, no configuration) with one session: a
// program runs in a real terminal, keys are typed with send-keys and the screen is read with
// capture-pane, as a person would type and read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class TmuxSession {
  public:
    // Names the server after `socketPrefix` and the process; nothing runs until start().
    explicit TmuxSession(const std::string& socketPrefix, std::string session = "e2e");
    ~TmuxSession();  // kill-server
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Runs a tmux command on this server (bounded to 10 s); its standard output.
    std::string run(const std::vector<std::string>& args) const;

    // The screen's lines as capture-pane shows them.
    std::vector<std::string> screen() const;
    std::string screenText() const;
    // Polls the screen until a line contains `text`.
    bool screenShows(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Types `keys` and Enter.
    void type(const std::string& keys) const;
    // Types `keys` as they are (tmux key names such as "C-c" or "Escape" are keys).
    void press(const std::string& keys) const;

    const std::string& session() const { return session_; }

  private:
    std::string socket_;
    std::string session_;
};
