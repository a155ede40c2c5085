#include "TalvoMac/ui/QtChineseTexts.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace talvo {
namespace {

// Qt 6 asks for the kinds of file ("Folder", "Drive", ...) under its icon
// provider; the translation still has them under the file dialog, where Qt 5
// asked, and would leave every folder's kind English.
class QtTranslation final : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override {
        QString found = QTranslator::translate(context, sourceText, disambiguation, n);
        if (found.isEmpty() && qstrcmp(context, "QAbstractFileIconProvider") == 0) {
            found = QTranslator::translate("QFileDialog", sourceText, disambiguation, n);
        }
        return found;
    }
};

}  // namespace

bool installChineseQtTexts(QCoreApplication& application) {
    auto* translation = new QtTranslation(&application);
    if (!translation->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translation;
        return false;
    }
    return QCoreApplication::installTranslator(translation);
}

}  // namespace talvo
