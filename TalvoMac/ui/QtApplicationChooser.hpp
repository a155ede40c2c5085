#pragma once

#include "TalvoMac/routing/ApplicationPicker.hpp"

namespace talvo {

// The application chooser of the desktop app: a modal dialog at the panel's
// directory that picks one ".app" bundle, with the panel's prompt on its
// accept button and its message shown above the files. It runs on the GUI
// thread; asked from another thread it asks the GUI thread and waits.
class QtApplicationChooser final : public ApplicationChooser {
public:
    std::optional<std::filesystem::path> choose(const Panel& panel) override;
};

}  // namespace talvo
