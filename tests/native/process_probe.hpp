#pragma once
// What the command tests look at from outside: processes in /proc, this
// process's open descriptors, and a scratch folder outside /tmp (which every
// sandboxed command may write to, so a home folder there would prove nothing).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"

namespace tarnix_test {

// A folder under /var/tmp, removed with everything in it on destruction.
struct ScratchDir {
    ScratchDir() {
        std::string templ = "/var/tmp/tarnix-cmd-XXXXXX";
        if (char* made = ::mkdtemp(templ.data())) path = made;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// "R", "S", "Z", ... of a process; empty when there is none.
inline std::string process_state(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return {};
    return stat.substr(close + 2, 1);
}

// Alive: there, and not a zombie.
inline bool process_alive(int pid) {
    auto s = process_state(pid);
    return !s.empty() && s != "Z";
}

inline std::vector<int> all_pids() {
    std::vector<int> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long v = std::strtol(e->d_name, &end, 10);
            if (end && *end == '\0' && v > 0) out.push_back(static_cast<int>(v));
        }
        ::closedir(d);
    }
    return out;
}

inline int parent_of(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    int ppid = -1;
    in >> state >> ppid;
    return ppid;
}

inline int group_of(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    int ppid = -1, pgrp = -1;
    in >> state >> ppid >> pgrp;
    return pgrp;
}

// Processes (zombies included) whose parent is this process.
inline std::vector<int> own_children() {
    std::vector<int> out;
    for (int pid : all_pids())
        if (parent_of(pid) == ::getpid()) out.push_back(pid);
    return out;
}

// Live processes whose command line holds `needle` (arguments joined by blanks).
inline std::vector<int> processes_running(const std::string& needle) {
    std::vector<int> out;
    for (int pid : all_pids()) {
        std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(needle) != std::string::npos && process_alive(pid)) out.push_back(pid);
    }
    return out;
}

inline int open_fd_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;   // the directory stream itself
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Live processes whose whole command line (arguments joined by blanks) is `line`.
inline std::vector<int> processes_with_command_line(const std::string& line) {
    std::vector<int> out;
    for (int pid : all_pids()) {
        std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        if (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        if (cmd == line && process_alive(pid)) out.push_back(pid);
    }
    return out;
}

// SIGKILL to every live process running `needle`.
inline void kill_all_running(const std::string& needle) {
    for (int pid : processes_running(needle)) ::kill(pid, SIGKILL);
}

// A duration in seconds that also names this test process ("31.0012345"),
// so that `sleep` processes of tests running side by side stay apart.
inline std::string unique_duration(int whole) {
    std::string pid = std::to_string(::getpid());
    return std::to_string(whole) + "." + std::string(pid.size() < 7 ? 7 - pid.size() : 0, '0') + pid;
}

// /bin/sh -c script.
inline platform::ProcessSpec sh(const std::string& script) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    return spec;
}

}  // namespace tarnix_test
