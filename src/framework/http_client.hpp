#pragma once
// The HTTP client behind the http plugin: requests made by the pages, run by
// libcurl on one worker thread that drives a multi handle. A request is known
// by its id from `open` until it is sent; its response body by a second id
// from the moment the response head has arrived. Every answer is given through
// a responder, from whichever thread has it, so no caller ever waits.
//
// Response bodies stream and are read ahead: the transfer goes on while the
// page consumes, and the bytes received and not yet read are held per
// transfer up to `kBodyBufferCap`; beyond that the transfer is paused until
// the page reads again, so a page that stops reading never makes the host
// hold a whole body. A read takes everything held, up to the bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/acl.hpp"
#include "framework/address_policy.hpp"
#include "framework/commands.hpp"

namespace framework {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestSpec {
    std::string method;                          // as given ("GET", "POST", ...)
    std::string url;                             // absolute http or https address
    HeaderList headers;                          // sent as given, in order
    std::optional<std::vector<std::uint8_t>> body;
    std::uint32_t max_redirections = 10;
    std::chrono::milliseconds connect_timeout{30000};
    ResolvedScope scope;                         // every redirect target must pass it too
    // With a policy, every address a connection of the request (redirects
    // included) goes to is checked just before its socket is opened; a
    // refused address ends the request with the refusal as its error, and
    // nothing is sent there. Such a request always opens connections of its
    // own and goes direct, past any proxy of the environment: through a
    // proxy the host would see only the proxy's address, and the proxy would
    // resolve the target by itself. Without one: no address check, proxies
    // of the environment apply.
    std::optional<AddressPolicy> address_policy;
};

// Test builds only (src/framework/test_control/test_resolver.cpp is linked
// into tarnix-test and the native tests, never into the shipped host):
// names resolved without the system resolver, in curl's "HOST:PORT:ADDRESS"
// form, for every request.
[[gnu::weak]] std::vector<std::string> test_resolver_entries();

// Bytes held per transfer before it is paused (the read-ahead's bound). A
// read takes them all: large pieces keep the round trips per byte few.
inline constexpr std::size_t kBodyBufferCap = 4 << 20;
// Requests (sent or not) that may be open at once.
inline constexpr std::size_t kMaxOpenRequests = 256;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Registers a request; nothing goes out yet. The spec must have passed
    // the scope check; its method, headers and address are checked here.
    std::expected<std::uint64_t, std::string> open(HttpRequestSpec spec);

    // Registers and starts a request in one go, known by the caller's `key`
    // (1 to 128 characters) until it ends, so it can be aborted before its
    // head is in. Answers, once the final response head is in, with bytes:
    // the length of the head's JSON text (4 bytes, big-endian), that text
    // ({status, statusText, url, headers, rid}), the body bytes received with
    // it, and a flag byte: 1 when those were the whole body (nothing is left
    // to read), else 0.
    void start(HttpRequestSpec spec, std::string key, Responder respond);

    // Drops the request started under `key`; nothing when there is none (it
    // has ended, or was never started).
    void abort(const std::string& key);

    // Answers with the next bytes of the body followed by a flag byte: 1 when
    // the body has ended with them (the body is then let go of), else 0. An
    // ended body with nothing left answers the single byte 1.
    void read_body(std::uint64_t body_id, Responder respond);

    // Drop the request (with its body) and everything held for it.
    CommandResult cancel(std::uint64_t request_id);
    CommandResult cancel_body(std::uint64_t body_id);

    // Stops every transfer and answers every waiting call with an error.
    void shutdown();

private:
    struct Transfer;
    using TransferPtr = std::shared_ptr<Transfer>;
    using Answer = std::pair<Responder, CommandResult>;
    enum class Action { start, resume, remove };

    void run_worker();
    // With mu_ held.
    void ensure_worker();
    void post(Action action, TransferPtr t);
    // Takes its own reference: `t` may be the one in requests_ or bodies_,
    // which it erases.
    void release(TransferPtr t, std::string_view why, std::vector<Answer>& answers);
    void serve_reader(const TransferPtr& t, std::vector<Answer>& answers);
    void answer_heads(std::vector<Answer>& answers);
    void fail(const TransferPtr& t, std::string error, std::vector<Answer>& answers);
    // On the worker, with mu_ held.
    void perform_actions(std::vector<Answer>& answers);
    void collect_finished(std::vector<Answer>& answers);
    void finish(const TransferPtr& t, int curl_code, std::vector<Answer>& answers);
    void follow_redirect(const TransferPtr& t, std::vector<Answer>& answers);
    bool attach(const TransferPtr& t);
    void detach(const TransferPtr& t);
    static bool configure(Transfer& t);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);

    std::mutex mu_;
    std::unordered_map<std::uint64_t, TransferPtr> requests_;
    std::unordered_map<std::uint64_t, TransferPtr> bodies_;
    std::deque<std::pair<Action, TransferPtr>> actions_;
    std::vector<TransferPtr> active_;  // in the multi handle; worker only
    std::vector<Answer> ready_;        // answers made inside curl's callbacks
    std::vector<TransferPtr> heads_;   // started requests whose head is in, to answer after the pass
    std::unordered_map<std::string, std::uint64_t> keys_;  // started requests by key
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    bool shut_down_ = false;

    struct Multi;
    std::unique_ptr<Multi> multi_;
    std::thread worker_;
};

}  // namespace framework
