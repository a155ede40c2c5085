#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Bytes.hpp"

// A job as the service manager runs it, read from a job property list:
// "Label", the program ("Program", or "BundleProgram" relative to the bundle
// a registration comes from, or else the first of "ProgramArguments"), its
// argument vector ("ProgramArguments", or just the program), "RunAtLoad" and
// "KeepAlive" as a Boolean (its dictionary of conditions counts as false:
// the conditions are not simulated). Other keys (MachServices, ...) are
// accepted and ignored.
namespace talvo::standin {

class InvalidJob : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JobDefinition {
    std::string label;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    bool runAtLoad = false;
    // Started again whenever it exits, as launchd does.
    bool keepAlive = false;

    // `bundle` is the bundle directory a registration names its program
    // relative to; empty for property lists installed by hand, which must
    // name an absolute program.
    static JobDefinition parse(BytesView propertyList, const std::filesystem::path& bundle = {});
};

}  // namespace talvo::standin
