/*
 * Converts the routing of each photo category between JSON and `Route` values, and answers which
 * categories go where. Reading runs from `read_routes` through `read_route_at`, which calls itself
 * for each nested `also`; the first error ends the read. Three writers (compact text, indented
 * text, `Value`) walk the same structure and must keep the same conditions on which kind carries
 * which member. A route read here holds only the members its kind allows: `here` has no
 * `editor_id`, checklist or `also`, and `autoenhance` has no steps.
 */
#include "services/records/routes.hpp"

#include <fmt/core.h>

namespace services::routes {

namespace {

// The position of a name is the numeric value of its `EditStep`: "sky" at index 3 is read as
// `static_cast<EditStep>(3)` and written back through the same index. Reordering this table
// without the enum would silently change the meaning of stored steps.
constexpr std::array<std::string_view, 9> k_step_names = {
    "straighten", "tone", "windows", "sky", "grass_bare", "grass_colour", "grass_leaves", "cars", "pavement"};

// Deeper chains of `also` than any real routing are refused rather than read by recursion
// that could exhaust the stack.
constexpr int k_max_depth = 8;

util::Result<std::optional<std::uint8_t>> read_checklist(const util::Json& object)
{
    auto checklist = PALOMEX_TRY(util::get_optional_unsigned_up_to(object, "checklist", 255, "u8"));
    if (!checklist) {
        return std::optional<std::uint8_t>();
    }
    // The limit of 255 in the read above means this cast loses nothing.
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*checklist));
}

util::Result<Route::Kind> read_kind(const util::Json& object)
{
    const std::string kind = PALOMEX_TRY(util::get_string(object, "kind"));
    if (kind == "here") {
        return Route::Kind::here;
    }
    if (kind == "autoenhance") {
        return Route::Kind::autoenhance;
    }
    if (kind == "editor") {
        return Route::Kind::editor;
    }
    return util::fail(
        fmt::format("unknown variant `{}`, expected one of `here`, `autoenhance`, `editor`", kind));
}

util::Result<Route> read_route_at(const util::Json& value, int depth);

util::Result<std::optional<Route>> read_also(const util::Json& object, int depth)
{
    const util::Json* it = util::find_member(object, "also");
    // A missing `also` and an explicit null both mean that there is no second route.
    if (it == nullptr || it->is_null()) {
        return std::optional<Route>();
    }
    return std::optional<Route>(PALOMEX_TRY(read_route_at(*it, depth + 1)));
}

util::Result<Route> read_route_at(const util::Json& value, int depth)
{
    // The outermost route has depth 0, so eight nested routes pass and the ninth, at depth 9, is
    // refused before anything in it is read.
    if (depth > k_max_depth) {
        return util::fail(
            fmt::format("routes nested too deeply: more than {} levels of `also`", k_max_depth));
    }
    PALOMEX_TRY_STATUS(util::expect_object(value, "a route object"));
    Route route;
    // The kind comes first because it decides which members are read below. Members that don't
    // belong to the kind are skipped without being checked, so a malformed `checklist` on a `here`
    // route is no error.
    route.kind = PALOMEX_TRY(read_kind(value));
    if (route.kind == Route::Kind::editor) {
        route.editor_id = PALOMEX_TRY(util::get_string(value, "editor_id"));
    }
    if (route.kind != Route::Kind::autoenhance) {
        if (const util::Json* steps = util::find_member(value, "steps")) {
            route.steps = PALOMEX_TRY(read_steps(*steps));
        }
    }
    if (route.kind == Route::Kind::editor) {
        route.checklist = PALOMEX_TRY(read_checklist(value));
    }
    if (route.kind != Route::Kind::here) {
        // `set_also` tests the route's kind, so this must come after `kind` is set.
        route.set_also(PALOMEX_TRY(read_also(value, depth)));
    }
    return route;
}

std::string_view kind_name(Route::Kind kind)
{
    switch (kind) {
    case Route::Kind::here:
        return "here";
    case Route::Kind::autoenhance:
        return "autoenhance";
    case Route::Kind::editor:
        return "editor";
    }
    return "here";
}

void write_string(const std::string& text, std::string& out)
{
    // The JSON library adds the quotes and escapes, which free text such as an editor's id needs;
    // the fixed names elsewhere are written directly.
    out += util::dump_json(util::Json(text));
}

} // namespace

std::string_view edit_step_name(EditStep step)
{
    // There is no bounds check: the step must be one of the values the table covers.
    return k_step_names[static_cast<std::size_t>(step)];
}

// Copies the whole `also` chain, since each route owns its next one through a unique pointer. A
// new field has to be added to this list, and to `operator==`, or copies will lose it.
Route::Route(const Route& other)
    : kind(other.kind), editor_id(other.editor_id), steps(other.steps), checklist(other.checklist),
      m_also(other.m_also ? std::make_unique<Route>(*other.m_also) : nullptr)
{
}

