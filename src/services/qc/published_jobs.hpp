#pragma once

#include "services/qc/shoot_delivery.hpp"
#include "services/qc/shoot_export.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace services {
class App;
}

// An export of a shoot's picks kept in the job list as a "publishing" job, whoever asked for it
// (the panel or the service's publish queue), and the delivery that follows it written onto
// that job: what was exported and delivered stays on record until a newer export replaces it.
namespace services::photo_qc {

struct ExportJob {
    std::string id;
    std::string shoot;
    std::optional<std::string> booking_id;
    std::optional<std::string> collection;
    std::uint8_t min_stars = 2;
};

// The job of an export asked for from the panel: one per shoot, so that exporting it again
// replaces the last one.
std::string panel_export_job_id(const std::optional<std::string>& booking_id,
                                const std::optional<std::string>& collection);

// "{n} photos exported", else the script's last line.
std::string exported_summary(const ExportResult& result);
// "{n} photos delivered to the client", or "Delivered to the client" without a count.
std::string delivered_summary(std::optional<std::uint32_t> photos);

// Starts the job (running, "exporting the picks"), runs the export and finishes the job with
// its outcome: done with the summary and the export's folder, or failed with its sentence.
util::Result<ExportResult> export_as_job(App& app, const ExportJob& job);

// Writes a delivery that went through onto the export's job (done, its summary saying so).
void record_delivery(App& app, std::string_view job_id, std::optional<std::uint32_t> photos);

// The newest finished export of a booking on record, if any.
std::optional<std::string> last_export_of(App& app, std::string_view booking_id);

// Whether a delivery's answer says the photos reached the client.
bool reached_client(const DeliverResult& answer);

} // namespace services::photo_qc
