#include "TalvoMac/ui/WindowScene.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>

#include "TalvoMac/app/AppModel.hpp"
#include "platform/RunningApplications.hpp"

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
    }
    if (shown_) {
        shown_();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool WindowScene::listenForActivation(std::string_view bundleIdentifier) {
    if (activationSocket_) {
        return false;
    }
    const auto channel = LocalRunningApplications::channelAddress(bundleIdentifier, ::getuid());
    if (!channel) {
        return false;
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return false;
    }
    // A second copy finds the name taken and listens nowhere: it is inert.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&channel->address), channel->length) != 0 ||
        ::listen(socket.get(), 4) != 0) {
        return false;
    }
    activationSocket_ = std::move(socket);
    activationNotifier_ = std::make_unique<QSocketNotifier>(activationSocket_.get(), QSocketNotifier::Read);
    connect(activationNotifier_.get(), &QSocketNotifier::activated, this, [this] { acceptActivation(); });
    return true;
}

void WindowScene::acceptActivation() {
    UniqueFd peerFd(::accept4(activationSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peerFd) {
        return;
    }
    // Anyone may connect to an abstract name; only a copy of the same user
    // may bring the window forward.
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
