/*
 * Builds the inputs that tests of the managed Python and the script bundles need: fake scripts, a
 * Python archive, matching configurations and signed bundles. Digests and sizes are computed from
 * the very bytes that are served, so an undisturbed download verifies and each altered answer
 * departs from it in one chosen way. Configurations and bundles can also be turned into JSON, and
 * the keep_python_archive handler is set up from such a state.
 */
#include "support/editing_tools_fixtures.hpp"

#include "services/app/app.hpp"
#include "services/tools/qc_scripts.hpp"
#include "services/updates/update_signature.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

#include <fmt/core.h>
#include <span>
#include <thread>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

std::string sha256_of(std::string_view bytes)
{
    return services::updater::sha256_hex(bytes);
}

// The range's first byte of "bytes=N-", none without one.
std::optional<std::size_t> range_start(const RecordedRequest& request)
{
    auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=")) {
        return std::nullopt;
    }
    // stoull stops at the first character that is not a digit, so "bytes=1000-" gives 1000.
    return static_cast<std::size_t>(std::stoull(range->substr(6)));
}

} // namespace

fs::path fixtures_dir()
{
    return fs::path(PALOMEX_SOURCE_DIR) / "tests" / "fixtures";
}

// The scenario lies beside the script under the script's full name, "a.py" with
// "a.py.scenario.json", so several fakes can share a folder, each with its own behaviour.
fs::path put_fake_script(const fs::path& folder, const std::string& name, const util::Json& scenario)
{
    fs::create_directories(folder);
    fs::path script = folder / name;
    fs::copy_file(fixtures_dir() / "fake_script.py", script, fs::copy_options::overwrite_existing);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_text(folder / (name + ".scenario.json"), util::dump_json(scenario));
    return script;
}

std::vector<util::Json> recorded_runs(const fs::path& record)
{
    std::vector<util::Json> runs;
    std::error_code ec;
    // No record file means that nothing has run, which is an empty list and not an error.
    if (!fs::exists(record, ec)) {
        return runs;
    }
    std::string text = read_text(record);
    for (auto line : util::split_runs(text, '\n')) {
        runs.push_back(util::Json::parse(line));
    }
    return runs;
}

// Puts a wrapper in place that hands all its arguments to the system's python3; exec replaces the
// shell, so the process id stays the same. The app data path must be present, as it is
// dereferenced unchecked. The lock digest is taken from the app as it stands now, so the app has
// to be configured first.
fs::path install_ready_python(services::App& app)
{
    fs::path dir = *app.paths().app_data / "python";
    fs::path bin = dir / "bin" / "python3";
    write_text(bin, "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(bin, fs::perms::owner_all);
    write_text(dir / ".palomex-lock", services::managed_python::lock_digest(app));
    return bin;
}

PythonArchive::PythonArchive()
{
    // Bytes that do not compress, so that a download part way has written some of them.
    std::string filler(256 * 1024, '\0');
    // A xorshift generator with a fixed start gives the same filler on each run. The start must
    // not be 0, because the shifts and XORs would then yield nothing but zeros.
    std::uint32_t state = 2463534242U;
    for (auto& c : filler) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFFU);
    }
    bytes = make_package({
        PackageEntry::folder("python"),
        PackageEntry::folder("python/bin"),
        PackageEntry::file("python/bin/python3", read_text(fixtures_dir() / "stand_in_python3.py"), 0755),
        PackageEntry::file("python/lib/README", "the stand-in's library folder\n"),
        PackageEntry::file("python/lib/filler.bin", filler),
    });
    sha256 = sha256_of(bytes);
}

PythonArchive::PythonArchive(std::string archive_bytes)
    : bytes(std::move(archive_bytes)), sha256(sha256_of(bytes))
{
}

// Installs one handler that plays the chosen kind of server. The cut and stall answers disturb the
// first request alone, so that a retry or a resumed download can succeed; the other kinds answer
// alike each time. `part` is the number of bytes at which the first answer is cut or stalls.
void serve_archive(FakeService& service, const PythonArchive& archive, ArchiveAnswer answer, std::size_t part)
{
    // The count is shared so that copies of the handler go on with the same number, and the bytes
    // are copied so that `archive` need not outlive this call.
    auto asked = std::make_shared<std::size_t>(0);
    std::string bytes = archive.bytes;
    service.respond("GET", k_archive_path, [asked, bytes, answer, part](const RecordedRequest& request) {
        bool first = (*asked)++ == 0;
        if (answer == ArchiveAnswer::missing) {
            return FakeAnswer::text(404, "Not Found");
        }
        std::string body = bytes;
        if (answer == ArchiveAnswer::damaged) {
            for (auto& c : body) {
                // XOR with a constant other than zero changes each byte but not the length, so the
                // size still fits and only the digest tells.
                c = static_cast<char>(c ^ 0x5a);
            }
        }
        if (answer == ArchiveAnswer::oversized) {
            // The real bytes come first and twice as many follow: 100 bytes become 300.
            body += std::string(2 * body.size(), 'x');
        }
        FakeAnswer reply = FakeAnswer::text(200, body, "application/gzip");
        if (answer == ArchiveAnswer::endless) {
            reply.endless = true;
        } else if (first && (answer == ArchiveAnswer::cut_first ||
                             answer == ArchiveAnswer::cut_first_then_no_ranges)) {
            // The body is shortened to `part` bytes and the drop flag is set with it; the next
            // request falls through to the branches below.
            reply.body = body.substr(0, part);
            reply.drop_body = true;
        } else if (first && answer == ArchiveAnswer::stall_first) {
            reply.stall_after = part;
        } else if (answer == ArchiveAnswer::cut_first_then_no_ranges) {
            // Tested before the Range header, so a resuming client gets status 200 and the whole
            // body again instead of 206 and the rest.
            reply.chunked = true;
        } else if (range_start(request)) {
            // The server answers the range from the whole body itself.
            reply.status = 206;
        }
        return reply;
    });
}

