/*
 * Starts a thread that locks the tables and then fulfils a promise, whose future taken_within
 * waits on. The thread starts in the constructor, and the destructor waits for it however long the
 * locks take.
 */
#include "support/table_probe.hpp"

namespace testing_support {

TableProbe::TableProbe(services::AppState& s)
    : m_done(m_taken.get_future()), m_thread([this, &s] {
          {
              auto all = util::lock_in_order(s.booking_candidates, s.booking_files, s.scanned_files,
                                             s.unmatched_clusters, s.preview_cache, s.file_categories,
                                             s.shoot_categories, s.booking_folders, s.server_thumbs);
          }
          // Signalled after the inner block has released the locks, so a caller told "taken" can
          // lock a table itself at once.
          m_taken.set_value();
      })
{
}

TableProbe::~TableProbe()
{
    m_thread.join();
}

bool TableProbe::taken_within(std::chrono::milliseconds timeout)
{
    return m_done.wait_for(timeout) == std::future_status::ready;
}

} // namespace testing_support
