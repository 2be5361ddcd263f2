#pragma once

#include "util/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The user's secret store, holding one secret per account name (the API key).
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored secret, none when there is no item.
    virtual util::Result<std::optional<std::string>> get(std::string_view account) = 0;
    // Creates the item or replaces its secret.
    virtual util::Status set(std::string_view account, std::string_view secret) = 0;
    // Deletes the item; deleting a missing item succeeds.
    virtual util::Status erase(std::string_view account) = 0;
    // Whether what it holds outlives this process; false for secrets kept in memory only (also
    // once the Secret Service has stopped answering and memory stands in for it).
    virtual bool keeps_beyond_this_run() const { return true; }
};

// Secrets held in this process only.
std::unique_ptr<SecretStore> make_memory_secret_store();

// The desktop's Secret Service. Where none answers, secrets live in memory for this run and
// one line says so; they are never written to a plain file.
std::unique_ptr<SecretStore> make_system_secret_store();

} // namespace platform
