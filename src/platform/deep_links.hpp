#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Links of the application's own scheme ("palomexhq://…"). The desktop starts a new process
// for each one it opens (through the scheme handler); a process that finds the application
// already running hands its links over a Unix socket that only this user can reach, and exits.
namespace platform {

inline constexpr std::string_view k_link_scheme = "palomexhq";
inline constexpr std::string_view k_link_socket_name = "deep-links.sock";
inline constexpr std::string_view k_instance_lock_name = "palomex.lock";

// One application per user and data folder: takes the lock file in the data folder and holds
// it for the rest of the process's life. Answers false when another process holds it; fails
// when the lock file cannot be opened.
util::Result<bool> hold_instance_lock(const std::filesystem::path& data_folder);

// True for a command-line argument that is a link of the application's scheme.
bool is_app_link(std::string_view argument);

// Receives handed-over links on its own thread and passes each report (a JSON array of URL
// texts) to `deliver`.
class DeepLinkListener {
  public:
    using Deliver = std::function<void(util::Json urls)>;

    // Listens at the path with the socket file's mode 0600. A socket left by a process that
    // ended is replaced; fails while another process listens there.
    static util::Result<std::unique_ptr<DeepLinkListener>> start(const std::filesystem::path& socket_path,
                                                                 Deliver deliver);
    ~DeepLinkListener();
    DeepLinkListener(const DeepLinkListener&) = delete;
    DeepLinkListener& operator=(const DeepLinkListener&) = delete;

  private:
    struct Impl;
    explicit DeepLinkListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Hands the links to the process listening at the path and waits for it to take them; fails
// when none listens or it does not answer. No links at all asks it to show its window.
util::Status hand_over_links(const std::filesystem::path& socket_path, const std::vector<std::string>& urls);

} // namespace platform
