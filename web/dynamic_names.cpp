/*
 * Keeps one fixed table of names, filled by the constructor with empty actions. Actions are
 * attached by exact name, while addresses are searched for each name as a substring. The search
 * hands out pointers into the table, which hold because no method adds or removes rows after
 * construction. It also returns rows whose action is still empty, so a caller must test the action
 * before calling it.
 */
#include "web/dynamic_names.h"

namespace kov::web {

DynamicNames::DynamicNames()
{
    struct Row {
        const char* name;
        bool needs_camera;
        const char* unless;
    };
    const Row rows[] = {
        { "video.cgi", true, "" }, { "live.jpg", true, "" }, { "live.wbmp", true, "" }, { "live.gif", true, "" },
        { "live.html", true, "" }, { "live2.html", true, "" }, { "large.html", true, "" },
        { "livepopup.html", true, "" }, { "livepopupmovie.html", true, "" },
        { "live.chtml", true, "" }, { "live.xhtml", true, "" }, { "live.wml", true, "" },
        { "index.html", false, "" }, { "index.wml", false, "" }, { "index.chtml", false, "" }, { "index.xhtml", false, "" },
        { "state.html", false, "" }, { "state.wml", false, "" }, { "state.xhtml", false, "" }, { "state.chtml", false, "" },
        { "alarm.html", true, "" },
        { "lastalarm.chtml", false, "" }, { "lastalarm.xhtml", false, "" }, { "lastalarm.wml", false, "" },
        { "picture.chtml", false, "" }, { "picture.xhtml", false, "" }, { "picture.wml", false, "" },
        { ".gif", true, "live.gif" }, { ".wbmp", true, "live.wbmp" },
        { "History.html", false, "" },
    };
    for (const auto& row : rows)
        m_entries.push_back(Entry { row.name, row.needs_camera, row.unless, nullptr });
}

bool DynamicNames::set_action(std::string_view name, Action action)
{
    for (auto& entry : m_entries) {
        if (entry.name == name) {
            entry.action = std::move(action);
            return true;
        }
    }
    return false;
}

std::vector<const DynamicNames::Entry*> DynamicNames::matching(const AdmittedAddress& admitted) const
{
    std::vector<const Entry*> found;
    for (const auto& entry : m_entries) {
        if (admitted.address.find(entry.name) == std::string::npos)
            continue;
        if (entry.needs_camera && !admitted.camera)
            continue;
        // With a camera admitted, an address ending in "live.gif" holds both "live.gif" and
        // ".gif"; this test drops the second. The check for an empty text is needed because an
        // empty string is found in every address.
        if (!entry.unless.empty() && admitted.address.find(entry.unless) != std::string::npos)
            continue;
        found.push_back(&entry);
    }
    return found;
}

} // namespace kov::web
