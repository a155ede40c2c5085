/*
 * Builds the account window: a fixed-width view that mirrors a DesktopAccountModel, and a
 * controller that owns the window and its model. The view sends each click and each code edit to
 * one model slot, and every model change signal reruns redraw. Redraw recomputes what is visible
 * and enabled from the model's busy, saving, pending, connected and token input. The controller's
 * show makes a new Frame, view and model on first opening, then refreshes the account. A close
 * asks shouldClose, which refuses while the model saves; willClose then detaches the view, cancels
 * the model and schedules the frame's deletion.
 */
#include "TalvoMac/ui/DesktopAccountWindow.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "TalvoMac/account/DesktopAccountModel.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "TalvoMac/ui/Projection.hpp"
#include "core/DesktopAccount.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "platform/Workspace.hpp"
#include "platform/qt/DesktopWorkspace.hpp"

namespace talvo {
namespace {

// A row of widgets side by side, vertically centred, packed to the left.
QWidget* makeRow(std::initializer_list<QWidget*> items) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* item : items) {
        layout->addWidget(item, 0, Qt::AlignVCenter);
    }
    // The trailing stretch takes the spare width, so items keep their size hints and stay at the
    // left edge.
    layout->addStretch();
    return row;
}

// The keychain item's service and account names, captured by the three credential callbacks below.
constexpr std::string_view service = CredentialStore::appService;
constexpr std::string_view account = CredentialStore::deviceAccount;

std::shared_ptr<DesktopAccountModel> makeKeychainModel() {
    // The model gets the keychain read, save and delete as callbacks; the delete passes on the
    // bytes the model expects to find.
    return DesktopAccountModel::make(
        DesktopUpdateTrust::builtIn(), HttpsSessionConfiguration{},
        [] { return AccountCredentialTasks::read(service, account); },
        [](BytesView data) { AccountCredentialTasks::save(data, service, account); },
        [](BytesView expected) { AccountCredentialTasks::deleteMatching(expected, service, account); });
}

}  // namespace

