// Permission checks: glob and address matching, the per-window command table
// and its path scopes, and run-time file grants.
#include "framework/acl.hpp"
#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using framework::Acl;
using framework::CapabilityTable;
using framework::CommandGrant;
using framework::PathVariables;
using framework::ResolvedScope;

// The values stand for $HOME, $RESOURCE and $TEMP, in that order. The literal paths in the scope
// tests below are built on them, so a change here must be carried into those paths.
const PathVariables kVars{"/home/u", "/opt/tarnix/Resources", "/var/folders/u/T"};

// ---------------------------------------------------------------------------
// Path globs
// ---------------------------------------------------------------------------

struct GlobCase {
    const char* pattern;
    const char* path;
    bool expected;
};

// Each row of the table below runs as a test of its own. The pattern and path are added to the
// failure text because the row's index alone would not tell which case broke.
class PathGlob : public testing::TestWithParam<GlobCase> {};

TEST_P(PathGlob, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(framework::path_glob_match(c.pattern, c.path), c.expected)
        << "pattern " << c.pattern << " path " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathGlob,
    testing::Values(
        // "*" and "?" stay within one component
        GlobCase{"/a/*", "/a/b", true}, GlobCase{"/a/*", "/a/b/c", false},
        GlobCase{"/a/*c", "/a/bbc", true}, GlobCase{"/a/b?d", "/a/bxd", true},
        GlobCase{"/a/b?d", "/a/b/d", false}, GlobCase{"/a/*", "/a/", false},
        GlobCase{"/a/b*", "/a/b.txt", true}, GlobCase{"/a/b", "/a/B", false},
        // no wildcard stands for a leading dot; "." and ".." only literally
        GlobCase{"/a/*", "/a/.ssh", false}, GlobCase{"/a/?ssh", "/a/.ssh", false},
        GlobCase{"/a/[.]ssh", "/a/.ssh", false}, GlobCase{"/a/**", "/a/.ssh/id", false},
        GlobCase{"/a/**", "/a/b/.ssh", false}, GlobCase{"/a/*/x", "/a/.git/x", false},
        GlobCase{"/a/.ssh", "/a/.ssh", true}, GlobCase{"/a/.s*", "/a/.ssh", true},
        GlobCase{"/a/\\.ssh", "/a/.ssh", true}, GlobCase{"/a/*", "/a/..", false},
        GlobCase{"/a/.*", "/a/..", false}, GlobCase{"/a/**/x", "/a/../x", false},
        GlobCase{"/a/../x", "/a/../x", true},
        // "**": zero or more in the middle, one or more at the end
        GlobCase{"/a/**", "/a", false}, GlobCase{"/a/**", "/a/b", true},
        GlobCase{"/a/**", "/a/b/c/d", true}, GlobCase{"/a/**/.t", "/a/.t", true},
        GlobCase{"/a/**/.t", "/a/b/c/.t", true}, GlobCase{"/a/**/.t", "/a/.x/.t", false},
        GlobCase{"/a/**/.t/**", "/a/.t", false}, GlobCase{"/a/**/b/**/c", "/a/b/c", true},
        GlobCase{"/a/**/b/**/c", "/a/x/b/y/z/c", true}, GlobCase{"/a/**/**", "/a/x", true},
        GlobCase{"/a/x**", "/a/x/y", false}, GlobCase{"/**", "/", false},
        // escapes and classes
        GlobCase{"/a/\\*", "/a/*", true}, GlobCase{"/a/\\*", "/a/x", false},
        GlobCase{"/a/\\?", "/a/x", false}, GlobCase{"/a/\\[x]", "/a/x", false},
        GlobCase{"/a/\\[x]", "/a/[x]", true}, GlobCase{"/a/[xy]", "/a/y", true},
        GlobCase{"/a/[!xy]", "/a/y", false}, GlobCase{"/a/[^xy]", "/a/z", true},
        GlobCase{"/a/[a-c]z", "/a/bz", true}, GlobCase{"/a/[a-c]z", "/a/dz", false},
        GlobCase{"/a/[]]", "/a/]", true}, GlobCase{"/a/[", "/a/[", true},
        GlobCase{"/a/b\\", "/a/b\\", false}));

