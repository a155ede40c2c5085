#include "TalvoMac/ui/FontFaces.hpp"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

namespace talvo {
namespace {

// fonts-noto-cjk keeps each weight of the CJK sans-serif families in one
// collection file, NotoSansCJK-<Weight>.ttc, holding every regional face.
// All but the regular file are left out of the font list; an accepted file
// wins over a rejected one.
constexpr const char* regularCjkOnly = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <selectfont>
    <acceptfont><glob>*/NotoSansCJK-Regular.ttc</glob></acceptfont>
    <rejectfont><glob>*/NotoSansCJK-*.ttc</glob></rejectfont>
  </selectfont>
</fontconfig>
)";

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace

void useRegularCjkFaceOnly() {
    // The library Qt's font database already stands on (Qt Gui loads it),
    // asked for by name so that this code adds no link of its own.
    void* library = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return;
    }
    decltype(&::FcInitLoadConfig) initLoadConfig = nullptr;
    decltype(&::FcConfigParseAndLoadFromMemory) parseAndLoadFromMemory = nullptr;
    decltype(&::FcConfigBuildFonts) buildFonts = nullptr;
    decltype(&::FcConfigSetCurrent) setCurrent = nullptr;
    decltype(&::FcConfigDestroy) destroy = nullptr;
    if (!resolve(library, "FcInitLoadConfig", initLoadConfig) ||
        !resolve(library, "FcConfigParseAndLoadFromMemory", parseAndLoadFromMemory) ||
        !resolve(library, "FcConfigBuildFonts", buildFonts) || !resolve(library, "FcConfigSetCurrent", setCurrent) ||
        !resolve(library, "FcConfigDestroy", destroy)) {
        return;
    }
    // The system's configuration as fontconfig would load it, plus the rule
    // above; on any failure the system's own stays in force.
    FcConfig* config = initLoadConfig();
    if (config == nullptr) {
        return;
    }
    if (!parseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(regularCjkOnly), FcTrue) ||
        !buildFonts(config) || !setCurrent(config)) {
        destroy(config);
        return;
    }
    // The current configuration holds its own reference.
    destroy(config);
}

}  // namespace talvo
