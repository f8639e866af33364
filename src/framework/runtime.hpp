#pragma once
// The async run time: one pool for asynchronous command bodies and one for
// blocking work (file, process and screen I/O).
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace framework {

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs a task on the async pool.
    void spawn(std::function<void()> task);

    // Runs blocking work on the blocking pool; the future carries its result.
    template <class F>
    auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        boost::asio::post(blocking_, [task] { (*task)(); });
        return fut;
    }

    // Waits for queued work and stops both pools.
    void shutdown();

private:
    boost::asio::thread_pool async_;
    boost::asio::thread_pool blocking_;
    bool stopped_ = false;
};

}  // namespace framework
