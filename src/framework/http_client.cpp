/*
 * Runs HTTP transfers on one worker thread around a curl multi handle and answers through
 * Responder callbacks. open() checks a request and files it, start() adds a key and a waiter and
 * queues the start, and the worker does the rest. The first reply carries the response head with
 * the body bytes received so far; read_body() fetches what follows. mu_ guards the maps, the queue
 * and the transfers and stays locked while curl runs its callbacks. The worker gathers answers
 * under the lock and calls them after letting go. release() ends a transfer and makes its ids
 * unknown.
 */
#include "framework/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace framework {

namespace {

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// curl_global_init is reference counted; one per client.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

// Header bytes of one response (all its header lines) beyond which it is refused.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the NUL that closes the list, so without the second test a NUL byte would
    // pass as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters for bytes above 127: where char is signed they are negative, and tolower is
    // undefined for such values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the input and lives only as long as that does. A bare line break trims
// to nothing, which is how on_header finds the end of a response head.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct UrlParts {
    std::string url;     // normalised
    std::string scheme;  // lower case
    std::string origin;  // scheme://host:port, lower case
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    // curl allocated this string, so it has to go back through curl_free; the caller gets a copy
    // of its own.
    CurlString s(raw);
    return std::string(s.get());
}

std::optional<UrlParts> parts_of(CURLU* u) {
    auto url = url_part(u, CURLUPART_URL);
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto host = url_part(u, CURLUPART_HOST);
    auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // A missing host or port is no failure, since some schemes have neither. They become empty
    // text in the origin, and the caller can still see the scheme and refuse it by name.
    if (!url || !scheme) return std::nullopt;
    UrlParts p{*url, lower(*scheme), {}};
    p.origin = fmt::format("{}://{}:{}", p.scheme, lower(host.value_or("")), port.value_or(""));
    return p;
}

// Parses an absolute address; any scheme is read so the caller can name it.
std::optional<UrlParts> parse_url(const std::string& text) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return parts_of(u.get());
}

// Resolves a Location value against the address it came from.
std::optional<UrlParts> resolve_url(const std::string& base, const std::string& location) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
            CURLUE_OK)
        return std::nullopt;
    return parts_of(u.get());
}

bool is_redirect(long status) {
    // Other codes in the 300 range, such as 300 and 304, are handed to the caller as ordinary
    // responses.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The name has to be given in lower case, because only the names in the list are lowered. The same
// holds for drop_headers.
bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& h) {
        auto n = lower(h.first);
        return std::find(names.begin(), names.end(), n) != names.end();
    });
}

// The address check of a request under an address policy, and what it refused.
struct SocketCheck {
    AddressPolicy policy;
    std::optional<std::string> refusal;  // the last address refused
};

