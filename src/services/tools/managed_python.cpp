/*
 * Builds a private Python in stages and swaps it into the data folder once it has passed its
 * checks. A setup downloads and hashes the archive, unpacks it into a staging folder, installs the
 * locked packages there, fetches the model, tries the imports, writes a stamp and renames the tree
 * into place; a failing stage ends the run. Long stages run as children that write to a log file,
 * polled so that a progress rule can update the status record. The configuration and that record
 * are per-application state, each behind its own lock.
 */
#include "services/tools/managed_python.hpp"

#include "services/app/app.hpp"
#include "services/tools/photo_qc.hpp"
#include "services/updates/update_signature.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fmt/core.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace services::managed_python {

namespace {

constexpr std::size_t k_detail_characters = 300;

// A configuration and the digest of its lock text, made together and then immutable, so a reader
// can't pair one configuration with another's digest.
struct LoadedConfig {
    ManagedPythonConfig config;
    std::string lock_digest;
};

// The configuration of one application and its setups' record.
struct ManagedPythonState {
    // Guards the pointer only. What it points at is const, so callers keep using their shared_ptr
    // after the lock is released, even if set_config swaps in another.
    std::mutex config_mutex;
    std::shared_ptr<const LoadedConfig> loaded;
    util::Guarded<ManagedPythonStatus> status;
};

std::shared_ptr<const LoadedConfig> load(ManagedPythonConfig config)
{
    std::string digest = updater::sha256_hex(config.lock_text);
    return std::make_shared<const LoadedConfig>(LoadedConfig{std::move(config), std::move(digest)});
}

std::shared_ptr<const LoadedConfig> loaded(App& app)
{
    auto& state = app.state<ManagedPythonState>();
    std::lock_guard lock(state.config_mutex);
    // The built-in configuration is loaded on first use, under the lock, so two threads asking at
    // once don't both build it, and one given to set_config earlier is kept.
    if (!state.loaded) {
        state.loaded = load(built_in_config());
    }
    return state.loaded;
}

bool regular_file_at(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Upper-case digits are refused because digests are later compared as plain text: "AB" would never
// equal a computed "ab".
bool lower_hex(std::string_view text, std::size_t digits)
{
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether the build carries every fact a setup needs.
bool complete(const ManagedPythonConfig& config)
{
    // The emptiness test matters because all_of is true for an empty list, which would let a
    // configuration without model files pass.
    bool files = !config.model_files.empty() &&
                 std::all_of(config.model_files.begin(), config.model_files.end(), [](const auto& file) {
                     return !file.first.empty() && lower_hex(file.second, 64);
                 });
    return !config.archive_url.empty() && config.archive_size > 0 && lower_hex(config.archive_sha256, 64) &&
           !config.lock_text.empty() && !config.model_repo.empty() && lower_hex(config.model_revision, 40) &&
           files && !config.curl.empty() && !config.tar.empty();
}

// A missing file counts as 0 bytes, which suits progress polling before curl has created its
// output.
std::uint64_t file_size_or_zero(const fs::path& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Reads errno, so it has to be called straight after the failing system call, before another call
// can overwrite it.
std::string system_error_text()
{
    return std::strerror(errno);
}

// The system's reason from a runner's "{program}: {reason}".
std::string start_reason(std::string_view failure, std::string_view program)
{
    // With the program "/usr/bin/tar", "/usr/bin/tar: Permission denied" becomes "Permission
    // denied"; text without that prefix is returned whole.
    std::string prefix = fmt::format("{}: ", program);
    if (failure.starts_with(prefix)) {
        failure.remove_prefix(prefix.size());
    }
    return std::string(failure);
}

std::string step_failure(std::string_view step, std::string_view detail)
{
    return fmt::format("Couldn't {}: {}", step, detail);
}

// A folder of the setup that only this user may enter and that is no link planted in its place.
// Fails with the system's explanation.
util::Status private_work_folder(const fs::path& folder)
{
    std::error_code ec;
    // A link is removed first, since mkdir would report EEXIST for it and the later steps would be
    // dealing with the link's target.
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        fs::remove(folder, ec);
    }
    PALOMEX_TRY_STATUS(util::make_private_folders(folder.parent_path()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return util::fail(system_error_text());
    }
    // EEXIST only says that something has this name. The type is checked without following links,
    // so a plain file or a link that is still there fails as "not a directory".
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        return util::fail(std::strerror(ENOTDIR));
    }
    // mkdir's mode applies only to a folder it creates; one left by an earlier setup gets its
    // owner-only mode here.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
}

using ProgressRule = std::function<void(std::string_view log)>;

// The long steps' log: one file in a folder of this setup's own, emptied for each step.
class StepLog {
  public:
    explicit StepLog(util::PrivateFolder folder) : m_folder(std::move(folder)) {}

    fs::path path() const { return m_folder.path() / fmt::format("palomex-python-setup-{}.log", ::getpid()); }

  private:
    util::PrivateFolder m_folder;
};

// How a long step's child ended: its wait status and its log.
struct StepEnd {
    // This is the raw wait status, not an exit code. A child killed by a signal has no exit code,
    // so exit_code gives none and succeeded is false.
    int status = 0;
    std::string log;

    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::optional<int> exit_code() const
    {
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
};

// Starts one child with both outputs in the log, then alternates between looking for its end,
// handing the whole log so far to the progress rule, and sleeping. A child that ran and failed is
// still a successful result here; the caller judges its StepEnd. The failures returned are about
// opening the log, starting or waiting for the child, or the application quitting.
util::Result<StepEnd> run_watched_step(App& app, const StepLog& log, const PythonCommand& command,
                                       std::string_view step, const ProgressRule& progress,
                                       std::chrono::milliseconds poll,
                                       std::optional<std::uint64_t> max_file_bytes = std::nullopt)
{
    fs::path log_path = log.path();
    // O_TRUNC drops the previous step's text, so its errors can't be reported for this step, and
    // O_NOFOLLOW makes the open fail if the log's name is a link.
    util::UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        return util::fail(system_error_text());
    }
    // A duplicate shares the file offset with the original, so stdout and stderr follow each other
    // in the log; opening the file twice would let them overwrite one another. The minimum of 3
    // keeps the copy clear of the standard descriptors.
    util::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (!err.valid()) {
        return util::fail(system_error_text());
    }
    util::SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    options.env = command.env;
    options.stdout_fd = out.get();
    options.stderr_fd = err.get();
    options.end_with_starter = true;
    options.max_file_bytes = max_file_bytes;
    auto child = util::ChildProcess::start(options);
    // This process reads the log by its path, so it needs neither descriptor once the child has
    // been started, whether or not that worked.
    out.reset();
    err.reset();
    if (!child) {
        return util::fail(step_failure(step, start_reason(child.error(), command.program)));
    }
    int status = 0;
    while (true) {
        auto ended = child->try_wait();
        if (!ended) {
            return util::fail(ended.error());
        }
        // The outer value says whether the wait worked, the inner one whether the child has ended;
        // an empty inner value means that it is still running.
        if (*ended) {
            status = **ended;
            break;
        }
        if (auto text = util::read_file(log_path)) {
            progress(*text);
        }
        if (!app.sleep_for(poll)) {
            // The application is going away; the child goes with it (its handle kills it).
            return util::fail(step_failure(step, "Palomex quit before this step finished"));
        }
    }
    // Output written between the last poll and the child's end is picked up here, so the rule and
    // the failure text see the complete log. An unreadable log counts as empty.
    std::string text = util::read_file(log_path).value_or(std::string());
    progress(text);
    std::error_code ec;
    fs::remove(log_path, ec);
    return StepEnd{status, util::to_valid_utf8(text)};
}

util::Status run_long_step(App& app, const StepLog& log, const PythonCommand& command, std::string_view step,
                           const ProgressRule& progress, std::chrono::milliseconds poll)
{
    StepEnd end = PALOMEX_TRY(run_watched_step(app, log, command, step, progress, poll));
    if (end.succeeded()) {
        return {};
    }
    return util::fail(step_failure(step, failure_detail(end.log)));
}

// Runs the short steps, unpacking and the import check, which have no progress to show. The reason
// comes from the last line of stderr, which for a Python traceback is the line naming the
// exception.
util::Status run_step(const PythonCommand& command, std::string_view step)
{
    util::ProcessOptions options;
    options.program = command.program;
    options.args = command.args;
    options.env = command.env;
    auto result = util::run_process(options);
    if (!result) {
        return util::fail(step_failure(step, start_reason(result.error(), command.program)));
    }
    if (result->success()) {
        return {};
    }
    return util::fail(step_failure(step, last_output_line(util::to_valid_utf8(result->err))));
}

PythonCommand plain_command(std::string program, std::vector<std::string> args)
{
    return PythonCommand{std::move(program), std::move(args), {}};
}

// The three Python steps, pip, the model download and the import check, build their commands here,
// so they share the same clean environment and isolated arguments.
PythonCommand python_with(const fs::path& python, std::vector<std::string> args)
{
    PythonCommand command = clean_python_env(python.string());
    command.args = photo_qc::isolated_python_args(std::move(args));
    return command;
}

// Quotes text as a Python string literal for a program passed with -c: a"b becomes "a\"b", so a
// quote in a value can't end the literal early.
std::string python_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Follows the Hugging Face cache layout, in which "owner/name" is kept in "models--owner--name".
fs::path model_folder(App& app, const ManagedPythonConfig& config)
{
    std::string name = config.model_repo;
    std::string folder = "models--";
    for (char c : name) {
        folder += c == '/' ? std::string("--") : std::string(1, c);
    }
    return hf_hub_cache(app) / folder;
}

// The fetched model files, each as the pinned digest says, or none of them: a file that is not
// is removed with the bytes it points at, so that nothing unchecked stays to be loaded.
util::Status check_model_files(const fs::path& model, const ManagedPythonConfig& config)
{
    fs::path snapshot = model / "snapshots" / config.model_revision;
    bool all_match = true;
    for (const auto& [name, digest] : config.model_files) {
        // A file that is missing or unreadable gives no digest and counts as a mismatch, so one
        // absent file also leads to the removal of the others.
        auto actual = updater::file_sha256_hex(snapshot / name);
        if (!actual || *actual != digest) {
            all_match = false;
        }
    }
    if (all_match) {
        return {};
    }
    for (const auto& [name, digest] : config.model_files) {
        std::error_code ec;
        fs::path file = snapshot / name;
        if (fs::is_symlink(fs::symlink_status(file, ec))) {
            // The link has to be read before it is removed, as it is the only pointer here to the
            // stored bytes. A relative target such as "../../blobs/abc" starts from the link's own
            // folder, not from the working directory.
            fs::path target = fs::read_symlink(file, ec);
            if (!ec) {
                fs::remove(target.is_absolute() ? target : file.parent_path() / target, ec);
            }
        }
        fs::remove(file, ec);
    }
    return util::fail(step_failure("download the sky model", "the model files failed their checksum"));
}

// curl's answers for a resume the server would not take, and for a file over its limit (the
// announced length past --max-filesize, or a write past the file-size limit while it streams).
constexpr int k_curl_cannot_resume = 33;
constexpr int k_curl_too_large = 63;
constexpr int k_curl_write_failed = 23;

// Fetches the archive, continuing a partial file left by an earlier setup. Success says only that
// curl finished or that the size already fits; check_archive decides whether the bytes are right,
// so it has to follow.
util::Status download_python(App& app, const StepLog& log, const ManagedPythonConfig& config,
                             const fs::path& archive)
{
    std::error_code ec;
    // For an archive of 100 bytes, a file of 120 is deleted and fetched anew, one of 100 skips the
    // download, and one of 60 is continued from byte 60.
    if (fs::exists(archive, ec) && file_size_or_zero(archive) > config.archive_size) {
        fs::remove(archive, ec);
    }
    if (fs::exists(archive, ec) && file_size_or_zero(archive) >= config.archive_size) {
        return {};
    }
    const std::string size = std::to_string(config.archive_size);
    PythonCommand curl =
        plain_command(config.curl, {"--location", "--fail", "--silent", "--show-error", "--retry", "3",
                                    "--retry-delay", "2", "--max-filesize", size, "--continue-at", "-",
                                    "--output", archive.string(), config.archive_url});
    // Measures the file on disk, so a resumed download starts its progress from the bytes already
    // there instead of from zero.
    auto rule = [&](std::string_view) { set_done_bytes(app, file_size_or_zero(archive)); };
    // At most two rounds: the second begins only after a refused resume, and with started_over set
    // a second refusal falls through to the ordinary failure.
    for (bool started_over = false;; started_over = true) {
        // Never more on disk than the archive has: curl stops at the file-size limit.
        StepEnd end = PALOMEX_TRY(run_watched_step(app, log, curl, "download Python", rule,
                                                   config.poll_interval, config.archive_size));
        if (end.succeeded()) {
            return {};
        }
        auto code = end.exit_code();
        if (code == k_curl_cannot_resume && !started_over) {
            // A server that answers with the whole file cannot continue the part we have.
            util::log("managed_python", "the server can't resume the Python download; it starts over");
            fs::remove(archive, ec);
            continue;
        }
        // A write failure alone could also mean a full disk, so it counts as too large only when
        // the file has reached the archive's size. Otherwise the partial file stays for the next
        // setup to continue.
        if (code == k_curl_too_large ||
            (code == k_curl_write_failed && file_size_or_zero(archive) >= config.archive_size)) {
            fs::remove(archive, ec);
            return util::fail(fmt::format("The Python download was larger than its {} bytes, so it was "
                                          "stopped. It will be fetched again.",
                                          size));
        }
        return util::fail(step_failure("download Python", failure_detail(end.log)));
    }
}

util::Status check_archive(const ManagedPythonConfig& config, const fs::path& archive)
{
    std::string digest = PALOMEX_TRY(updater::file_sha256_hex(archive));
    // The damaged file has to go: with the full size it would make download_python skip the
    // download, and each later setup would fail here again.
    if (digest != config.archive_sha256) {
        std::error_code ec;
        fs::remove(archive, ec);
        return util::fail("The Python download was damaged. It will be fetched again.");
    }
    return {};
}

util::Status install_tools(App& app, const StepLog& log, const ManagedPythonConfig& config,
                           const fs::path& work, const fs::path& python)
{
    fs::path lock = work / "requirements.lock";
    PALOMEX_TRY_STATUS(util::write_private_file(lock, config.lock_text));
    fs::path cache = work / "pip-cache";
    // With --require-hashes pip refuses a package whose hash is not in the lock. The cache sits in
    // the work folder, so packages fetched before a failure can be reused by the next setup, and
    // its growth serves as the progress measure.
    PythonCommand pip =
        python_with(python, {"-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                             "--no-warn-script-location", "--progress-bar", "off", "--prefer-binary",
                             "--require-hashes", "--cache-dir", cache.string(), "-r", lock.string()});
    auto rule = [&](std::string_view text) {
        // The rule gets the whole log each time, so once pip has printed this line each later poll
        // takes this branch and the step doesn't fall back to downloading.
        if (text.find("Installing collected packages") != std::string_view::npos) {
            set_step(app, "Installing editing tools", k_tools_bytes);
        } else {
            // A cache of 100,000,000 bytes shows as 125,146,462; one of 300,000,000 is held at the
            // tools mark of 247,146,462, so this stage can't run into the model's share.
            set_done_bytes(app, std::min(k_python_bytes + dir_size(cache), k_tools_bytes));
        }
    };
    return run_long_step(app, log, pip, "install the editing tools", rule, config.poll_interval);
}

util::Status fetch_model(App& app, const StepLog& log, const ManagedPythonConfig& config,
                         const fs::path& python)
{
    // The patterns limit the download to three files. A name added to model_files has to be added
    // here too, or check_model_files won't find it in a fresh cache and will reject the whole
    // model.
    std::string program = fmt::format("from huggingface_hub import snapshot_download\n"
                                      "snapshot_download({}, revision={},\n"
                                      "allow_patterns=['config.json', 'preprocessor_config.json', "
                                      "'pytorch_model.bin'])",
                                      python_string(config.model_repo), python_string(config.model_revision));
    fs::path model = model_folder(app, config);
    auto rule = [&](std::string_view) {
        // Counts the blobs folder, where the hub cache keeps file contents; the snapshot holds
        // links to them. Blobs of 100,000,000 bytes show as 347,146,462.
        set_done_bytes(app, std::min(k_tools_bytes + dir_size(model / "blobs"), k_total_bytes));
    };
    PALOMEX_TRY_STATUS(run_long_step(app, log, python_with(python, {"-c", program}), "download the sky model",
                                     rule, config.poll_interval));
    return check_model_files(model, config);
}

util::Status put_in_place(const fs::path& data, const fs::path& fresh, const RenamePath& rename)
{
    fs::path live = data / "python";
    fs::path old = data / "python.old";
    std::error_code ec;
    // The link itself is examined, so even a dangling link named "python" counts as present and is
    // moved aside before the new tree takes its name.
    bool had_live = fs::exists(fs::symlink_status(live, ec));
    if (had_live) {
        if (auto moved = rename(live, old)) {
            return util::fail(move_aside_error(moved));
        }
    }
    if (auto placed = rename(fresh, live)) {
        // The Python that worked stays in use until a setup succeeds.
        if (had_live) {
            (void)rename(old, live);
        }
        return util::fail(put_in_place_error(placed));
    }
    return {};
}

} // namespace

void set_config(App& app, ManagedPythonConfig config)
{
    auto& state = app.state<ManagedPythonState>();
    // Hashing the lock text happens before the mutex is taken, so readers are held up only for the
    // pointer swap.
    auto fresh = load(std::move(config));
    std::lock_guard lock(state.config_mutex);
    state.loaded = std::move(fresh);
}

ManagedPythonConfig config(App& app)
{
    return loaded(app)->config;
}

bool carries_download_settings(App& app)
{
    return complete(loaded(app)->config);
}

util::Guarded<ManagedPythonStatus>& status_record(App& app)
{
    return app.state<ManagedPythonState>().status;
}

std::optional<fs::path> managed_python_dir(App& app)
{
    const auto& data = app.paths().app_data;
    if (!data) {
        return std::nullopt;
    }
    return *data / "python";
}

std::optional<fs::path> managed_python_bin(App& app)
{
    auto dir = managed_python_dir(app);
    if (!dir || !regular_file_at(*dir / "bin" / "python3")) {
        return std::nullopt;
    }
    return *dir / "bin" / "python3";
}

std::string lock_digest(App& app)
{
    return loaded(app)->lock_digest;
}

bool managed_python_up_to_date(App& app)
{
    auto bin = managed_python_bin(app);
    if (!bin) {
        return false;
    }
    // The stamp holds the digest of the lock the tree was built from, so an application carrying a
    // changed lock finds a mismatch and reports the Python as out of date.
    auto stamp = util::read_file(*managed_python_dir(app) / ".palomex-lock");
    return stamp && util::trim(*stamp) == lock_digest(app);
}

void write_python_path(App& app, std::string_view python)
{
    const auto& data = app.paths().app_data;
    if (!data) {
        return;
    }
    fs::path file = *data / "python_path.txt";
    std::string content = fmt::format("{}\n", python);
    // An unreadable or missing file gives no value here and falls through to the write.
    if (auto current = util::read_file(file); current && *current == content) {
        return;
    }
    (void)util::write_record_atomic(file, content);
}

void setup_thread(App& app)
{
    util::Status result;
    // An exception leaving a thread's function would end the whole process and would leave the
    // record marked as running, so it is turned into an ordinary failure.
    try {
        result = setup_managed_python(app);
    } catch (const std::exception& e) {
        result = util::fail(e.what());
    }
    auto record = status_record(app).lock();
    // The running flag and the outcome change under one lock, so a reader never sees a finished
    // setup without its result. Two failures in a row give a count of 2; a success sets it back to
    // 0.
    record->running = false;
    if (!result) {
        util::log("managed_python", "setup failed: {}", result.error());
        record->error = result.error();
        record->failure_count += 1;
        record->last_failure = app.clock().steady_now();
        return;
    }
    record->error.reset();
    record->failure_count = 0;
    record->last_failure.reset();
    record->done_bytes = k_total_bytes;
}

util::Status setup_managed_python(App& app, const RenamePath& rename)
{
    const auto& data_dir = app.paths().app_data;
    if (!data_dir) {
        return util::fail("Couldn't find Application Support");
    }
    const fs::path data = *data_dir;
    const ManagedPythonConfig config = loaded(app)->config;
    // Checked before anything is created or deleted, so a build without the settings leaves the
    // data folder as it was.
    if (!complete(config)) {
        return util::fail("This copy of Palomex was built without the editing tools' download settings.");
    }
    fs::path work = data / "python-setup";
    if (auto made = private_work_folder(work); !made) {
        return util::fail(fmt::format("Couldn't create {}: {}", util::path_text(work), made.error()));
    }
    std::error_code ec;
    // Clears the tree the previous swap moved aside. A rename can't replace a folder that has
    // contents, so a leftover one would block moving the current Python there.
    fs::remove_all(data / "python.old", ec);
    auto log_folder = util::PrivateFolder::create(util::system_temp_folder(), "palomex-python-setup-");
    if (!log_folder) {
        return util::fail(log_folder.error());
    }
    StepLog log(std::move(*log_folder));

    set_step(app, "Downloading Python", 0);
    fs::path archive = work / "cpython.tar.gz";
    PALOMEX_TRY_STATUS(download_python(app, log, config, archive));
    set_done_bytes(app, k_python_bytes);
    PALOMEX_TRY_STATUS(check_archive(config, archive));

    fs::path stage = work / "stage";
    // A stage left by a failed setup may be half unpacked or half installed, so it is rebuilt from
    // nothing, while the archive and the pip cache beside it are kept.
    fs::remove_all(stage, ec);
    if (auto made = private_work_folder(stage); !made) {
        return made;
    }
    PALOMEX_TRY_STATUS(run_step(plain_command(config.tar, {"-xzf", archive.string(), "-C", stage.string()}),
                                "unpack Python"));
    fs::path fresh = stage / "python";
    fs::path python = fresh / "bin" / "python3";
    // Catches an archive that unpacks without error but has another layout, before the later steps
    // try to run this program.
    if (!regular_file_at(python)) {
        return util::fail("The Python download didn't contain bin/python3");
    }

    set_step(app, "Downloading editing tools", k_python_bytes);
    PALOMEX_TRY_STATUS(install_tools(app, log, config, work, python));
    set_step(app, "Downloading the sky model", k_tools_bytes);
    PALOMEX_TRY_STATUS(fetch_model(app, log, config, python));
    set_step(app, "Checking", k_total_bytes);
    // Importing the packages shows that they load together in this tree, including their native
    // libraries, which a finished pip run doesn't prove. It comes before the swap, so a failure
    // leaves the Python in use untouched.
    PALOMEX_TRY_STATUS(
        run_step(python_with(python, {"-c", "import cv2, numpy, PIL, scipy, rawpy, torch, transformers, "
                                            "anthropic, pymobiledevice3"}),
                 "check the editing tools"));

    // Written into the staged tree after the checks, so that the stamp arrives with the same
    // rename as the Python it describes.
    PALOMEX_TRY_STATUS(util::write_private_file(fresh / ".palomex-lock", lock_digest(app)));
    PALOMEX_TRY_STATUS(put_in_place(data, fresh, rename));
    // Only a successful setup gets here, so after a failure the archive and the pip cache remain
    // for the next attempt.
    fs::remove_all(work, ec);
    // Names the final location, because the path used until now lay in the stage, which the rename
    // has emptied.
    write_python_path(app, util::path_text(data / "python" / "bin" / "python3"));
    util::log("managed_python", "ready at {}", util::path_text(data / "python"));
    return {};
}

void set_step(App& app, std::string_view step, std::uint64_t mark)
{
    auto record = status_record(app).lock();
    record->step = std::string(step);
    record->done_bytes = mark;
}

void set_done_bytes(App& app, std::uint64_t count)
{
    auto record = status_record(app).lock();
    // A measured size can shrink, as when a refused resume deletes the archive; the maximum keeps
    // the shown progress from jumping back within a step.
    record->done_bytes = std::max(record->done_bytes, count);
}

PythonCommand clean_python_env(std::string python)
{
    PythonCommand command;
    command.program = std::move(python);
    // An entry without a value stands for a variable to be removed. Left in place, PIP_INDEX_URL
    // could send pip to another index and PIP_REQUIRE_VIRTUALENV would make it refuse to install
    // outside a virtual environment.
    command.env = {{"PYTHONNOUSERSITE", "1"},
                   {"PIP_CONFIG_FILE", "/dev/null"},
                   {"PYTHONPATH", std::nullopt},
                   {"PYTHONHOME", std::nullopt},
                   {"PIP_REQUIRE_VIRTUALENV", std::nullopt},
                   {"PIP_INDEX_URL", std::nullopt}};
    return command;
}

// Has to agree with where the Python child puts the model. The child's command leaves these two
// variables alone, and HF_HUB_CACHE outranks HF_HOME in both.
fs::path hf_hub_cache(App& app)
{
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || util::to_valid_utf8(value) != value) {
            return std::nullopt;
        }
        return std::string(value);
    };
    if (auto hub = variable("HF_HUB_CACHE")) {
        return *hub;
    }
    if (auto home = variable("HF_HOME")) {
        return fs::path(*home) / "hub";
    }
    return app.paths().home.value_or(fs::path()) / ".cache" / "huggingface" / "hub";
}

