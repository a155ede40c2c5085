#include "TalvoMac/WindowModule.hpp"

#include <dlfcn.h>

#include <iostream>
#include <string>

#include "platform/Bundle.hpp"

namespace talvo {

int WindowModule::run(int argc, char** argv) {
    // The path comes from the running program's own bundle, never from the
    // environment; RTLD_LOCAL keeps the module's copies of the libraries it
    // is built from apart from the program's.
    const std::string path = (Bundle::main().root() / bundlePath).string();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        std::cerr << "无法载入窗口：" << (reason ? reason : path) << '\n' << std::flush;
        return 1;
    }
    using Entry = int (*)(int, char**);
    const auto start = reinterpret_cast<Entry>(::dlsym(module, entry));
    if (start == nullptr) {
        std::cerr << "无法载入窗口：" << path << " 缺少 " << entry << '\n' << std::flush;
        return 1;
    }
    // Never unloaded: the Qt objects it made live until the process ends.
    return start(argc, argv);
}

}  // namespace talvo
