#include "TalvoMac/ui/FontFaces.hpp"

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

}  // namespace

void useRegularCjkFaceOnly() {
    // The system's configuration as fontconfig would load it, plus the rule
    // above; on any failure the system's own stays in force.
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr) {
        return;
    }
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(regularCjkOnly), FcTrue) ||
        !FcConfigBuildFonts(config) || !FcConfigSetCurrent(config)) {
        FcConfigDestroy(config);
        return;
    }
    // The current configuration holds its own reference.
    FcConfigDestroy(config);
}

}  // namespace talvo