// No time limit is asserted: a matcher that is too slow shows as a test that does not end.
TEST(PathGlob, HostileInputFinishes) {
    // Inputs on which a backtracking matcher takes exponential time.
    std::string stars = "/";
    for (int i = 0; i < 40; ++i) stars += "*a";
    stars += "b";
    EXPECT_FALSE(framework::path_glob_match(stars, "/" + std::string(5000, 'a')));

    // The same trap at the level of components: 60 "**" over 3000 folders. Only the last component
    // differs between the two calls, so the answer must be right as well as quick.
    std::string globstars;
    for (int i = 0; i < 60; ++i) globstars += "/**";
    globstars += "/x";
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += "/a";
    EXPECT_FALSE(framework::path_glob_match(globstars, deep + "/y"));
    EXPECT_TRUE(framework::path_glob_match(globstars, deep + "/x"));

    // The path has 100000 components below the home folder. A matcher that recursed once per
    // component could run out of stack here.
    std::string long_path = "/home/u";
    for (int i = 0; i < 100000; ++i) long_path += "/d";
    EXPECT_TRUE(framework::path_glob_match("/home/u/**", long_path));
}

// The literals hold each character that is special in a pattern: brackets, star, question mark and
// backslash. The round trip proves that escaping keeps the path itself matching.
TEST(GlobEscape, LiteralPathMatchesOnlyItself) {
    for (std::string literal : {"/data/[draft]/a*b?.txt", "/data/back\\slash", "/plain/path"}) {
        const std::string pattern = framework::glob_escape(literal);
        EXPECT_TRUE(framework::path_glob_match(pattern, literal)) << literal;
    }
    // Unescaped, both patterns would match "/data/x": the star covers one component and the class
    // contains "x". A refusal shows that escaping took their meaning away.
    EXPECT_FALSE(framework::path_glob_match(framework::glob_escape("/data/*"), "/data/x"));
    EXPECT_FALSE(framework::path_glob_match(framework::glob_escape("/data/[xy]"), "/data/x"));
}

// ---------------------------------------------------------------------------
// Address patterns
// ---------------------------------------------------------------------------

struct UrlCase {
    const char* pattern;
    const char* url;
    bool expected;
};

// Built like the path table: one test per row, with the pattern and address in the failure text.
class UrlPattern : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlPattern, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(framework::url_pattern_match(c.pattern, c.url), c.expected)
        << "pattern " << c.pattern << " url " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlPattern,
    testing::Values(
        UrlCase{"https://*", "https://example.com", true},
        UrlCase{"https://*", "https://example.com/a?b=c#d", true},
        UrlCase{"https://*", "https://example.com:8443/x", true},
        UrlCase{"http://*", "HTTP://Example.com/", true},
        UrlCase{"https://*", "http://example.com", false},
        UrlCase{"https://*", "https://", false},
        UrlCase{"https://*", "https:///path", false},
        UrlCase{"https://*", "https:example.com", false},
        UrlCase{"https://*", "file:///etc/passwd", false},
        UrlCase{"https://*", "ftp://example.com/", false},
        UrlCase{"https://*", "javascript:alert(1)", false},
        // explicit ports
        UrlCase{"http://*:*", "http://127.0.0.1:8080/v1/chat", true},
        UrlCase{"http://*:*", "http://127.0.0.1/v1", false},
        UrlCase{"http://*:*", "http://h/a:b", false},
        UrlCase{"http://*:*", "http://user:pw@h/", false},
        UrlCase{"http://*:*", "http://[::1]", false},
        UrlCase{"http://*:*", "http://[::1]:3000/", true},
        UrlCase{"http://*", "http://h:65535", true},
        UrlCase{"http://*", "http://h:0", false},
        UrlCase{"http://*", "http://h:65536", false},
        UrlCase{"http://*", "http://h:", false},
        UrlCase{"http://*", "http://h:8o", false},
        UrlCase{"http://*", "http://h:80:81", false},
        // malformed addresses
        UrlCase{"http://*", "http://exa mple.com", false},
        UrlCase{"http://*", "http://example.com/\n", false},
        UrlCase{"http://*", "http://evil\\@good/", false},
        UrlCase{"http://*", "http://[zz]/", false},
        UrlCase{"http://*", "", false},
        // opaque schemes
        UrlCase{"mailto:*", "mailto:a@b.c", true},
        UrlCase{"mailto:*", "MAILTO:a@b.c", true},
        UrlCase{"mailto:*", "mailto:", false},
        UrlCase{"tel:*", "tel:+8613800000000", true},
        UrlCase{"tel:*", "mailto:a@b.c", false},
        UrlCase{"mailto:*", "javascript:alert(1)", false}));

