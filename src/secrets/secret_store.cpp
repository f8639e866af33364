/*
 * Keeps named secrets as plain text in memory and as a JSON file on disk, each value sealed with
 * AES-256-GCM under a key derived from the machine's id. Loading derives the key, reads the file
 * through an event-based JSON reader and opens the entries one by one; those that do not open are
 * listed by name. A change is made on copies, swapped into the store, saved at once, and swapped
 * back if the save fails. Saving seals the entries anew and replaces the file through a temporary
 * one. Nothing here locks, so callers sharing a store must take turns.
 */
#include "secrets/secret_store.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/commands.hpp"
#include "platform/file_io.hpp"
#include "platform/machine_id.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace lib {

using nlohmann::json;

namespace {

// A sealed entry is nonce, ciphertext and tag, in that order. 12 bytes is also the nonce length
// OpenSSL's GCM takes by default, so neither `seal` nor `open` sets it.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// OpenSSL takes lengths as int: long inputs go through in chunks of this size
// (a multiple of 3 and of 4, so Base64 chunks join without padding).
constexpr std::size_t kChunk = std::size_t{3} << 20;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Reports the oldest error in this thread's OpenSSL queue and empties the rest, so that a later
// failure is not blamed on leftovers. With nothing queued, only `what` is returned.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4 + 1);
    while (!bytes.empty()) {
        std::size_t n = std::min(bytes.size(), kChunk);
        std::size_t at = out.size();
        // EVP_EncodeBlock writes a NUL after its output, hence the extra byte, which the next
        // resize drops. For 4 bytes the room is (4 + 2) / 3 * 4 + 1 = 9, of which 8 are kept.
        out.resize(at + (n + 2) / 3 * 4 + 1);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes_of(bytes), static_cast<int>(n));
        out.resize(at + static_cast<std::size_t>(written));
        bytes.remove_prefix(n);
    }
    return out;
}

// Standard Base64 in its one canonical form: exact padding, no white space,
// nothing outside the alphabet, unused bits zero. OpenSSL's decoder is lenient
// (white space at the ends, any unused bits), so a text is taken only when
// encoding the decoded bytes gives the same text back.
std::optional<std::string> base64_decode_canonical(std::string_view text) {
    // The empty text passes and decodes to an empty string; `open` then refuses it by its length.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::string_view rest = text;
    // 4 MiB of text, giving at most 3 MiB of bytes. As a multiple of 4 it never splits a group of
    // four characters between two calls.
    const std::size_t chunk = kChunk / 3 * 4;
    while (!rest.empty()) {
        std::size_t n = std::min(rest.size(), chunk);
        std::size_t at = out.size();
        out.resize(at + n / 4 * 3);
        int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes_of(rest), static_cast<int>(n));
        if (got < 0) return std::nullopt;
        out.resize(at + static_cast<std::size_t>(got));
        rest.remove_prefix(n);
    }
    // The decoder counts the bytes of the padding as zeros.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Keeps the unsigned subtraction below from wrapping. `QQ==` decodes to 3 bytes and loses 2
    // for its padding, leaving `A`.
    if (padding > out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    // `QR==` also decodes to `A`, since the low bits of `R` are unused, but `A` encodes as `QQ==`,
    // so it is refused here.
    if (base64_encode(out) != text) return std::nullopt;
    return out;
}

// --- reading the file model -------------------------------------------------

