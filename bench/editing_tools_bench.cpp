// The editing tools' two speed goals: editing_tools_status without the override, with the
// private Python up to date (no child started, well under 1 ms), and the check of a 4 MiB
// QC-script bundle (its signature, its reading, every file's path, Base64 and digest; under
// 100 ms). The whole update of that bundle from the fake service on loopback, writes and swap
// included, is shown beside it.
#include "services/app/config_store.hpp"
#include "services/tools/editing_tools.hpp"
#include "services/tools/managed_python.hpp"
#include "services/tools/qc_scripts.hpp"
#include "support/editing_tools_fixtures.hpp"
#include "support/fake_service.hpp"
#include "support/test_app.hpp"
#include "support/update_feed.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/core.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void status_without_override()
{
    ::unsetenv("PALOMEX_QC_PYTHON");
    testing_support::TestApp t;
    // A program that could not even run: a status that started it would not come out ready.
    fs::path python = *t->paths().app_data / "python" / "bin" / "python3";
    testing_support::write_text(python, "not a program");
    testing_support::write_text(*t->paths().app_data / "python" / ".palomex-lock",
                                services::managed_python::lock_digest(*t));
    // The first call writes "python_path.txt" (through a synced temporary file); later ones find
    // it as it should be and leave it.
    auto first = Clock::now();
    (void)services::photo_qc::editing_tools_status(*t);
    double first_ms = ms_since(first);
    constexpr int k_calls = 5000;
    std::vector<double> us;
    bool ready = true;
    for (int i = 0; i < k_calls; ++i) {
        auto start = Clock::now();
        auto status = services::photo_qc::editing_tools_status(*t);
        us.push_back(ms_since(start) * 1000);
        ready = ready && status.ok;
    }
    std::sort(us.begin(), us.end());
    fmt::print("editing_tools_status, private Python up to date, no override ({} calls, ready: {}):\n",
               k_calls, ready ? "yes" : "NO");
    fmt::print("  median {:.1f} us, p99 {:.1f} us, max {:.1f} us (target: under 1 ms, no child started); the "
               "first call, which writes python_path.txt: {:.1f} ms\n",
               us[us.size() / 2], us[us.size() * 99 / 100], us.back(), first_ms);
}

// Scripts and images up to just under 4 MiB of reply.
testing_support::QcBundle big_bundle()
{
    testing_support::QcBundle bundle;
    bundle.version = "9.0";
    bundle.files.emplace_back("run-qc.py", "print('qc')\n");
    std::string line = "    value = compute(value, 'a fairly ordinary line of a QC script')  # note\n";
    std::string script;
    while (script.size() < 24 * 1024) {
        script += line;
    }
    std::string image(40 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    for (int i = 0; i < 10; ++i) {
        bundle.assets.emplace_back(fmt::format("lrplugin/icon_{}.png", i), image);
    }
    // As many scripts as fit under the limit.
    for (int i = 0; bundle.body().size() + script.size() + 200 < services::qc_scripts::k_max_bundle_bytes;
         ++i) {
        bundle.files.emplace_back(fmt::format("module_{:03}.py", i), script);
    }
    return bundle;
}

void bundle_check()
{
    testing_support::ReleaseSigner signer;
    auto bundle = big_bundle();
    std::string body = bundle.body();
    std::string signature = signer.sign(services::qc_scripts::signed_statement(body));
    constexpr int k_rounds = 20;
    std::vector<double> ms;
    bool checked = true;
    for (int i = 0; i < k_rounds; ++i) {
        auto start = Clock::now();
        auto manifest = services::qc_scripts::read_bundle(body, signature, signer.public_key());
        checked = checked && manifest && services::qc_scripts::check_manifest(*manifest);
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("QC-script bundle of {} bytes ({} files, {} assets), checked: {}:\n", body.size(),
               bundle.files.size(), bundle.assets.size(), checked ? "yes" : "NO");
    fmt::print("  signature, reading and every file's check: median {:.1f} ms, max {:.1f} ms over {} rounds "
               "(target: under 100 ms)\n",
               ms[ms.size() / 2], ms.back(), k_rounds);

    testing_support::FakeService service;
    testing_support::serve_bundle(service, bundle, signer);
    testing_support::TestApp t(service.origin());
    t.init(testing_support::TestApp::default_paths(t.root.path()), service.origin(), signer.public_key());
    services::config_store::set_api_key(*t, "key");
    std::vector<double> whole;
    for (int i = 0; i < 5; ++i) {
        fs::remove(services::qc_scripts::scripts_root(*t) / "run-qc.py");
        auto start = Clock::now();
        auto updated = services::qc_scripts::update_scripts(*t);
        whole.push_back(ms_since(start));
        if (!updated) {
            fmt::print("  the update failed: {}\n", updated.error());
            return;
        }
    }
    std::sort(whole.begin(), whole.end());
    fmt::print("  the whole update from the fake service (loopback, writes and swap): median {:.1f} ms\n",
               whole[whole.size() / 2]);
}

} // namespace

int main()
{
    status_without_override();
    bundle_check();
    return 0;
}