// ---------------------------------------------------------------------------
// Scopes
// ---------------------------------------------------------------------------

TEST(ResolvedScope, AllowThenDenyOnNormalisedPaths) {
    // The first list allows and the second denies; a path has to match the first and miss the
    // second.
    const ResolvedScope scope{{"/data/**"}, {"/data/secret/**"}};
    EXPECT_TRUE(scope.allows_path("/data/a"));
    // Doubled slashes, "." and a trailing slash are dropped before matching, so this is checked as
    // "/data/a".
    EXPECT_TRUE(scope.allows_path("//data//./a/"));
    EXPECT_FALSE(scope.allows_path("/data/secret/key"));
    EXPECT_FALSE(scope.allows_path("/data//secret/./key"));
    EXPECT_FALSE(scope.allows_path("data/a"));
    EXPECT_FALSE(scope.allows_path(""));
    // ".." is refused even where it would stay inside the scope.
    EXPECT_FALSE(scope.allows_path("/data/a/../b"));
    // The length of 10 is needed: seven characters, the null and "/b". Without it the string would
    // end at the null and be "/data/a", which is allowed. System calls stop at a null as well, so
    // the path checked and the path used would differ.
    EXPECT_FALSE(scope.allows_path(std::string("/data/a\0/b", 10)));
}

TEST(ResolvedScope, PathAndAddressPatternsDoNotMix) {
    const ResolvedScope scope{{"/data/**", "https://*"}, {}};
    EXPECT_TRUE(scope.allows_url("https://example.com"));
    EXPECT_FALSE(scope.allows_url("/data/a"));
    EXPECT_TRUE(scope.allows_path("/data/a"));
    EXPECT_FALSE(scope.allows_path("https://example.com"));
}

// ---------------------------------------------------------------------------
// The mechanism on small tables
// ---------------------------------------------------------------------------

TEST(AclCheck, WindowPatternsDeniedKeysAndMergedScopes) {
    CapabilityTable table;
    // A grant is a scope id and a window pattern. "main" holds two grants for one command, so its
    // scope must be the union of scopes 1 and 2; scope 3 belongs to windows whose name starts with
    // "cu-".
    table.allowed["plugin:fs|read_file"] = {CommandGrant{1, "main"}, CommandGrant{2, "main"},
                                            CommandGrant{3, "cu-*"}};
    table.allowed["plugin:fs|remove"] = {CommandGrant{std::nullopt, "*"}};
    // The same grant stands under allowed and denied, to show that the denial wins. No scope id
    // means that the grant brings no paths of its own.
    table.denied["plugin:fs|remove"] = {CommandGrant{std::nullopt, "*"}};
    table.scopes[1] = {{"$HOME/a/**"}, {}};
    table.scopes[2] = {{"$TEMP/**"}, {"$TEMP/private/**"}};
    table.scopes[3] = {{"/overlay/**"}, {}};
    // A plugin scope is keyed by the plugin's name and joins the scope of its commands. That is
    // why "main" reaches the resource folder below, though neither scope 1 nor scope 2 names it.
    table.plugin_scopes["fs"] = {{"$RESOURCE/**"}, {}};
    const Acl acl(table, kVars);

    const auto main = acl.check("plugin:fs|read_file", "main");
    ASSERT_TRUE(main.allowed);
    EXPECT_TRUE(main.scope.allows_path("/home/u/a/x"));
    EXPECT_TRUE(main.scope.allows_path("/var/folders/u/T/x"));
    // The deny entry of scope 2 has to survive the merge with scope 1.
    EXPECT_FALSE(main.scope.allows_path("/var/folders/u/T/private/x"));
    EXPECT_TRUE(main.scope.allows_path("/opt/tarnix/Resources/x"));
    // A scope tied to another window's grant must not leak into this one; the overlay window is
    // checked the other way round below.
    EXPECT_FALSE(main.scope.allows_path("/overlay/x"));

    const auto overlay = acl.check("plugin:fs|read_file", "cu-overlay");
    ASSERT_TRUE(overlay.allowed);
    EXPECT_TRUE(overlay.scope.allows_path("/overlay/x"));
    EXPECT_FALSE(overlay.scope.allows_path("/home/u/a/x"));

    // "pet" fits neither "main" nor "cu-*", so the command is refused although the table lists it.
    const auto pet = acl.check("plugin:fs|read_file", "pet");
    EXPECT_FALSE(pet.allowed);
    EXPECT_EQ(pet.error, "Command plugin:fs|read_file not allowed by ACL");

    // A denied command gives the same text as one that was never granted.
    const auto denied = acl.check("plugin:fs|remove", "main");
    EXPECT_FALSE(denied.allowed);
    EXPECT_EQ(denied.error, "Command plugin:fs|remove not allowed by ACL");
}

