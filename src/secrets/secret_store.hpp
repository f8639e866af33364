#pragma once
// The encrypted secret store: a small map from key names to text values (API
// keys and other short secrets the interface hands the host), held decrypted
// in memory and written back to one file after every change, each entry
// sealed with AES-256-GCM under a key derived from the machine identifier.
//
// File: {"version":1,"entries":{NAME:SEALED,...}} written compactly, members
// in the byte order of the names; SEALED is the canonical standard Base64 of
// nonce (12 random bytes) | ciphertext | tag (16 bytes), no associated data.
// Key: HKDF-SHA256 (no salt) of the machine identifier with kSecretKeyLabel as
// info, 32 bytes. An entry that cannot be opened is set aside by name and
// dropped at the next write.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// The info input of the key derivation. Files written with one label cannot
// be read with another: never change it.
inline constexpr std::string_view kSecretKeyLabel = "tarnix-secret-store-1";
static_assert(kSecretKeyLabel.size() == 21);

// A failure of the store; its display is the text commands reject with.
struct SecretStoreError {
    enum class Kind { io, backend };
    Kind kind;
    std::string message;

    static SecretStoreError io(std::string message) { return {Kind::io, std::move(message)}; }
    static SecretStoreError backend(std::string message) { return {Kind::backend, std::move(message)}; }
    // "io error: {}" or "backend error: {}".
    std::string display() const;
};

// The AES-256-GCM key of this machine. The key is wiped when dropped.
class SecretCipher {
public:
    // Derives the key from the machine identifier.
    static std::expected<SecretCipher, std::string> derive(std::string_view machine_uid);

    SecretCipher(SecretCipher&& other) noexcept;
    SecretCipher& operator=(SecretCipher&& other) noexcept;
    SecretCipher(const SecretCipher&) = delete;
    SecretCipher& operator=(const SecretCipher&) = delete;
    ~SecretCipher();

    // The Base64 text of a fresh nonce, the encrypted value and its tag.
    std::expected<std::string, std::string> seal(std::string_view value) const;
    // The value of a sealed text; nothing when the text is not canonical
    // Base64, too short, fails authentication or is not UTF-8.
    std::optional<std::string> open(std::string_view sealed) const;

private:
    SecretCipher() = default;
    std::array<std::uint8_t, 32> key_{};
};

// Where a store's file lives. The application-data folder is made like any
// folder of the program; the fallback lives in a folder of the temporary
// folder that only this user may enter, and its files are never opened
// through a link.
enum class SecretFolder { app_data, private_temp };

// The store value: cipher, decrypted entries, the names that failed to
// decrypt at load (byte order), and the file it writes back to.
struct Secrets {
    SecretCipher cipher;
    std::map<std::string, std::string> entries;
    std::vector<std::string> failed_keys;
    std::string path;
    SecretFolder folder = SecretFolder::app_data;
};

// The managed state: one mutex around the store. Every command holds the lock
// from its first read to the end of its write.
struct SecretStore {
    explicit SecretStore(Secrets s) : secrets(std::move(s)) {}
    std::mutex mutex;
    Secrets secrets;
};

// The fallback file's folder: "{TMPDIR or /tmp}/tarnix-secrets-{uid}". The
// host claims it at start, before any command can run (a folder it did not
// make or check could be anyone's).
std::string fallback_secrets_folder();
// "{fallback_secrets_folder()}/jux-secrets-fallback.bin".
std::string fallback_secrets_path();
// "{TMPDIR or /tmp}/tarnix-{uid}": where earlier versions kept the fallback
// file. A sandboxed command could make that folder before the host did, so
// nothing in it is trusted or used any more; it may still hold secrets those
// versions wrote, so it stays closed to sandboxed commands.
std::string earlier_fallback_secrets_folder();

// Makes the fallback folder (0700) or checks the one that is there: a real
// folder, not a link, this user's, open to no one else. The error says why
// the folder cannot be used; the fallback store is then unavailable.
std::expected<void, std::string> claim_fallback_secrets_folder();

// Loads the store of a file: derives the key from this machine's identifier,
// then reads the file (a missing file gives an empty store and creates
// nothing). Entries that cannot be opened become failed keys and are logged
// once as "[secrets] {n} entries failed to decrypt (likely hardware change): [...]".
std::expected<Secrets, SecretStoreError> load_secret_store(const std::string& path,
                                                           SecretFolder folder = SecretFolder::app_data);
// The same with the machine identifier (or the reason it is unavailable) given.
std::expected<Secrets, SecretStoreError> load_secret_store(const std::string& path,
                                                           const std::expected<std::string, std::string>& machine_uid,
                                                           SecretFolder folder);

// Writes every entry, sealed anew, to a temporary file beside the store's
// file ("bin" extension replaced by "bin.tmp"), flushes it to the storage
// device, renames it onto the file and flushes the folder.
std::expected<void, SecretStoreError> save_secret_store(const Secrets& secrets);

// The changes behind the commands. Each writes the file; when the write
// fails the change is taken back, so memory never holds what the file does not.
std::optional<std::string> lookup_secret(const Secrets& secrets, const std::string& key);
std::expected<void, SecretStoreError> set_secret(Secrets& secrets, const std::string& key, const std::string& value);
std::expected<void, SecretStoreError> delete_secret(Secrets& secrets, const std::string& key);
std::expected<void, SecretStoreError> clear_secrets(Secrets& secrets);

}  // namespace lib
