/*
 * Keeps one secret per account name, either in the desktop's Secret Service through libsecret or
 * in a map in this process. The libsecret store owns a map store from the start and passes calls
 * to it once a library call has reported an error; the call that failed is answered from the map
 * too. The switch is one-way for the life of the object. Secrets already in the service are not
 * copied over, so afterwards a lookup finds only what was set since.
 */
#include "platform/secret_store.hpp"

#include "util/log.hpp"

#include <libsecret/secret.h>
#include <map>
#include <mutex>

namespace platform {

namespace {

class MemorySecretStore final : public SecretStore {
  public:
    util::Result<std::optional<std::string>> get(std::string_view account) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_items.find(std::string(account));
        // A missing item is a successful answer without a value, which callers can tell from an
        // error.
        if (it == m_items.end()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(it->second);
    }
    util::Status set(std::string_view account, std::string_view secret) override
    {
        std::lock_guard lock(m_mutex);
        m_items[std::string(account)] = std::string(secret);
        return {};
    }
    util::Status erase(std::string_view account) override
    {
        std::lock_guard lock(m_mutex);
        m_items.erase(std::string(account));
        return {};
    }
    bool keeps_beyond_this_run() const override { return false; }

  private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_items;
};

const SecretSchema* palomex_schema()
{
    // Built once, on first use; being static, its address stays valid for the calls that receive
    // it. The entry with a null name ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "io.palomexhq.vezedovi";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Takes ownership of the error: the message is copied out before the error is freed, so the caller
// must not use it afterwards. A null error gives "unknown error".
std::string take_error(GError* error)
{
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

// The Secret Service, with this run's memory as the fallback once it fails to answer.
class LibsecretStore final : public SecretStore {
  public:
    util::Result<std::optional<std::string>> get(std::string_view account) override
    {
        if (in_memory()) {
            return m_memory->get(account);
        }
        GError* error = nullptr;
        std::string name(account);
        // Attributes are passed as name and value pairs, ended by the closing nullptr. A null
        // result without an error means that no item matched.
        gchar* secret =
            secret_password_lookup_sync(palomex_schema(), nullptr, &error, "account", name.c_str(), nullptr);
        if (error != nullptr) {
            fall_back(take_error(error));
            return m_memory->get(account);
        }
        if (secret == nullptr) {
            return std::optional<std::string>();
        }
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
    }

    util::Status set(std::string_view account, std::string_view secret) override
    {
        if (in_memory()) {
            return m_memory->set(account, secret);
        }
        GError* error = nullptr;
        std::string name(account);
        std::string value(secret);
        secret_password_store_sync(palomex_schema(), SECRET_COLLECTION_DEFAULT, "Palomex", value.c_str(),
                                   nullptr, &error, "account", name.c_str(), nullptr);
        if (error != nullptr) {
            fall_back(take_error(error));
            return m_memory->set(account, secret);
        }
        return {};
    }

    util::Status erase(std::string_view account) override
    {
        if (in_memory()) {
            return m_memory->erase(account);
        }
        GError* error = nullptr;
        std::string name(account);
        // The result, whether something was removed, is ignored because a missing item is no
        // failure; only the error counts.
        secret_password_clear_sync(palomex_schema(), nullptr, &error, "account", name.c_str(), nullptr);
        if (error != nullptr) {
            fall_back(take_error(error));
            return m_memory->erase(account);
        }
        return {};
    }

    bool keeps_beyond_this_run() const override { return !in_memory(); }

  private:
    bool in_memory() const
    {
        std::lock_guard lock(m_mutex);
        return m_fell_back;
    }

    void fall_back(const std::string& why)
    {
        // The mutex is not recursive, so the caller must not hold it. Several threads can fail at
        // the same time; the flag lets just the first one log.
        std::lock_guard lock(m_mutex);
        if (!m_fell_back) {
            m_fell_back = true;
            util::log("signin",
                      "no Secret Service answers ({}); the API key is kept in memory for this run only", why);
        }
    }

    mutable std::mutex m_mutex;
    bool m_fell_back = false;
    std::unique_ptr<SecretStore> m_memory = make_memory_secret_store();
};

} // namespace

std::unique_ptr<SecretStore> make_memory_secret_store()
{
    return std::make_unique<MemorySecretStore>();
}

std::unique_ptr<SecretStore> make_system_secret_store()
{
    return std::make_unique<LibsecretStore>();
}

} // namespace platform
