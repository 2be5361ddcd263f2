/*
 * Asks the X server about windows by running command-line tools and reading their text output.
 * palomex_panel_window searches the window tree for an id and passes it to x_window, which turns
 * the tool's report into numbers; a query that fails gives no window.
 */
#include "support/x_window.hpp"

#include "util/process.hpp"

#include <regex>

namespace testing_support {

namespace {

// A tool that could not be run and one that ended with an error both give nullopt, so callers
// can't tell a missing program from a missing window.
std::optional<std::string> xwininfo(const std::vector<std::string>& args)
{
    util::ProcessOptions run;
    run.program = "xwininfo";
    run.args = args;
    run.timeout = std::chrono::seconds(10);
    auto result = util::run_process(run);
    if (!result || !result->success()) {
        return std::nullopt;
    }
    return result->out;
}

} // namespace

std::optional<XWindow> x_window(const std::vector<std::string>& which)
{
    auto out = xwininfo(which);
    if (!out) {
        return std::nullopt;
    }
    // Finds the number after a label: "Width: 640" gives 640. The minus sign is allowed because a
    // window can start left of or above the screen. A label that isn't found gives -1.
    auto number = [&](const char* label) {
        std::smatch m;
        std::regex re(std::string(label) + R"(:\s+(-?\d+))");
        return std::regex_search(*out, m, re) ? std::stoi(m[1]) : -1;
    };
    return XWindow{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                   number("Height"), out->find("IsViewable") != std::string::npos};
}

std::optional<XWindow> palomex_panel_window()
{
    auto tree = xwininfo({"-root", "-tree"});
    if (!tree) {
        return std::nullopt;
    }
    // Group 1 is the window id and group 2 the first string in the brackets: 0x3a00007 "Palomex":
    // ("panel" gives 0x3a00007 and panel.
    static const std::regex k_titled(R"re((0x[0-9a-f]+) "Palomex": \("([^"]*)")re");
    for (std::sregex_iterator it(tree->begin(), tree->end(), k_titled), end; it != end; ++it) {
        // The menu-bar icon's window is of the icon's class, "main".
        if ((*it)[2] != "main") {
            return x_window({"-id", (*it)[1]});
        }
    }
    return std::nullopt;
}

bool screenshot(const std::filesystem::path& file)
{
    // The root window spans the whole screen.
    util::ProcessOptions import;
    import.program = "import";
    import.args = {"-window", "root", file.string()};
    import.timeout = std::chrono::seconds(30);
    auto taken = util::run_process(import);
    std::error_code ec;
    return taken && taken->success() && std::filesystem::file_size(file, ec) > 0;
}

} // namespace testing_support
