#pragma once

#include "services/records/category.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where each photo category of a shoot goes after the import, and the one set of reading
// rules every reader of routes follows.
namespace services::routes {

// A JSON value whose objects keep their members in key order, for bodies assembled as values.
using Value = nlohmann::json;

// The editing steps, in catalogue order.
enum class EditStep : std::uint8_t {
    straighten,
    tone,
    windows,
    sky,
    grass_bare,
    grass_colour,
    grass_leaves,
    cars,
    pavement
};

std::string_view edit_step_name(EditStep step);

// One category's route: edited here, sent to auto-enhancement, or sent to a team editor. Each
// route owns its `also` (a second route for the same photos), so routes form a tree.
struct Route {
    enum class Kind { here, autoenhance, editor };

    Kind kind = Kind::here;
    // Editor routes only.
    std::string editor_id;
    // Here and editor routes. Absent and empty are different: absent means the default steps.
    std::optional<std::vector<EditStep>> steps;
    // Editor routes only: the checklist version the steps were chosen under.
    std::optional<std::uint8_t> checklist;

    Route() = default;
    Route(const Route& other);
    Route& operator=(const Route& other);
    Route(Route&&) noexcept = default;
    Route& operator=(Route&&) noexcept = default;
    ~Route() = default;
    bool operator==(const Route& other) const;

    // Auto-enhance and editor routes only; none on a here route.
    const Route* also() const { return m_also.get(); }
    void set_also(std::optional<Route> also);

  private:
    std::unique_ptr<Route> m_also;
};

// One route per category; a category not given holds the default (here, steps absent).
struct Routes {
    std::array<Route, 3> by_category;

    const Route& operator[](Category c) const { return by_category[static_cast<std::size_t>(c)]; }
    Route& operator[](Category c) { return by_category[static_cast<std::size_t>(c)]; }
    bool operator==(const Routes&) const = default;
};

// Reading; each fails with the reader's explanation, which callers pass on.
util::Result<EditStep> read_edit_step(std::string_view name);
// The `steps` member: null gives absent; an array keeps its recognised names in order and
// drops every other element; any other type fails.
util::Result<std::optional<std::vector<EditStep>>> read_steps(const util::Json& value);
util::Result<Route> read_route(const util::Json& value);
util::Result<Routes> read_routes(const util::Json& value);
// From JSON text, parsed strictly (a member given twice fails).
util::Result<Routes> read_routes(std::string_view text);

// The compact form: no blanks, members in written order, absent members left out.
void write_edit_steps(const std::vector<EditStep>& steps, std::string& out);
void write_route_json(const Route& route, std::string& out);
void write_routes_json(const Routes& routes, std::string& out);
std::string routes_json_text(const Routes& routes);

// Where the indented form is being written: the text so far, the indent unit of the enclosing
// document and the depth of the value about to be written.
struct IndentWriter {
    std::string& out;
    std::string_view unit = "  ";
    int depth = 0;
};

// The indented form of one route at the writer's depth: one member per line one unit deeper,
// a non-empty `steps` one name per line, the closing brace at the writer's depth.
void write_route_json_pretty(const Route& route, IndentWriter writer);
// The indented form of a `Routes`: its three routes under their keys, in category order.
void write_routes_json_pretty(const Routes& routes, IndentWriter writer);

// The JSON-value form: an object whose members come out in key order when written.
Value route_to_value(const Route& route);
Value routes_to_value(const Routes& routes);
// Puts key → text into an object being assembled, replacing an earlier member of that key.
void value_put_str(Value& object, std::string_view key, std::string_view text);

// The categories routed to auto-enhancement, and those edited on this Mac (here, or as the
// first-level `also` of another route), ascending.
std::vector<Category> autoenhance_categories(const Routes& routes);
std::vector<Category> here_categories(const Routes& routes);

} // namespace services::routes
