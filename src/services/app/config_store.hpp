#pragma once

#include "platform/kv_store.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The settings store "palomex-ingest.json" and the API key in the secret store: the only way
// into either. Every accessor may be called from any thread; a missing or wrongly typed
// value reads as the key's default, and string settings read as the empty text.
namespace services::config_store {

// The one shared store of the application, opened on first use.
platform::KvStore& open_store(App& app);

// The settings record the page shows (`AppConfig`), its 16 keys in order.
util::Json load_config(App& app);

// The API key; empty when signed out (or when the secret store cannot be read).
std::string api_key(App& app);
// Stores the key; the empty text signs out (deletes the item).
void set_api_key(App& app, std::string_view key);

std::string email(App& app);
void set_email(App& app, std::string_view email);
bool has_auto_enhance_key(App& app);
void set_has_auto_enhance_key(App& app, bool value);

bool qc_enabled(App& app);
// The key's boolean value, default true (`lrEditorEnabled`, `lrQcEnabled`, `skyReplacementEnabled`).
bool flag_default_on(App& app, std::string_view key);
bool eject_after_import(App& app);

// Reading rules for any key.
bool read_bool(App& app, std::string_view key, bool fallback);
std::string read_string(App& app, std::string_view key);

// Stores the value unchanged, without any test.
void set_value(App& app, std::string_view key, util::Json value);

// Where imported shoots go: `outputFolder` for another service, else `importRoot` when set,
// else the Dropbox folder.
std::string destination_root(App& app);
// The Dropbox folder: the stored choice, else the Dropbox client's first account folder,
// else "~/Library/CloudStorage/Dropbox" or "~/Dropbox" when one exists; empty when none.
std::string dropbox_root(App& app);
// The Dropbox client's account folders that exist, `personal` before `business`.
std::vector<std::string> dropbox_info_paths(App& app);
bool uses_import_root(App& app);
bool dropbox_root_confirmed(App& app);

// The `config_set` command: one of the 13 user settings, folder settings checked first.
util::Status config_set(App& app, std::string_view key, const util::Json& value);

// Writes a pending change now.
void flush(App& app);

} // namespace services::config_store
