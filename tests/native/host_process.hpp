#pragma once
// The real host started in serve mode, and a small HTTP/1.1 client over a
// plain socket on 127.0.0.1 to talk to it.
#include <string>
#include <vector>

namespace tarnix_test {

struct HttpResponse {
    int status = 0;                 // 0 when no answer came
    std::string headers;            // raw header block
    std::string body;
    std::string header(const std::string& name) const;   // first value, case-insensitive
};

// A folder removed on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

class ServeHost {
public:
    // Starts build/tarnix --serve with host_args (--port 0 unless given) and
    // HOME=home; waits for its URL line.
    // extra_env ("NAME=value") is added, replacing inherited variables of those names.
    // A non-zero open_file_limit is the host's RLIMIT_NOFILE (soft and hard).
    explicit ServeHost(const std::string& home, std::vector<std::string> extra_env = {}, int open_file_limit = 0,
                       std::vector<std::string> host_args = {"--port", "0"});
    ~ServeHost();
    ServeHost(const ServeHost&) = delete;
    ServeHost& operator=(const ServeHost&) = delete;

    bool ready() const { return port_ != 0; }
    int pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string host_header() const;
    bool alive() const;
    // Sends SIGTERM and waits; returns the exit status (or -1), and what the host wrote to stderr.
    int stop();
    std::string stderr_text() const;
    // Waits (bounded) for the host to end by itself; its exit code, or -1.
    int wait_for_exit(int within_ms);
    // Talks to the host at the address of a later TARNIX_SERVE line (after a restart).
    void follow(const std::string& serve_line);

    // A raw request (already formatted) to the host; reads one response.
    HttpResponse raw(const std::string& request_bytes, int timeout_ms = 10000) const;
    // POST /ipc/{command} with Bearer auth.
    HttpResponse invoke(const std::string& command, const std::string& body) const;
    HttpResponse get(const std::string& target, const std::vector<std::string>& headers = {}) const;

private:
    int pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::string stderr_path_;
    mutable bool ended_ = false;   // reaped by alive(), with its exit code
    mutable int exit_code_ = -1;
};

}  // namespace tarnix_test