Route& Route::operator=(const Route& other)
{
    if (this != &other) {
        // The copy is complete before anything here is replaced. A failed allocation therefore
        // leaves this route unchanged, and assigning a route from its own `also` chain works
        // although the old chain is destroyed. The next line relies on move assignment; a copy
        // assignment there would call itself without end.
        Route copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool Route::operator==(const Route& other) const
{
    // Presence is compared first, so the dereference happens only when both sides have a route;
    // the comparison then goes down the chain.
    bool same_also =
        (m_also == nullptr) == (other.m_also == nullptr) && (!m_also || *m_also == *other.m_also);
    return kind == other.kind && editor_id == other.editor_id && steps == other.steps &&
           checklist == other.checklist && same_also;
}

void Route::set_also(std::optional<Route> also)
{
    // A `here` route drops what it is given. The test is made only at this call, so changing
    // `kind` afterwards doesn't remove an `also` already set.
    m_also = also && kind != Kind::here ? std::make_unique<Route>(std::move(*also)) : nullptr;
}

util::Result<EditStep> read_edit_step(std::string_view name)
{
    for (std::size_t i = 0; i < k_step_names.size(); ++i) {
        if (k_step_names[i] == name) {
            return static_cast<EditStep>(i);
        }
    }
    // The names in this message are a second copy of `k_step_names` and have to be changed with
    // it.
    return util::fail(
        fmt::format("unknown variant `{}`, expected one of `straighten`, `tone`, `windows`, `sky`, "
                    "`grass_bare`, `grass_colour`, `grass_leaves`, `cars`, `pavement`",
                    name));
}

util::Result<std::optional<std::vector<EditStep>>> read_steps(const util::Json& value)
{
    // Null gives no list, while an array gives a list even when it ends up empty. The writers keep
    // the two apart: no list leaves `steps` out, an empty one is written as `[]`.
    if (value.is_null()) {
        return std::optional<std::vector<EditStep>>();
    }
    if (!value.is_array()) {
        return util::fail(util::invalid_type(value, "a sequence", "steps"));
    }
    std::vector<EditStep> steps;
    for (const auto& element : value) {
        // Steps this version does not know (from a newer front end or service) are dropped.
        if (element.is_string()) {
            // A failed lookup only skips the element, as does one that isn't a string: `["sky",
            // "new", 3]` gives just `sky`. Order and duplicates are kept.
            if (auto step = read_edit_step(element.get_ref<const std::string&>())) {
                steps.push_back(*step);
            }
        }
    }
    return std::optional<std::vector<EditStep>>(std::move(steps));
}

util::Result<Route> read_route(const util::Json& value)
{
    return read_route_at(value, 0);
}

util::Result<Routes> read_routes(const util::Json& value)
{
    PALOMEX_TRY_STATUS(util::expect_object(value, "routes per category"));
    Routes routes;
    for (Category c : k_categories) {
        const util::Json* it = util::find_member(value, category_name(c));
        // A category that is absent keeps the route a fresh `Routes` starts with.
        if (it == nullptr) {
            continue;
        }
        auto route = read_route(*it);
        if (!route) {
            // The category is put in front, so a message reads like "interior: unknown variant
            // ...".
            return util::fail(fmt::format("{}: {}", category_name(c), route.error()));
        }
        routes[c] = std::move(*route);
    }
    return routes;
}

util::Result<Routes> read_routes(std::string_view text)
{
    util::Json value = PALOMEX_TRY(util::parse_json_strict(text));
    return read_routes(value);
}

// Writes a bare member, without braces or a leading comma; the caller places the comma.
void write_edit_steps(const std::vector<EditStep>& steps, std::string& out)
{
    out += R"("steps":[)";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        out += i == 0 ? "\"" : ",\"";
        out += edit_step_name(steps[i]);
        out += '"';
    }
    out += ']';
}

void write_route_json(const Route& route, std::string& out)
{
    out += R"({"kind":")";
    out += kind_name(route.kind);
    out += '"';
    if (route.kind == Route::Kind::editor) {
        out += R"(,"editor_id":)";
        write_string(route.editor_id, out);
    }
    if (route.steps && route.kind != Route::Kind::autoenhance) {
        out += ',';
        write_edit_steps(*route.steps, out);
    }
    // Tests whether a checklist is present, not its value, so a checklist of 0 is written too.
    if (route.checklist && route.kind == Route::Kind::editor) {
        out += fmt::format(R"(,"checklist":{})", *route.checklist);
    }
    if (route.also() != nullptr) {
        out += R"(,"also":)";
        write_route_json(*route.also(), out);
    }
    out += '}';
}

void write_routes_json(const Routes& routes, std::string& out)
{
    out += '{';
    for (Category c : k_categories) {
        // Leaves out the comma by relying on `aerial` being first in `k_categories`; with another
        // order the text would start with a comma.
        out += c == Category::aerial ? "\"" : ",\"";
        out += category_name(c);
        out += "\":";
        write_route_json(routes[c], out);
    }
    out += '}';
}

