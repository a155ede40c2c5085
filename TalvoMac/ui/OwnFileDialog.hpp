#pragma once

class QFileDialog;

namespace talvo {

// Makes `dialog` Qt's own file dialog, never a desktop's native one: a
// platform theme's dialog would load another toolkit's code into the app,
// whose code the routing helper judges for as long as it runs. At its first
// showing the dialog is made wide enough that every column's title, the
// sizes, kinds and dates its rows show and the places beside them are shown
// whole. Call right after making the dialog.
void useOwnFileDialog(QFileDialog& dialog);

}  // namespace talvo
