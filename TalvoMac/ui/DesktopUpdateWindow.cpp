/*
 * Builds the update window as a view that holds no state of its own: its labels and buttons mirror
 * one update model and are redrawn on each of the model's change signals. Clicks call straight
 * into the model. Download first asks a save panel for a path, and opening the installer goes
 * through a Workspace. Free functions keep one top-level instance for the process, made lazily and
 * tracked by a static guarded pointer, and every showing starts a manual check. The save panel and
 * the workspace can be injected, and they default to the native file dialog and the desktop
 * workspace.
 */
#include "TalvoMac/ui/DesktopUpdateWindow.hpp"

#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <chrono>

#include "TalvoMac/ui/OwnFileDialog.hpp"
#include "TalvoMac/ui/Projection.hpp"
#include "core/DesktopAccount.hpp"
#include "platform/qt/DesktopWorkspace.hpp"

namespace talvo {
namespace {

// The static inside the function exists from first use. QPointer becomes null by itself when the
// widget is destroyed, and showUpdateWindow then builds a fresh window.
QPointer<QWidget>& windowReference() {
    static QPointer<QWidget> window;
    return window;
}

// The default SavePanel is a modal save dialog. It gives nullopt when the user cancels or no file
// comes back, and otherwise the first selected file.
std::optional<std::filesystem::path> runSavePanel(const QString& title, const QString& message,
                                                  const QString& proposedName) {
    QFileDialog dialog(nullptr, title);
    useOwnFileDialog(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setLabelText(QFileDialog::FileName, message);
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
}

// Makes a wrapping label parented to `parent`; `secondary` dims it with the palette's placeholder
// colour.
QLabel* text(const QString& content, bool secondary, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setWordWrap(true);
    if (secondary) {
        label->setForegroundRole(QPalette::PlaceholderText);
    }
    return label;
}

}  // namespace

QString proposedInstallerName(const std::optional<DesktopUpdateOffer>& offer) {
    // Falls back to "update" when there is no offer and also when the offer has no version; an
    // offer for version 2.1.0 gives a name ending in -2.1.0.dmg.
    const std::string version = offer && offer->version ? *offer->version : "update";
    return QStringLiteral("Talvo-IP-Mac-") + QString::fromStdString(version) + QStringLiteral(".dmg");
}

DesktopUpdateView::DesktopUpdateView(DesktopUpdateModel& model, std::shared_ptr<Workspace> workspace, SavePanel panel,
                                     QWidget* parent)
    : QWidget(parent),
      model_(model),
      workspace_(workspace ? std::move(workspace) : desktopWorkspace()),
      panel_(panel ? std::move(panel) : SavePanel(runSavePanel)) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->setContentsMargins(24, 24, 24, 24);
    // With a fixed-size constraint the window takes its layout's size hint and the user cannot
    // resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = new QLabel(QStringLiteral("Talvo IP 更新"), this);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    column->addWidget(
        text(QStringLiteral("当前版本 ") + QString::fromStdString(model_.currentVersion()), true, this));

    auto* status = new QHBoxLayout;
    progress_ = new QProgressBar(this);
    // A range of 0 to 0 makes the bar indeterminate, and redraw shows it only while the model is
    // busy.
    progress_->setRange(0, 0);
    progress_->setMaximumWidth(40);
    detail_ = text(QString(), false, this);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setFixedWidth(470 - 48 - 48);
    status->addWidget(progress_, 0, Qt::AlignTop);
    // The stretch, not a sideways alignment, keeps the text at the leading
    // edge: the row gives a widget aligned sideways the height its text
    // needs at the row's width rather than at its own, and cuts lines off.
    status->addWidget(detail_, 0, Qt::AlignTop);
    status->addStretch();
    column->addLayout(status);

