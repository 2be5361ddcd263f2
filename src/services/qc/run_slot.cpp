/*
 * Tests and sets one flag in the application's state; a move hands on the duty to clear it, so
 * only the last owner does.
 */
#include "services/qc/run_slot.hpp"

#include "services/app/app.hpp"
#include "services/jobs/qc_runs.hpp"

#include <algorithm>
#include <utility>

namespace services::photo_qc {

std::optional<RunSlot> RunSlot::take(App& app)
{
    // Stays locked while the runs are searched, so two starts cannot both find the slot free.
    auto taken = app.qc_state().slot_taken.lock();
    if (*taken) {
        return std::nullopt;
    }
    {
        auto runs = app.qc_state().runs.lock();
        if (std::any_of(runs->begin(), runs->end(),
                        [](const QcRun& run) { return run.status == QcRunStatus::running; })) {
            return std::nullopt;
        }
    }
    *taken = true;
    return RunSlot(app);
}

RunSlot::RunSlot(RunSlot&& other) noexcept : m_app(std::exchange(other.m_app, nullptr)) {}

RunSlot::~RunSlot()
{
    if (m_app != nullptr) {
        m_app->qc_state().slot_taken.replace(false);
    }
}

} // namespace services::photo_qc
