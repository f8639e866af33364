// The home folder as a sandboxed command sees it: made by sandbox-exec's
// inner stage, it must look exactly as it does when bubblewrap makes it from
// its own arguments (TARNIX_SANDBOX_MOUNTS=bwrap), path by path, in a home
// folder of 300 entries with links of every kind, the credentials (some
// folders, some files, some missing), the data folders and a .config of its
// own; and neither may show what the profile hides.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process/command_runner.hpp"
#include "sandbox/sandbox_profile.hpp"
#include "platform/child_process.hpp"
#include "process_probe.hpp"

namespace {

namespace fs = std::filesystem;

// For every path below the home folder (three levels down, links not
// followed) and every path named on its command line: what it is, its
// permissions and owner, whether it can be read (a file opened and read, a
// folder listed) and written (as access() says), and where a link points.
constexpr const char* kProbe = R"(
import os, sys, stat
home = os.environ["HOME"]
paths = {home}
for root, dirs, files in os.walk(home):
    for n in dirs + files:
        paths.add(os.path.join(root, n))
    if root[len(home):].count("/") >= 2:
        dirs[:] = []
paths.update(sys.argv[1:])
for p in sorted(paths):
    try:
        st = os.lstat(p)
    except OSError as e:
        print(p + "\tabsent", e.errno)
        continue
    m = st.st_mode
    kind = "link" if stat.S_ISLNK(m) else "dir" if stat.S_ISDIR(m) else "file" if stat.S_ISREG(m) else "other"
    readable = "-"
    try:
        if kind == "dir":
            os.listdir(p)
        elif kind == "file":
            with open(p, "rb") as f:
                f.read(1)
        readable = "r"
    except OSError:
        pass
    writable = "w" if os.access(p, os.W_OK, follow_symlinks=False) else "-"
    size = st.st_size if kind == "file" else "-"
    target = os.readlink(p) if kind == "link" else "-"
    print(p + "\t" + kind, oct(m & 0o7777), st.st_uid, st.st_gid, size, readable, writable, target)
)";

// A home folder like a long-used one: 300 entries at its top.
void make_home(const std::string& home) {
    using tarnix_test::write_text;
    auto link = [&](const std::string& target, const std::string& rel) { fs::create_symlink(target, home + "/" + rel); };
    // The credentials: folders, files, deeper ones, and some left missing
    // (.gpg, .env.production, .pypirc, .password-store, .kube/config).
    write_text(home + "/.ssh/id_ed25519", "SSH-SECRET");
    write_text(home + "/.ssh/config", "Host x");
    write_text(home + "/.gnupg/pubring.kbx", "GPG-SECRET");
    write_text(home + "/.aws/credentials", "AWS-SECRET");
    write_text(home + "/.aws/config", "[default]");
    fs::create_directories(home + "/.azure");
    write_text(home + "/.config/gcloud/credentials.db", "GCLOUD-SECRET");
    write_text(home + "/.env", "ENV-SECRET");
    write_text(home + "/.env.local", "ENV-SECRET");
    write_text(home + "/.npmrc", "NPM-SECRET");
    write_text(home + "/.netrc", "NETRC-SECRET");
    write_text(home + "/.docker/config.json", "DOCKER-SECRET");
    write_text(home + "/.docker/features.json", "{}");
    fs::create_directories(home + "/.kube/cache");
    write_text(home + "/.git-credentials", "GIT-SECRET");
    write_text(home + "/Library/Keychains/login.keychain", "KEYCHAIN-SECRET");
    // The data folders: the application's own and the assistant's.
    write_text(home + "/Library/Application Support/com.tarnix.app/secrets.bin", "STORE-SECRET");
    write_text(home + "/Library/Application Support/other/settings", "OTHER");
    write_text(home + "/Library/Preferences/x.plist", "PLIST");
    write_text(home + "/.tarnix/skills/notes/SKILL.md", "# notes");
    write_text(home + "/.tarnix/settings.json", "{}");
    // Start-up files and the folders on PATH.
    write_text(home + "/.profile", "PATH=$PATH\n");
    write_text(home + "/.bashrc", "# bashrc\n");
    write_text(home + "/.local/bin/tool", "TOOL");
    write_text(home + "/.local/share/x", "X");
    write_text(home + "/bin/tool", "TOOL");
    // .config with entries of its own.
    for (int i = 0; i < 20; ++i) write_text(home + fmt::format("/.config/app{:02}/settings", i), "APP");
    write_text(home + "/.config/fish/config.fish", "# fish");
    write_text(home + "/.config/loose.conf", "LOOSE");
    link("app00", ".config/current");
    // Links: to a file, to a folder, dangling, absolute, and to what is hidden.
    write_text(home + "/project/readme", "README");
    write_text(home + "/work/deep/inner/file", "DEEP");
    link("project/readme", "readme-link");
    link("project", "project-link");
    link("missing/nowhere", "dangling");
    link(home + "/.aws/credentials", "aws-link");
    link(".ssh", "ssh-link");
    link(".config/gcloud", "gcloud-link");
    link("/etc/hostname", "absolute-link");
    // Names the mounts' own text has to carry, and a named pipe.
    write_text(home + "/name with spaces", "SPACES");
    write_text(home + "/quote\"back\\slash", "QUOTE");
    ::mkfifo((home + "/pipe").c_str(), 0600);
    // Kinds and permissions of every sort, up to 300 entries.
    int made = static_cast<int>(std::distance(fs::directory_iterator(home), fs::directory_iterator()));
    for (int i = 0; made < 300; ++i, ++made) {
        const std::string name = home + fmt::format("/entry{:03}", i);
        switch (i % 5) {
            case 0: write_text(name, "FILE"); break;
            case 1: write_text(name + "/inside", "IN"); break;
            case 2:
                write_text(name, "PRIVATE");
                ::chmod(name.c_str(), 0600);
                break;
            case 3:
                fs::create_directories(name);
                ::chmod(name.c_str(), 0500);
                break;
            case 4: fs::create_symlink(fmt::format("entry{:03}", i - 4), name); break;
        }
    }
}

