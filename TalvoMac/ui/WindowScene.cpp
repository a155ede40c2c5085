#include "TalvoMac/ui/WindowScene.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMenu>
#include <QSocketNotifier>

#include "TalvoMac/app/AppModel.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {

WindowScene::WindowScene(AppModel& model, const Flows& flows, std::function<void()> shown, QObject* parent)
    : QObject(parent), model_(model), flows_(flows), shown_(std::move(shown)) {
    // With the window closed, becoming active takes up no waiting approval:
    // the flows that wait for one open the window first.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && window_ && window_->isVisible()) {
            model_.applicationDidBecomeActive();
        }
    });
}

WindowScene::~WindowScene() {
    // The notifier goes before the descriptor it watches.
    activationNotifier_.reset();
    delete window_.data();
}

void WindowScene::open() {
    if (!window_) {
        window_ = new ContentView(model_, flows_);
        window_->setObjectName(QString::fromLatin1(windowIdentifier));
        window_->setWindowTitle(QStringLiteral("Talvo IP · 连接设置"));
        window_->setMinimumSize(640, 690);
        if (menu_) {
            window_->carryMenu(menu_);
        }
    }
    if (shown_) {
        shown_();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void WindowScene::carryMenu(QMenu* menu) {
    menu_ = menu;
    if (window_) {
        window_->carryMenu(menu);
    }
}

bool WindowScene::listenForActivation(std::string_view bundleIdentifier, const std::filesystem::path& directory) {
    if (activation_) {
        return false;
    }
    // A second copy finds the name taken and listens nowhere: it is inert.
    activation_ = LocalRunningApplications::Listener::bind(directory, bundleIdentifier, ::getuid());
    if (!activation_) {
        return false;
    }
    activationNotifier_ = std::make_unique<QSocketNotifier>(activation_->fd(), QSocketNotifier::Read);
    connect(activationNotifier_.get(), &QSocketNotifier::activated, this, [this] { acceptActivation(); });
    return true;
}

void WindowScene::acceptActivation() {
    UniqueFd peerFd(::accept4(activation_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peerFd) {
        return;
    }
    // Only a copy of the same user may bring the window forward; the
    // channel's directory already keeps other users out but root.
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    const bool ours = ::getsockopt(peerFd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 &&
                      peer.uid == ::getuid() && peer.pid != ::getpid();
    peerFd.reset();
    if (ours) {
        open();
    }
}

}  // namespace talvo
