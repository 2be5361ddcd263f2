#include "services/app/config_store.hpp"

#include "services/app/app.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace services::config_store {

namespace {

constexpr auto k_debounce = std::chrono::milliseconds(100);
constexpr std::string_view k_key_account = "api-key";

// The open settings file and the once-only move of a key left in it by an earlier version.
struct SettingsStore {
    explicit SettingsStore(App& app) : store(settings_file(app), k_debounce) {}

    static std::optional<fs::path> settings_file(App& app)
    {
        if (!app.paths().app_data) {
            util::log("settings", "no application data folder; settings are kept for this run only");
            return std::nullopt;
        }
        return *app.paths().app_data / "palomex-ingest.json";
    }

    platform::KvStore store;
    std::once_flag key_moved;
    // The key from the file, kept for this run when the secret store would not take it.
    std::optional<std::string> unmoved_key;
};

// The client writes a few short lines; a larger file is not its account file.
constexpr std::size_t k_max_account_file_bytes = 1 << 20;

// The client's account file, when it is a regular file within the cap. The client owns it, so
// a pipe or a device in its place must not hold up the caller, nor a huge file fill memory.
std::optional<std::string> read_account_file(const fs::path& path)
{
    auto text = util::read_record_bounded(path, k_max_account_file_bytes);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

SettingsStore& settings(App& app)
{
    return app.state<SettingsStore>();
}

// Moves a key stored under `apiKey` into the secret store, once per process. The entry leaves
// the file only once a secret store that outlives this run holds the key: with memory standing
// in for it, the entry stays for the next launch.
void move_legacy_key(App& app)
{
    SettingsStore& s = settings(app);
    std::call_once(s.key_moved, [&] {
        auto legacy = s.store.get("apiKey");
        if (!legacy) {
            return;
        }
        if (legacy->is_string() && !legacy->get<std::string>().empty()) {
            auto stored = app.secrets().set(k_key_account, legacy->get<std::string>());
            if (!stored) {
                util::log("signin", "could not move the stored API key into the secret store: {}",
                          stored.error());
                s.unmoved_key = legacy->get<std::string>();
                return;
            }
            if (!app.secrets().keeps_beyond_this_run()) {
                util::log("signin", "the stored API key stays in the settings file until a Secret Service "
                                    "can keep it");
                return;
            }
        }
        s.store.erase("apiKey");
    });
}

const std::array<std::string_view, 13> k_settable = {
    "serviceId",          "dropboxRoot",           "importRoot",          "outputFolder", "editorEnabled",
    "autoEnhanceEnabled", "iphoneEnabled",         "ejectAfterImport",    "qcEnabled",    "lrEditorEnabled",
    "lrQcEnabled",        "skyReplacementEnabled", "lightroomStepSkipped"};

bool is_folder_key(std::string_view key)
{
    return key == "dropboxRoot" || key == "importRoot" || key == "outputFolder";
}

bool names_other_service(App& app)
{
    std::string id = read_string(app, "serviceId");
    return !id.empty() && id != "palomex";
}

// Where a path really leads: every link in the part that exists resolved.
std::string resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return ec ? util::path_text(path.lexically_normal()) : real.native();
}

// A folder the user may pick: inside the home folder, or on a mounted volume (below one of
// the mount roots), compared by whole path components of where it really leads, so that a
// link in the home folder to a folder elsewhere does not pass.
bool folder_allowed(App& app, std::string_view folder)
{
    if (!folder.starts_with('/')) {
        return false;
    }
    std::string real = resolved(fs::path(folder));
    const auto& paths = app.paths();
    if (paths.home && !paths.home->empty() && util::is_under_root(real, resolved(*paths.home))) {
        return true;
    }
    for (const auto& root : paths.mount_roots) {
        std::string root_text = resolved(root);
        if (util::is_under_root(real, root_text) &&
            util::path_components(real).size() > util::path_components(root_text).size()) {
            return true;
        }
    }
    return false;
}

// The folder tests of `config_set`, for a folder key.
util::Status check_folder(App& app, const util::Json& value)
{
    // Null clears the setting; any other value must be a path's text.
    if (value.is_null()) {
        return {};
    }
    if (!value.is_string() || value.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return util::fail("Invalid folder path");
    }
    const auto& folder = value.get_ref<const std::string&>();
    if (!folder.empty() && !folder_allowed(app, folder)) {
        return util::fail("Folder must be within home directory or a mounted volume");
    }
    if (folder.find("..") != std::string::npos) {
        return util::fail("Invalid folder path");
    }
    // A typed path can name nothing; imports would then make folders nobody chose.
    if (std::error_code ec; !folder.empty() && !fs::is_directory(fs::path(folder), ec)) {
        return util::fail("That folder doesn't exist. Create it first, or choose one that does.");
    }
    return {};
}

std::optional<fs::path> canonical_path(const fs::path& p)
{
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) {
        return std::nullopt;
    }
    return c;
}

bool path_exists(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

util::Json matches_dropbox_client(App& app, const std::string& root)
{
    if (root.empty()) {
        return nullptr;
    }
    auto canonical_root = canonical_path(root);
    auto accounts = dropbox_info_paths(app);
    if (!canonical_root || accounts.empty()) {
        return nullptr;
    }
    auto root_parts = util::path_components(canonical_root->native());
    for (const auto& account : accounts) {
        if (account.empty()) {
            continue;
        }
        if (auto c = canonical_path(account); c && util::path_components(c->native()) == root_parts) {
            return true;
        }
    }
    return false;
}

} // namespace

platform::KvStore& open_store(App& app)
{
    return settings(app).store;
}