// What the probe prints inside the sandbox of the profile the host writes.
std::map<std::string, std::string> seen(const std::string& home, const std::string& cwd, bool by_bwrap) {
    platform::ProcessSpec spec;
    spec.program = platform::sandbox_exec_program();
    spec.args = {"-p", lib::build_sandbox_profile(cwd, {}, home, false), "--", "/usr/bin/python3", "-c", kProbe};
    for (auto rel : lib::SENSITIVE_HOME_PATHS) spec.args.push_back(home + "/" + std::string(rel));
    for (const auto& folder : lib::secret_store_folders(home)) spec.args.push_back(folder);
    spec.env = {{"HOME", home}};
    if (by_bwrap) spec.env.emplace_back("TARNIX_SANDBOX_MOUNTS", "bwrap");
    spec.cwd = cwd;
    auto r = lib::run_command_with_timeout(spec, 60);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->code, 0) << r->stderr_text;
    std::map<std::string, std::string> out;
    std::istringstream lines(r->stdout_text);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find('\t');
        if (at != std::string::npos) out[line.substr(0, at)] = line.substr(at + 1);
    }
    return out;
}

struct ViewCase {
    const char* name;
    std::string cwd;   // below the home folder
};

TEST(SandboxHomeView, SameAsBubblewrapMakesItEntryByEntry) {
    tarnix_test::ScratchDir scratch;
    const std::string home = scratch.path + "/home";
    make_home(home);
    const std::vector<ViewCase> cases = {
        {"working folder a project in the home folder", "/project"},
        {"the home folder itself writable", ""},
        {"a grant deep inside an entry", "/work/deep/inner"},
        {"working folder in .config", "/.config/app03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ours = seen(home, home + c.cwd, false);
        const auto theirs = seen(home, home + c.cwd, true);
        ASSERT_FALSE(ours.empty());
        for (const auto& [path, what] : theirs) {
            auto it = ours.find(path);
            EXPECT_TRUE(it != ours.end() && it->second == what)
                << path << "\n  bubblewrap: " << what << "\n  ours:       " << (it == ours.end() ? "(not listed)" : it->second);
        }
        for (const auto& [path, what] : ours)
            EXPECT_TRUE(theirs.contains(path)) << path << " is seen only in ours: " << what;

        // Both against the home folder itself: each entry at its top there,
        // but what is hidden, which is absent.
        for (const auto& entry : fs::directory_iterator(home)) {
            const std::string path = entry.path().string();
            const std::string rel = entry.path().filename().string();
            const bool hidden = std::find(lib::SENSITIVE_HOME_PATHS.begin(), lib::SENSITIVE_HOME_PATHS.end(), rel) !=
                                lib::SENSITIVE_HOME_PATHS.end();
            auto it = ours.find(path);
            ASSERT_TRUE(it != ours.end()) << path;
            EXPECT_EQ(it->second.starts_with("absent"), hidden) << path << ": " << it->second;
        }
        for (auto rel : lib::SENSITIVE_HOME_PATHS) {
            const std::string path = home + "/" + std::string(rel);
            EXPECT_TRUE(ours.contains(path) && ours.at(path).starts_with("absent")) << path;
        }
        EXPECT_TRUE(ours.at(home + "/Library/Application Support/com.tarnix.app").starts_with("absent"));
        EXPECT_EQ(ours.at(home + "/entry000").substr(0, 4), "file");
        EXPECT_TRUE(ours.at(home + "/dangling").starts_with("link")) << ours.at(home + "/dangling");
    }
}

}  // namespace
