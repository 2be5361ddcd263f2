/*
 * Fetches a team's editing settings from the service, tidies them and reshapes them as the JSON of
 * a command reply. editing_options drives the path: fetch_team_settings sorts the outcomes of the
 * call into failures, "no settings" and a body, read_settings_reply turns that body into
 * TeamSettings, and editing_options_json writes the answer. Cleaning happens while reading, so the
 * folder choice works on trimmed editors and the JSON repeats what was kept. Nothing is stored
 * between calls; each one asks the service again.
 */
#include "services/account/team_settings.hpp"

#include "services/app/app.hpp"
#include "services/app/config_store.hpp"
#include "services/service/service_call.hpp"

#include <algorithm>
#include <fmt/core.h>

namespace services::team_settings {

namespace {

constexpr auto k_timeout = std::chrono::seconds(15);

// Unicode white space, as UTF-8.
constexpr std::array<std::string_view, 25> k_spaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Gives the byte length of the space the text begins with, or 0 for none, so trim_unicode can use
// it as both loop condition and cut size. No entry of the table is empty or the start of another,
// so the table's order does not matter.
std::size_t space_at_start(std::string_view text)
{
    for (auto space : k_spaces) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

// Each table entry begins with the first byte of a UTF-8 character, so in valid UTF-8 a match at
// the end is a whole character and not the tail of a longer one.
std::size_t space_at_end(std::string_view text)
{
    for (auto space : k_spaces) {
        if (text.ends_with(space)) {
            return space.size();
        }
    }
    return 0;
}

// Cuts one space character per pass, first from the front and then from the back; spaces inside
// stay. A no-break space followed by " A B " gives "A B", and a text of nothing but spaces is used
// up by the first loop and gives an empty string.
std::string trim_unicode(std::string_view text)
{
    while (std::size_t n = space_at_start(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = space_at_end(text)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

// A text member that may be absent but never null.
util::Result<std::string> text_or_empty(const util::Json& object, std::string_view key)
{
    if (!object.contains(std::string(key))) {
        return std::string();
    }
    return util::get_string(object, key);
}

// The id and name must be there, while a folder may be left out; it then reads as empty text,
// which choose_folder treats as having no folder.
util::Result<Editor> read_editor(const util::Json& v)
{
    PALOMEX_TRY_STATUS(util::expect_object(v, "an editor object"));
    Editor e;
    e.id = PALOMEX_TRY(util::get_string(v, "id"));
    e.name = PALOMEX_TRY(util::get_string(v, "name"));
    e.send_path = PALOMEX_TRY(text_or_empty(v, "send_path"));
    e.incoming_path = PALOMEX_TRY(text_or_empty(v, "incoming_path"));
    return e;
}

util::Result<std::vector<Editor>> read_editors(const util::Json& reply)
{
    // Absent reads as none; null does not.
    if (util::find_member(reply, "editors") == nullptr) {
        return std::vector<Editor>();
    }
    return util::get_list(reply, "editors", read_editor);
}

util::Result<std::optional<routes::Routes>> read_default_routes(const util::Json& reply)
{
    const util::Json* it = util::find_member(reply, "default_routes");
    // Absent and null both mean no default routes here, unlike the editors list. A value that is
    // there but unreadable fails the whole reply, with the member's name put before the reader's
    // message.
    if (it == nullptr || it->is_null()) {
        return std::optional<routes::Routes>();
    }
    auto read = routes::read_routes(*it);
    if (!read) {
        return util::fail(fmt::format("default_routes: {}", read.error()));
    }
    return std::optional<routes::Routes>(std::move(*read));
}

std::vector<Editor> clean_editors(std::vector<Editor> received)
{
    std::vector<Editor> kept;
    for (auto& e : received) {
        // The trimmed id only decides whether the editor is kept; the id itself stays as received,
        // spaces included.
        if (trim_unicode(e.id).empty()) {
            continue;
        }
        e.name = trim_unicode(e.name);
        if (e.name.empty()) {
            // Counts the kept editors, named ones too, so dropped entries leave no gap: "Ann", an
            // entry with a blank id, then a nameless editor gives "Ann" and "Editor 2".
            e.name = fmt::format("Editor {}", kept.size() + 1);
        }
        e.send_path = trim_unicode(e.send_path);
        e.incoming_path = trim_unicode(e.incoming_path);
        kept.push_back(std::move(e));
    }
    return kept;
}

// The first editor's folder when it has one, else the team-wide folder, else none.
std::optional<std::string> choose_folder(const std::optional<std::string>& first_editors,
                                         const std::optional<std::string>& team_wide)
{
    // A folder of only spaces counts as missing, so "  " from the editor and "/team " from the
    // team gives "/team".
    if (first_editors && !trim_unicode(*first_editors).empty()) {
        return trim_unicode(*first_editors);
    }
    if (team_wide && !trim_unicode(*team_wide).empty()) {
        return trim_unicode(*team_wide);
    }
    return std::nullopt;
}

// Keeps "not given" apart from zero, and pulls a given value to the nearer bound: with a bound of
// 40, 55 becomes 40 and -12.5 stays.
std::optional<float> limited(const std::optional<double>& value, float bound)
{
    if (!value) {
        return std::nullopt;
    }
    return std::clamp(static_cast<float>(*value), -bound, bound);
}

util::Json optional_text(const std::optional<std::string>& text)
{
    return text ? util::Json(*text) : util::Json(nullptr);
}

} // namespace

util::Result<TeamSettings> read_settings_reply(std::string_view body)
{
    util::Json reply = PALOMEX_TRY(util::parse_json_strict(body));
    PALOMEX_TRY_STATUS(util::expect_object(reply, "the settings object"));
    TeamSettings s;
    // The editors are cleaned before the folders are chosen below, so an editor dropped for a
    // blank id cannot supply the team's folder.
    s.editors = clean_editors(PALOMEX_TRY(read_editors(reply)));
    s.default_routes = PALOMEX_TRY(read_default_routes(reply));
    auto team_send = PALOMEX_TRY(util::get_optional_string(reply, "editor_send_path"));
    auto team_return = PALOMEX_TRY(util::get_optional_string(reply, "editor_return_path"));
    // Points into s.editors, so that list must not change until both folders are chosen. The two
    // choices are independent: a first editor with only a send folder still leaves the return
    // folder to the team-wide value.
    auto first = s.editors.empty() ? nullptr : &s.editors.front();
    s.send_path = choose_folder(first ? std::optional(first->send_path) : std::nullopt, team_send);
    s.return_path = choose_folder(first ? std::optional(first->incoming_path) : std::nullopt, team_return);
    s.wb_warm_mired = limited(PALOMEX_TRY(util::get_optional_number(reply, "wb_warm_mired")), 40.0F);
    s.wb_magenta_tint = limited(PALOMEX_TRY(util::get_optional_number(reply, "wb_magenta_tint")), 25.0F);
    return s;
}

service::CallResult<std::optional<TeamSettings>> fetch_team_settings(App& app, std::string_view api_key)
{
    if (api_key.empty()) {
        return service::fail(service::FailureKind::signed_out, "not signed in");
    }
    service::Call call;
    call.path = "/api/desktop/settings";
    call.api_key = std::string(api_key);
    call.timeout = k_timeout;
    auto reply = service::send(app, call);
    // A failure at the send stage has no status to judge by, so it ends here; a failure at a later
    // stage goes on to the status checks.
    if (!reply && reply.error().stage == util::http::Stage::send) {
        return service::fail(service::FailureKind::network, reply.error().message);
    }
    // The status counts even when the body could not be read: a 404 with a broken body still means
    // no settings, and a 500 is reported by its status and not as a network failure.
    int status = reply ? reply->status : reply.error().status;
    // Has to come before the success check, which would turn a team without settings into a
    // failure.
    if (status == 404) {
        return std::optional<TeamSettings>();
    }
    if (!service::is_success(status)) {
        return service::fail(
            service::status_failure(status),
            fmt::format("settings returned {} {}", status, util::http::reason_phrase(status)), status);
    }
    // Reached with a 2xx status whose body failed to arrive; past this point reply holds a
    // response and may be dereferenced.
    if (!reply) {
        return service::fail(service::FailureKind::network, reply.error().message);
    }
    auto settings = read_settings_reply(reply->body);
    if (!settings) {
        return service::fail(service::FailureKind::unreadable_reply, settings.error());
    }
    return std::optional<TeamSettings>(std::move(*settings));
}

// The reply has the same five keys with or without settings: without them, "available" is false,
// the editors are an empty array and the rest are null.
util::Json editing_options_json(const std::optional<TeamSettings>& settings)
{
    util::Json editors = util::Json::array();
    if (settings) {
        for (const auto& e : settings->editors) {
            editors.push_back({{"id", e.id},
                               {"name", e.name},
                               {"send_path", e.send_path},
                               {"incoming_path", e.incoming_path}});
        }
    }
    util::Json routes = nullptr;
    if (settings && settings->default_routes) {
        // The routes come as JSON text and are parsed again so that they nest as a value; pushed
        // in directly they would be one quoted string.
        routes = util::Json::parse(routes::routes_json_text(*settings->default_routes));
    }
    return {{"available", settings.has_value()},
            {"editors", editors},
            {"defaultRoutes", routes},
            {"sendPath", settings ? optional_text(settings->send_path) : util::Json(nullptr)},
            {"returnPath", settings ? optional_text(settings->return_path) : util::Json(nullptr)}};
}

service::CallResult<util::Json> editing_options(App& app)
{
    auto settings = PALOMEX_TRY(fetch_team_settings(app, config_store::api_key(app)));
    // A team without settings is a success here, answered with "available" false; a failed fetch
    // returns before this line.
    return editing_options_json(settings);
}

} // namespace services::team_settings
