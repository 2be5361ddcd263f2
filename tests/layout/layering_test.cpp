// The include rules of ARCHITECTURE.md, checked over the source tree: layers include only their
// own and earlier layers, service areas only what the note's table lets them use, and the
// classifier nothing of the application.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The order is the rule itself: layer_of gives a position in this list, and include_fault refuses
// a target whose position is higher than the includer's. With util at 0 and platform at 1,
// platform may include util but not the reverse. A new layer has to be put after everything it
// uses.
const std::vector<std::string> k_layers = {"util", "platform", "services", "commands", "main"};

// Area → what it may use besides itself: whole areas ("app") and single headers ("scan/x.hpp").
using AreaRules = std::map<std::string, std::set<std::string>>;

// A file that can't be opened gives an empty string, not an error. For the architecture note that
// turns into a fault about the missing table; for a source file it means no includes.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Empty parts in the middle are kept, but one after a final separator is dropped. A row "| `app` |
// a | |" therefore gives four parts: an empty one, the area, what it holds and a blank last cell.
// Text that isn't empty gives at least one part, which callers rely on when they take front().
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

// Returns only what stands between backticks, so remarks in a cell are ignored:
// "`scan/raw_scanner.hpp` (records)" gives the single token scan/raw_scanner.hpp.
std::vector<std::string> backticked(const std::string& text)
{
    static const std::regex k_token("`([^`]+)`");
    std::vector<std::string> tokens;
    for (std::sregex_iterator it(text.begin(), text.end(), k_token), end; it != end; ++it) {
        tokens.push_back((*it)[1]);
    }
    return tokens;
}

// The rows of the table between the note's two markers: `area` | holds | may use. A whole area
// may be used only by the rows after its own, so that the areas never use each other in a
// circle; a failure names the row at fault.
struct AreaTable {
    AreaRules rules;
    std::vector<std::string> order;
    std::vector<std::string> faults;
};

// Goes through the rows from top to bottom, with table.order holding the areas met so far. That is
// what lets a single pass tell whether a used area stands before the row that uses it.
AreaTable read_area_table(const std::string& markdown)
{
    AreaTable table;
    // The opening marker is matched by its first words only, so the comment in the note may go on
    // after them.
    auto begin = markdown.find("<!-- service areas");
    auto end = markdown.find("<!-- end of service areas -->");
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        table.faults.push_back("no table of service areas between its two markers");
        return table;
    }
    for (const auto& line : split(markdown.substr(begin, end - begin), '\n')) {
        auto cells = split(line, '|');
        // cells[0] is the empty text before the first bar, so the area is in cells[1] and its uses
        // are in cells[3]. The marker line has too few cells, and the heading and the dashes have
        // no backticked name, so all of them are skipped here.
        if (cells.size() < 4 || backticked(cells[1]).size() != 1) {
            continue;
        }
        std::string area = backticked(cells[1]).front();
        // Looking the area up creates its entry, so a row with an empty last cell still makes the
        // area known, with nothing allowed to it.
        auto& uses = table.rules[area];
        for (const auto& token : backticked(cells[3])) {
            bool known = std::find(table.order.begin(), table.order.end(), token) != table.order.end();
            // A token with a slash names a single header and is free of the order. That is how app
            // may use scan/raw_scanner.hpp although scan comes later. A whole area has to be in
            // table.order already.
            if (token.find('/') == std::string::npos && !known) {
                table.faults.push_back(area + " uses " + token + ", which is not an area before it");
            }
            // A use at fault is recorded all the same, so the faulty row is reported once, as a
            // fault of the table, and not again for each include that depends on it.
            uses.insert(token);
        }
        // Added only after the row's uses are read, so an area that lists itself is also reported
        // as not standing before its row.
        table.order.push_back(area);
    }
    return table;
}

std::vector<std::string> quoted_includes(const std::string& text)
{
    // Only quoted includes count; those in angle brackets are passed over. The pattern is tied to
    // the start of the line, so an include behind // doesn't match, while spaces around the # are
    // accepted.
    static const std::regex k_include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> includes;
    for (const auto& line : split(text, '\n')) {
        std::smatch m;
        if (std::regex_search(line, m, k_include)) {
            includes.push_back(m[1]);
        }
    }
    return includes;
}

std::optional<std::size_t> layer_of(const std::string& top)
{
    auto it = std::find(k_layers.begin(), k_layers.end(), top);
    if (it == k_layers.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - k_layers.begin());
}