bool read_bool(App& app, std::string_view key, bool fallback)
{
    auto v = open_store(app).get(key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string read_string(App& app, std::string_view key)
{
    auto v = open_store(app).get(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

util::Json load_config(App& app)
{
    std::string root = dropbox_root(app);
    util::Json config = util::Json::object();
    config["serviceId"] = read_string(app, "serviceId");
    config["dropboxRoot"] = root;
    config["dropboxRootConfirmed"] = dropbox_root_confirmed(app);
    config["dropboxRootMatchesApp"] = matches_dropbox_client(app, root);
    config["dropboxAppPaths"] = dropbox_info_paths(app);
    config["importRoot"] = read_string(app, "importRoot");
    config["outputFolder"] = read_string(app, "outputFolder");
    config["editorEnabled"] = read_bool(app, "editorEnabled", false);
    config["autoEnhanceEnabled"] = read_bool(app, "autoEnhanceEnabled", false);
    config["iphoneEnabled"] = read_bool(app, "iphoneEnabled", true);
    config["ejectAfterImport"] = read_bool(app, "ejectAfterImport", true);
    config["qcEnabled"] = read_bool(app, "qcEnabled", false);
    config["lrEditorEnabled"] = read_bool(app, "lrEditorEnabled", true);
    config["lrQcEnabled"] = read_bool(app, "lrQcEnabled", true);
    config["skyReplacementEnabled"] = read_bool(app, "skyReplacementEnabled", true);
    config["lightroomStepSkipped"] = read_bool(app, "lightroomStepSkipped", false);
    return config;
}

std::string api_key(App& app)
{
    move_legacy_key(app);
    auto key = app.secrets().get(k_key_account);
    if (key && *key) {
        return **key;
    }
    return settings(app).unmoved_key.value_or("");
}

void set_api_key(App& app, std::string_view key)
{
    move_legacy_key(app);
    settings(app).unmoved_key.reset();
    // A key left in the file for want of a lasting secret store is the old account's: a
    // sign-in or sign-out replaces it, and it must not come back at the next launch.
    open_store(app).erase("apiKey");
    auto done = key.empty() ? app.secrets().erase(k_key_account) : app.secrets().set(k_key_account, key);
    if (!done) {
        util::log("signin", "could not store the API key: {}", done.error());
    }
}

std::string email(App& app)
{
    return read_string(app, "email");
}

void set_email(App& app, std::string_view value)
{
    open_store(app).set("email", std::string(value));
}

bool has_auto_enhance_key(App& app)
{
    return read_bool(app, "hasAutoEnhanceKey", false);
}

void set_has_auto_enhance_key(App& app, bool value)
{
    open_store(app).set("hasAutoEnhanceKey", value);
}

bool qc_enabled(App& app)
{
    return read_bool(app, "qcEnabled", false);
}

bool flag_default_on(App& app, std::string_view key)
{
    return read_bool(app, key, true);
}

bool eject_after_import(App& app)
{
    return read_bool(app, "ejectAfterImport", true);
}

void set_value(App& app, std::string_view key, util::Json value)
{
    open_store(app).set(key, std::move(value));
}

std::string destination_root(App& app)
{
    if (names_other_service(app)) {
        return read_string(app, "outputFolder");
    }
    if (std::string import_root = read_string(app, "importRoot"); !import_root.empty()) {
        return import_root;
    }
    return dropbox_root(app);
}

std::string dropbox_root(App& app)
{
    if (std::string stored = read_string(app, "dropboxRoot"); !stored.empty()) {
        return stored;
    }
    if (auto accounts = dropbox_info_paths(app); !accounts.empty()) {
        return accounts.front();
    }
    const auto& home = app.paths().home;
    if (!home) {
        return {};
    }
    for (const fs::path& candidate : {*home / "Library" / "CloudStorage" / "Dropbox", *home / "Dropbox"}) {
        if (path_exists(candidate)) {
            return util::path_text(canonical_path(candidate).value_or(candidate));
        }
    }
    return {};
}

std::vector<std::string> dropbox_info_paths(App& app)
{
    const auto& home = app.paths().home;
    if (!home) {
        return {};
    }
    auto text = read_account_file(*home / ".dropbox" / "info.json");
    if (!text) {
        return {};
    }
    // The client's own file: a key it wrote twice counts once, as its last value.
    auto info = util::parse_json(*text, util::DuplicateKeys::last_wins);
    if (!info || !info->is_object()) {
        return {};
    }
    std::vector<std::string> found;
    for (const char* name : {"personal", "business"}) {
        const util::Json* account = util::find_member(*info, name);
        const util::Json* path = account ? util::find_member(*account, "path") : nullptr;
        if (path != nullptr && path->is_string() && path_exists(path->get<std::string>())) {
            found.push_back(path->get<std::string>());
        }
    }
    return found;
}

bool uses_import_root(App& app)
{
    return !names_other_service(app) && !read_string(app, "importRoot").empty();
}

bool dropbox_root_confirmed(App& app)
{
    if (names_other_service(app)) {
        return true;
    }
    return !read_string(app, "dropboxRoot").empty();
}

util::Status config_set(App& app, std::string_view key, const util::Json& value)
{
    if (std::find(k_settable.begin(), k_settable.end(), key) == k_settable.end()) {
        return util::fail(fmt::format("Invalid config key: {}", key));
    }
    if (is_folder_key(key)) {
        PALOMEX_TRY_STATUS(check_folder(app, value));
    }
    if (auto saved = open_store(app).set_and_save(key, value); !saved) {
        return util::fail(fmt::format("Couldn't save the setting: {}", saved.error()));
    }
    return {};
}

void flush(App& app)
{
    if (auto saved = open_store(app).flush(); !saved) {
        util::log("settings", "{}", saved.error());
    }
}

} // namespace services::config_store
