#pragma once

#include "services/tools/managed_python.hpp"
#include "support/fake_service.hpp"
#include "support/update_feed.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace services {
class App;
}

namespace testing_support {

// tests/fixtures of the source tree.
std::filesystem::path fixtures_dir();

// The generic scripted stand-in (tests/fixtures/fake_script.py) copied into `folder` as `name`,
// its scenario beside it ("<name>.scenario.json"); answers the script's path.
std::filesystem::path put_fake_script(const std::filesystem::path& folder, const std::string& name,
                                      const util::Json& scenario = util::Json::object());

// The lines a fake script's "record" file holds, each parsed.
std::vector<util::Json> recorded_runs(const std::filesystem::path& record);

// A private Python that counts as set up: "python/bin/python3" in the data folder runs the
// system's Python, and its stamp is the application's lock digest.
std::filesystem::path install_ready_python(services::App& app);

// A small standalone-CPython archive (about 260 kB) whose "python/bin/python3" is
// tests/fixtures/stand_in_python3.py, with its digest.
struct PythonArchive {
    std::string bytes;
    std::string sha256;

    PythonArchive();
    // An archive of these bytes.
    explicit PythonArchive(std::string archive_bytes);
};

// How the fake service answers a request for the archive.
enum class ArchiveAnswer {
    whole,
    // The first request gets `part` bytes, then the connection closes; later ones are answered.
    cut_first,
    // The first request gets `part` bytes, then hangs until the fake stops.
    stall_first,
    // Other bytes of the same size.
    damaged,
    missing,
    // The first request gets `part` bytes, then the connection closes; later ones get the whole
    // archive again, as from a server that ignores the range asked for.
    cut_first_then_no_ranges,
    // More bytes than the archive has, their length announced.
    oversized,
    // The archive's bytes over and over without end, no length announced.
    endless,
};

inline constexpr const char* k_archive_path = "/python/cpython.tar.gz";

// Serves the archive at k_archive_path, with ranges ("bytes=N-") answered 206 for resuming.
void serve_archive(FakeService& service, const PythonArchive& archive, ArchiveAnswer answer,
                   std::size_t part = 0);
// For a fake-service program's script: {"file": the archive's path}, served whole as above.
void keep_python_archive(FakeService& service, const util::Json& state);

// The model files the stand-in writes and the configuration pins.
const std::map<std::string, std::string>& stand_in_model_files();

// A configuration for the archive on the service: its address, size and digest, a short lock,
// a revision and the model files' digests, and a short poll.
services::managed_python::ManagedPythonConfig test_python_config(const std::string& origin,
                                                                 const PythonArchive& archive);
services::managed_python::ManagedPythonConfig test_python_config(const FakeService& service,
                                                                 const PythonArchive& archive);
// The configuration as a test build of the program takes it (PALOMEX_TEST_PYTHON_CONFIG).
util::Json python_config_json(const services::managed_python::ManagedPythonConfig& config);

// The bundle of the QC scripts as the service sends it.
struct QcBundle {
    std::string version;
    // Path and content of each script.
    std::vector<std::pair<std::string, std::string>> files;
    // Path and bytes of each image.
    std::vector<std::pair<std::string, std::string>> assets;
    bool with_assets = true;

    // The manifest's text with each digest computed.
    std::string body() const;
};

// The bundle on the fake service signed by the signer; `mode` as FakeService::keep_qc_scripts.
void serve_bundle(FakeService& service, const QcBundle& bundle, const ReleaseSigner& signer,
                  const std::string& mode = "normal");
// The keep_qc_scripts state of that bundle, for a fake-service program's script.
util::Json bundle_state(const QcBundle& bundle, const ReleaseSigner& signer,
                        const std::string& mode = "normal");

// True once something (a file, a socket, a link) is at the path, false after the time-out.
bool appears(const std::filesystem::path& path, std::chrono::milliseconds within = std::chrono::seconds(30));

} // namespace testing_support