TEST(AclCheck, VariablesAreLiteralFoldersAndMissingOnesGrantNothing) {
    CapabilityTable table;
    table.allowed["plugin:fs|read_file"] = {CommandGrant{1, "main"}};
    table.scopes[1] = {{"$HOME/**", "$RESOURCE/**"}, {}};

    const Acl starred(table, PathVariables{"/home/*", "", "/tmp"});
    const auto decision = starred.check("plugin:fs|read_file", "main");
    ASSERT_TRUE(decision.allowed);
    EXPECT_TRUE(decision.scope.allows_path("/home/*/notes.md"));
    EXPECT_FALSE(decision.scope.allows_path("/home/other/notes.md"));
    // No resource folder: "$RESOURCE/**" must not become "/**".
    EXPECT_FALSE(decision.scope.allows_path("/etc/hosts"));
}

// ---------------------------------------------------------------------------
// The application's table
// ---------------------------------------------------------------------------

std::set<std::string> keys_for(const CapabilityTable& table, const std::string& window) {
    // Window names are compared as plain text, not as patterns, so a grant to "*" or "cu-*" is not
    // counted for any window here. The companion-window test further down goes through check and
    // would notice such a grant.
    std::set<std::string> keys;
    for (const auto& [key, grants] : table.allowed) {
        for (const auto& grant : grants) {
            if (grant.window == window) keys.insert(key);
        }
    }
    return keys;
}

TEST(CapabilityTable, GrantsPerWindow) {
    const auto table = lib::build_capability_table();
    // The totals are exact on purpose: adding or removing a command, or a window's grant, fails
    // here until the number is changed with it. Four of the 163 keys are not granted to "main" by
    // name.
    EXPECT_EQ(table.allowed.size(), 163u);
    EXPECT_EQ(keys_for(table, "main").size(), 159u);
    // The path checks read whether a path component is a link.
    EXPECT_TRUE(keys_for(table, "main").contains("plugin:fs|lstat"));
    EXPECT_FALSE(keys_for(table, "pet").contains("plugin:fs|lstat"));
    // They also ask where a path really leads.
    EXPECT_TRUE(keys_for(table, "main").contains("plugin:fs|real_path"));
    EXPECT_FALSE(keys_for(table, "pet").contains("plugin:fs|real_path"));
    // Discovery lists a folder and reads its sub-folders' definition files in one call.
    EXPECT_TRUE(keys_for(table, "main").contains("plugin:fs|read_dir_files"));
    EXPECT_FALSE(keys_for(table, "pet").contains("plugin:fs|read_dir_files"));
    EXPECT_EQ(keys_for(table, "pet").size(), 105u);
    // The whole set is compared, so one extra command for either companion window fails the test.
    EXPECT_EQ(keys_for(table, "cu-overlay"), std::set<std::string>{"plugin:event|listen"});
    EXPECT_EQ(keys_for(table, "cu-stop-btn"), std::set<std::string>{"plugin:event|emit"});
    EXPECT_TRUE(table.denied.empty());

    // Collects the scope ids that grants refer to, for comparison with the scopes the table
    // defines. Grants without an id are skipped.
    std::set<std::uint64_t> used;
    for (const auto& [key, grants] : table.allowed) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        EXPECT_FALSE(key.starts_with("plugin:os|")) << key;
        for (const auto& grant : grants) {
            if (grant.scope_id) used.insert(*grant.scope_id);
        }
    }
    std::set<std::uint64_t> defined;
    for (const auto& [id, entries] : table.scopes) {
        defined.insert(id);
        EXPECT_FALSE(entries.allow.empty()) << id;
        EXPECT_TRUE(entries.deny.empty()) << id;
    }
    // Equality catches both mistakes: a grant that points to a scope nobody defined, and a scope
    // that no grant uses.
    EXPECT_EQ(used, defined);
    EXPECT_EQ(defined.size(), 19u);
    ASSERT_TRUE(table.plugin_scopes.contains("opener"));
    EXPECT_EQ(table.plugin_scopes.size(), 1u);
}

