// `palomex_demo FOLDER`: the test build of Palomex against the fake service on loopback, so that
// a whole day can be tried on any machine without the network. In FOLDER it makes a home of the
// demo's own (its settings, data, Dropbox folder and login item stay there), a card under a
// mount root of its own, and a shoot imported last week with work queued at the service for it.
// It starts the fake service and the program, prints the sign-in, and ends the fake service
// when the program ends (its menu's Quit, or Ctrl-C, which reaches both).
#include "support/child_program.hpp"
#include "support/fake_service.hpp"
#include "support/fake_service_process.hpp"
#include "support/page_card.hpp"
#include "support/palomex_process.hpp"
#include "support/photo_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace ts = testing_support;

namespace {

constexpr const char* k_email = "demo@palomex.test";
constexpr const char* k_password = "demo";

// A time of the local day `offset` days from today.
struct LocalTime {
    std::time_t at = 0;

    LocalTime(int offset, int hour, int minute)
    {
        std::time_t now = std::time(nullptr);
        std::tm day{};
        localtime_r(&now, &day);
        day.tm_mday += offset;
        day.tm_hour = hour;
        day.tm_min = minute;
        day.tm_sec = 0;
        day.tm_isdst = -1;
        at = std::mktime(&day);
    }

    // As a camera's clock writes it (local time, ExifTool's form).
    std::string exif() const
    {
        std::tm t{};
        localtime_r(&at, &t);
        char text[32];
        std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &t);
        return text;
    }
    // As the service sends it.
    std::string service() const
    {
        std::tm t{};
        gmtime_r(&at, &t);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
        return text;
    }
};

util::Json shoot(const char* id, int day, int hour, const char* client, const char* line1, const char* city,
                 double lat, double lng)
{
    util::Json b = ts::page_booking(id, LocalTime(day, hour, 0).service(),
                                    LocalTime(day, hour + 1, 0).service(), client, line1, city, lat, lng);
    b["dropbox_folder_path"] = fmt::format("/Shoots/{}", line1);
    return b;
}

// Last week's shoot, already imported and edited: its photos, its fused picks with their
// ratings and its collection, which the queued sky, publishing and in-house work use.
void imported_shoot(const fs::path& dropbox, const fs::path& data)
{
    fs::path folder = dropbox / "Shoots" / "21 Bay Rd";
    ts::draw_jpeg(folder / "Photos" / "IMG_0101.JPG", ts::Picture::lawn_under_sky, 600, 400);
    std::vector<ts::PhotoTags> ratings;
    util::Json members = util::Json::array();
    int stars = 5;
    for (const char* name : {"IMG_0101.jpg", "IMG_0102.jpg", "IMG_0103.jpg"}) {
        fs::path fused = folder / "Fused" / name;
        ts::draw_jpeg(fused, stars == 5 ? ts::Picture::lawn_under_sky : ts::Picture::evenly_lit_room, 600,
                      400);
        ratings.push_back({fused, {"-XMP:Rating=" + std::to_string(stars)}});
        members.push_back(fused.string());
        stars -= 2;
    }
    ts::write_tags(ratings);
    ts::draw_jpeg(folder / "RAW" / "IMG_0101.JPG", ts::Picture::lawn_under_sky, 600, 400);
    ts::write_text(data / "collections.json",
                   util::dump_json({{"collections", {{"21 Bay Rd - Harbor Realty", members}}}}, 2));
}

