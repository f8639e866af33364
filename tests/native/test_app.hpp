#pragma once
// An application with a front end that has no windows, for driving the
// command bridge in-process.
#include <memory>
#include <optional>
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
