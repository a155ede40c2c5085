#include "TalvoMac/ui/MappedCodeOnly.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace talvo {

void runMappedCodeOnly() {
    // Qt hands every regular expression to PCRE2's just-in-time compiler,
    // the file dialogs' name filters among them, and keeps the code until
    // the process ends. Qt reads the switch at the first expression it
    // compiles; it is set whatever the environment said, so an inherited
    // value cannot turn the compiler back on.
    if (::setenv("QT_ENABLE_REGEXP_JIT", "0", 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "QT_ENABLE_REGEXP_JIT");
    }
}

}  // namespace talvo