std::string routes_json_text(const Routes& routes)
{
    std::string out;
    write_routes_json(routes, out);
    return out;
}

namespace {

// The writer is const, but its `out` refers to the caller's string, so the text is still appended
// there.
void newline(const IndentWriter& w, int depth)
{
    w.out += '\n';
    for (int i = 0; i < depth; ++i) {
        w.out += w.unit;
    }
}

// Opens the next member of an object whose members sit at `depth`.
void member(const IndentWriter& w, int depth, std::string_view key, bool& first)
{
    if (!first) {
        w.out += ',';
    }
    first = false;
    newline(w, depth);
    w.out += '"';
    w.out += key;
    w.out += "\": ";
}

// `depth` is that of the line holding the key: elements go one level deeper, and the closing
// bracket returns to it.
void write_steps_pretty(const std::vector<EditStep>& steps, const IndentWriter& w, int depth)
{
    if (steps.empty()) {
        w.out += "[]";
        return;
    }
    w.out += '[';
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            w.out += ',';
        }
        newline(w, depth + 1);
        w.out += '"';
        w.out += edit_step_name(steps[i]);
        w.out += '"';
    }
    newline(w, depth);
    w.out += ']';
}

} // namespace

// The opening brace goes wherever the text now ends, so the caller does the indenting before it.
// `writer.depth` is the level of the closing brace, and members sit one deeper.
void write_route_json_pretty(const Route& route, IndentWriter writer)
{
    int inner = writer.depth + 1;
    bool first = true;
    writer.out += '{';
    member(writer, inner, "kind", first);
    writer.out += '"';
    writer.out += kind_name(route.kind);
    writer.out += '"';
    if (route.kind == Route::Kind::editor) {
        member(writer, inner, "editor_id", first);
        write_string(route.editor_id, writer.out);
    }
    if (route.steps && route.kind != Route::Kind::autoenhance) {
        member(writer, inner, "steps", first);
        write_steps_pretty(*route.steps, writer, inner);
    }
    if (route.checklist && route.kind == Route::Kind::editor) {
        member(writer, inner, "checklist", first);
        writer.out += std::to_string(*route.checklist);
    }
    if (route.also() != nullptr) {
        member(writer, inner, "also", first);
        // The nested object starts on the line of its key, at depth `inner`, so its closing brace
        // lines up with "also".
        write_route_json_pretty(*route.also(), IndentWriter{writer.out, writer.unit, inner});
    }
    newline(writer, writer.depth);
    writer.out += '}';
}

void write_routes_json_pretty(const Routes& routes, IndentWriter writer)
{
    int inner = writer.depth + 1;
    bool first = true;
    writer.out += '{';
    for (Category c : k_categories) {
        member(writer, inner, category_name(c), first);
        write_route_json_pretty(routes[c], IndentWriter{writer.out, writer.unit, inner});
    }
    newline(writer, writer.depth);
    writer.out += '}';
}

void value_put_str(Value& object, std::string_view key, std::string_view text)
{
    object[std::string(key)] = std::string(text);
}

Value route_to_value(const Route& route)
{
    Value value = Value::object();
    value["kind"] = std::string(kind_name(route.kind));
    if (route.kind == Route::Kind::editor) {
        value_put_str(value, "editor_id", route.editor_id);
    }
    if (route.steps && route.kind != Route::Kind::autoenhance) {
        Value steps = Value::array();
        for (EditStep step : *route.steps) {
            steps.push_back(std::string(edit_step_name(step)));
        }
        value["steps"] = std::move(steps);
    }
    if (route.checklist && route.kind == Route::Kind::editor) {
        value["checklist"] = *route.checklist;
    }
    if (route.also() != nullptr) {
        value["also"] = route_to_value(*route.also());
    }
    return value;
}

Value routes_to_value(const Routes& routes)
{
    Value value = Value::object();
    for (Category c : k_categories) {
        value[std::string(category_name(c))] = route_to_value(routes[c]);
    }
    return value;
}

std::vector<Category> autoenhance_categories(const Routes& routes)
{
    std::vector<Category> out;
    for (Category c : k_categories) {
        // Only the main route counts here; an `autoenhance` inside `also` doesn't.
        if (routes[c].kind == Route::Kind::autoenhance) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<Category> here_categories(const Routes& routes)
{
    std::vector<Category> out;
    for (Category c : k_categories) {
        const Route& r = routes[c];
        // Looks at the main route and its direct `also`, but no deeper. A category routed to
        // `autoenhance` with `also` set to `here` is therefore in both lists.
        if (r.kind == Route::Kind::here || (r.also() != nullptr && r.also()->kind == Route::Kind::here)) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace services::routes
