#include "TalvoMac/ui/TalvoMacApp.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <QSocketNotifier>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/ui/AccountAndUpdateWindows.hpp"
#include "TalvoMac/ui/MenuBarIcon.hpp"
#include "TalvoMac/ui/QtApplicationChooser.hpp"
#include "platform/qt/DesktopWorkspace.hpp"
#include "TalvoMac/ui/UserInterface.hpp"
#include "platform/RunningApplications.hpp"

namespace talvo {

TalvoMacApp::TalvoMacApp(int& argc, char** argv) : QApplication(argc, argv) {
    setQuitOnLastWindowClosed(false);
    setApplicationName(QStringLiteral("Talvo IP"));
    setWindowIcon(QIcon(QPixmap::fromImage(makeMenuBarIcon(64))));
    workspace_ = desktopWorkspace();
    services_ = std::make_unique<AccountAndUpdateWindows>();
    delegate_ = std::make_unique<AppDelegate>(
        flows_, std::make_shared<FileAppPreferences>(FileAppPreferences::forCurrentUser()));
    connect(this, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && window_ && window_->isVisible()) {
            model().applicationDidBecomeActive();
        }
    });
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
        if (!cleanedUp_) {
            cleanedUp_ = true;
            delegate_->cleanUpAtTermination();
        }
    });
}

TalvoMacApp::~TalvoMacApp() {
    delete activationNotifier_;
    if (activationSocket_ >= 0) {
        ::close(activationSocket_);
    }
    delete window_.data();
    delete menu_.data();
    delete tray_.data();
}

std::unique_ptr<AppModel> TalvoMacApp::makeModel() {
    AppModel::Collaborators collaborators;
    collaborators.workspace = workspace_;
    collaborators.chooser = std::make_shared<QtApplicationChooser>();
    collaborators.quit = [this] { requestQuit(); };
    return std::make_unique<AppModel>(PrivateFiles(AppModel::defaultFilesRoot()), AppModel::readStoredAccess,
                                      std::move(collaborators));
}

AppModel& TalvoMacApp::model() {
    if (!model_) {
        model_ = makeModel();
        flows_ = modelFlows(*model_, workspace_, *services_, [this] { requestQuit(); });
    }
    return *model_;
}

void TalvoMacApp::openWindow() {
    if (!window_) {
        window_ = new ContentView(model(), flows_);
        window_->setObjectName(QString::fromLatin1(windowIdentifier));
        window_->setWindowTitle(QStringLiteral("Talvo IP · 连接设置"));
        window_->setMinimumSize(640, 690);
    }
    delegate_->setModel(&model());
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool TalvoMacApp::requestQuit() {
    if (!delegate_->confirmQuit()) {
        return false;
    }
    cleanedUp_ = true;
    delegate_->cleanUpAtTermination();
    quit();
    return true;
}

void TalvoMacApp::listenForActivation() {
    const std::string name = LocalRunningApplications::channelName(appBundleIdentifier, ::getuid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    // A second copy finds the name taken and listens nowhere: it is inert.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    activationSocket_ = fd;
    activationNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
    connect(activationNotifier_, &QSocketNotifier::activated, this, [this] {
        const int peerFd = ::accept4(activationSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peerFd < 0) {
            return;
        }
        // Anyone may connect to an abstract name; only a copy of the same
        // user may bring the window forward.
        ucred peer{};
        socklen_t peerLength = sizeof(peer);
        const bool ours = ::getsockopt(peerFd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 &&
                          peer.uid == ::getuid() && peer.pid != ::getpid();
        ::close(peerFd);
        if (ours) {
            openWindow();
        }
    });
}

int TalvoMacApp::run() {
    AppModel& appModel = model();
    delegate_->startUpdateTimer();
    listenForActivation();

    menu_ = new MaintenanceMenu(appModel, flows_, [this] { openWindow(); }, [this] { requestQuit(); });
    connect(services_.get(), &AccountAndUpdateServices::reminderVersionChanged, menu_,
            &MaintenanceMenu::scheduleRebuild);
    connect(menu_, &QMenu::aboutToShow, this, [this] { delegate_->setModel(&model()); });
    // Without a tray (a bare X server, offscreen) the window carries the
    // work; the menu exists all the same.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(menuBarIcon())));
        tray_->setToolTip(QStringLiteral("Talvo IP 网络维护"));
        tray_->setContextMenu(menu_);
        tray_->show();
    }
    openWindow();
    return exec();
}

}  // namespace talvo

int runUserInterface(int argc, char** argv) {
    talvo::TalvoMacApp app(argc, argv);
    return app.run();
}
