/*
 * Supplies the desktop openers for LinuxWorkspace through QDesktopServices and builds the app's
 * workspace on them. Each opener first checks that the running Qt application object is a GUI one.
 */
#include "platform/qt/DesktopWorkspace.hpp"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QString>
#include <QUrl>

namespace talvo {
namespace {

bool haveDesktop() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

LinuxWorkspace::Desktop qtDesktop() {
    return {
        [](const std::string& url) {
            // StrictMode makes a malformed address invalid, so it is refused here instead of being
            // passed on.
            const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
            return haveDesktop() && address.isValid() && QDesktopServices::openUrl(address);
        },
        [](const std::filesystem::path& file) {
            return haveDesktop() && QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        },
    };
}

std::shared_ptr<Workspace> desktopWorkspace() {
    return std::make_shared<LinuxWorkspace>(qtDesktop());
}

}  // namespace talvo
