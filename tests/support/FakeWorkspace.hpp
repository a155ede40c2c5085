#pragma once

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Workspace.hpp"

namespace talvo::test {

// Records every opening as one line ("url <address>", "file <path>",
// "with <application> <address>", "reveal <path>"); the addresses and files
// in `refused` answer false, and `failWithApplication` makes the opening
// with an application throw.
class FakeWorkspace : public Workspace {
public:
    bool openURL(const std::string& url) noexcept override {
        opened.push_back("url " + url);
        return !refused.contains(url);
    }
    bool openFile(const std::filesystem::path& file) noexcept override {
        opened.push_back("file " + file.string());
        return !refused.contains(file.string());
    }
    void openURL(const std::string& url, const std::filesystem::path& application) override {
        opened.push_back("with " + application.string() + " " + url);
        if (failWithApplication) {
            throw std::runtime_error("the application cannot be started");
        }
    }
    void activateFileViewerSelecting(const std::filesystem::path& item) noexcept override {
        opened.push_back("reveal " + item.string());
    }

    std::vector<std::string> opened;
    std::set<std::string> refused;
    bool failWithApplication = false;
};

}  // namespace talvo::test
