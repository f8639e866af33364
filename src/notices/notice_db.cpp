/*
 * Opens the notice database and brings its schema up, handing back an owning handle or an error
 * text. The steps depend on their order: the folder must exist before the files are made, the
 * files before SQLite opens them, and the busy timeout must be set before the schema batch, which
 * may need a lock.
 */
#include "notices/notice_db.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "platform/file_io.hpp"

namespace lib {

// Run at each opening, hence IF NOT EXISTS. An audit may hold several rows for one notice_id, the
// inbox only one.
const char* const kNoticeSchema = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS notice_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    notice_id TEXT NOT NULL,
    type TEXT NOT NULL,
    tier TEXT NOT NULL,
    source TEXT NOT NULL,
    decision TEXT NOT NULL,
    reason TEXT,
    delivered_to TEXT NOT NULL DEFAULT '[]',
    timestamp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON notice_audit(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_type ON notice_audit(type, timestamp);
CREATE TABLE IF NOT EXISTS notice_inbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    notice_id TEXT UNIQUE NOT NULL,
    notice_json TEXT NOT NULL,
    tier TEXT NOT NULL,
    queued_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    delivered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_inbox_expires ON notice_inbox(expires_at);
)SQL";

std::expected<SqliteHandle, std::string> open_notice_db(const std::string& path) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Failed to create notice DB dir: {}", ec.message()));
    }
    // Only this user may read the notices: the file is made 0600 before SQLite
    // opens it, and SQLite gives its write-ahead files the database's bits.
    // Files an earlier build left with wider bits are narrowed.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (auto ok = platform::make_private_file(path + suffix, *suffix == '\0'); !ok)
            return std::unexpected(fmt::format("Failed to open notice DB: {}", ok.error()));
    }
    // Without SQLite's own mutex, two threads must not use this connection at the same time;
    // callers have to take turns.
    sqlite3* raw = nullptr;
    // read-write, create, URI names, no per-connection mutex (0x8046)
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // Owned before the check, because SQLite usually returns a handle even when opening fails, and
    // it must be closed.
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return std::unexpected(fmt::format("Failed to open notice DB: {}", msg));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // Waits up to 5 seconds for another connection's lock before reporting busy.
    sqlite3_busy_timeout(db.get(), 5000);
    char* err = nullptr;
    rc = sqlite3_exec(db.get(), kNoticeSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // Copied before sqlite3_free releases the text.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return std::unexpected(fmt::format("Failed to init notice DB schema: {}", msg));
    }
    return db;
}

}  // namespace lib
