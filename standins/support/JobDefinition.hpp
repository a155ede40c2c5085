#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Bytes.hpp"

// A job as the service manager runs it, read from a job property list:
// "Label", the program ("Program", or "BundleProgram" relative to the bundle
// a registration comes from, or else the first of "ProgramArguments"), its
// argument vector ("ProgramArguments", or just the program) and "RunAtLoad".
// Other keys (MachServices, KeepAlive, ...) are accepted and ignored.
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

    // `bundle` is the bundle directory a registration names its program
    // relative to; empty for property lists installed by hand, which must
    // name an absolute program.
    static JobDefinition parse(BytesView propertyList, const std::filesystem::path& bundle = {});
};

}  // namespace talvo::standin
