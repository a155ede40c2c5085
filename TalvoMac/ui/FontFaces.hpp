#pragma once

namespace talvo {

// Narrows the fonts this process draws with to the regular face of the CJK
// sans-serif families: Han text set in bold is that face emboldened rather
// than a second font file, which costs megabytes of memory once its glyphs
// and layout tables have been read. Latin text keeps its own bold face.
// Call before the application object exists, as Qt reads the font list
// once; when the configuration cannot be loaded, the system's list stays.
void useRegularCjkFaceOnly();

}  // namespace talvo