void keep_python_archive(FakeService& service, const util::Json& state)
{
    // The archive is read when the handler is installed, so later changes to the file do not
    // affect what is served. A state without "file" throws.
    serve_archive(service, PythonArchive(read_text(state.at("file").get<std::string>())),
                  ArchiveAnswer::whole);
}

const std::map<std::string, std::string>& stand_in_model_files()
{
    // Built once and kept for the life of the program, so callers may hold on to the reference.
    static const std::map<std::string, std::string> files = {
        {"config.json", "{\"model_type\": \"segformer\"}"},
        {"preprocessor_config.json", "{\"size\": 512}"},
        {"pytorch_model.bin", std::string(3000, 'm')},
    };
    return files;
}

services::managed_python::ManagedPythonConfig test_python_config(const std::string& origin,
                                                                 const PythonArchive& archive)
{
    services::managed_python::ManagedPythonConfig config;
    config.archive_url = origin + k_archive_path;
    // Size and digest describe the intact archive, which is what makes the damaged and oversized
    // answers detectable.
    config.archive_size = archive.bytes.size();
    config.archive_sha256 = archive.sha256;
    // Two comment lines and a blank one precede the single requirement, so whatever reads the text
    // has to cope with them.
    config.lock_text =
        "# test lock\n# made by the test\n\nnumpy==2.0.2 --hash=sha256:" + std::string(64, 'a') + "\n";
    config.model_repo = "nvidia/segformer-b4-finetuned-ade-512-512";
    config.model_revision = std::string(40, 'c');
    for (const char* name : {"config.json", "preprocessor_config.json", "pytorch_model.bin"}) {
        config.model_files.emplace_back(name, sha256_of(stand_in_model_files().at(name)));
    }
    config.curl = "/usr/bin/curl";
    config.tar = "/usr/bin/tar";
    config.poll_interval = std::chrono::milliseconds(20);
    return config;
}

services::managed_python::ManagedPythonConfig test_python_config(const FakeService& service,
                                                                 const PythonArchive& archive)
{
    return test_python_config(service.origin(), archive);
}

util::Json python_config_json(const services::managed_python::ManagedPythonConfig& config)
{
    util::Json files = util::Json::object();
    for (const auto& [name, digest] : config.model_files) {
        files[name] = digest;
    }
    // The interval goes out as a plain count of milliseconds: 20 ms becomes "poll_ms": 20.
    return {{"archive_url", config.archive_url},
            {"archive_size", config.archive_size},
            {"archive_sha256", config.archive_sha256},
            {"lock_text", config.lock_text},
            {"model_repo", config.model_repo},
            {"model_revision", config.model_revision},
            {"model_files", files},
            {"curl", config.curl},
            {"tar", config.tar},
            {"poll_ms", config.poll_interval.count()}};
}

std::string QcBundle::body() const
{
    util::Json json = {{"version", version}, {"files", util::Json::array()}};
    for (const auto& [path, content] : files) {
        json["files"].push_back({{"path", path}, {"content", content}, {"sha256", sha256_of(content)}});
    }
    // Without the flag the "assets" key is left out altogether; with it, a bundle that has no
    // assets still carries an empty array.
    if (with_assets) {
        json["assets"] = util::Json::array();
        for (const auto& [path, bytes] : assets) {
            auto data = std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            // The digest covers the raw bytes, not their base64 text, so it is to be compared
            // after decoding.
            json["assets"].push_back(
                {{"path", path}, {"base64", util::base64(data)}, {"sha256", sha256_of(bytes)}});
        }
    }
    return util::dump_json(json);
}

util::Json bundle_state(const QcBundle& bundle, const ReleaseSigner& signer, const std::string& mode)
{
    // Rendered once, so that the signature and the served body rest on the same bytes.
    std::string body = bundle.body();
    return {{"body", body},
            {"signature", signer.sign(services::qc_scripts::signed_statement(body))},
            {"mode", mode}};
}

void serve_bundle(FakeService& service, const QcBundle& bundle, const ReleaseSigner& signer,
                  const std::string& mode)
{
    service.keep_qc_scripts(bundle_state(bundle, signer, mode));
}

bool appears(const fs::path& path, std::chrono::milliseconds within)
{
    // symlink_status does not follow links, so a link whose target is missing counts as having
    // appeared; fs::exists on the path itself would say no.
    return eventually([&] { return fs::exists(fs::symlink_status(path)); }, within,
                      std::chrono::milliseconds(10));
}

} // namespace testing_support
