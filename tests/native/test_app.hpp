#pragma once
// Applications for driving the host in-process: a front end without windows
// for the command bridge, and one with windows that only keep their state.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace tarnix_test {

struct Delivered {
    std::string label, event;
    nlohmann::json payload;
};

class RecordingFrontend : public framework::Frontend {
public:
    explicit RecordingFrontend(std::shared_ptr<std::vector<Delivered>> sink) : sink_(std::move(sink)) {}
    std::expected<void, std::string> start(framework::App&) override { return {}; }
    std::unique_ptr<framework::WindowBackend> create_window(framework::App&, const framework::WindowConfig&) override {
        return nullptr;
    }
    void stop() override {}
    bool has_windows() const override { return false; }
    void deliver_event(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        sink_->push_back({std::string(label), std::string(event), payload});
    }

private:
    std::shared_ptr<std::vector<Delivered>> sink_;
};

// What a window of the StateFrontend was asked to do, as its state shows it.
struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool destroyed = false;
};

class StateWindow : public framework::WindowBackend {
public:
    explicit StateWindow(std::shared_ptr<WindowState> state) : s_(std::move(state)) {}
    void show() override { s_->visible = true; }
    void hide() override {
        s_->visible = false;
        s_->focused = false;
    }
    void set_focus() override { s_->focused = true; }
    void minimize() override { s_->minimized = true; }
    void unminimize() override { s_->minimized = false; }
    bool is_visible() const override { return s_->visible && !s_->destroyed; }
    bool is_minimized() const override { return s_->minimized; }
    void set_title(const std::string&) override {}
    void set_always_on_top(bool) override {}
    void close() override {}
    void destroy() override {
        s_->destroyed = true;
        s_->visible = false;
    }
    void deliver_event(std::string_view, const nlohmann::json&) override {}
    unsigned long native_id() const override { return 0; }

private:
    std::shared_ptr<WindowState> s_;
};

// A front end whose windows are StateWindows, visible at start; their states
// (by label) outlive them. Events delivered go to the sink.
class StateFrontend : public RecordingFrontend {
public:
    using RecordingFrontend::RecordingFrontend;
    std::unique_ptr<framework::WindowBackend> create_window(framework::App&, const framework::WindowConfig& c) override {
        auto& state = windows[c.label];
        state = std::make_shared<WindowState>();
        return std::make_unique<StateWindow>(state);
    }
    bool has_windows() const override { return true; }
    std::map<std::string, std::shared_ptr<WindowState>> windows;
};

// A context with the given windows and a small valid icon.
inline framework::AppContext context_with_windows(const std::vector<std::string>& labels) {
    framework::AppContext ctx;
    for (const auto& label : labels) {
        framework::WindowConfig w;
        w.label = label;
        ctx.config.windows.push_back(w);
    }
    ctx.default_window_icon_width = ctx.default_window_icon_height = 2;
    ctx.default_window_icon.assign(2 * 2 * 4, 0xff);
    return ctx;
}

// Runs fn with standard error sent to a file, and returns what was written.
template <class F>
std::string capture_stderr(F fn) {
    std::fflush(stderr);
    char path[] = "/tmp/tarnix-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// Sends one synchronous request and returns what it answered.
inline framework::CommandResult call(framework::App& app, const std::string& command, nlohmann::json args,
                                     const std::string& window = "main") {
    std::optional<framework::CommandResult> out;
    app.invoke(framework::Request{command, std::move(args), window,
                                  [&](framework::CommandResult r) { out = std::move(r); }});
    if (!out) return std::unexpected(std::string("<no synchronous answer>"));
    return *out;
}

}  // namespace tarnix_test
