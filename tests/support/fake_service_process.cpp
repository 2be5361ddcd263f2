/*
 * Runs the fake service as a child program and reads back, over HTTP, what it received. The
 * constructor writes the script to a file, launches the binary with that file's path, and takes
 * the origin and control token from the line the child prints when it is ready. The queries build
 * on each other: requests_once_sent polls requests_to, which filters the full list from requests,
 * so each poll is a fresh fetch.
 */
#include "support/fake_service_process.hpp"

#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <stdexcept>

namespace testing_support {

std::filesystem::path FakeServiceProcess::binary()
{
    return std::filesystem::path(PALOMEX_BINARY_DIR) / "tests" / "fake_service";
}

util::Json endpoint(const char* method, const char* path, int status, util::Json json)
{
    return {{"method", method}, {"path", path}, {"status", status}, {"json", std::move(json)}};
}

util::Json FakeServiceProcess::booking(const std::string& id, const std::string& start,
                                       const std::string& end, const std::string& line1, double lat,
                                       double lng)
{
    return {{"id", id},
            {"start_time", start},
            {"end_time", end},
            {"address", {{"line1", line1}, {"lat", lat}, {"lng", lng}}}};
}

FakeServiceProcess::FakeServiceProcess(const std::filesystem::path& folder, const util::Json& script)
{
    auto script_file = folder / "fake-service-script.json";
    write_text(script_file, util::dump_json(script));
    ChildProgram::Options options;
    options.program = binary();
    options.args = {script_file.string()};
    options.env = ChildProgram::current_environment();
    // Group 1 is the origin and group 2 the token. The constructor reads them by position, so the
    // pattern has to keep both groups in this order and match the line the fake service prints.
    options.ready =
        std::regex(R"(fake service at (http://127\.0\.0\.1:\d+) with control token ([A-Za-z0-9_-]+))");
    m_child = std::make_unique<ChildProgram>(std::move(options));
    m_origin = m_child->ready_groups().at(1);
    m_control_token = m_child->ready_groups().at(2);
}

util::Json FakeServiceProcess::requests() const
{
    httplib::Client client(m_origin);
    auto res = client.Get("/__fake/requests", {{k_control_token_header, m_control_token}});
    // A transport failure leaves `res` empty, so that is tested before the status is read.
    if (!res || res->status != 200) {
        throw std::runtime_error("the fake service did not list its requests");
    }
    return util::Json::parse(res->body);
}

util::Json FakeServiceProcess::requests_to(std::string_view method, std::string_view path) const
{
    util::Json out = util::Json::array();
    for (const auto& r : requests()) {
        if (r["method"] == method && r["path"] == path) {
            out.push_back(r);
        }
    }
    return out;
}

util::Json FakeServiceProcess::requests_once_sent(std::string_view method, std::string_view path,
                                                  std::chrono::milliseconds within) const
{
    // Each poll overwrites this, and the last list is returned, so a time-out gives an empty array
    // and not an error.
    util::Json sent = util::Json::array();
    eventually(
        [&] {
            sent = requests_to(method, path);
            return !sent.empty();
        },
        within, std::chrono::milliseconds(50));
    return sent;
}

} // namespace testing_support
