#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "TalvoMac/routing/ApplicationPicker.hpp"

namespace talvo::test {

// A dialog that "chooses" whatever the test put in `choice` (none: the user
// cancelled) and records every panel it was asked to show.
class FakeApplicationChooser : public ApplicationChooser {
public:
    std::optional<std::filesystem::path> choose(const Panel& panel) override {
        panels.push_back(panel);
        return choice;
    }

    std::optional<std::filesystem::path> choice;
    std::vector<Panel> panels;
};

}  // namespace talvo::test