// A byte iterator that tells how far the JSON reader has read, so that errors
// found while the text is read can name their line and column.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // The count lives outside the iterator because the parser works on its own copies, and these
    // all report to the same counter. An iterator without a counter, such as the end one, reports
    // nothing.
    CountingIterator(const char* p, const char* base, std::size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    const char* base_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// "line L column C" of the byte position `pos` (the number of bytes read, the
// offending one included; 0 at the start of an empty text).
std::string line_and_column(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    std::string_view before = text.substr(0, pos);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    auto nl = before.rfind('\n');
    std::size_t column = nl == std::string_view::npos ? pos : pos - nl - 1;
    return fmt::format("line {} column {}", line, column);
}

// The reader's own text of a syntax error, without its "[json.exception...]"
// tag and its position (the position is added in this file's form), and
// without the bytes it last read: they may be a whole long entry, or bytes
// that are not text at all.
std::string reader_message(const std::string& what) {
    std::string_view m(what);
    if (m.starts_with("[json.exception.")) {
        auto close = m.find("] ");
        if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    if (m.starts_with("parse error")) {
        auto colon = m.find(": ");
        if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
    }
    std::string out(m);
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto from = out.find(kLastRead); from != std::string::npos) {
        // Searched from the end, because the bytes last read may themselves contain this phrase.
        // When it is found, the cut stops after the closing quote, so `; expected ...` stays in
        // the message; otherwise all the rest is cut.
        auto to = out.rfind("'; expected ");
        std::size_t end = to != std::string::npos && to >= from + kLastRead.size() ? to + 1 : out.size();
        out.erase(from, end - from);
    }
    return out;
}

// The file's content before decryption: `entries` maps names to sealed Base64 text. The reader
// only checks that `version` fits; the loader compares it with 1.
struct FileModel {
    std::uint32_t version = 0;
    std::map<std::string, std::string> entries;
};

// Reads {"version": u32, "entries": {name: text}} as events: the two fields in
// any order, other fields skipped, a missing or repeated field refused.
class FileModelReader {
public:
    // The text and the counter are borrowed and must outlive the reader, which looks at both to
    // place its errors.
    FileModelReader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

    // As in the other handlers, returning false makes the parser stop at once, so the first error
    // is the one reported.
    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
    bool string(std::string& v) {
        if (skip_ > 0) return true;
        if (depth_ == 2) {
            // Unlike a repeated field, a name given twice in "entries" is no error: the later text
            // replaces the earlier one.
            model_.entries.insert_or_assign(std::move(entry_name_), std::move(v));
            return true;
        }
        return scalar(json(std::move(v)));
    }
    bool binary(json::binary_t&) { return fail("invalid type: bytes"); }

    bool start_object(std::size_t) { return start(json::value_t::object); }
    bool start_array(std::size_t) { return start(json::value_t::array); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(std::string& k) {
        // Without this, a `version` nested inside a skipped field would be taken for the model's
        // own.
        if (skip_ > 0) return true;
        if (depth_ == 2) {
            entry_name_ = std::move(k);
            return true;
        }
        // depth 1: a field of the model
        if (k == "version") {
            if (seen_version_) return fail("duplicate field `version`");
            seen_version_ = true;
            field_ = Field::version;
        } else if (k == "entries") {
            if (seen_entries_) return fail("duplicate field `entries`");
            seen_entries_ = true;
            field_ = Field::entries;
        } else {
            field_ = Field::other;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // Syntax errors are placed by the parser's own `position`, whereas `fail` uses the shared
        // counter; both are counts of bytes read.
        error_ = fmt::format("{} at {}", reader_message(ex.what()), line_and_column(text_, position));
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    FileModel take() { return std::move(model_); }

private:
    enum class Field { version, entries, other };

    bool fail(std::string message) {
        error_ = fmt::format("{} at {}", message, line_and_column(text_, *consumed_));
        return false;
    }

    // A value that is not an object or array, at the current place.
    bool scalar(const json& v) {
        if (skip_ > 0) return true;
        switch (depth_) {
            case 0: return fail(framework::invalid_type(v, "struct FileModel"));
            case 1:
                if (field_ == Field::version) return read_version(v);
                if (field_ == Field::entries) return fail(framework::invalid_type(v, "a map"));
                return true;
            default: return fail(framework::invalid_type(v, "a string"));
        }
    }

    bool read_version(const json& v) {
        // Must be tested first, because `is_number_integer` is true for unsigned numbers as well.
        // The parser hands over non-negative integers as unsigned, so one that gets past this
        // branch is negative. 4294967296 and -1 are both invalid values, while 1.0 or a text is an
        // invalid type.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > std::numeric_limits<std::uint32_t>::max()) return fail(framework::invalid_value(v, "u32"));
            model_.version = static_cast<std::uint32_t>(u);
            return true;
        }
        if (v.is_number_integer()) return fail(framework::invalid_value(v, "u32"));
        return fail(framework::invalid_type(v, "u32"));
    }

    bool start(json::value_t kind) {
        // Inside a skipped field only the nesting is counted: for `"x":{"a":[1]}` `skip_` goes to
        // 1 at the brace, 2 at the bracket and back to 0 at their ends, with `depth_` staying 1.
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        // The content has not been read yet, so an empty value of the same kind serves for the
        // error text.
        const json shape(kind);
        switch (depth_) {
            case 0:
                if (kind != json::value_t::object) return fail(framework::invalid_type(shape, "struct FileModel"));
                depth_ = 1;
                return true;
            case 1:
                if (field_ == Field::version) return fail(framework::invalid_type(shape, "u32"));
                if (field_ == Field::entries) {
                    if (kind != json::value_t::object) return fail(framework::invalid_type(shape, "a map"));
                    depth_ = 2;
                    return true;
                }
                skip_ = 1;  // a field this program does not read
                return true;
            default: return fail(framework::invalid_type(shape, "a string"));
        }
    }

    bool end() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (depth_ == 2) {
            depth_ = 1;
            return true;
        }
        // the model's object ends
        if (!seen_version_) return fail("missing field `version`");
        // Missing fields can only be noticed when the object closes, as the order is free. If both
        // are missing, `version` is the one named.
        if (!seen_entries_) return fail("missing field `entries`");
        depth_ = 0;
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    FileModel model_;
    std::optional<std::string> error_;
    int depth_ = 0;          // 0 outside, 1 in the model, 2 in "entries"
    std::size_t skip_ = 0;   // nesting inside a skipped field
    Field field_ = Field::other;
    bool seen_version_ = false, seen_entries_ = false;
    // Holds the name from the `key` event until its text arrives in `string`.
    std::string entry_name_;
};

std::expected<FileModel, std::string> parse_file_model(std::string_view text) {
    // Written by the iterators and read by the reader, so it has to stay in place for the whole
    // parse.
    std::size_t consumed = 0;
    FileModelReader reader(text, &consumed);
    CountingIterator first(text.data(), text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), text.data(), nullptr);
    // Strict mode refuses anything but white space after the closing brace.
    bool ok = json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true);
    if (reader.error()) return std::unexpected(*reader.error());
    if (!ok) return std::unexpected(fmt::format("invalid JSON at {}", line_and_column(text, consumed)));
    return reader.take();
}

// Gives `["a", "b"]`, or `[]` for no names. Bytes that are not UTF-8 are replaced, where `dump`
// would otherwise throw.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        // Escaped as JSON text so that no name can break the log line.
        out += json(names[i]).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out + "]";
}

