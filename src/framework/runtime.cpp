/*
 * Runs posted tasks on two thread pools, one sized to the hardware with a floor of two threads and
 * one of 32, until shutdown or destruction ends both.
 */
#include "framework/runtime.hpp"

#include <algorithm>
#include <thread>

namespace framework {

namespace {
std::size_t async_threads() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime() : async_(async_threads()), blocking_(32) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(async_, std::move(task)); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    async_.stop();
    blocking_.stop();
    async_.join();
    blocking_.join();
}

}  // namespace framework
