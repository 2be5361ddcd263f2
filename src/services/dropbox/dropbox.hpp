#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace services {
class App;
}

// The user's Dropbox client: frozen while an import copies, and asked whether a copied file
// has reached the cloud. On this system the client is the user's own `dropbox` daemon in the
// Dropbox install folder; its command socket answers for files.
namespace services::dropbox {

// Where the client lives for this user.
struct DropboxPlaces {
    // The daemon is a program named "dropbox" anywhere below this folder.
    std::filesystem::path install_dir;
    std::filesystem::path command_socket;
    // The processes an import froze, so that exactly they are let go later, also by a later
    // start-up after a crash. None without a data folder: then nothing is frozen.
    std::optional<std::filesystem::path> pause_record;
};

inline constexpr const char* k_pause_record_name = "dropbox-paused.json";

// "~/.dropbox-dist", "~/.dropbox/command_socket" and the record in the data folder.
DropboxPlaces places(const App& app);

// The running daemons of this user: processes of this user whose executable is a program named
// "dropbox" below the install folder.
std::vector<pid_t> find_clients(const std::filesystem::path& install_dir);

// The executable a process runs; none when it can't be read (another user's, or gone).
std::optional<std::filesystem::path> executable_of(pid_t pid);

// Any thread. The first pause of the running imports records the daemons (process id and
// executable) and then stops them; the last resume lets exactly the recorded ones go, each only
// when it still runs the recorded executable, and removes the record. Neither ever fails.
void pause(App& app);
void resume(App& app);

// Start-up and exit: lets go what the record names, as the last resume does. Nothing happens
// without a record.
void resume_recorded(const DropboxPlaces& places);

// The process is ending (a quit, a signal): lets go what the record names, as the last resume
// does, and keeps every later pause from freezing the client again, so that an import still
// running cannot leave it frozen behind the process. Any thread.
void resume_for_exit(App& app);

// Holds one pause for a scope: the resume runs however the scope is left.
class PauseScope {
  public:
    explicit PauseScope(App& app);
    ~PauseScope();
    PauseScope(const PauseScope&) = delete;
    PauseScope& operator=(const PauseScope&) = delete;
    void resume_now();

  private:
    App& m_app;
    bool m_held = true;
};

// What the client says of one file.
enum class CloudStatus {
    uploaded,  // up to date in the cloud
    waiting,   // synced, not up to date yet
    not_cloud, // outside the synced folder, or no client listening
    unknown,   // no usable answer
};

// Asks the daemon's command socket about one file, waiting at most `timeout` for the answer.
CloudStatus file_status(const std::filesystem::path& socket, const std::string& path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Why a folder the service names is no shoot folder inside Dropbox.
enum class FolderRefusal {
    no_dropbox,    // no Dropbox folder is known on this computer
    whole_dropbox, // the path, cleaned, comes to the Dropbox folder itself
    leads_out,     // followed through links, it leads out of the Dropbox folder
};

// The shoot folder a path of the service names: cleaned and joined under the Dropbox folder.
// A path that comes to the Dropbox folder itself, or leads out of it (through a link, one that
// leads nowhere yet included, or a path that cannot be followed), is refused, so that no script
// is ever set on the whole Dropbox or on another place. Each caller words the refusal.
std::expected<std::filesystem::path, FolderRefusal> shoot_folder(std::string_view dropbox_root,
                                                                 std::string_view relative);

} // namespace services::dropbox