// A bare file name gives an empty string, for which `save_secret_store` creates no folder and
// flushes the current one.
std::string parent_folder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string temporary_path(const std::string& path) {
    // `a/secrets.bin` becomes `a/secrets.bin.tmp`. Staying in the same folder keeps the later
    // rename within one file system.
    return std::filesystem::path(path).replace_extension("bin.tmp").string();
}

// Applies a change to the store and writes it; takes it back when the write fails.
template <class Change>
std::expected<void, SecretStoreError> change_and_save(Secrets& s, Change change) {
    // Changing copies means that an exception in `change` leaves the store as it was. The save
    // reads from `s`, so the new state is swapped in first, and the locals then hold the old one.
    auto entries = s.entries;
    auto failed = s.failed_keys;
    change(entries, failed);
    std::swap(s.entries, entries);
    std::swap(s.failed_keys, failed);
    auto saved = save_secret_store(s);
    // A save reports failure only when the new file was not put in place, so memory has to go back
    // to match the old file.
    if (!saved) {
        std::swap(s.entries, entries);
        std::swap(s.failed_keys, failed);
    }
    return saved;
}

void forget_failed(std::vector<std::string>& failed, const std::string& key) {
    failed.erase(std::remove(failed.begin(), failed.end(), key), failed.end());
}

}  // namespace

