#pragma once

#include "services/tools/photo_qc.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// Exporting a shoot's picks through Lightroom with the QC scripts' "export-shoot.py".
namespace services::photo_qc {

inline constexpr std::string_view k_export_script = "export-shoot.py";

struct ExportResult {
    std::optional<std::string> collection;
    std::optional<std::uint32_t> eligible;
    std::optional<std::uint32_t> total;
    std::optional<std::string> destination;
    std::optional<std::uint32_t> exported;
    std::string message;

    bool operator==(const ExportResult&) const = default;
};

util::Json to_json(const ExportResult& result);

// What the script printed (standard output, then standard error, as bytes) read into a result;
// `message` is the last line that says anything, or empty when none does.
ExportResult read_export_output(std::string_view out, std::string_view err);

// Blocks until the script ends (it has no time-out: an export takes as long as Lightroom
// does). Fails before starting it without a Python, the script or a Lightroom plug-in that
// answers; a script that does not end well fails with its last line, else "Export failed.".
util::Result<ExportResult> export_shoot(App& app, std::uint8_t min_stars, bool dry_run,
                                        const std::optional<std::string>& collection);
// The same with the Python looked for along `search`.
util::Result<ExportResult> export_shoot(App& app, std::uint8_t min_stars, bool dry_run,
                                        const std::optional<std::string>& collection,
                                        const PythonSearch& search);

} // namespace services::photo_qc