class AppAcl : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a run-time grant made in one test cannot
    // affect another.
    Acl acl{lib::build_capability_table(), kVars};
};

TEST_F(AppAcl, RefusalsNameTheKey) {
    const auto pet_write = acl.check("plugin:fs|write_file", "pet");
    EXPECT_FALSE(pet_write.allowed);
    EXPECT_EQ(pet_write.error, "Command plugin:fs|write_file not allowed by ACL");

    // The table has no "plugin:os|" keys at all, so even "main" is refused, and the error repeats
    // the key that was asked for.
    for (const char* key : {"plugin:os|platform", "plugin:os|arch", "plugin:os|hostname"}) {
        const auto decision = acl.check(key, "main");
        EXPECT_FALSE(decision.allowed) << key;
        EXPECT_EQ(decision.error, std::string("Command ") + key + " not allowed by ACL");
    }
    // Incomplete keys must be refused like unknown ones: no separator, no plugin name, no command
    // name.
    for (const char* key : {"plugin:fs|no_such_command", "plugin:fs", "plugin:|x", "plugin:fs|"}) {
        EXPECT_FALSE(acl.check(key, "main").allowed) << key;
    }
    EXPECT_FALSE(acl.check("plugin:app|version", "some-other-window").allowed);
}

// A name without the "plugin:" prefix is one of the program's own commands. It needs no entry in
// the table, passes for each window tried here and carries an empty scope.
TEST_F(AppAcl, OwnCommandsPassFromAnyWindow) {
    for (const char* window : {"main", "pet", "cu-overlay"}) {
        const auto decision = acl.check("greet", window);
        EXPECT_TRUE(decision.allowed) << window;
        EXPECT_TRUE(decision.scope.allow.empty());
    }
}

TEST_F(AppAcl, CompanionWindowsHoldOneEventCommandEach) {
    const auto table = lib::build_capability_table();
    // Walks every key in the table and expects check to say yes for exactly one per window, which
    // also covers grants made through window patterns.
    for (const auto& [key, grants] : table.allowed) {
        EXPECT_EQ(acl.check(key, "cu-overlay").allowed, key == "plugin:event|listen") << key;
        EXPECT_EQ(acl.check(key, "cu-stop-btn").allowed, key == "plugin:event|emit") << key;
    }
}

struct FsCase {
    const char* command;
    const char* window;
    const char* path;
    bool expected;
};

// Joins the fixture's table with a row parameter, so that each row is checked against the
// application's real grants.
class AppFsScope : public AppAcl, public testing::WithParamInterface<FsCase> {};

TEST_P(AppFsScope, PathDecision) {
    const auto& c = GetParam();
    const auto decision = acl.check(std::string("plugin:fs|") + c.command, c.window);
    // The command itself must be granted first. Without this, a row expecting false could pass
    // because the command was refused, and the path would never be tested.
    ASSERT_TRUE(decision.allowed) << c.command << " " << c.window;
    EXPECT_EQ(acl.fs_path_allowed(decision.scope, c.path), c.expected)
        << c.command << " " << c.window << " " << c.path;
}

