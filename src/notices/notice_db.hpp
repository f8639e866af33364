#pragma once
// The notice database: opened at start-up, used by the notice commands.
#include <sqlite3.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace lib {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct NoticeDbState {
    std::mutex mutex;
    SqliteHandle db;
};

extern const char* const kNoticeSchema;

// Creates the folder, opens the database and runs the schema batch. The error
// is one of "Failed to create notice DB dir: {}", "Failed to open notice DB: {}",
// "Failed to init notice DB schema: {}".
std::expected<SqliteHandle, std::string> open_notice_db(const std::string& path);

}  // namespace lib
