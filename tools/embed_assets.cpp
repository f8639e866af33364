// embed_assets <dist-dir> <out-dir> <symbol-prefix>
//
// Build tool: compresses every file of a built front-end folder with brotli
// and writes a linkable table of them into out-dir:
//   assets.bin  the compressed streams back to back
//   assets.S    pulls assets.bin into .rodata between <prefix>_blob_start and
//               <prefix>_blob_end
//   assets.cpp  defines lib::embedded_interface_files() over that blob
// Table paths are "/" + the path relative to dist-dir, in byte order. A file
// is rewritten only when its content changes, so an unchanged interface does
// not relink the host.
//
// The folder is held to the host's list of mapped files (app/mapped_files.hpp):
// a mapped file that is neither built nor owed by a later feature, or an owed
// file that is built, stops the build.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/mapped_files.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;

struct Source {
    std::string table_path;  // "/assets/main-1a2b3c4d.js"
    fs::path file;           // where the bytes are read from
};

struct Packed {
    std::string compressed;
    std::size_t plain_size = 0;
    std::string error;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!alpha(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return alpha(c) || digit(c); });
}

// True when `inner` is `root` or lies below it (both canonical).
bool is_within(const fs::path& root, const fs::path& inner) {
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

// Collects every file below `dir`. Symbolic links are followed only while
// their target stays inside the root folder; a link out of it, a dangling
// link, a link loop or anything that is neither file nor folder stops the
// build rather than silently leaving something out.
void walk(const fs::path& root, const fs::path& dir, const std::string& prefix,
          std::vector<fs::path>& open_dirs, std::vector<Source>& out) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string relative = prefix + entry.path().filename().string();
        fs::path target = entry.path();
        fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            std::error_code ec;
            target = fs::canonical(entry.path(), ec);
            if (ec) fail("broken symbolic link: " + relative);
            if (!is_within(root, target)) fail("symbolic link leaves the folder: " + relative);
            status = fs::status(target);
        }
        if (fs::is_directory(status)) {
            const fs::path canonical = fs::canonical(target);
            if (std::find(open_dirs.begin(), open_dirs.end(), canonical) != open_dirs.end())
                fail("symbolic link loop: " + relative);
            open_dirs.push_back(canonical);
            walk(root, target, relative + "/", open_dirs, out);
            open_dirs.pop_back();
        } else if (fs::is_regular_file(status)) {
            out.push_back({"/" + relative, target});
        } else {
            fail("neither a file nor a folder: " + relative);
        }
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path.string());
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) fail("cannot read " + path.string());
    return data;
}

// Compresses one file and checks that the stream decodes back to it.
Packed pack(const Source& source) {
    Packed packed;
    try {
        const std::string plain = read_file(source.file);
        packed.plain_size = plain.size();
        std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
        if (size == 0) fail("too large to compress: " + source.table_path);
        packed.compressed.resize(size);
        if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, plain.size(),
                                   reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(packed.compressed.data())))
            fail("compression failed: " + source.table_path);
        packed.compressed.resize(size);

        std::string check(plain.size(), '\0');
        std::size_t check_size = check.size();
        if (BrotliDecoderDecompress(packed.compressed.size(),
                                    reinterpret_cast<const std::uint8_t*>(packed.compressed.data()),
                                    &check_size, reinterpret_cast<std::uint8_t*>(check.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            check_size != plain.size() || check != plain)
            fail("compressed stream does not decode back: " + source.table_path);
    } catch (const std::exception& e) {
        packed.error = e.what();
    }
    return packed;
}

std::vector<Packed> pack_all(const std::vector<Source>& sources) {
    std::vector<Packed> packed(sources.size());
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next++; i < sources.size(); i = next++) packed[i] = pack(sources[i]);
    };
    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(sources.size(), 1));
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
        worker();
    }
    for (const Packed& p : packed) {
        if (!p.error.empty()) fail(p.error);
    }
    return packed;
}

// Every fault of the built folder against the mapped files, one line each.
std::string mapped_file_faults(const std::vector<Source>& sources) {
    std::string faults;
    for (const lib::MappedFile& file : lib::kMappedFiles) {
        const bool built = std::any_of(sources.begin(), sources.end(),
                                       [&](const Source& s) { return s.table_path == file.path; });
        if (!built && file.owed_by.empty()) {
            faults += "the host maps " + std::string(file.path) + ", which the interface build did not produce\n";
        } else if (built && !file.owed_by.empty()) {
            faults += std::string(file.path) + " is built now: take it off the owed files (owed by " +
                      std::string(file.owed_by) + ")\n";
        }
    }
    return faults;
}