// Writing is narrower than reading: "/opt/tarnix/Resources" can be read but not written, and
// "/Volumes/USB/x" can be a copy_file path but not a write_file one, except below a ".tarnix"
// folder. Dot folders need a pattern that names them, so ".tarnix" and ".trash" pass while ".ssh"
// and ".config" do not. mkdir is allowed in the folder $TEMP stands for, not in "/tmp".
INSTANTIATE_TEST_SUITE_P(
    Cases, AppFsScope,
    testing::Values(
        FsCase{"read_text_file", "main", "/home/u/.tarnix/SOUL.md", true},
        FsCase{"read_text_file", "main", "/home/u/.ssh/id_rsa", false},
        FsCase{"read_text_file", "main", "/home/u/Documents/a.md", true},
        FsCase{"read_text_file", "main", "/home/u//Documents/./a.md", true},
        FsCase{"read_text_file", "main", "/home/u/Documents/../.ssh/id_rsa", false},
        FsCase{"read_text_file", "main", "home/u/Documents/a.md", false},
        FsCase{"read_text_file", "main", "/home/u/proj/.tarnix", true},
        FsCase{"read_text_file", "main", "/Volumes/USB/proj/.tarnix/notes.md", true},
        FsCase{"read_text_file", "main", "/etc/passwd", false},
        FsCase{"read_file", "main", "/opt/tarnix/Resources/icons/a.png", true},
        FsCase{"read_file", "main", "/Applications", true},
        FsCase{"remove", "main", "/home/u/Documents/x", false},
        FsCase{"remove", "main", "/home/u/.tarnix/skills/.trash/x", true},
        FsCase{"remove", "main", "/home/u/proj/.tarnix/x", true},
        FsCase{"remove", "main", "/tmp/x", false},
        FsCase{"write_file", "main", "/Volumes/USB/x", false},
        FsCase{"write_file", "main", "/Volumes/USB/proj/.tarnix/x", true},
        FsCase{"write_text_file", "main", "/opt/tarnix/Resources/x", false},
        FsCase{"write_text_file", "main", "/Applications/x", false},
        FsCase{"copy_file", "main", "/Volumes/USB/x", true},
        FsCase{"mkdir", "main", "/tmp/x", false},
        FsCase{"mkdir", "main", "/var/folders/u/T/x", true},
        FsCase{"mkdir", "main", "/home/u/.tarnix/skills/.trash", true},
        FsCase{"rename", "main", "/home/u/.tarnix/skills/.trash/x", true},
        FsCase{"read_dir", "main", "/Volumes/USB/proj/.tarnix/a/.trash", true},
        FsCase{"read_dir", "main", "/home/u/.config", false},
        FsCase{"watch", "main", "/private/tmp/x", true},
        FsCase{"read_file", "pet", "/home/u/pics/a.png", true},
        FsCase{"read_file", "pet", "/home/u/.tarnix/SOUL.md", false},
        FsCase{"read_file", "pet", "/Applications/x", false},
        FsCase{"stat", "pet", "/Volumes/USB/x", true}));

TEST_F(AppAcl, AddressScopes) {
    // Starting a request and reading its body are separate commands, each with its own grant, so
    // both are held to the same address rules.
    for (const char* command : {"fetch_start", "fetch_read_body"}) {
        const auto fetch = acl.check(std::string("plugin:http|") + command, "main");
        ASSERT_TRUE(fetch.allowed) << command;
        EXPECT_TRUE(fetch.scope.allows_url("http://127.0.0.1:11434/v1/chat/completions"));
        EXPECT_TRUE(fetch.scope.allows_url("https://api.example.com/v1"));
        EXPECT_FALSE(fetch.scope.allows_url("file:///etc/passwd"));
        EXPECT_FALSE(fetch.scope.allows_url("ftp://example.com/a"));
    }
    const auto open_url = acl.check("plugin:opener|open_url", "main");
    ASSERT_TRUE(open_url.allowed);
    EXPECT_TRUE(open_url.scope.allows_url("mailto:someone@example.com"));
    EXPECT_TRUE(open_url.scope.allows_url("tel:+123456"));
    EXPECT_TRUE(open_url.scope.allows_url("https://example.com/docs"));
    // Opening an address hands it to another program, so script and file addresses stay out
    // although mail and telephone links are allowed.
    EXPECT_FALSE(open_url.scope.allows_url("javascript:alert(1)"));
    EXPECT_FALSE(open_url.scope.allows_url("file:///home/u/a.html"));

    const auto open_path = acl.check("plugin:opener|open_path", "main");
    ASSERT_TRUE(open_path.allowed);
    EXPECT_TRUE(open_path.scope.allows_path("/home/u/Documents/a.pdf"));
    EXPECT_FALSE(open_path.scope.allows_path("/home/u/.ssh/config"));
    // An address is not an absolute path, so the path check refuses it whatever the address
    // patterns say.
    EXPECT_FALSE(open_path.scope.allows_path("mailto:someone@example.com"));
}