    auto* actions = new QHBoxLayout;
    check_ = new QPushButton(QStringLiteral("检查新版"), this);
    download_ = new QPushButton(QStringLiteral("下载新版…"), this);
    open_ = new QPushButton(QStringLiteral("打开安装包"), this);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    for (QPushButton* button : {check_, download_, open_, cancel_}) {
        actions->addWidget(button, 0, Qt::AlignVCenter);
    }
    actions->addStretch();
    column->addLayout(actions);

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    column->addWidget(rule);
    QLabel* note = text(QStringLiteral("更新不会自动安装。打开安装包后，请按 macOS 的提示授权。"), true, this);
    note->setFixedWidth(470 - 48);
    QFont caption = note->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    note->setFont(caption);
    column->addWidget(note);
    QLabel* link = makeLink(QStringLiteral("打开官网下载页"));
    link->setObjectName(QStringLiteral("website"));
    column->addWidget(link, 0, Qt::AlignLeading);

    // Checks started from the button are manual (automatic is false) and are stamped with the
    // current wall-clock time.
    connect(check_, &QPushButton::clicked, this,
            [this] { model_.check(false, std::chrono::system_clock::now()); });
    connect(download_, &QPushButton::clicked, this, [this] { saveInstaller(); });
    connect(open_, &QPushButton::clicked, this,
            [this] { model_.openInstaller([this](const std::filesystem::path& file) { return openInWorkspace(file); }); });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancel(); });
    connect(link, &QLabel::linkActivated, this, [this] { workspace_->openURL(DesktopAccount::website().text()); });

    // Any of these five signals causes a full redraw. Because redraw reads everything from the
    // model, the order in which the signals arrive does not matter.
    for (auto changed : {&DesktopUpdateModel::detailChanged, &DesktopUpdateModel::busyChanged,
                         &DesktopUpdateModel::offerChanged, &DesktopUpdateModel::downloadedURLChanged,
                         &DesktopUpdateModel::reminderVersionChanged}) {
        connect(&model_, changed, this, &DesktopUpdateView::redraw);
    }
    // Draws once at construction, because no signal reports the state the model already has.
    redraw();
}

void DesktopUpdateView::redraw() {
    // The spinner and Cancel show only while the model is busy, and Check is disabled then.
    // Download and Open follow the model's own predicates.
    progress_->setVisible(model_.busy());
    detail_->setText(model_.detail());
    check_->setEnabled(!model_.busy());
    download_->setVisible(model_.canDownload());
    open_->setVisible(model_.canOpenInstaller());
    cancel_->setVisible(model_.busy());
}

void DesktopUpdateView::saveInstaller() {
    // The panel is offered the proposed installer name. If it returns none, nothing is downloaded.
    const std::optional<std::filesystem::path> chosen =
        panel_(QStringLiteral("保存 Talvo IP 安装包"), QStringLiteral("请选择新文件名；已有文件不会被覆盖。"),
               proposedInstallerName(model_.offer()));
    if (chosen) {
        model_.download(*chosen);
    }
}

bool DesktopUpdateView::openInWorkspace(const std::filesystem::path& file) {
    return workspace_->openFile(file);
}

QWidget* updateWindow() {
    return windowReference().data();
}

bool updateWindowVisible() {
    const QWidget* window = updateWindow();
    return window && window->isVisible();
}

void showUpdateWindow(DesktopUpdateView::SavePanel panel, std::shared_ptr<Workspace> workspace) {
    QPointer<QWidget>& window = windowReference();
    if (!window) {
        auto* view = new DesktopUpdateView(DesktopUpdateModel::shared(), std::move(workspace), std::move(panel));
        // These flags make the parentless view a top-level window that has only a title and a
        // close button.
        view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        // The title depends on the trust setting's channel: "preview" gets the test-update title,
        // and any other channel gets the plain one.
        view->setWindowTitle(DesktopUpdateModel::updateTrust().channel == "preview"
                                 ? QStringLiteral("Talvo IP · 测试更新")
                                 : QStringLiteral("Talvo IP · 更新"));
        view->adjustSize();
        // Centres the window in its screen's available area. This runs after adjustSize so that
        // rect() already has the final size.
        view->move(view->screen()->availableGeometry().center() - view->rect().center());
        window = view;
    }
    // Brings the window forward whether it is new, hidden or behind other windows.
    window->show();
    window->raise();
    window->activateWindow();
    // Every showing also starts a manual check on the shared model, even when the window was
    // already open.
    DesktopUpdateModel::shared().check(false, std::chrono::system_clock::now());
}

}  // namespace talvo
