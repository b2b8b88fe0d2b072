// The names in an address that make the web server act instead of (or
// before) serving a stored file: live pictures and streams, pages of the four
// dialects, picture conversions. One entry per name; an entry does nothing
// until the code of its page or picture sets its action, and an address whose
// entries are all unset is served as a stored file. The names match as plain
// substrings, case as written; an entry that needs a camera applies only
// under an admitted camera folder.
#pragma once

#include "web/address_admission.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::web {

class CRequestSocket;

class DynamicNames {
public:
    using Action = std::function<void(CRequestSocket&, const AdmittedAddress&)>;

    struct Entry {
        std::string name;
        bool needs_camera { false };
        std::string unless; // the entry does not apply to an address holding this
        Action action;
    };

    DynamicNames();

    // Sets the action of the entry for `name`; false when there is none.
    bool set_action(std::string_view name, Action);
    // The entries that apply to the address, in table order.
    std::vector<const Entry*> matching(const AdmittedAddress&) const;

private:
    std::vector<Entry> m_entries;
};

} // namespace kov::web
