/*
 * Starts the host binary as a child process with its output sent to files, learns its port and
 * token from the first stdout line, and sends it HTTP requests over loopback sockets. The
 * constructor must have found that line before a request can reach the host. invoke and get only
 * format a request and pass it to raw, which opens one connection per call and parses the reply.
 * alive, stop, wait_for_exit and the destructor share the pid and the ended flag, because a child
 * can be reaped just once.
 */
#include "host_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnix_test {

namespace fs = std::filesystem;

// A missing header and a header with an empty value both give an empty string.
std::string HttpResponse::header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    std::string lname = name;
    std::transform(lname.begin(), lname.end(), lname.begin(), ::tolower);
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        // The status line, such as "HTTP/1.1 200 OK", has no colon and is passed over here.
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        if (key == lname) {
            // getline leaves the \r of a CRLF on the value, so " 42\r" is trimmed to "42" before
            // raw turns it into a number.
            std::string v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            return v;
        }
    }
    return {};
}

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "tarnix-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place and returns null on failure; path is then empty
    // and the destructor removes nothing.
    char* made = mkdtemp(templ.data());
    path = made ? made : "";
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports file system errors without an exception, which would
    // end the program when thrown from a destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

// If the spawn fails, the child ends early or the URL line does not come within 20 seconds,
// nothing is thrown: port_ stays 0 and ready() is false.
ServeHost::ServeHost(const std::string& home, std::vector<std::string> extra_env, int open_file_limit,
                     std::vector<std::string> host_args) {
    stderr_path_ = home + "/host-stderr.txt";
    std::string stdout_path = home + "/host-stdout.txt";
    std::vector<std::string> env;
    // A variable given in extra_env replaces the inherited one of that name.
    auto given = [&](std::string_view kv) {
        // The comparison includes the '=', so "PATH=x" replaces "PATH=/bin" but not "PATHEXT=y".
        return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) {
            auto eq = e.find('=');
            return eq != std::string::npos && kv.starts_with(std::string_view(e).substr(0, eq + 1));
        });
    };
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("HOME=") || kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=")) continue;
        if (given(kv)) continue;
        env.emplace_back(kv);
    }
    env.push_back("HOME=" + home);
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    // These pointers refer into the strings of env, so env must not change between here and the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string bin = TARNIX_BINARY;
    std::vector<std::string> args = {bin, "--serve"};
    args.insert(args.end(), host_args.begin(), host_args.end());
    if (open_file_limit > 0) {
        // prlimit sets the limit and execs the host: the pid stays the host's.
        const std::string limit = std::to_string(open_file_limit);
        args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Files instead of pipes mean that the child cannot block on a full pipe, and its output stays
    // readable after it has ended.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args.front().c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // alive() notices a host that ended during startup, so the wait stops early instead of using
    // up the 20 seconds.
    while (std::chrono::steady_clock::now() < deadline && alive()) {
        std::ifstream in(stdout_path);
        std::string line;
        if (std::getline(in, line) && line.starts_with("TARNIX_SERVE url=")) {
            // The last colon precedes the port and the next slash ends it: a line ending in
            // ":4567/?token=ab" gives port 4567 and token "ab".
            auto colon = line.rfind(':');
            auto slash = line.find('/', colon);
            port_ = std::atoi(line.substr(colon + 1, slash - colon - 1).c_str());
            token_ = line.substr(line.find("token=") + 6);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A child already reaped is not signalled, since its pid may belong to another process by then.
ServeHost::~ServeHost() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

// Although const, this can reap the child; the result goes into mutable members so that a later
// stop or wait_for_exit can still return it.
bool ServeHost::alive() const {
    if (pid_ <= 0 || ended_) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    // Reaped here: the exit code is kept for wait_for_exit.
    ended_ = true;
    exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
}

// Allows 500 rounds of 20 ms, about 10 seconds, before SIGKILL. Afterwards pid_ is -1, so the
// destructor and a second call leave the process alone.
int ServeHost::stop() {
    if (pid_ <= 0) return -1;
    if (ended_) {
        pid_ = -1;
        return exit_code_;
    }
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
}

// Sends no signal. On a timeout pid_ is kept, so the host can still be stopped or waited for
// again.
int ServeHost::wait_for_exit(int within_ms) {
    if (pid_ <= 0) return -1;
    if (ended_) {
        pid_ = -1;
        return exit_code_;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Only the port and token change; alive and stop still concern the process started by the
// constructor.
void ServeHost::follow(const std::string& line) {
    auto colon = line.rfind(':');
    auto slash = line.find('/', colon);
    port_ = std::atoi(line.substr(colon + 1, slash - colon - 1).c_str());
    token_ = line.substr(line.find("token=") + 6);
}

std::string ServeHost::stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ServeHost::host_header() const { return "127.0.0.1:" + std::to_string(port_); }

// Status stays 0 if the connection fails or no complete header block arrives in time. A body cut
// short by a close or the deadline is returned as far as it came.
HttpResponse ServeHost::raw(const std::string& request, int timeout_ms) const {
    HttpResponse res;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return res;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return res;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; SIGPIPE would end the
        // test program.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the host may answer (and close) before reading everything
        sent += static_cast<std::size_t>(n);
    }
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t header_end = std::string::npos, content_length = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            // All data so far is searched, because the blank line can be split between two reads.
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                res.headers = data.substr(0, header_end);
                auto cl = res.header("content-length");
                if (!cl.empty()) content_length = std::stoul(cl);
            }
        }
        // The 4 is the blank line's "\r\n\r\n": with it at offset 100 and a length of 20, reading
        // stops at 124 bytes. Without a Content-Length, reading goes on until the close or the
        // deadline.
        if (header_end != std::string::npos && content_length != std::string::npos &&
            data.size() >= header_end + 4 + content_length)
            break;
    }
    ::close(fd);
    if (header_end == std::string::npos) return res;
    if (data.starts_with("HTTP/1.1 ")) res.status = std::atoi(data.substr(9, 3).c_str());
    res.body = data.substr(header_end + 4);
    if (content_length != std::string::npos && res.body.size() > content_length) res.body.resize(content_length);
    return res;
}

// The command goes into the path unchanged, so the caller must percent-encode it first.
HttpResponse ServeHost::invoke(const std::string& command, const std::string& body) const {
    std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host_header() +
                      "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return raw(req);
}

// No token is added here; a caller that needs one passes it among the headers.
HttpResponse ServeHost::get(const std::string& target, const std::vector<std::string>& headers) const {
    std::string req = "GET " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (auto& h : headers) {
        if (h.starts_with("Host:")) has_host = true;
        req += h + "\r\n";
    }
    if (!has_host) req += "Host: " + host_header() + "\r\n";
    req += "Connection: close\r\n\r\n";
    return raw(req);
}

}  // namespace tarnix_test
