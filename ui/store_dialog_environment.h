// The settings store's answers to what dialogs ask, for programs that link the
// foundation. Header-only, so that libkovui itself never links it.
#pragma once

#include "foundation/settings_store.h"
#include "ui/dialog_base.h"

namespace kov::ui {

class StoreDialogEnvironment final : public DialogEnvironment {
public:
    explicit StoreDialogEnvironment(SettingsStore& store)
        : m_store(store)
    {
    }
    std::string root_folder() override { return m_store.RootFolder(); }
    bool user_logged_in() override { return m_store.GetUserLoggedIn() != 0; }

private:
    SettingsStore& m_store;
};

} // namespace kov::ui