// The area of a path below "services/", none for a file directly in it.
std::optional<std::string> area_of(const std::vector<std::string>& parts)
{
    // "services/loose.cpp" splits into two parts and has no area, while "services/scan/review.cpp"
    // has three and belongs to scan.
    if (parts.size() < 3 || parts[0] != "services") {
        return std::nullopt;
    }
    return parts[1];
}

// Why `file` (a path below src/) is out of place: in no layer, or a service file in no area.
std::optional<std::string> place_fault(const std::string& file, const AreaRules& rules)
{
    auto parts = split(file, '/');
    // A file lying directly in src/ has a single part, so it is in no layer whatever its name.
    if (parts.size() < 2 || !layer_of(parts.front())) {
        return file + " is in no layer";
    }
    auto area = area_of(parts);
    if (parts.front() == "services" && (!area || !rules.contains(*area))) {
        return file + " is in no service area";
    }
    return std::nullopt;
}

// Why `target`, included by `file` (a path below src/), breaks the rules; none when it keeps them.
std::optional<std::string> include_fault(const std::string& file, const std::string& target,
                                         const AreaRules& rules)
{
    // This has to come first. Once it passes, the includer's layer is known, so layer_of below has
    // a value, and for a service file from[1] is an area that rules.at will find.
    if (auto fault = place_fault(file, rules)) {
        return fault;
    }
    auto from = split(file, '/');
    auto to = split(target, '/');
    auto to_layer = layer_of(to.front());
    // Includes have to be spelled from src/ on. A bare "json.hpp" is refused even from a file in
    // the same folder, and so is "support/test_app.hpp", whose first part is no layer.
    if (to.size() < 2 || !to_layer) {
        return file + " includes " + target + ", which is not a file of src/";
    }
    if (*to_layer > *layer_of(from.front())) {
        return file + " includes " + target + " of the later layer " + to.front();
    }
    // The areas divide the services only, so a target in another layer has nothing more to pass.
    if (to.front() != "services") {
        return std::nullopt;
    }
    auto to_area = area_of(to);
    if (!to_area || !rules.contains(*to_area)) {
        return file + " includes " + target + ", which is in no service area";
    }
    // Files of the later layers may use every area the table names; the table limits only what the
    // areas take from each other.
    if (from.front() != "services") {
        return std::nullopt;
    }
    const auto& uses = rules.at(from[1]);
    // Three ways to be allowed: the same area, a whole area in the row, or the one header named.
    // For "services/scan/raw_scanner.hpp" the last test looks for "scan/raw_scanner.hpp".
    if (*to_area == from[1] || uses.contains(*to_area) || uses.contains(*to_area + "/" + to.back())) {
        return std::nullopt;
    }
    return file + " includes " + target + ", but the area " + from[1] + " may not use it";
}

std::vector<fs::path> sources_below(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order; sorting keeps the list of faults the same from run
    // to run.
    std::sort(files.begin(), files.end());
    return files;
}

const fs::path k_source_dir = PALOMEX_SOURCE_DIR;

AreaTable architecture_table()
{
    return read_area_table(read_file(k_source_dir / "ARCHITECTURE.md"));
}

TEST(IncludeRules, TellWhatEachLayerAndAreaMayInclude)
{
    const AreaRules rules = {{"app", {"scan/raw_scanner.hpp"}},
                             {"account", {"app"}},
                             {"scan", {"app", "account"}},
                             {"match", {"app"}}};
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    };
    // Uses are not passed on: match may use app, and app may use scan/raw_scanner.hpp, but match
    // may not include that header itself.
    const Case cases[] = {
        {"util/json.cpp", "util/json.hpp", true},
        {"util/json.cpp", "platform/kv_store.hpp", false},
        {"platform/kv_store.cpp", "util/json.hpp", true},
        {"services/app/app.hpp", "platform/window_shell.hpp", true},
        {"services/app/app.hpp", "commands/registry.hpp", false},
        {"commands/scan.cpp", "services/scan/volumes.hpp", true},
        {"commands/scan.cpp", "main/setup.hpp", false},
        {"main/setup.cpp", "commands/registry.hpp", true},
        {"services/scan/review.cpp", "services/scan/review.hpp", true},
        {"services/scan/review.cpp", "services/account/provider.hpp", true},
        {"services/account/provider.cpp", "services/scan/review.hpp", false},
        {"services/app/app_state.hpp", "services/scan/raw_scanner.hpp", true},
        {"services/app/app_state.hpp", "services/scan/review.hpp", false},
        {"services/match/a.cpp", "services/scan/raw_scanner.hpp", false},
        {"services/scan/a.cpp", "services/queues/sky.hpp", false},
        {"services/loose.cpp", "services/app/app.hpp", false},
        {"commands/scan.cpp", "services/loose.hpp", false},
        {"services/nowhere/a.cpp", "util/json.hpp", false},
        {"services/nowhere/a.cpp", "services/app/app.hpp", false},
        {"util/json.cpp", "support/test_app.hpp", false},
        {"util/json.cpp", "json.hpp", false},
    };
    for (const auto& c : cases) {
        auto fault = include_fault(c.file, c.include, rules);
        EXPECT_EQ(!fault.has_value(), c.allowed)
            << c.file << " -> " << c.include << ": " << fault.value_or("");
    }
}

