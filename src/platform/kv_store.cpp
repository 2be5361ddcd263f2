/*
 * Keeps the settings object in memory and saves it from a background thread. Changes go into
 * m_values under m_mutex and set a due time; saver_loop sleeps until then and calls flush, which
 * writes a copy without holding m_mutex, so readers don't wait for the disk. Where both locks are
 * held, m_write_mutex is taken first, and keeping that order prevents a deadlock. The constructor
 * loads the file before the thread starts, and the destructor joins the thread before the last
 * flush.
 */
#include "platform/kv_store.hpp"

#include "util/file.hpp"
#include "util/log.hpp"

#include <cerrno>
#include <cstring>
#include <date/date.h>
#include <fmt/core.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Why the file's content is no settings record, none when it is one.
std::optional<std::string> unreadable(const fs::path& file, util::Json& values)
{
    struct stat st {};
    // Only a file that isn't there counts as an empty store. Other stat failures go on to the
    // read, so that its error can become the reason.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    auto text = util::read_file(file);
    if (!text) {
        return text.error();
    }
    auto parsed = util::parse_json(*text, util::DuplicateKeys::last_wins);
    if (!parsed) {
        return fmt::format("it is no JSON ({})", parsed.error());
    }
    if (!parsed->is_object()) {
        return std::string("it holds no JSON object");
    }
    // The caller's object is touched only here, after the checks have passed, so a failed read
    // leaves the store's empty object in place.
    values = std::move(*parsed);
    return std::nullopt;
}

// Finds a free name beside the file, since rename would silently replace an older copy. When the
// stamped name is taken, the loop tries it with "-2", then "-3". symlink_status doesn't follow
// links, so a dangling link counts as taken too.
fs::path aside_name(const fs::path& file)
{
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    fs::path aside = file;
    aside += date::format(".bad-%Y%m%dT%H%M%SZ", now);
    for (int n = 2; fs::symlink_status(aside).type() != fs::file_type::not_found; ++n) {
        aside = file;
        aside += date::format(".bad-%Y%m%dT%H%M%SZ", now) + fmt::format("-{}", n);
    }
    return aside;
}

} // namespace

KvStore::KvStore(std::optional<std::filesystem::path> file, std::chrono::milliseconds debounce)
    : m_file(std::move(file)), m_debounce(debounce)
{
    if (m_file) {
        open_file();
    }
    m_saver = std::thread([this] { saver_loop(); });
}

void KvStore::open_file()
{
    auto why = unreadable(*m_file, m_values);
    if (!why) {
        return;
    }
    // The user's settings must not vanish under the next save: keep the file whole, aside.
    fs::path aside = aside_name(*m_file);
    if (::rename(m_file->c_str(), aside.c_str()) != 0) {
        std::string failure = std::strerror(errno);
        util::log("settings", "{} can't be read ({}) nor moved aside ({}); settings changes won't be saved",
                  util::path_text(*m_file), *why, failure);
        m_blocked = fmt::format("the settings file can't be read nor moved aside: {}", failure);
        return;
    }
    util::log("settings", "{} couldn't be read ({}); it was moved to {} and the settings start afresh",
              util::path_text(*m_file), *why, util::path_text(aside));
}

KvStore::~KvStore()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the saver can't miss it between testing its condition and going
        // to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_saver.join();
    // A stopped saver leaves without writing, so a change still inside its debounce interval is
    // written here.
    if (auto saved = flush(); !saved) {
        util::log("settings", "{}", saved.error());
    }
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

util::Status KvStore::flush()
{
    // Holding the writer's lock from the snapshot to the rename keeps an older snapshot from
    // landing after a newer one.
    std::lock_guard writing(m_write_mutex);
    util::Json snapshot;
    {
        std::lock_guard lock(m_mutex);
        if (!m_dirty) {
            return {};
        }
        // Cleared together with the copy: a change made during the write sets the flag again and
        // isn't taken for saved.
        m_dirty = false;
        snapshot = m_values;
    }
    auto written = write_snapshot(snapshot);
    if (!written) {
        std::lock_guard lock(m_mutex);
        m_dirty = true;
    }
    return written;
}

util::Status KvStore::set_and_save(std::string_view key, util::Json value)
{
    std::lock_guard writing(m_write_mutex);
    std::optional<util::Json> before;
    util::Json snapshot;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_values.find(std::string(key)); it != m_values.end()) {
            before = *it;
        }
        m_values[std::string(key)] = std::move(value);
        // The snapshot carries earlier unsaved changes too. If their due time still comes, flush
        // finds the flag clear and returns.
        m_dirty = false;
        snapshot = m_values;
    }
    auto written = write_snapshot(snapshot);
    if (!written) {
        std::lock_guard lock(m_mutex);
        if (before) {
            m_values[std::string(key)] = std::move(*before);
        } else {
            m_values.erase(std::string(key));
        }
        // Other changes in the snapshot stay pending for the next save.
        m_dirty = true;
    }
    return written;
}

void KvStore::saver_loop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_due) {
            m_wake.wait(lock, [this] { return m_due || m_stopping; });
            continue;
        }
        // Every change moves the due time, so a burst is written once.
        if (m_wake.wait_until(lock, *m_due, [this] { return m_stopping; })) {
            break;
        }
        // The due time may have moved during the wait. With a 500 ms debounce and changes at 0 and
        // 300 ms, a wait that ends at 500 finds 800 here and goes round again.
        if (m_due && std::chrono::steady_clock::now() >= *m_due) {
            // A save that fails is tried again with the next change, not over and over.
            m_due.reset();
            // flush locks m_mutex itself, so it must be free here. The due time is cleared before
            // that, so one set by a change during the write survives.
            lock.unlock();
            if (auto saved = flush(); !saved) {
                util::log("settings", "{}", saved.error());
            }
            lock.lock();
        }
    }
}

util::Status KvStore::write_snapshot(const util::Json& snapshot)
{
    if (!m_file) {
        return {};
    }
    if (m_blocked) {
        return util::fail(*m_blocked);
    }
    return util::write_record_atomic(*m_file, util::dump_json(snapshot, 2));
}

} // namespace platform
