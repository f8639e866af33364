#pragma once
// What the pages ask of the system dialogs, read and bounded before any
// dialog is made: the options of the open and save dialogs and of message
// boxes, the filters' file patterns, and the dialogs' titles.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/commands.hpp"

namespace framework {

// The most a page may hand a dialog.
inline constexpr std::size_t kMaxDialogFilters = 64;
inline constexpr std::size_t kMaxFilterExtensions = 64;
inline constexpr std::size_t kMaxFilterNameBytes = 256;
inline constexpr std::size_t kMaxExtensionBytes = 64;
inline constexpr std::size_t kMaxDialogTitleBytes = 1024;
inline constexpr std::size_t kMaxDialogPathBytes = 4096;
inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::size_t kMaxButtonLabelBytes = 256;

struct DialogFilter : Record<DialogFilter> {
    static constexpr const char* record_name = "DialogFilter";
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any file
    static auto fields() {
        return std::tuple{into(field<std::string>("name"), &DialogFilter::name),
                          into(field<std::vector<std::string>>("extensions"), &DialogFilter::extensions)};
    }
};

struct OpenDialogOptions : Record<OpenDialogOptions> {
    static constexpr const char* record_name = "OpenDialogOptions";
    bool multiple = false;
    bool directory = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    static auto fields() {
        return std::tuple{into(field_or<bool>("multiple", false), &OpenDialogOptions::multiple),
                          into(field_or<bool>("directory", false), &OpenDialogOptions::directory),
                          into(optional_field<std::string>("title"), &OpenDialogOptions::title),
                          into(optional_field<std::string>("defaultPath"), &OpenDialogOptions::default_path),
                          into(field_or<std::vector<DialogFilter>>("filters", {}), &OpenDialogOptions::filters)};
    }
};

struct SaveDialogOptions : Record<SaveDialogOptions> {
    static constexpr const char* record_name = "SaveDialogOptions";
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    static auto fields() {
        return std::tuple{into(optional_field<std::string>("title"), &SaveDialogOptions::title),
                          into(optional_field<std::string>("defaultPath"), &SaveDialogOptions::default_path),
                          into(field_or<std::vector<DialogFilter>>("filters", {}), &SaveDialogOptions::filters)};
    }
};

// What the open dialog answers: null (cancelled), one path, or several.
struct OpenDialogAnswer {
    static std::string ts_shape() { return "string | string[] | null"; }
};

enum class MessageKind { info, warning, error };

struct MessageKindName {};
template <>
struct ArgReader<MessageKindName> {
    static std::expected<MessageKind, std::string> read(const json& v);
};
template <>
struct ArgValue<MessageKindName> {
    using type = MessageKind;
};
template <>
struct TsType<MessageKindName> {
    static std::string name() { return "\"info\" | \"warning\" | \"error\""; }
};

// Why the options cannot be shown (too many or too long filters, a bad
// extension, a title or path that is no text or too long); nothing when they can.
std::optional<std::string> unusable_dialog_options(const std::optional<std::string>& title,
                                                   const std::optional<std::string>& default_path,
                                                   const std::vector<DialogFilter>& filters);

// Why a message box cannot show these texts; nothing when it can.
std::optional<std::string> unusable_message(const std::string& message, const std::optional<std::string>& title,
                                            const std::optional<std::string>& ok_label);

// The dialog's title: the one asked for, else "Open", "Choose a folder" or "Save".
std::string dialog_title(const std::optional<std::string>& title, bool directory, bool save);

// The file patterns of a filter: "*.EXT" for each extension (letters of
// either case), "*" for "*".
std::vector<std::string> filter_patterns(const DialogFilter& filter);

}  // namespace framework