TEST(IncludeRules, AreasUseEachOtherOnlyDownTheTable)
{
    // The row of scan names match, which comes after it. That gives exactly one fault, and match
    // still appears among the uses of scan.
    const std::string note = "<!-- service areas -->\n"
                             "| area | holds | may use |\n|---|---|---|\n"
                             "| `app` | a | `scan/raw_scanner.hpp` (records) |\n"
                             "| `account` | b | `app` |\n"
                             "| `scan` | c | `account`, `app`, `match` |\n"
                             "| `match` | d | `app` |\n"
                             "<!-- end of service areas -->\n";
    AreaTable table = read_area_table(note);
    EXPECT_EQ(table.order, (std::vector<std::string>{"app", "account", "scan", "match"}));
    EXPECT_EQ(table.rules.at("scan"), (std::set<std::string>{"account", "app", "match"}));
    EXPECT_EQ(table.faults, std::vector<std::string>{"scan uses match, which is not an area before it"});
    EXPECT_FALSE(read_area_table("| `app` | a | |\n").faults.empty());
}

TEST(SourceTree, TheArchitectureNoteNamesEveryServiceArea)
{
    AreaTable table = architecture_table();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(table.faults.empty()) << table.faults.front();
    // Looks at the direct subfolders only; a folder deeper inside an area needs no row of its own.
    for (const auto& entry : fs::directory_iterator(k_source_dir / "src" / "services")) {
        if (entry.is_directory()) {
            std::string area = entry.path().filename().string();
            EXPECT_TRUE(table.rules.contains(area))
                << "src/services/" << area << " is not in ARCHITECTURE.md";
        }
    }
}

// A row left behind by a split or a rename would keep granting uses to a folder that is gone.
TEST(SourceTree, EveryAreaOfTheArchitectureNoteIsAFolder)
{
    for (const auto& area : architecture_table().order) {
        EXPECT_TRUE(fs::is_directory(k_source_dir / "src" / "services" / area))
            << "ARCHITECTURE.md names the area " << area << ", which is no folder of src/services";
    }
}

TEST(SourceTree, EveryIncludeKeepsTheLayering)
{
    const AreaRules rules = architecture_table().rules;
    std::vector<std::string> faults;
    const fs::path src = k_source_dir / "src";
    for (const auto& path : sources_below(src)) {
        // generic_string writes forward slashes on every platform, which split and the rules
        // expect.
        std::string file = fs::relative(path, src).generic_string();
        if (auto fault = place_fault(file, rules)) {
            faults.push_back(*fault);
            // include_fault would begin with the same fault for every include, so a misplaced file
            // is reported once and its includes are skipped.
            continue;
        }
        for (const auto& target : quoted_includes(read_file(path))) {
            if (auto fault = include_fault(file, target, rules)) {
                faults.push_back(*fault);
            }
        }
    }
    // Comparing with an empty list makes a failure print all the faults together.
    EXPECT_EQ(faults, std::vector<std::string>());
}

TEST(SourceTree, TheClassifierIncludesNothingOfTheApplication)
{
    const fs::path vistrel = k_source_dir / "vistrel";
    std::vector<std::string> faults;
    for (const auto& path : sources_below(vistrel)) {
        for (const auto& target : quoted_includes(read_file(path))) {
            // Each quoted include has to name a file that exists relative to the includer's own
            // folder. Paths spelled from src/, as the application writes them, don't resolve from
            // there.
            if (!fs::exists(path.parent_path() / target)) {
                faults.push_back(path.filename().string() + " includes " + target);
            }
        }
    }
    EXPECT_EQ(faults, std::vector<std::string>());
}

} // namespace
