/*
 * Checks what a page asks of a dialog and turns its filters into file patterns. The two unusable_
 * functions give the first reason for a refusal, or nothing when all checks pass. filter_patterns
 * does no checks of its own, so unusable_dialog_options has to accept the filters first: a bracket
 * in an extension would otherwise change what the pattern matches.
 */
#include "framework/plugins/dialog_options.hpp"

#include <fmt/format.h>

namespace framework {

// The type test must come first, as get_ref throws on a value that is no string. Names match by
// exact case, so "Info" is refused.
std::expected<MessageKind, std::string> ArgReader<MessageKindName>::read(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "info") return MessageKind::info;
    if (s == "warning") return MessageKind::warning;
    if (s == "error") return MessageKind::error;
    return std::unexpected(invalid_value(v, "one of `info`, `warning`, `error`"));
}

std::optional<std::string> unusable_dialog_options(const std::optional<std::string>& title,
                                                   const std::optional<std::string>& default_path,
                                                   const std::vector<DialogFilter>& filters) {
    if (title)
        if (auto reason = unusable_text_reason("the title", *title, kMaxDialogTitleBytes)) return reason;
    if (default_path)
        if (auto reason = unusable_text_reason("the default path", *default_path, kMaxDialogPathBytes)) return reason;
    // The count is tested before the loop, so an overlong list is not walked.
    if (filters.size() > kMaxDialogFilters) return fmt::format("a dialog takes at most {} filters", kMaxDialogFilters);
    for (const auto& f : filters) {
        if (auto reason = unusable_text_reason("a filter name", f.name, kMaxFilterNameBytes)) return reason;
        if (f.extensions.empty()) return std::string("a filter needs at least one extension");
        if (f.extensions.size() > kMaxFilterExtensions)
            return fmt::format("a filter takes at most {} extensions", kMaxFilterExtensions);
        for (const auto& ext : f.extensions) {
            if (auto reason = unusable_text_reason("an extension", ext, kMaxExtensionBytes)) return reason;
            // Needed because the character test below refuses an asterisk.
            if (ext == "*") continue;
            // One leading dot is dropped: ".png" is tested as "png", while "..png" still starts
            // with a dot and "." leaves nothing, so both are refused. "tar.gz" passes.
            const std::string_view bare = std::string_view(ext).substr(ext.starts_with('.') ? 1 : 0);
            if (bare.empty() || bare.front() == '.' || bare.find_first_of("/*?[]\\") != std::string_view::npos)
                return fmt::format("`{}` is not a file extension (letters without a dot, or `*`)", ext);
        }
    }
    return std::nullopt;
}

std::optional<std::string> unusable_message(const std::string& message, const std::optional<std::string>& title,
                                            const std::optional<std::string>& ok_label) {
    if (auto reason = unusable_text_reason("the message", message, kMaxMessageBytes)) return reason;
    if (title)
        if (auto reason = unusable_text_reason("the title", *title, kMaxDialogTitleBytes)) return reason;
    if (ok_label) {
        if (auto reason = unusable_text_reason("the button label", *ok_label, kMaxButtonLabelBytes)) return reason;
        // A missing label is accepted, an empty one is not.
        if (ok_label->empty()) return std::string("the button label is empty");
    }
    return std::nullopt;
}

std::string dialog_title(const std::optional<std::string>& title, bool directory, bool save) {
    // An empty title counts as none, and below save wins over directory.
    if (title && !title->empty()) return *title;
    if (save) return "Save";
    return directory ? "Choose a folder" : "Open";
}

std::vector<std::string> filter_patterns(const DialogFilter& filter) {
    std::vector<std::string> out;
    for (const auto& ext : filter.extensions) {
        if (ext == "*") {
            out.emplace_back("*");
            continue;
        }
        std::string_view e = ext;
        if (e.starts_with('.')) e.remove_prefix(1);
        // Either case of a letter matches: "PNG" finds "photo.png" too.
        std::string pattern = "*.";
        for (char c : e) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            // Digits and other bytes must skip the case change, as clearing 0x20 in "3" would make
            // a control character.
            if (!letter) {
                pattern += c;
                continue;
            }
            // The cases of an ASCII letter differ only in bit 0x20. The extension "mp3" gives
            // "*.[mM][pP]3".
            const char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(c & ~0x20);
            pattern += fmt::format("[{}{}]", lower, upper);
        }
        out.push_back(std::move(pattern));
    }
    return out;
}

}  // namespace framework