// curl's socket-open callback: called for every address a connection is
// about to be made to, after name resolution and before anything is sent.
curl_socket_t open_checked_socket(void* check_ptr, curlsocktype purpose, curl_sockaddr* address) {
    auto& check = *static_cast<SocketCheck*>(check_ptr);
    if (purpose != CURLSOCKTYPE_IPCXN) {
        check.refusal = "the address policy refused a connection: only outgoing connections are allowed";
        return CURL_SOCKET_BAD;
    }
    // curl hands the address in storage large enough for its family.
    if (auto refused = address_refusal(check.policy, &address->addr, static_cast<socklen_t>(address->addrlen))) {
        // curl takes a bad socket as a failed address and may go on to the next one, so a refusal
        // does not have to end the transfer. finish() therefore uses this text only when no
        // connection came about at all.
        check.refusal = std::move(*refused);
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string unknown_request(std::uint64_t id) {
    return fmt::format("unknown request id {}: it was never issued or its request has ended", id);
}
std::string unknown_body(std::uint64_t id) {
    return fmt::format("unknown response body id {}: it was never issued or the body has ended", id);
}

}  // namespace

// The order of the members matters: they are destroyed in reverse, so the multi handle is cleaned
// up before curl's global state goes.
struct HttpClient::Multi {
    CurlGlobal global;
    MultiHandle handle{curl_multi_init()};
};

// One request over its whole life, redirects included. The maps, the action queue and the list of
// active transfers share ownership of it. curl keeps plain pointers to this object and to its
// error buffer, so it must neither move nor go away while its easy handle is in use; active_ holds
// a reference for as long as the handle is attached.
struct HttpClient::Transfer {
    HttpClient* client = nullptr;
    std::uint64_t request_id = 0;
    std::uint64_t body_id = 0;  // 0 until the response head is in
    HttpRequestSpec spec;
    std::string origin;  // of spec.url

    Easy easy;
    // curl does not copy these lists. They have to outlive the use of the easy handle that was
    // given them.
    Slist header_list;
    Slist resolve_list;
    std::optional<SocketCheck> socket_check;  // with an address policy
    char error[CURL_ERROR_SIZE] = {};

    std::string key;  // of start()
    bool in_multi = false;
    // Set once, by release(). Actions queued earlier may still name this transfer, and the worker
    // uses the flag to skip them.
    bool released = false;

    // The response being received (reset on every redirect and interim response).
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::optional<std::string> location;
    std::size_t header_bytes = 0;
    bool head_done = false;
    std::optional<std::string> redirect_to;  // a redirect to follow once curl lets go
    std::optional<std::string> abort_reason;  // why a callback stopped the transfer
    std::uint32_t redirects = 0;

    Responder send_waiter;
    Responder read_waiter;
    std::vector<std::uint8_t> buffer;  // received, not yet read
    bool paused = false;
    bool ended = false;  // nothing more will arrive
    std::optional<std::string> failure;  // how it ended, when not well

    // Called at each status line, so headers of an interim response or a redirect do not end up in
    // the final one. The redirect target and the abort reason are left alone, as they describe the
    // transfer and not a single response.
    void reset_response() {
        status = 0;
        status_text.clear();
        headers.clear();
        location.reset();
        header_bytes = 0;
    }
};

HttpClient::HttpClient() = default;

void HttpClient::shutdown() {
    {
        std::lock_guard lock(mu_);
        // The destructor calls shutdown() as well, so a second call has to do nothing.
        if (shut_down_) return;
        shut_down_ = true;
        stopping_ = true;
        // The worker may be waiting in curl_multi_poll for up to a second; the wakeup lets it see
        // the stop flag at once.
        if (multi_) curl_multi_wakeup(multi_->handle.get());
    }
    // Joined without the lock, because the worker needs mu_ to get back to its loop test. From
    // here on no other thread uses the curl handles, so they can be removed directly.
    if (worker_.joinable()) worker_.join();
    for (auto& t : active_) curl_multi_remove_handle(multi_->handle.get(), t->easy.get());
    active_.clear();
    // Whoever still waits is told now, while the front end can still carry the answer.
    std::vector<Responder> waiting;
    {
        std::lock_guard lock(mu_);
        for (auto* map : {&requests_, &bodies_})
            for (auto& [_, t] : *map) {
                if (t->send_waiter) waiting.push_back(std::move(t->send_waiter));
                if (t->read_waiter) waiting.push_back(std::move(t->read_waiter));
            }
        for (auto& [r, _] : ready_)
            if (r) waiting.push_back(std::move(r));
        ready_.clear();
    }
    // Called with the lock released, so a responder that calls back into the client does not block
    // on mu_.
    for (auto& r : waiting) r(std::unexpected(std::string("the host is shutting down")));
}

HttpClient::~HttpClient() {
    shutdown();
    // Every easy handle goes before the multi handle and curl's global state.
    ready_.clear();
    actions_.clear();
    requests_.clear();
    bodies_.clear();
    multi_.reset();
}

// Called with mu_ held. The thread starts with the first request, and the multi handle has to
// exist before it, since run_worker reads it straight away.
void HttpClient::ensure_worker() {
    if (worker_.joinable()) return;
    multi_ = std::make_unique<Multi>();
    if (!multi_->handle) throw std::runtime_error("cannot create the HTTP client");
    worker_ = platform::spawn_thread("http-client", [this] { run_worker(); });
}

std::expected<std::uint64_t, std::string> HttpClient::open(HttpRequestSpec spec) {
    static constexpr std::pair<std::string_view, std::string_view> kStandardMethods[] = {
        {"delete", "DELETE"}, {"get", "GET"}, {"head", "HEAD"}, {"options", "OPTIONS"}, {"post", "POST"}, {"put", "PUT"}};
    if (!is_token(spec.method) || spec.method.size() > 64)
        return std::unexpected(std::string("invalid HTTP method: a method is 1 to 64 token characters"));
    // Only the six methods in the table are brought to upper case: "get" becomes "GET", while
    // "patch" is sent as it was written.
    const auto method = lower(spec.method);
    for (auto [low, canonical] : kStandardMethods)
        if (method == low) spec.method = canonical;

    auto parts = parse_url(spec.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        return std::unexpected(fmt::format("url not allowed on the configured scope: {}", spec.url));
    spec.url = parts->url;

    for (const auto& [name, value] : spec.headers) {
        if (!is_token(name)) return std::unexpected(std::string("invalid header name: a name is token characters only"));
        // The length 3 is given because the list itself contains a NUL, at which a plain literal
        // would end. A line break in a value would otherwise begin a new header line in the
        // request.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected(fmt::format("invalid value of the header {}: it holds a line break or NUL", name));
    }
    // The message framing is the client's: a length the caller states could
    // disagree with the body that is sent.
    drop_headers(spec.headers, {"content-length", "transfer-encoding"});

    auto t = std::make_shared<Transfer>();
    t->client = this;
    t->origin = parts->origin;
    t->spec = std::move(spec);

    std::lock_guard lock(mu_);
    // A request counts against this limit until it is released, which for a response with a body
    // means until the end has been read or the body is cancelled.
    if (requests_.size() >= kMaxOpenRequests)
        return std::unexpected(fmt::format("too many open requests ({}): finish or cancel some first", kMaxOpenRequests));
    ensure_worker();
    t->request_id = next_id_++;
    requests_.emplace(t->request_id, t);
    // Nothing has been sent yet. The transfer rests in the map until a start action is queued for
    // it.
    return t->request_id;
}

void HttpClient::start(HttpRequestSpec spec, std::string key, Responder respond) {
    if (key.empty() || key.size() > 128) {
        respond(std::unexpected(std::string("invalid request key: a key is 1 to 128 characters")));
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (keys_.contains(key)) {
            respond(std::unexpected(std::string("a request with this key is already open")));
            return;
        }
    }
    auto id = open(std::move(spec));
    if (!id) {
        respond(std::unexpected(id.error()));
        return;
    }
    std::lock_guard lock(mu_);
    auto it = requests_.find(*id);
    // open() takes the lock itself, so it was free between the first key check and this one.
    // Another caller may have taken the key meanwhile; the new request is then removed again
    // before it has been started.
    if (it == requests_.end() || keys_.contains(key)) {
        if (it != requests_.end()) requests_.erase(it);
        respond(std::unexpected(std::string("a request with this key is already open")));
        return;
    }
    auto t = it->second;
    t->key = key;
    keys_.emplace(std::move(key), t->request_id);
    // The waiter is stored before the action is queued, because answer_heads skips a transfer that
    // has none.
    t->send_waiter = std::move(respond);
    post(Action::start, t);
}

void HttpClient::abort(const std::string& key) {
    std::vector<Answer> answers;
    {
        std::lock_guard lock(mu_);
        auto it = keys_.find(key);
        // An unknown key is ignored without an error, unlike an unknown id in cancel(), since the
        // request may simply have finished.
        if (it == keys_.end()) return;
        auto request = requests_.find(it->second);
        if (request == requests_.end()) {
            keys_.erase(it);
            return;
        }
        auto t = request->second;
        release(t, "the request was cancelled", answers);
    }
    for (auto& [r, result] : answers) r(std::move(result));
}

// At most one read waits per body; a second one gets an error and the first stays in place. Bytes
// already buffered, or an end already reached, are answered right here. Otherwise the worker
// answers after a later pass.
void HttpClient::read_body(std::uint64_t body_id, Responder respond) {
    std::vector<Answer> answers;
    {
        std::lock_guard lock(mu_);
        auto it = bodies_.find(body_id);
        if (it == bodies_.end()) {
            answers.emplace_back(std::move(respond), std::unexpected(unknown_body(body_id)));
        } else if (it->second->read_waiter) {
            answers.emplace_back(std::move(respond),
                                 std::unexpected(fmt::format("a read of the response body {} is already waiting", body_id)));
        } else {
            it->second->read_waiter = std::move(respond);
            serve_reader(it->second, answers);
        }
    }
    for (auto& [r, result] : answers) r(std::move(result));
}

CommandResult HttpClient::cancel(std::uint64_t request_id) {
    std::vector<Answer> answers;
    {
        std::lock_guard lock(mu_);
        auto it = requests_.find(request_id);
        if (it == requests_.end()) return std::unexpected(unknown_request(request_id));
        auto t = it->second;
        release(t, "the request was cancelled", answers);
    }
    for (auto& [r, result] : answers) r(std::move(result));
    return json(nullptr);
}

CommandResult HttpClient::cancel_body(std::uint64_t body_id) {
    std::vector<Answer> answers;
    {
        std::lock_guard lock(mu_);
        auto it = bodies_.find(body_id);
        if (it == bodies_.end()) return std::unexpected(unknown_body(body_id));
        // Cancelling the body releases the whole transfer, so its request id and key end with it.
        auto t = it->second;
        release(t, "the response body was cancelled", answers);
    }
    for (auto& [r, result] : answers) r(std::move(result));
    return json(nullptr);
}

// --- with mu_ held ---------------------------------------------------------------

void HttpClient::post(Action action, TransferPtr t) {
    // The action is queued before the wakeup, so the worker finds it when it looks.
    // curl_multi_wakeup may be called from any thread, even while the worker is polling; the other
    // work on the handles is left to the worker.
    actions_.emplace_back(action, std::move(t));
    curl_multi_wakeup(multi_->handle.get());
}

// Ends a transfer for its callers: ids and key go and waiters get the reason. The pointer is taken
// by value because serve_reader may hold only a reference to the map entry erased here. A start
// still in the queue finds the released flag and is skipped.
void HttpClient::release(TransferPtr t, std::string_view why, std::vector<Answer>& answers) {
    if (t->released) return;
    t->released = true;
    requests_.erase(t->request_id);
    if (t->body_id) bodies_.erase(t->body_id);
    if (!t->key.empty()) keys_.erase(t->key);
    if (t->send_waiter) answers.emplace_back(std::move(t->send_waiter), std::unexpected(std::string(why)));
    if (t->read_waiter) answers.emplace_back(std::move(t->read_waiter), std::unexpected(std::string(why)));
    t->buffer = {};
    // Other threads may be here while the worker uses the easy handle, so detaching it is left to
    // the worker as an action.
    if (t->in_multi) post(Action::remove, t);
}

// Hands the waiting reader what there is. The last byte of a reply tells whether the body is
// complete: 5 buffered bytes of a running transfer give 6 bytes ending in 0, and the same bytes
// after a good end finish with 1. After a failure the buffered bytes still go out first, with a 0,
// and the next read gets the error.
void HttpClient::serve_reader(const TransferPtr& t, std::vector<Answer>& answers) {
    if (!t->read_waiter) return;
    if (!t->buffer.empty()) {
        auto chunk = std::exchange(t->buffer, {});
        // Ended well: the last bytes carry the end with them.
        const bool last = t->ended && !t->failure;
        chunk.push_back(last ? 1 : 0);
        answers.emplace_back(std::move(t->read_waiter), json::binary(std::move(chunk)));
        if (last) release(t, "", answers);
        else if (t->paused && t->in_multi) post(Action::resume, t);
        return;
    }
    if (!t->ended) return;
    if (t->failure) {
        answers.emplace_back(std::move(t->read_waiter), std::unexpected(*t->failure));
    } else {
        // A body that ended with nothing left to deliver gives a single byte, 1.
        answers.emplace_back(std::move(t->read_waiter), json::binary(std::vector<std::uint8_t>{1}));
    }
    release(t, "", answers);
}

namespace {

json head_json(long status, const std::string& status_text, const std::string& url, const HeaderList& header_list,
               std::uint64_t body_id) {
    // Header bytes are not necessarily UTF-8; like a browser, each byte is
    // taken as one character (Latin-1) so the text always survives JSON.
    json headers = json::array();
    for (const auto& [name, value] : header_list)
        headers.push_back(json::array({platform::latin1_to_utf8(name), platform::latin1_to_utf8(value)}));
    return {{"status", status},
            {"statusText", platform::latin1_to_utf8(status_text)},
            {"url", url},
            {"headers", std::move(headers)},
            {"rid", body_id}};
}

}  // namespace

// After a pass of the transfers: the heads of started requests, each with the
// body bytes that came with it (all of a small body, usually).
void HttpClient::answer_heads(std::vector<Answer>& answers) {
    // The list is swapped for an empty one first, so a head is looked at in one pass only. A
    // transfer that was cancelled or has failed in the meantime is skipped.
    for (auto& t : std::exchange(heads_, {})) {
        if (t->released || !t->send_waiter) continue;
        auto text = head_json(t->status, t->status_text, t->spec.url, t->headers, t->body_id)
                        .dump(-1, ' ', false, json::error_handler_t::replace);
        // When the whole body arrived together with the head, this reply is complete: it ends in
        // 1, the transfer is released, and the body id named in the head is no longer known.
        const bool last = t->ended && !t->failure;
        std::vector<std::uint8_t> reply;
        reply.reserve(4 + text.size() + t->buffer.size() + 1);
        // The reply is four length bytes with the highest first, the JSON text, the body bytes and
        // the end byte. A head of 300 bytes begins with 0, 0, 1, 44, since 300 = 1 * 256 + 44.
        const auto n = static_cast<std::uint32_t>(text.size());
        for (int shift : {24, 16, 8, 0}) reply.push_back(static_cast<std::uint8_t>(n >> shift));
        reply.insert(reply.end(), text.begin(), text.end());
        reply.insert(reply.end(), t->buffer.begin(), t->buffer.end());
        reply.push_back(last ? 1 : 0);
        t->buffer = {};
        answers.emplace_back(std::move(t->send_waiter), json::binary(std::move(reply)));
        if (last) release(t, "", answers);
        else if (t->paused && t->in_multi) post(Action::resume, t);
    }
}

// Who learns of the failure depends on how far the request got. Before the head is answered, the
// start call gets the error and everything ends. Afterwards the error is kept for read_body, which
// delivers the bytes received so far first.
void HttpClient::fail(const TransferPtr& t, std::string error, std::vector<Answer>& answers) {
    t->ended = true;
    t->failure = std::move(error);
    if (t->send_waiter) {
        answers.emplace_back(std::move(t->send_waiter), std::unexpected(*t->failure));
        release(t, "", answers);
        return;
    }
    serve_reader(t, answers);
}

// --- the worker ------------------------------------------------------------------

void HttpClient::run_worker() {
    CURLM* multi = multi_->handle.get();
    // The lock is held through curl_multi_perform, which is why on_header and on_body may change
    // the maps and the transfer without locking.
    std::unique_lock lock(mu_);
    while (!stopping_) {
        std::vector<Answer> answers;
        perform_actions(answers);
        int running = 0;
        if (auto rc = curl_multi_perform(multi, &running); rc != CURLM_OK)
            std::fprintf(stderr, "[http] the transfer loop failed: %s\n", curl_multi_strerror(rc));
        for (auto& a : ready_) answers.push_back(std::move(a));
        ready_.clear();
        // Finished transfers are handled before the heads, so a small response is already marked
        // as ended when its head is answered and one reply can carry it all.
        collect_finished(answers);
        answer_heads(answers);
        // serve_reader may release a transfer, but that only queues its removal, so active_ does
        // not change during this loop.
        for (auto& t : active_) serve_reader(t, answers);
        // Actions queued during this pass, such as a resume after a read, should not wait for the
        // poll. One queued after the unlock ends the poll through its wakeup.
        const bool more = !actions_.empty();
        lock.unlock();
        for (auto& [r, result] : answers) r(std::move(result));
        answers.clear();
        if (!more) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        lock.lock();
    }
}

void HttpClient::perform_actions(std::vector<Answer>& answers) {
    while (!actions_.empty()) {
        auto [action, t] = std::move(actions_.front());
        actions_.pop_front();
        switch (action) {
            case Action::start:
                // Cancelled before it was started: release() has already told the waiter.
                if (t->released) break;
                if (!configure(*t) || !attach(t))
                    fail(t, "error sending request: the transfer could not be set up", answers);
                break;
            case Action::resume:
                if (t->released || !t->in_multi || !t->paused) break;
                // Cleared before the call, because curl may deliver the held bytes from inside
                // curl_easy_pause. on_body can then pause again, and clearing the flag afterwards
                // would lose that.
                t->paused = false;
                curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
                break;
            case Action::remove:
                // The easy handle has to leave the multi handle before it is cleaned up, and the
                // header list goes only after the handle that refers to it.
                detach(t);
                t->easy.reset();
                t->header_list.reset();
                break;
        }
    }
}

bool HttpClient::attach(const TransferPtr& t) {
    if (curl_multi_add_handle(multi_->handle.get(), t->easy.get()) != CURLM_OK) return false;
    t->in_multi = true;
    active_.push_back(t);
    return true;
}

void HttpClient::detach(const TransferPtr& t) {
    if (!t->in_multi) return;
    curl_multi_remove_handle(multi_->handle.get(), t->easy.get());
    t->in_multi = false;
    std::erase(active_, t);
}

void HttpClient::collect_finished(std::vector<Answer>& answers) {
    // Finished transfers are collected first and handled after the loop. finish() removes handles,
    // which changes active_ and makes curl's message invalid, so neither may still be in use by
    // then.
    std::vector<std::pair<TransferPtr, int>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_->handle.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(active_.begin(), active_.end(),
                               [&](const TransferPtr& t) { return t->easy.get() == msg->easy_handle; });
        if (it != active_.end()) done.emplace_back(*it, msg->data.result);
    }
    for (auto& [t, code] : done) finish(t, code, answers);
}

void HttpClient::finish(const TransferPtr& t, int curl_code, std::vector<Answer>& answers) {
    const auto code = static_cast<CURLcode>(curl_code);
    detach(t);
    if (t->released) return;
    // Looked at before the result code: on_header stopped the transfer on purpose to follow the
    // redirect, so curl reports an error that means nothing here.
    if (t->redirect_to) {
        follow_redirect(t, answers);
        return;
    }
    t->easy.reset();
    t->header_list.reset();
    // Success from curl is not enough; a complete response head must have been seen as well. The
    // body may still be buffered, so the transfer stays in the maps until a reader has taken the
    // end.
    if (code == CURLE_OK && t->head_done) {
        t->ended = true;
        serve_reader(t, answers);
        return;
    }
    // The most telling cause comes first: a refused address, then the reason a callback gave, then
    // curl's detailed text, and its general text for the code last. The detailed text is still
    // readable after the handle is gone because it lies in the transfer's own buffer.
    std::string detail;
    if (t->socket_check && t->socket_check->refusal && code == CURLE_COULDNT_CONNECT)
        detail = *t->socket_check->refusal;
    else if (t->abort_reason) detail = *t->abort_reason;
    else if (code == CURLE_OK) detail = "the server sent no response";
    else if (t->error[0]) detail = t->error;
    else detail = curl_easy_strerror(code);
    fail(t, fmt::format("error sending request: {}", detail), answers);
}

void HttpClient::follow_redirect(const TransferPtr& t, std::vector<Answer>& answers) {
    auto location = std::exchange(t->redirect_to, std::nullopt);
    // With a limit of 5 the count runs from 0 to 4 for the redirects that are followed, and the
    // sixth fails. A limit of 0 refuses the first.
    if (t->redirects >= t->spec.max_redirections) {
        fail(t, fmt::format("error sending request: too many redirects (the limit is {})", t->spec.max_redirections),
             answers);
        return;
    }
    auto target = resolve_url(t->spec.url, *location);
    if (!target) {
        fail(t, "error sending request: the server sent an invalid redirect location", answers);
        return;
    }
    // Every hop is checked again, because an allowed address can redirect to one outside the
    // scope.
    if ((target->scheme != "http" && target->scheme != "https") || !t->spec.scope.allows_url(target->url)) {
        fail(t, fmt::format("url not allowed on the configured scope: {}", target->url), answers);
        return;
    }
    const long status = t->status;
    auto& spec = t->spec;
    // As browsers do: 303 turns into GET, and so do 301 and 302 after a POST;
    // 307 and 308 repeat the request as it was.
    if ((status == 303 && spec.method != "GET" && spec.method != "HEAD") ||
        ((status == 301 || status == 302) && spec.method == "POST")) {
        // The body goes, and with it the headers that described it; they would otherwise announce
        // content that is not sent.
        spec.method = "GET";
        spec.body.reset();
        drop_headers(spec.headers, {"content-type", "content-encoding", "content-language", "content-location"});
    }
    // Credentials meant for one origin are not handed to another.
    if (target->origin != t->origin) drop_headers(spec.headers, {"authorization", "cookie", "proxy-authorization"});
    spec.url = target->url;
    t->origin = target->origin;
    t->redirects++;
    // The next hop starts with an empty response. The status needed above was copied before this,
    // and head_done is still false because on_header returns before setting it on a redirect.
    t->reset_response();
    t->abort_reason.reset();
    if (t->socket_check) t->socket_check->refusal.reset();
    if (!configure(*t) || !attach(t)) fail(t, "error sending request: the transfer could not be set up", answers);
}

// Builds a fresh easy handle from the request, both for the start and for each redirect, so no
// option of the previous hop carries over. The transfer must not be attached to the multi handle
// at this point.
bool HttpClient::configure(Transfer& t) {
    t.easy.reset(curl_easy_init());
    t.header_list.reset();
    t.resolve_list.reset();
    CURL* e = t.easy.get();
    if (!e) return false;
    t.error[0] = '\0';
    const auto& spec = t.spec;
    bool ok = true;
    // Collects the results: a single option that curl refuses makes the whole setup fail, rather
    // than sending a request without it.
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));  // followed here, each target checked
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.connect_timeout.count())));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error));
    set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    // Fewer, larger pieces into the read-ahead buffer.
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024));

    if (spec.address_policy) {
        if (!t.socket_check) t.socket_check.emplace();
        t.socket_check->policy = *spec.address_policy;
        set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket));
        set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &*t.socket_check));
        // A pooled connection was checked (if at all) for another request.
        set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
        set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    }
    if (test_resolver_entries) {
        curl_slist* entries = nullptr;
        for (const auto& entry : test_resolver_entries()) {
            // On failure curl returns null and leaves the list as it was. Keeping the old pointer
            // until the result is known lets the entries made so far still be freed.
            curl_slist* next = curl_slist_append(entries, entry.c_str());
            if (!next) {
                ok = false;
                break;
            }
            entries = next;
        }
        t.resolve_list.reset(entries);
        if (entries) set(curl_easy_setopt(e, CURLOPT_RESOLVE, entries));
    }

    if (spec.method == "GET" && !spec.body) {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (spec.method == "HEAD") {
        set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        // Setting post fields makes curl send POST, so other methods need their name set: a GET
        // with a body arrives here and keeps the name GET. A DELETE without a body gets the name
        // alone, while POST, PUT and PATCH without one state a length of zero.
        if (spec.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str()));
        if (spec.body) {
            static const char kEmpty[] = "";
            // An empty vector may give a null pointer, which curl would take as a request to read
            // the body from a callback. curl does not copy the data either; it stays in the
            // transfer's request while curl sends it.
            const char* data = spec.body->empty() ? kEmpty : reinterpret_cast<const char*>(spec.body->data());
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, data));
        } else if (spec.method == "POST" || spec.method == "PUT" || spec.method == "PATCH") {
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
        }
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            ok = false;
            return;
        }
        list = next;
    };
    // For a header with an empty value curl wants "Name;". Written as "Name:" it would mean that
    // the header is to be left out, which is the form used for Expect below.
    for (const auto& [name, value] : spec.headers)
        append(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
    // No "Expect: 100-continue" round trip before a body.
    if (!has_header(spec.headers, "expect")) append("Expect:");
    t.header_list.reset(list);
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list));
    return ok;
}