// ---------------------------------------------------------------------------
// Run-time grants
// ---------------------------------------------------------------------------

TEST(AclRuntimeGrants, FileGrantCoversExactlyThatPath) {
    // With an empty table and an empty scope, nothing is allowed at the start; a path that passes
    // can only owe it to the grant. allow_file returns nothing on success and the reason as text
    // on failure.
    Acl acl(CapabilityTable{}, kVars);
    const ResolvedScope none;
    ASSERT_EQ(acl.allow_file("/data/folder"), std::nullopt);
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data/folder"));
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data//folder/"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data/folder/x"));
    // "/data/folderx" begins with the granted text but is another file, so comparing prefixes
    // would be wrong.
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data/folderx"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data"));
}

TEST(AclRuntimeGrants, RecursiveGrantCoversEverythingBelow) {
    Acl acl(CapabilityTable{}, kVars);
    const ResolvedScope none;
    // The trailing slash must not matter: the grant is stored for "/data/proj", which is itself
    // covered.
    ASSERT_EQ(acl.allow_directory("/data/proj/", true), std::nullopt);
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data/proj"));
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data/proj/a/b/c.txt"));
    // Unlike a "**" in a table pattern, which skips names with a leading dot, a recursive grant
    // takes in hidden folders too.
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data/proj/.git/config"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data/projx/a"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data"));
    // ".." is refused before the grant is consulted, even though the text begins with the granted
    // folder.
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data/proj/../other/a"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "data/proj/a"));
}

TEST(AclRuntimeGrants, NonRecursiveDirectoryGrantCoversDirectEntries) {
    Acl acl(CapabilityTable{}, kVars);
    const ResolvedScope none;
    // Without recursion the grant reaches the folder and one level below it: "/data/d/a" passes,
    // "/data/d/a/b" does not.
    ASSERT_EQ(acl.allow_directory("/data/d", false), std::nullopt);
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data/d"));
    EXPECT_TRUE(acl.fs_path_allowed(none, "/data/d/a"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data/d/a/b"));
}

TEST(AclRuntimeGrants, BadPathsAreRefusedWithTheReasonAndGrantNothing) {
    Acl acl(CapabilityTable{}, kVars);
    const ResolvedScope none;
    EXPECT_EQ(acl.allow_directory("", true), "path is empty");
    EXPECT_EQ(acl.allow_directory("data/proj", true), "path is not absolute");
    // Resolved, this path would be "/", and a recursive grant on it would open the whole disk. The
    // checks on "/" and "/etc/passwd" below prove that a refused call leaves no grant behind.
    EXPECT_EQ(acl.allow_directory("/data/proj/../..", true), "path contains a \"..\" component");
    EXPECT_EQ(acl.allow_file("rel.txt"), "path is not absolute");
    EXPECT_FALSE(acl.fs_path_allowed(none, "/data/proj"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/"));
    EXPECT_FALSE(acl.fs_path_allowed(none, "/etc/passwd"));
}

TEST(AclRuntimeGrants, WidenTheFsScopeOfAGrantedCall) {
    Acl acl(lib::build_capability_table(), kVars);
    const auto decision = acl.check("plugin:fs|write_file", "main");
    ASSERT_TRUE(decision.allowed);
    // The same decision is asked before and after the grant. Grants live in the Acl and are read
    // by fs_path_allowed, so a decision taken earlier gains the new folder without another check.
    EXPECT_FALSE(acl.fs_path_allowed(decision.scope, "/Volumes/USB/proj/a.txt"));
    ASSERT_EQ(acl.allow_directory("/Volumes/USB/proj", true), std::nullopt);
    EXPECT_TRUE(acl.fs_path_allowed(decision.scope, "/Volumes/USB/proj/a.txt"));
    EXPECT_FALSE(acl.fs_path_allowed(decision.scope, "/Volumes/USB/other.txt"));
}

}  // namespace