std::string SecretStoreError::display() const {
    return fmt::format("{}: {}", kind == Kind::io ? "io error" : "backend error", message);
}

// --- cipher -----------------------------------------------------------------

std::expected<SecretCipher, std::string> SecretCipher::derive(std::string_view machine_uid) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::unexpected(openssl_error("HKDF is unavailable"));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::unexpected(openssl_error("HKDF is unavailable"));
    // No salt: the extraction is keyed with HashLen zero bytes (RFC 5869).
    char digest[] = "SHA256";
    // The parameters only point at these buffers, which must live until the derive call is done.
    // The construct functions take non-const pointers, hence the casts and the local `digest`; its
    // length 0 means it is measured up to its NUL.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(machine_uid.data()), machine_uid.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kSecretKeyLabel.data()),
                                          kSecretKeyLabel.size()),
        OSSL_PARAM_construct_end(),
    };
    // The same machine id gives the same key each time, so the key itself is not stored. Changing
    // the digest or the label would give another key, and existing entries would no longer open.
    SecretCipher cipher;
    if (EVP_KDF_derive(ctx.get(), cipher.key_.data(), cipher.key_.size(), params) != 1)
        return std::unexpected(openssl_error("key derivation failed"));
    return cipher;
}

// Wiping the source leaves the key in one place. A moved-from cipher no longer holds it and must
// not seal or open anything.
SecretCipher::SecretCipher(SecretCipher&& other) noexcept : key_(other.key_) {
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

SecretCipher& SecretCipher::operator=(SecretCipher&& other) noexcept {
    // Without this test, moving a cipher onto itself would wipe the key it should keep.
    if (this != &other) {
        key_ = other.key_;
        OPENSSL_cleanse(other.key_.data(), other.key_.size());
    }
    return *this;
}

// OPENSSL_cleanse is used because an optimiser may drop a plain fill of memory that is about to go
// away.
SecretCipher::~SecretCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<std::string, std::string> SecretCipher::seal(std::string_view value) const {
    // GCM adds no padding, so the size is known beforehand: a 5-byte value takes 12 + 5 + 16 = 33
    // bytes, which become 44 Base64 characters.
    std::string sealed(kNonceBytes + value.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // Each call needs a fresh nonce, as GCM breaks down when one repeats under the same key. It is
    // written to the front of the buffer, from where the cipher reads it below, and makes equal
    // values seal to different texts.
    if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) return std::unexpected(openssl_error("no random nonce"));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) != 1)
        return std::unexpected(openssl_error("encryption failed"));
    std::size_t at = kNonceBytes;
    for (std::string_view rest = value; !rest.empty();) {
        std::size_t n = std::min(rest.size(), kChunk);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out + at, &written, bytes_of(rest), static_cast<int>(n)) != 1)
            return std::unexpected(openssl_error("encryption failed"));
        at += static_cast<std::size_t>(written);
        rest.remove_prefix(n);
    }
    int tail = 0;
    // The tag can be fetched only after the final step. GCM leaves nothing for that step to write,
    // so `tail` is 0 and the tag directly follows the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), out + at, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + at + tail) != 1)
        return std::unexpected(openssl_error("encryption failed"));
    return base64_encode(sealed);
}