// A C++ string literal for arbitrary bytes (octal escapes, so no digit that
// follows can extend an escape).
std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(ch);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out.append(buf);
        }
    }
    out.push_back('"');
    return out;
}

std::string asm_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(ch);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out.append(buf);
        }
    }
    out.push_back('"');
    return out;
}

std::uint64_t fnv1a64(std::string_view data) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : data) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string assembler_text(const std::string& prefix, const fs::path& blob_path, const std::string& blob) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a64(blob)));
    std::ostringstream s;
    s << "/* Generated by embed_assets; do not edit. */\n"
      << "/* " << blob.size() << " bytes, FNV-1a " << hash << " */\n"
      << "\t.section .rodata\n"
      << "\t.balign 16\n"
      << "\t.globl " << prefix << "_blob_start\n"
      << "\t.type " << prefix << "_blob_start, @object\n"
      << prefix << "_blob_start:\n"
      << "\t.incbin " << asm_string(blob_path.string()) << "\n"
      << "\t.globl " << prefix << "_blob_end\n"
      << "\t.type " << prefix << "_blob_end, @object\n"
      << prefix << "_blob_end:\n"
      << "\t.size " << prefix << "_blob_start, " << prefix << "_blob_end - " << prefix << "_blob_start\n"
      << "\t.section .note.GNU-stack,\"\",@progbits\n";
    return s.str();
}

std::string table_text(const std::string& prefix, const std::vector<Source>& sources,
                       const std::vector<Packed>& packed, std::size_t blob_size) {
    std::ostringstream s;
    s << "// Generated by embed_assets; do not edit.\n"
      << "#include \"framework/assets.hpp\"\n"
      << "#include \"app/embedded.hpp\"\n\n";
    if (sources.empty()) {
        s << "namespace lib {\n\n"
          << "std::span<const framework::EmbeddedFile> embedded_interface_files() { return {}; }\n\n"
          << "}  // namespace lib\n";
        return s.str();
    }
    s << "#include <array>\n#include <span>\n#include <string_view>\n\n"
      << "extern \"C\" const unsigned char " << prefix << "_blob_start[" << blob_size << "];\n\n"
      << "namespace {\n\n"
      << "constinit const std::array<framework::EmbeddedFile, " << sources.size() << "> kFiles{{\n";
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string& path = sources[i].table_path;
        const std::size_t size = packed[i].compressed.size();
        s << "    {std::string_view{" << cpp_literal(path) << ", " << path.size() << "}, "
          << "std::span<const unsigned char>{" << prefix << "_blob_start + " << offset << ", " << size
          << "}},\n";
        offset += size;
    }
    s << "}};\n\n"
      << "}  // namespace\n\n"
      << "namespace lib {\n\n"
      << "std::span<const framework::EmbeddedFile> embedded_interface_files() { return kFiles; }\n\n"
      << "}  // namespace lib\n";
    return s.str();
}

// Writes through a temporary file and a rename, and only when the content
// differs from what is there.
void write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == content.size() && read_file(path) == content)
        return;
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

int run(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets <dist-dir> <out-dir> <symbol-prefix>\n";
        return 2;
    }
    const std::string prefix = argv[3];
    if (!is_identifier(prefix)) fail("symbol prefix is not an identifier: " + prefix);
    std::error_code ec;
    const fs::path root = fs::canonical(argv[1], ec);
    if (ec || !fs::is_directory(root)) fail(std::string("not a folder: ") + argv[1]);
    const fs::path out_dir = fs::absolute(argv[2]);

    std::vector<Source> sources;
    std::vector<fs::path> open_dirs{root};
    walk(root, root, "", open_dirs, sources);
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.table_path < b.table_path; });
    if (const std::string faults = mapped_file_faults(sources); !faults.empty()) {
        fail("the built folder " + root.string() + " does not match the mapped files:\n" + faults);
    }

    const std::vector<Packed> packed = pack_all(sources);
    std::string blob;
    std::size_t plain_total = 0;
    for (const Packed& p : packed) {
        blob += p.compressed;
        plain_total += p.plain_size;
    }

    fs::create_directories(out_dir);
    const fs::path blob_path = out_dir / "assets.bin";
    write_if_changed(blob_path, blob);
    write_if_changed(out_dir / "assets.S", assembler_text(prefix, blob_path, blob));
    write_if_changed(out_dir / "assets.cpp", table_text(prefix, sources, packed, blob.size()));

    std::cout << "[embed_assets] " << sources.size() << " files, " << blob.size() << " bytes compressed, "
              << plain_total << " bytes plain\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "[embed_assets] error: " << e.what() << "\n";
        return 1;
    }
}
