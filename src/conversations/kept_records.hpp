#pragma once
// The records that the desktop keeps in the web view's storage, kept by the
// host in serve mode, where the page's own storage belongs to a browser
// profile and an address. The page gets every record with its start script
// and writes through two commands; all records live in one JSON file of the
// data folder, replaced in one step on every change.
//
// A record's name is 1 to 128 letters, digits, '.', '_', ':' or '-' (the
// first a letter or digit); it is only ever a key inside the file, never a
// file name. The bounds are those of a browser's storage of one origin.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/commands.hpp"

namespace lib {

struct KeptRecordLimits {
    std::size_t max_name = 128;
    std::size_t max_value = 5 * 1024 * 1024;    // bytes of one record's value
    std::size_t max_total = 10 * 1024 * 1024;   // bytes of every name and value
    std::size_t max_count = 512;
};

struct KeptRecords {
    std::mutex mutex;
    std::string path;   // empty: kept in memory only
    KeptRecordLimits limits;
    std::map<std::string, std::string> records;
    std::size_t total = 0;
    // Why nothing may be written (the file that is there could be neither
    // used nor set aside); writes are refused with it.
    std::optional<std::string> refusal;
};

// Loads the records kept at `path`. A missing file is no records. A file
// that cannot be read or used is reported on stderr and set aside beside it
// (".damaged.{milliseconds}"), and the records start empty; one that cannot
// be set aside either is left alone and every write is refused.
std::shared_ptr<KeptRecords> load_kept_records(const std::string& path, KeptRecordLimits limits = {});

// Sets or removes one record, then replaces the file; on failure the
// records stay as they were.
std::expected<void, std::string> set_kept_record(KeptRecords& kept, const std::string& name, const std::string& value);
std::expected<void, std::string> remove_kept_record(KeptRecords& kept, const std::string& name);

// A script that gives the page the records (name -> value) as the frozen
// object window.__TARNIX_KEPT_RECORDS__, safe inside an inline script.
std::string kept_records_page_script(KeptRecords& kept);

namespace kept_record_commands {
framework::Command kept_record_set();
framework::Command kept_record_remove();
}  // namespace kept_record_commands

}  // namespace lib