std::optional<std::string> SecretCipher::open(std::string_view text) const {
    auto sealed = base64_decode_canonical(text);
    // Even an empty value seals to 12 + 16 = 28 bytes, so a shorter text cannot be valid, and the
    // size of `body` below cannot wrap.
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return std::nullopt;
    std::string_view all(*sealed);
    auto nonce = all.substr(0, kNonceBytes);
    auto body = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
    // Copied, because the call that sets the tag takes a non-const pointer.
    std::string tag(all.substr(all.size() - kTagBytes));

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes_of(nonce)) != 1)
        return std::nullopt;
    std::string plain(body.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    std::size_t at = 0;
    for (std::string_view rest = body; !rest.empty();) {
        std::size_t n = std::min(rest.size(), kChunk);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + at, &written, bytes_of(rest), static_cast<int>(n)) != 1)
            return std::nullopt;
        at += static_cast<std::size_t>(written);
        rest.remove_prefix(n);
    }
    int tail = 0;
    // The tag has to be set before the final call, which is where it is compared. Until that
    // succeeds, `plain` is unverified and must not be used.
    const bool authentic =
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + at, &tail) == 1;
    // A failed check may leave errors queued, which a later `openssl_error` would report as its
    // own.
    ERR_clear_error();
    // Values can be put into JSON, and `dump` throws on text that is not UTF-8. A refused plain
    // text is wiped before its memory is released.
    if (!authentic || !platform::is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

// --- loading and saving -----------------------------------------------------

std::string fallback_secrets_folder() {
    // The user id in the name keeps users who share a temporary folder apart.
    return fmt::format("{}/tarnix-secrets-{}", platform::temp_dir(), platform::current_user_id());
}

std::string fallback_secrets_path() { return fallback_secrets_folder() + "/jux-secrets-fallback.bin"; }

std::string earlier_fallback_secrets_folder() {
    return fmt::format("{}/tarnix-{}", platform::temp_dir(), platform::current_user_id());
}

std::expected<void, std::string> claim_fallback_secrets_folder() {
    return platform::ensure_private_folder(fallback_secrets_folder());
}

std::expected<Secrets, SecretStoreError> load_secret_store(const std::string& path, SecretFolder folder) {
    // A failure to read the machine id is passed on as a value, and the other overload turns it
    // into a backend error.
    return load_secret_store(path, platform::machine_uid(), folder);
}

std::expected<Secrets, SecretStoreError> load_secret_store(const std::string& path,
                                                           const std::expected<std::string, std::string>& machine_uid,
                                                           SecretFolder folder) {
    if (!machine_uid) return std::unexpected(SecretStoreError::backend(fmt::format("machine uid: {}", machine_uid.error())));
    auto cipher = SecretCipher::derive(*machine_uid);
    if (!cipher) return std::unexpected(SecretStoreError::backend(cipher.error()));

    Secrets secrets{std::move(*cipher), {}, {}, path, folder};
    auto links = platform::Links::follow;
    if (folder == SecretFolder::private_temp) {
        // The folder is claimed (or checked) before anything in it is trusted.
        if (auto ok = platform::ensure_private_folder(parent_folder(path)); !ok)
            return std::unexpected(SecretStoreError::io(ok.error()));
        links = platform::Links::refuse;
    }
    // A missing file is no error: the store comes back empty but usable, and the file is first
    // created by a save.
    if (!platform::path_exists(path, links)) return secrets;

    auto text = platform::read_whole_file(path, links);
    if (!text) return std::unexpected(SecretStoreError::io(text.error()));
    auto model = parse_file_model(*text);
    // A malformed file fails the load. Returning an empty store here would let the next save
    // replace the file.
    if (!model) return std::unexpected(SecretStoreError::io(fmt::format("parse secrets.bin: {}", model.error())));
    if (model->version != 1)
        return std::unexpected(SecretStoreError::io(fmt::format("unsupported secrets file version {}", model->version)));

    for (auto& [name, sealed] : model->entries) {
        // An entry that does not open, for instance after the machine id changed, does not stop
        // the others from loading. Only its name is kept and logged.
        if (auto value = secrets.cipher.open(sealed))
            secrets.entries.emplace(name, std::move(*value));
        else
            secrets.failed_keys.push_back(name);
    }
    if (!secrets.failed_keys.empty())
        std::fprintf(stderr, "[secrets] %zu entries failed to decrypt (likely hardware change): %s\n",
                     secrets.failed_keys.size(), quoted_list(secrets.failed_keys).c_str());
    return secrets;
}

std::expected<void, SecretStoreError> save_secret_store(const Secrets& s) {
    json entries = json::object();
    for (const auto& [name, value] : s.entries) {
        // Every save seals each entry with a new nonce, so the file's text changes even when no
        // value did. A failure here returns before the disk is touched.
        auto sealed = s.cipher.seal(value);
        if (!sealed) return std::unexpected(SecretStoreError::backend(sealed.error()));
        entries[name] = std::move(*sealed);
    }
    std::string text;
    try {
        // "version" comes first, so the object is put together here; the
        // entries' object keeps its names in byte order.
        text = fmt::format(R"({{"version":1,"entries":{}}})", entries.dump());
    } catch (const json::exception& e) {
        // Only a name can cause this, one that is not UTF-8, since the sealed values are Base64.
        // No file has been touched yet.
        return std::unexpected(SecretStoreError::io(fmt::format("serialize secrets: {}", reader_message(e.what()))));
    }

    const std::string folder = parent_folder(s.path);
    if (s.folder == SecretFolder::private_temp) {
        // Done before each write as well as at load, so a save does not rely on an earlier check.
        if (auto ok = platform::ensure_private_folder(folder); !ok) return std::unexpected(SecretStoreError::io(ok.error()));
    } else if (!folder.empty()) {
        if (auto ok = platform::create_folders(folder); !ok) return std::unexpected(SecretStoreError::io(ok.error()));
    }
    const std::string tmp = temporary_path(s.path);
    // The complete text goes to the temporary file first and takes the real name only after that
    // succeeded; a failed write leaves the earlier file in place.
    if (auto ok = platform::write_private_file_synced(tmp, text); !ok) return std::unexpected(SecretStoreError::io(ok.error()));
    if (auto ok = platform::rename_file(tmp, s.path); !ok) return std::unexpected(SecretStoreError::io(ok.error()));
    // The new file is in place and complete; only the folder's record of the
    // rename may still sit in a cache. That is no failure of the write.
    if (auto ok = platform::sync_folder(folder.empty() ? "." : folder); !ok)
        std::fprintf(stderr, "[secrets] Could not flush the folder of %s: %s\n", s.path.c_str(), ok.error().c_str());
    return {};
}

std::optional<std::string> lookup_secret(const Secrets& secrets, const std::string& key) {
    auto it = secrets.entries.find(key);
    if (it == secrets.entries.end()) return std::nullopt;
    // A copy, so the caller may keep it after giving up its lock.
    return it->second;
}

std::expected<void, SecretStoreError> set_secret(Secrets& secrets, const std::string& key, const std::string& value) {
    return change_and_save(secrets, [&](auto& entries, auto& failed) {
        entries.insert_or_assign(key, value);
        // The key now has a readable value; left on the failed list, it would count as both stored
        // and failed.
        forget_failed(failed, key);
    });
}

std::expected<void, SecretStoreError> delete_secret(Secrets& secrets, const std::string& key) {
    return change_and_save(secrets, [&](auto& entries, auto& failed) {
        // Does nothing for an absent key. One that failed to open is known only from the failed
        // list, so the next step is what removes it.
        entries.erase(key);
        forget_failed(failed, key);
    });
}

std::expected<void, SecretStoreError> clear_secrets(Secrets& secrets) {
    return change_and_save(secrets, [](auto& entries, auto& failed) {
        // The save that follows writes `"entries":{}`, which a later load reads as an empty store.
        entries.clear();
        failed.clear();
    });
}

}  // namespace lib