DesktopAccountView::DesktopAccountView(std::shared_ptr<DesktopAccountModel> model,
                                       std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), workspace_(std::move(workspace)) {
    // Fixed width, so wrapped texts break at one width; the frame's SetFixedSize layout then sizes
    // the window to this view.
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->setContentsMargins(24, 24, 24, 24);

    QLabel* title = makeText(QStringLiteral("我的账户"), TextStyle::bold);
    QFont titleFont = title->font();
    // The title is 1.3 times the default point size; for example, 13 pt becomes 16.9 pt.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    column->addWidget(title);

    progress_ = new QProgressBar;
    // A range of 0 to 0 makes the bar an indeterminate busy indicator; redraw shows it only while
    // the model is busy.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(32, 12);
    detail_ = makeText({});
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(progress_, 0, Qt::AlignTop);
    statusRow->addWidget(detail_, 1, Qt::AlignTop);
    column->addLayout(statusRow);

    accountName_ = makeText({});
    serviceID_ = makeText({}, TextStyle::secondaryCaption, true);
    accountLines_ = new QWidget;
    auto* lines = new QVBoxLayout(accountLines_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->addWidget(accountName_);
    lines->addWidget(serviceID_);
    column->addWidget(accountLines_);

    confirm_ = makeButton(QStringLiteral("确认连接此账户"));
    QAbstractButton* dismiss = makeButton(QStringLiteral("取消"));
    // This row is visible only while the model holds a pending account; dismiss calls the same
    // cancel as the lower Cancel button.
    confirmationRow_ = makeRow({confirm_, dismiss});
    column->addWidget(confirmationRow_);

    // No default button anywhere: Return in the code field starts nothing.
    code_ = new QLineEdit;
    // Password echo plus the hidden and sensitive hints keep the authorization code off the screen
    // and away from text prediction.
    code_->setEchoMode(QLineEdit::Password);
    code_->setPlaceholderText(QStringLiteral("粘贴官网的设备授权码"));
    code_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    check_ = makeButton(QStringLiteral("核对账户"));
    codeRow_ = makeRow({code_, check_});
    // The code field takes all the spare width; the cast holds because makeRow always gives its
    // row a QHBoxLayout.
    static_cast<QHBoxLayout*>(codeRow_->layout())->setStretchFactor(code_, 1);
    column->addWidget(codeRow_);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    // Fixed texts: redraw never changes them.
    column->addWidget(makeText(QStringLiteral("使用期限：暂未提供")));
    column->addWidget(makeText(QStringLiteral("流量用量：暂未提供")));
    column->addWidget(makeText(
        QStringLiteral("官网暂未返回期限和用量，请联系服务方核对。账户连接不更改这台 Mac 的网络和分流设置。"),
        TextStyle::secondaryCaption));

    refresh_ = makeButton(QStringLiteral("刷新账户"));
    revoke_ = makeButton(QStringLiteral("撤销此设备授权…"));
    cancel_ = makeButton(QStringLiteral("取消"));
    column->addWidget(makeRow({refresh_, revoke_, cancel_}));

    QLabel* link = makeLink(QStringLiteral("登录官网"));
    link->setObjectName(QStringLiteral("website"));
    column->addWidget(link);
    // Height the texts leave over goes below them. The column has no
    // alignment of its own, which would squeeze its wrapped texts to the
    // column's size hint.
    column->addStretch();

    // Names for the tests, which find the controls by them.
    progress_->setObjectName(QStringLiteral("progress"));
    detail_->setObjectName(QStringLiteral("detail"));
    accountLines_->setObjectName(QStringLiteral("account"));
    confirmationRow_->setObjectName(QStringLiteral("confirmation"));
    codeRow_->setObjectName(QStringLiteral("codeRow"));
    code_->setObjectName(QStringLiteral("code"));
    confirm_->setObjectName(QStringLiteral("confirm"));
    dismiss->setObjectName(QStringLiteral("dismiss"));
    check_->setObjectName(QStringLiteral("check"));
    refresh_->setObjectName(QStringLiteral("refresh"));
    revoke_->setObjectName(QStringLiteral("revoke"));
    cancel_->setObjectName(QStringLiteral("cancel"));

    // A plain pointer for connect; model_ keeps the model alive as long as the view, and Qt drops
    // these connections when either side is destroyed.
    DesktopAccountModel* m = model_.get();
    connect(confirm_, &QAbstractButton::clicked, m, &DesktopAccountModel::confirmAndSave);
    connect(dismiss, &QAbstractButton::clicked, m, &DesktopAccountModel::cancel);
    connect(check_, &QAbstractButton::clicked, m, &DesktopAccountModel::checkAccount);
    connect(refresh_, &QAbstractButton::clicked, m, &DesktopAccountModel::refresh);
    connect(cancel_, &QAbstractButton::clicked, m, &DesktopAccountModel::cancel);
    connect(revoke_, &QAbstractButton::clicked, this, &DesktopAccountView::askToRevoke);
    // textEdited fires only on user edits, so redraw's setText does not feed back into
    // setTokenInput.
    connect(code_, &QLineEdit::textEdited, m, &DesktopAccountModel::setTokenInput);
    connect(link, &QLabel::linkActivated, this, &DesktopAccountView::openWebsite);
    // Every published change reruns the one redraw; no signal has an update of its own.
    for (auto changed : {&DesktopAccountModel::tokenInputChanged, &DesktopAccountModel::detailChanged,
                         &DesktopAccountModel::busyChanged, &DesktopAccountModel::savingChanged,
                         &DesktopAccountModel::connectedChanged, &DesktopAccountModel::pendingChanged,
                         &DesktopAccountModel::statusChanged}) {
        connect(m, changed, this, &DesktopAccountView::redraw);
    }
    // The first draw makes the controls match the model before any signal arrives.
    redraw();
}

void DesktopAccountView::detach() {
    // Removes every connection from the model to this view, so the model's later signals no longer
    // redraw it.
    model_->disconnect(this);
}

void DesktopAccountView::redraw() {
    const DesktopAccountModel& model = *model_;
    const bool busy = model.busy();
    progress_->setVisible(busy);
    detail_->setText(model.detail());

    // A pending account, which awaits confirmation, wins over the saved status; with both set, the
    // pending one is shown.
    const auto& shown = model.pending() ? model.pending() : model.status();
    accountLines_->setVisible(shown.has_value());
    if (shown) {
        accountName_->setText(QStringLiteral("账户：") + (shown->loginUsername
                                                             ? QString::fromStdString(*shown->loginUsername)
                                                             : QStringLiteral("官网暂未提供账户名称")));
        serviceID_->setText(QStringLiteral("服务编号：") + QString::fromStdString(shown->binding.serviceID));
    }

    confirmationRow_->setVisible(model.pending().has_value());
    confirm_->setEnabled(!busy);

    codeRow_->setVisible(!model.pending() && !model.connected());
    // Writes only on a difference: setText resets the caret and selection, so writing each time
    // during typing would move the caret.
    if (code_->text() != model.tokenInput()) {
        code_->setText(model.tokenInput());
    }
    code_->setEnabled(!busy);
    // Checking needs both an idle model and some input; an empty field keeps the button disabled.
    check_->setEnabled(!busy && !model.tokenInput().isEmpty());

    refresh_->setEnabled(!busy);
    revoke_->setVisible(model.connected());
    revoke_->setEnabled(!busy);
    // Cancel is offered while busy but not while saving, matching shouldClose, which also refuses
    // to interrupt a save.
    cancel_->setVisible(busy && !model.saving());
}

void DesktopAccountView::askToRevoke() {
    auto* dialog = new QMessageBox(this);
    // Freed once closed, so each request builds a fresh dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setIcon(QMessageBox::Warning);
    dialog->setWindowTitle(QStringLiteral("撤销此设备的账户授权？"));
    dialog->setText(QStringLiteral("撤销此设备的账户授权？"));
    dialog->setInformativeText(QStringLiteral("此设备将停止查询账户。现有网络连接和两码不受影响。"));
    QAbstractButton* revoke = dialog->addButton(QStringLiteral("撤销授权"), QMessageBox::DestructiveRole);
    QPushButton* keep = dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Return must not revoke by accident.
    dialog->setDefaultButton(keep);
    dialog->setEscapeButton(keep);
    // finished fires for every way the dialog closes, Escape included; only a click on the
    // destructive button revokes.
    connect(dialog, &QDialog::finished, this, [this, dialog, revoke] {
        confirmRevoke_ = false;
        if (dialog->clickedButton() == revoke) {
            model_->revoke();
        }
    });
    // Set before open, which is window-modal and returns at once; the flag stays true until
    // finished clears it.
    confirmRevoke_ = true;
    dialog->open();
}

void DesktopAccountView::openWebsite() {
    workspace_->openURL(DesktopAccount::website().text());
}

// The top-level window: its close button asks the owner first.
class DesktopAccountWindow::Frame final : public QWidget {
public:
    // CustomizeWindowHint with only title and close hints leaves out the minimize and maximize
    // buttons.
    explicit Frame(DesktopAccountWindow& owner)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
          owner_(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Ignoring the event keeps the window open while the model saves.
        if (!owner_.shouldClose()) {
            event->ignore();
            return;
        }
        event->accept();
        // Called after accept, so the owner tears down the view and model only once the close is
        // certain.
        owner_.willClose();
    }

private:
    DesktopAccountWindow& owner_;
};

DesktopAccountWindow& DesktopAccountWindow::shared() {
    // The function-local static is made once, on the first call; the pointer is never deleted, so
    // this instance's destructor never runs.
    static auto* const instance = new DesktopAccountWindow(makeKeychainModel, desktopWorkspace());
    return *instance;
}

DesktopAccountWindow::DesktopAccountWindow(MakeModel makeModel, std::shared_ptr<Workspace> workspace,
                                           QObject* parent)
    : QObject(parent), makeModel_(std::move(makeModel)), workspace_(std::move(workspace)) {}

DesktopAccountWindow::~DesktopAccountWindow() {
    // Detach first, so the signals that cancel may emit do not redraw a view about to be deleted.
    if (view_) {
        view_->detach();
    }
    if (model_) {
        model_->cancel();
    }
    // The QPointer is null if the window was already destroyed, and deleting null does nothing.
    delete window_.data();
}

void DesktopAccountWindow::show() {
    if (!window_) {
        // Each opening takes a fresh model from the factory, so no state carries over from a
        // previous window.
        model_ = makeModel_();
        auto* frame = new Frame(*this);
        view_ = new DesktopAccountView(model_, workspace_);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        // SetFixedSize fixes the frame at the view's size hint and makes it non-resizable.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(view_);
        frame->setWindowTitle(QStringLiteral("Talvo IP · 我的账户"));
        frame->adjustSize();
        // Centres the frame on the primary screen's available area; without a screen the placement
        // is left to the system.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect placed = frame->frameGeometry();
            placed.moveCenter(screen->availableGeometry().center());
            frame->move(placed.topLeft());
        }
        window_ = frame;
        window_->show();
        window_->raise();
        window_->activateWindow();
        // Refreshing after the window is on screen lets the view's busy indicator show the fetch.
        model_->refresh();
    } else {
        window_->show();
        window_->raise();
    }
    window_->activateWindow();
}

bool DesktopAccountWindow::shouldClose() const {
    // With no model there is nothing to protect; otherwise a close waits until saving ends.
    return !model_ || !model_->saving();
}

void DesktopAccountWindow::willClose() {
    // The model's flow may run on: it no longer reaches this window.
    if (view_) {
        view_->detach();
    }
    if (model_) {
        model_->cancel();
    }
    // The controller drops its reference here, so the next show starts from a new model.
    model_.reset();
    if (window_) {
        // deleteLater rather than delete, because willClose runs inside the frame's own
        // closeEvent.
        window_->deleteLater();
    }
    window_ = nullptr;
    view_ = nullptr;
}

}  // namespace talvo
