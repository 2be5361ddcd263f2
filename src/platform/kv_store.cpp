#include "platform/kv_store.hpp"

#include "util/file.hpp"
#include "util/log.hpp"

namespace platform {

KvStore::KvStore(std::optional<std::filesystem::path> file, std::chrono::milliseconds debounce)
    : m_file(std::move(file)), m_debounce(debounce)
{
    if (m_file) {
        if (auto text = util::read_file(*m_file)) {
            auto parsed = util::Json::parse(*text, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) {
                m_values = std::move(parsed);
            }
        }
    }
    m_saver = std::thread([this] { saver_loop(); });
}

KvStore::~KvStore()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_saver.join();
    flush();
}

std::optional<util::Json> KvStore::get(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(std::string(key));
    if (it == m_values.end()) {
        return std::nullopt;
    }
    return *it;
}

void KvStore::set(std::string_view key, util::Json value)
{
    {
        std::lock_guard lock(m_mutex);
        m_values[std::string(key)] = std::move(value);
    }
    mark_dirty();
}

void KvStore::erase(std::string_view key)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_values.erase(std::string(key)) == 0) {
            return;
        }
    }
    mark_dirty();
}

void KvStore::mark_dirty()
{
    {
        std::lock_guard lock(m_mutex);
        m_dirty = true;
        m_due = std::chrono::steady_clock::now() + m_debounce;
    }
    m_wake.notify_all();
}

void KvStore::flush()
{
    // Holding the writer's lock from the snapshot to the rename keeps an older snapshot from
    // landing after a newer one.
    std::lock_guard writing(m_write_mutex);
    util::Json snapshot;
    {
        std::lock_guard lock(m_mutex);
        if (!m_dirty) {
            return;
        }
        m_dirty = false;
        snapshot = m_values;
    }
    write_snapshot(snapshot);
}

void KvStore::saver_loop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_dirty) {
            m_wake.wait(lock, [this] { return m_dirty || m_stopping; });
            continue;
        }
        // Every change moves the due time, so a burst is written once.
        if (m_wake.wait_until(lock, m_due, [this] { return m_stopping; })) {
            break;
        }
        if (m_dirty && std::chrono::steady_clock::now() >= m_due) {
            lock.unlock();
            flush();
            lock.lock();
        }
    }
}

void KvStore::write_snapshot(const util::Json& snapshot)
{
    if (!m_file) {
        return;
    }
    if (auto written = util::write_record_atomic(*m_file, util::dump_json(snapshot, 2)); !written) {
        util::log("settings", "{}", written.error());
    }
}

} // namespace platform