util::Json service_script()
{
    util::Json bookings = util::Json::array({
        shoot("b1", -1, 14, "Harbor Realty", "12 Oak St", "Portland", 43.6591, -70.2568),
        shoot("b2", -1, 10, "Casco Homes", "48 Pine Ave", "Portland", 43.67, -70.20),
        shoot("b3", 1, 12, "Seaside Properties", "7 Birch Ct", "Falmouth", 43.73, -70.24),
        shoot("b5", -6, 9, "Harbor Realty", "21 Bay Rd", "Cape Elizabeth", 43.56, -70.20),
    });
    return {
        {"bookings", bookings},
        {"automation_device", {{"mode", "normal"}, {"holder", nullptr}}},
        // Nothing from an editor yet, but a queue that answers: the QC switch has nothing to
        // say is wrong.
        {"qc_queue", {{"shoots", util::Json::array()}}},
        {"in_house_queue",
         {{"jobs",
           {{{"job_id", "ih-21"},
             {"collection", "21 Bay Rd - Harbor Realty"},
             {"shoot", "21 Bay Rd"},
             {"raw_path", "/Shoots/21 Bay Rd/RAW"},
             {"status", "ready"}}}}}},
        {"sky_queue",
         {{"render",
           {{{"item_id", "sky-21"},
             {"photo_path", "Shoots/21 Bay Rd/Photos/IMG_0101.JPG"},
             {"sky_preset", "blue"},
             {"output_folder", "Shoots/21 Bay Rd/Edited"}}}}}},
        {"publish_queue",
         {{"jobs",
           {{{"request_id", "pub-21"},
             {"booking_id", "b5"},
             {"collection", "21 Bay Rd - Harbor Realty"},
             {"min_stars", 3},
             {"deliver", true},
             {"phase", "publish"}}}},
          {"deliveries", {{"b5", {{{"status", 200}, {"json", {{"delivered", true}, {"photos", 2}}}}}}}}}},
        {"endpoints",
         util::Json::array({
             ts::endpoint("GET", "/api/desktop/routes", 200, {{"defaults", util::Json::object()}}),
             ts::endpoint("POST", "/api/desktop/routes", 200, util::Json::object()),
             ts::endpoint("POST", "/api/ve-zedovi/match", 200,
                          {{"assignments", util::Json::array()}, {"unassigned", util::Json::array()}}),
             ts::endpoint("GET", "/api/desktop/settings", 200, {{"editors", util::Json::array()}}),
         })},
    };
}

// The one account the demo's service knows.
ts::FakeAnswer sign_in(const ts::RecordedRequest& request)
{
    util::Json body = request.json();
    if (body.is_object() && body.value("email", "") == k_email && body.value("password", "") == k_password) {
        return ts::FakeAnswer::json(200, {{"apiKey", "demo-key"}, {"hasAutoEnhanceKey", false}});
    }
    return ts::FakeAnswer::json(
        401, {{"error", fmt::format("Sign in as {} with the password \"{}\"", k_email, k_password)}});
}

// The program's environment: the demo's home; a display where there is one, which the X
// authority of the user's own home still opens; no session bus, so that nothing reaches the
// user's keyring or desktop (the sign-in is kept for this run only).
std::map<std::string, std::string> program_environment(const fs::path& home, const std::string& origin,
                                                       const fs::path& media, const fs::path& diagnostics)
{
    auto own = ts::ChildProgram::current_environment();
    std::map<std::string, std::string> changes;
    if (own.count("DISPLAY") != 0 && !own["DISPLAY"].empty()) {
        changes["DISPLAY"] = own["DISPLAY"];
        if (own.count("XAUTHORITY") == 0 && own.count("HOME") != 0) {
            changes["XAUTHORITY"] = (fs::path(own["HOME"]) / ".Xauthority").string();
        }
    }
    auto env = ts::PalomexProcess::environment(home, changes);
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    env["PALOMEX_TEST_SERVICE_ORIGIN"] = origin;
    env["PALOMEX_TEST_MOUNT_ROOT"] = media.string();
    env["PALOMEX_TEST_DIAGNOSTICS_DIR"] = diagnostics.string();
    // The page then says what the demo leaves out: the browser's sign-in and the keyring.
    env["PALOMEX_TEST_DEMO"] = "1";
    return env;
}

