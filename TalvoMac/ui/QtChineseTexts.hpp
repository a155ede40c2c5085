#pragma once

class QCoreApplication;

namespace talvo {

// Qt's own words in the app, the file dialogs' labels, buttons and column
// titles, the message boxes' buttons and the edit fields' menus, in Chinese
// like every text of the app's own, whatever language the process's locale
// names. Installs Qt's Chinese translation on `application` for its
// lifetime; call before any window exists. Where the translation is not
// installed, Qt's words stay English and false is returned: the app works
// the same.
bool installChineseQtTexts(QCoreApplication& application);

}  // namespace talvo
