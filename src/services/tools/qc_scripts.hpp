#pragma once

#include "services/tools/path_rename.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {
class App;
}

// The QC scripts and the plug-in's files as the service hands them out: one bundle, checked
// whole before anything is written, swapped in for the live set in one rename.
namespace services::qc_scripts {

// One script or text file of a bundle.
struct RemoteFile {
    std::string path;
    std::string content;
    std::string sha256;
};

// One image of the plug-in.
struct RemoteAsset {
    std::string path;
    std::string base64;
    std::string sha256;
};

struct Manifest {
    std::string version;
    std::vector<RemoteFile> files;
    std::vector<RemoteAsset> assets;
};

// The largest reply taken (4 MiB); reading stops past it.
inline constexpr std::size_t k_max_bundle_bytes = 4 * 1024 * 1024;

// The reply header that carries Base64 of the bundle's Ed25519 signature.
inline constexpr const char* k_signature_header = "x-bundle-signature";

// The reply read strictly: a key given twice, a missing key or a value of the wrong type
// fails with the JSON reader's explanation; other keys are ignored.
util::Result<Manifest> parse_manifest(std::string_view body);

// What a bundle's signature covers: "palomex-qc-scripts\n" and the SHA-256 of the reply's body
// in lower-case hex, so that no other signed statement of the same key passes for a bundle.
std::string signed_statement(std::string_view body);

struct FetchSettings {
    std::string origin;
    std::string api_key;
    // Base64 of the key the bundle must be signed with; empty when the build carries none.
    std::string public_key;
    // Only an https origin is asked (the rule of a release build).
    bool https_only = true;
    std::chrono::milliseconds timeout{30'000};
};

// The settings of this application: its origin and bundle key, https only in a release build.
FetchSettings fetch_settings(const App& app, std::string api_key);

// One request for the bundle; none when the service has none (404).
util::Result<std::optional<Manifest>> fetch_manifest(const FetchSettings& settings);

// A reply's body read as a bundle: with a key, its signature (the reply's header) is checked on
// the body's bytes before anything of it is read.
util::Result<Manifest> read_bundle(std::string_view body, const std::optional<std::string>& signature,
                                   std::string_view public_key);

// Every file of the bundle checked, as an update checks them before its first write: their
// paths, their Base64 and their digests, and that "run-qc.py" is among them.
util::Status check_manifest(const Manifest& manifest);

// One update attempt: none when there was nothing to do, else the version now installed.
util::Result<std::optional<std::string>> update_scripts(App& app, const RenamePath& rename = rename_path);

// The update thread: an attempt at once and then one a day after the last one ended, a failure
// logged; `sleep` answers false when the application goes away, and the thread ends then.
void script_update_thread(App& app);
void script_update_thread(App& app, const std::function<bool(std::chrono::seconds)>& sleep);

// The downloaded copy of the QC scripts: "qc-scripts" in the application data folder, or that
// name under the working folder when the data folder is not known.
std::filesystem::path scripts_root(const App& app);

enum class SwapRecovery { nothing, previous, incoming };

// For the start, before any script runs: when a process ended inside the swap of an update and
// left no live set, the set it had moved aside is put back, or else a staged set whose every
// file was written (its ".version", run-qc.py, and with a key its signature mark) is put in
// place. Says which it did; a live set is never touched, and once there is one, the staged set
// and the replaced set an update left beside it are removed.
SwapRecovery recover_interrupted_swap(const App& app, const RenamePath& rename = rename_path);

// Whether some path's last component is "run-qc.py".
bool has_run_qc(const std::vector<std::string>& paths);

// Whether the downloaded copy came from a bundle whose signature was checked with the key this
// build carries. Code from it (the scripts, the Lightroom plug-in) is used only then; a build
// without a key uses the shipped copies alone.
bool bundle_verified(const App& app);

// A script's path: a file name, or "lrplugin/" and one, of more than three characters of ASCII
// letters, digits, ".", "_" and "-", ending in ".py", ".lua", ".jsx" or the classifier script's
// extension.
bool script_path_allowed(std::string_view path);

// An asset's path: "lrplugin/" and a file name of at least five such characters, ending in
// ".png" and not beginning with ".".
bool asset_path_allowed(std::string_view path);

// An asset's Base64: the standard alphabet, white space skipped, the first "=" ending it, left
// over bits dropped; none at any other character.
std::optional<std::string> decode_base64(std::string_view text);

// The text in double quotes, with backslash, double quote and control characters escaped.
std::string quote_text(std::string_view text);

// Whether a version can be ordered: numbers separated by ".", "-" or "_" (a leading "v"
// allowed), optionally followed by the tag of a release before them: letters and a number
// ("1.0-rc1", "2.1.beta2", "3b").
bool version_readable(std::string_view version);

// Whether a bundle version comes before the installed one. Numbers compare by value, a missing
// one counts as 0; a tagged version comes before the same numbers untagged, and tags compare by
// their letters, then their number ("1.0-alpha" < "1.0-beta2" < "1.0-rc1" < "1.0-rc2" < "1.0" <
// "2.0"). False when either cannot be ordered.
bool version_older(std::string_view candidate, std::string_view installed);

} // namespace services::qc_scripts