// Starts the program with its output on this terminal and its log in `log`. It is told to quit
// should the demo end without telling it (killed), so that no program is left behind.
pid_t start_program(const std::map<std::string, std::string>& env, const fs::path& home, const fs::path& log)
{
    std::vector<std::string> text;
    for (const auto& [k, v] : env) {
        text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& entry : text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = ts::PalomexProcess::binary().string();
    std::vector<char*> argv = {program.data(), nullptr};
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(fmt::format("{} could not be started: {}", program, std::strerror(errno)));
    }
    if (pid == 0) {
        // Only calls that are safe between fork and exec in a process with threads.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || chdir(home.c_str()) != 0) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Waits for the program to end, handing it a quit on INT or TERM; its exit status.
int wait_for(pid_t program, const sigset_t& signals)
{
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(program, &status, WNOHANG);
        if (ended == program) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        timespec tick{0, 200'000'000};
        int signal = sigtimedwait(&signals, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) {
            kill(program, SIGTERM);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: palomex_demo FOLDER\n");
        return 2;
    }
    // Blocked before any thread starts, so that only the wait for the program takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        fs::path folder = fs::absolute(argv[1]);
        // A fresh start every time: the card, the queued work and the set-up as a newcomer finds them.
        for (const char* part : {"home", "media", "work", "diagnostics"}) {
            fs::remove_all(folder / part);
        }
        fs::path home = folder / "home";
        fs::path media = folder / "media";
        fs::path dropbox = home / "Dropbox";
        fs::create_directories(dropbox);
        fs::create_directories(folder / "diagnostics");
        fs::create_directories(folder / "work");
        std::puts("Making the demo's card and last week's shoot…");
        std::fflush(stdout);
        fs::path card = media / "EOS_DIGITAL";
        ts::make_exposure_card(card, folder / "work",
                               {
                                   {"house", LocalTime(-1, 10, 5).exif(), 43.6700, -70.2000},
                                   {"house", LocalTime(-1, 10, 6).exif(), 43.6700, -70.2000},
                                   {"aerial", LocalTime(-1, 10, 15).exif(), 43.6700, -70.2000},
                                   {"room", LocalTime(-1, 14, 5).exif(), 43.6591, -70.2568},
                                   {"room", LocalTime(-1, 14, 6).exif(), 43.6591, -70.2568},
                                   {"room", LocalTime(-1, 14, 7).exif(), 43.6591, -70.2568},
                                   {"house", LocalTime(-1, 14, 20).exif(), 43.6591, -70.2568},
                                   {"house", LocalTime(-1, 14, 21).exif(), 43.6591, -70.2568},
                               });
        imported_shoot(dropbox, home / ts::k_home_data);
        // The card is a folder under the demo's mount root, which no system can eject.
        ts::write_text(home / ts::k_home_data / "palomex-ingest.json",
                       util::dump_json({{"ejectAfterImport", false}}));
        if (!fs::exists(card / "DCIM" / "100CANON" / "IMG_0008.CR3")) {
            std::fprintf(stderr,
                         "palomex_demo: the demo's card could not be made (ffmpeg and exiftool make it)\n");
            return 1;
        }

        ts::FakeService service;
        service.load_script(service_script());
        service.respond("POST", "/api/desktop/login", sign_in);

        fs::path log = folder / "palomex.log";
        auto env = program_environment(home, service.origin(), media, folder / "diagnostics");
        std::printf("The demo's service (on this computer only) is at %s.\n"
                    "Sign in with the email %s and the password %s.\n"
                    "The card %s is in the reader; the demo's Dropbox folder is %s.\n"
                    "Work is queued for last week's shoot: switch on \"Edit on this computer\" in "
                    "Preferences to take it up.\n"
                    "Palomex writes its log to %s. Quit from its menu or with Ctrl-C.\n",
                    service.origin().c_str(), k_email, k_password, card.c_str(), dropbox.c_str(),
                    log.c_str());
        std::fflush(stdout);
        pid_t program = start_program(env, home, log);
        int status = wait_for(program, signals);
        if (status != 0) {
            std::fprintf(stderr, "palomex_demo: Palomex ended with status %d; its log is %s\n", status,
                         log.c_str());
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "palomex_demo: %s\n", e.what());
        return 1;
    }
}
