/*
 * Plays attached iPhones as folders, one per udid, below a directory whose path is put in the
 * environment. The constructor links the real helper script into the app's resource folder and
 * sets two variables; the destructor unsets them for the whole process, so the lifetimes of two
 * such objects must not overlap. replace_helper swaps the script for one that logs its arguments
 * and gives a fixed reply and exit status.
 */
#include "support/iphone_stand_in.hpp"

#include "support/media_fixtures.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/core.h>

namespace fs = std::filesystem;

namespace testing_support {

IPhoneStandIn::IPhoneStandIn(TestApp& app) : m_app(app), m_phones(m_dir / "phones")
{
    fs::create_directories(m_phones);
    fs::create_directories(helper_path().parent_path());
    // This throws if the path already exists, so each object needs an app whose resource folder
    // has no helper yet.
    fs::create_symlink(fs::path(PALOMEX_SOURCE_DIR) / "resources" / "iphone-helper.py", helper_path());
    ::setenv("PALOMEX_QC_PYTHON", "/usr/bin/python3", 1);
    ::setenv("PALOMEX_IPHONE_STAND_IN", m_phones.c_str(), 1);
}

IPhoneStandIn::~IPhoneStandIn()
{
    ::unsetenv("PALOMEX_QC_PYTHON");
    ::unsetenv("PALOMEX_IPHONE_STAND_IN");
}

fs::path IPhoneStandIn::helper_path() const
{
    return m_app.shell.resource_dir() / "resources" / "iphone-helper.py";
}

fs::path IPhoneStandIn::attach(const std::string& udid, const std::string& name)
{
    auto folder = m_phones / udid;
    fs::create_directories(folder / "DCIM");
    write_text(folder / "name", name + "\n");
    return folder;
}

void IPhoneStandIn::detach(const std::string& udid)
{
    fs::remove_all(m_phones / udid);
}

fs::path IPhoneStandIn::add_file(const std::string& udid, const std::string& device_path,
                                 long long age_seconds, const std::string& content)
{
    // The leading slash is dropped because joining an absolute path would discard the phone's
    // folder: "/DCIM/a.jpg" becomes "DCIM/a.jpg" below it.
    auto path = m_phones / udid / device_path.substr(1);
    write_text(path, content);
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Set after the write, which itself moves the time to the present. An age of 3600 dates the
    // file one hour back.
    set_mtime(path, now.count() - age_seconds);
    return path;
}

void IPhoneStandIn::replace_helper(const std::string& reply, int status)
{
    // The path starts as a link to the script in the source tree, and writing through it would
    // overwrite that file, so the link is removed first.
    fs::remove(helper_path());
    auto reply_file = m_phones / ".reply";
    write_text(reply_file, reply);
    // The reply is read from its own file at run time, so its text needs no escaping inside the
    // Python source.
    write_text(helper_path(), fmt::format("import sys\n"
                                          "with open('{}', 'a') as log:\n"
                                          "    log.write(' '.join(sys.argv[1:]) + '\\n')\n"
                                          "sys.stdout.write(open('{}').read())\n"
                                          "sys.exit({})\n",
                                          runs_log().string(), reply_file.string(), status));
}

} // namespace testing_support