// Runs while pip or the model download is still writing, so an entry that vanishes or can't be
// read adds nothing instead of failing the count. The result is an estimate for progress, not an
// exact size.
std::uint64_t dir_size(const fs::path& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_error;
        auto status = it->symlink_status(entry_error);
        if (entry_error) {
            continue;
        }
        if (fs::is_directory(status)) {
            total += dir_size(it->path());
        } else if (fs::is_regular_file(status)) {
            auto size = it->file_size(entry_error);
            total += entry_error ? 0 : size;
        }
    }
    return total;
}

std::string last_output_line(std::string_view text)
{
    auto lines = util::split_runs(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = util::trim(*it);
        if (!line.empty()) {
            return std::string(util::first_characters(line, k_detail_characters));
        }
    }
    return {};
}

std::string failure_detail(std::string_view log)
{
    auto lines = util::split_runs(log, '\n');
    // Searched from the end, so the latest error wins over earlier ones. For "ERROR: no match"
    // followed by "note: see above", the first line is returned although it isn't the last. Case
    // matters: "error:" doesn't count.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = util::trim(*it);
        if (line.starts_with("ERROR") || line.starts_with("curl:")) {
            return std::string(util::first_characters(line, k_detail_characters));
        }
    }
    return last_output_line(log);
}

std::string move_aside_error(const std::error_code& error)
{
    return fmt::format("Couldn't move the old Python aside: {}", error.message());
}

std::string put_in_place_error(const std::error_code& error)
{
    return fmt::format("Couldn't put Python in place: {}", error.message());
}

} // namespace services::managed_python