// curl calls this once per header line, on the worker and with mu_ held. Returning anything other
// than the line's size stops the transfer; the reason is then in abort_reason or redirect_to,
// where finish() looks for it.
std::size_t HttpClient::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t.head_done) return n;  // trailers after a chunked body are not kept
    std::string_view line(data, n);
    t.header_bytes += n;
    if (t.header_bytes > kMaxHeaderBytes) {
        t.abort_reason = "the response headers are too large";
        return 0;
    }
    if (line.starts_with("HTTP/")) {  // a new response begins (interim, redirect or final)
        t.reset_response();
        // The reset has just cleared the count, so the size limit applies to each response
        // separately and includes its status line.
        t.header_bytes = n;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", and the text after its
            // first space is "Not Found". A status line without such a text leaves it empty.
            auto rest = line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            t.status_text = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
        }
        return n;
    }
    if (trim(line).empty()) {  // the end of this response's head
        long code = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        t.status = code;
        // The lines that follow belong to the next response, so nothing is answered yet. 101 is
        // treated as final.
        if (code >= 100 && code < 200 && code != 101) return n;  // an interim response
        if (is_redirect(code) && t.location) {
            // Followed once curl has let go of this transfer: no body is read.
            t.redirect_to = *t.location;
            return 0;
        }
        // From here on header lines are ignored. A redirect status without a location also gets
        // this far and is delivered like any other response.
        t.head_done = true;
        HttpClient& client = *t.client;
        t.body_id = client.next_id_++;
        auto it = client.requests_.find(t.request_id);
        if (it != client.requests_.end()) client.bodies_.emplace(t.body_id, it->second);
        // Answered after this pass, with the body bytes that came along.
        if (it != client.requests_.end()) client.heads_.push_back(it->second);
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {  // folded continuation
        // A folded line continues the value before it: "one" followed by a line holding " two"
        // becomes "one two".
        t.headers.back().second += ' ';
        t.headers.back().second += trim(line);
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // Kept aside for the redirect check at the end of the head. If several are sent, the last one
    // counts.
    if (lower(name) == "location") t.location = value;
    t.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

std::size_t HttpClient::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t.released) return 0;
    // An empty buffer takes a piece of any size; otherwise a piece larger than the cap could not
    // be accepted at all. When paused, curl keeps the refused bytes and delivers them again after
    // the resume, which serve_reader or answer_heads queues once the buffer has been emptied.
    if (!t.buffer.empty() && t.buffer.size() + n > kBodyBufferCap) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.buffer.insert(t.buffer.end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
    return n;
}

}  // namespace framework
