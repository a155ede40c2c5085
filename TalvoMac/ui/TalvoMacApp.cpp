#include "TalvoMac/ui/TalvoMacApp.hpp"

#include <QThreadPool>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/ui/MenuBarIcon.hpp"
#include "TalvoMac/ui/DesktopServices.hpp"
#include "TalvoMac/ui/FontFaces.hpp"
#include "TalvoMac/ui/MappedCodeOnly.hpp"
#include "TalvoMac/ui/QtChineseTexts.hpp"
#include "TalvoMac/ui/QtApplicationChooser.hpp"
#include "platform/qt/DesktopWorkspace.hpp"
#include "TalvoMac/ui/UserInterface.hpp"

namespace talvo {
namespace {

// What must be in place before Qt's application object exists, and the
// argument count Qt is given: the program's name alone. Every other argument
// is ignored, so none chooses Qt's platform, style or layout direction; the
// platform comes from QT_QPA_PLATFORM.
int& beforeApplication(int argc) {
    runMappedCodeOnly();
    useRegularCjkFaceOnly();
    // Qt keeps a reference to the count for the life of the application.
    static int programNameOnly = 0;
    programNameOnly = argc > 0 ? 1 : 0;
    return programNameOnly;
}

}  // namespace

TalvoMacApp::TalvoMacApp(int argc, char** argv) : QApplication(beforeApplication(argc), argv) {
    installChineseQtTexts(*this);
    setQuitOnLastWindowClosed(false);
    // Qt's raster painter splits large fills across the global thread pool,
    // one thread per core, each keeping its stack and malloc arena for as
    // long as it lives; a window of this size gains next to nothing from
    // more than one.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    setApplicationName(QStringLiteral("Talvo IP"));
    setWindowIcon(QIcon(QPixmap::fromImage(makeMenuBarIcon(64))));
    workspace_ = desktopWorkspace();
    services_ = std::make_unique<DesktopAccountAndUpdateServices>();
    delegate_ = std::make_unique<AppDelegate>(
        flows_, std::make_shared<FileAppPreferences>(FileAppPreferences::forCurrentUser()));
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
        if (!cleanedUp_) {
            cleanedUp_ = true;
            delegate_->cleanUpAtTermination();
        }
    });
}

TalvoMacApp::~TalvoMacApp() {
    // The window goes before the model it shows.
    scene_.reset();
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

WindowScene& TalvoMacApp::scene() {
    if (!scene_) {
        AppModel& appModel = model();
        scene_ = std::make_unique<WindowScene>(appModel, flows_, [this] { delegate_->setModel(&model()); });
    }
    return *scene_;
}

void TalvoMacApp::openWindow() {
    scene().open();
    // Installed again on every opening; Qt keeps one.
    window()->installEventFilter(this);
}

bool TalvoMacApp::eventFilter(QObject* watched, QEvent* event) {
    // With a tray the menu stays to open the window again; without one a
    // closed window would leave an app nobody can reach, so closing it asks
    // to quit as the menu's quit entry does. A refusal keeps the window,
    // which shows why. Once quitting, Qt's own closing of the windows passes.
    if (event->type() == QEvent::Close && watched == window() && !tray_ && !cleanedUp_) {
        if (!requestQuit()) {
            event->ignore();
            return true;
        }
    }
    return QApplication::eventFilter(watched, event);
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

int TalvoMacApp::run() {
    AppModel& appModel = model();
    delegate_->startUpdateTimer();
    scene().listenForActivation(appBundleIdentifier);

    const bool trayShown = QSystemTrayIcon::isSystemTrayAvailable();
    menu_ = new MaintenanceMenu(appModel, flows_, [this] { openWindow(); }, [this] { requestQuit(); },
                                trayShown ? MaintenanceMenu::Home::tray : MaintenanceMenu::Home::window);
    connect(services_.get(), &AccountAndUpdateServices::reminderVersionChanged, menu_,
            &MaintenanceMenu::scheduleRebuild);
    connect(menu_, &QMenu::aboutToShow, this, [this] { delegate_->setModel(&model()); });
    // Without a tray (a bare X server, many desktops) the menu lives in the
    // window's menu bar, where such desktops keep an app's menus.
    if (trayShown) {
        tray_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(menuBarIcon())));
        tray_->setToolTip(QStringLiteral("Talvo IP 网络维护"));
        tray_->setContextMenu(menu_);
        tray_->show();
    } else {
        scene().carryMenu(menu_);
    }
    openWindow();
    if (!tray_) {
        delegate_->setMenuWindow(window());
    }
    return exec();
}

}  // namespace talvo

int runUserInterface(int argc, char** argv) {
    talvo::TalvoMacApp app(argc, argv);
    return app.run();
}
