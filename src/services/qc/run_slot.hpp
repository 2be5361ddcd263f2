#pragma once

#include <optional>

namespace services {
class App;
}

namespace services::photo_qc {

// The one run slot of this Mac: at most one QC or in-house run has a child at a time. A start
// takes the slot at its first check and keeps it through every wait of the start (the cloud
// wait may last twenty minutes), so a second start meanwhile is refused. Letting the slot go
// frees it again; once the run is recorded as running, that record holds the run's place, so the
// start lets the slot go then, and on every failure before it.
class RunSlot {
  public:
    // Any thread: the slot, or none while a run is recorded as running or another start holds it.
    static std::optional<RunSlot> take(App& app);

    RunSlot(RunSlot&& other) noexcept;
    RunSlot& operator=(RunSlot&&) = delete;
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
    ~RunSlot();

  private:
    explicit RunSlot(App& app) : m_app(&app) {}
    App* m_app;
};

} // namespace services::photo_qc
