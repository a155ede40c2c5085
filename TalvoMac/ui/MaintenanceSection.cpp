/*
 * Builds the maintenance part of the setup window, a footer row and the uninstall confirmation
 * over one AppModel and a Flows table. Widgets are built once; each value that depends on the
 * model is registered as a setter in a Projection, and sync() reruns them all. Buttons either pass
 * a titled, read-only or writing run to AppModel::run or call Flows directly. The software rows
 * are rebuilt only when the model's choices change, and the dialog opens and closes with the
 * model's showUninstall flag.
 */
#include "TalvoMac/ui/MaintenanceSection.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/ui/ContentView.hpp"
#include "core/Unicode.hpp"

namespace talvo {
namespace {

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Equal stretches on both sides centre the given widgets in the row.
QHBoxLayout* centredRow(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QWidget* widget : widgets) {
        row->addWidget(widget);
    }
    row->addStretch();
    return row;
}

// Wraps the widgets, plus one optional layout below them, in a holder with a 12-pixel left margin.
// The holder has no parent until it is placed.
QWidget* inColumn(std::initializer_list<QWidget*> widgets, QLayout* extra = nullptr) {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(12, 0, 0, 0);
    for (QWidget* widget : widgets) {
        column->addWidget(widget);
    }
    if (extra) {
        column->addLayout(extra);
    }
    return holder;
}

}  // namespace

QStringList applicationRowOrder(const AppModel::ApplicationChoices& choices) {
    // Sorts the choice paths with canonicalLess on their std::string forms, so the row order does
    // not depend on how the choices store their keys.
    QStringList paths = choices.keys();
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        return canonicalLess(a.toStdString(), b.toStdString());
    });
    return paths;
}

QString applicationName(const QString& path) {
    // completeBaseName keeps everything but the last suffix, so /Applications/Foo.app gives Foo
    // and a.b.app gives a.b.
    return QFileInfo(path).completeBaseName();
}

MaintenanceSection::MaintenanceSection(AppModel& model, const Flows& flows, QWidget* parent)
    : QWidget(parent), model_(model), flows_(flows) {
    setObjectName(QStringLiteral("maintenanceSection"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->setContentsMargins(0, 12, 0, 0);
    // No alignment of the column's own, which would squeeze its wrapped
    // texts to the column's size hint (see makeCard).
    const auto runTitled = [this](const char* title, bool readOnly, Flows::Work work) {
        model_.run(title, readOnly, std::move(work));
    };

    // 1 to 3: check, restore, refresh, and what they found.
    QAbstractButton* check = makeButton(QStringLiteral("检查连接"));
    connect(check, &QAbstractButton::clicked, this,
            [this] { model_.run("检查连接", true, [this](std::stop_token stop) { model_.checkConnection(stop); }); });
    QAbstractButton* resume = makeButton(QStringLiteral("恢复连接"));
    connect(resume, &QAbstractButton::clicked, this,
            [this] { model_.run("恢复连接", false, [this](std::stop_token stop) { model_.resumeBackground(stop); }); });
    QAbstractButton* refresh = makeButton(QStringLiteral("刷新状态"));
    connect(refresh, &QAbstractButton::clicked, this, [this] { model_.refresh(); });
    column->addLayout(centredRow({check, resume, refresh}));
    QLabel* background = makeText({}, TextStyle::caption);
    // Registers a setter that every sync() reruns with the model's current value.
    projection_.add([this, background] {
        background->setText(QStringLiteral("后台：") +
                            QString::fromStdString(backgroundStatusText(*model_.runtime()->system)));
    });
    column->addWidget(background);
    QLabel* network = makeText({}, TextStyle::callout, true);
    projection_.add([this, network] { network->setText(model_.networkSummary()); });
    column->addWidget(network);
    column->addWidget(divider());

    // 5 to 7: the browsers.
    QLabel* browsers = makeText({}, TextStyle::body, true);
    projection_.add([this, browsers] { browsers->setText(model_.browserConfigurationSummary()); });
    column->addWidget(browsers);
    column->addWidget(makeCheckPageBlock(model_, flows_));

    QLabel* profile = makeText({}, TextStyle::caption, true);
    projection_.add([this, profile] {
        // Without a profile UUID the label shows only its prefix, and the setter below hides the
        // whole detail block in that case anyway.
        profile->setText(QStringLiteral("本次配置编号：") + model_.profileUUID().value_or(QString()));
    });
    QAbstractButton* profiles = makeButton(QStringLiteral("打开设备管理"));
    connect(profiles, &QAbstractButton::clicked, this, [this] { flows_.openProfilesSettings(); });
    auto* checked = new QCheckBox(QStringLiteral("已核对两个浏览器的实际网页出口"));
    // Listens to clicked rather than toggled: setChecked in the projection does not emit clicked,
    // so syncing never echoes back into the model.
    connect(checked, &QCheckBox::clicked, this, [this](bool on) { model_.setBrowserPagesChecked(on); });
    projection_.add([this, checked] { checked->setChecked(model_.browserPagesChecked()); });
    QAbstractButton* record = makeButton(QStringLiteral("记录本次网页检查"));
    connect(record, &QAbstractButton::clicked, this,
            [this, runTitled] { runTitled("核对浏览器政策", false, flows_.verifyBrowsers()); });
    auto* detail = new Disclosure(
        QStringLiteral("浏览器详细检查"),
        inColumn({profile, profiles,
                  makeText(QStringLiteral(
                      "设置生效与网页可用分别核对。Chrome 和 Edge 的 policy 页面可查看 ProxySettings 状态。")),
                  checked, record}));
    projection_.add([this, detail] { detail->setVisible(model_.profileUUID().has_value()); });
    column->addWidget(detail);
    column->addWidget(divider());

    // 9 to 13: the software connection.
    QLabel* applications = makeText({});
    projection_.add([this, applications] { applications->setText(model_.applicationSummary()); });
    column->addWidget(applications);
    QLabel* scope = makeText({}, TextStyle::secondaryCaption);
    projection_.add([this, scope] { scope->setText(model_.routingScopeSummary()); });
    column->addWidget(scope);

    auto* choices = new QWidget;
    auto* choicesColumn = new QVBoxLayout(choices);
    choicesColumn->setContentsMargins(0, 0, 0, 0);
    QAbstractButton* dedicated = makeButton(QStringLiteral("软件设为专属出口…"));
    connect(dedicated, &QAbstractButton::clicked, this,
            [this, runTitled] { runTitled("选择软件连接", false, flows_.chooseApplication(false)); });
    QAbstractButton* local = makeButton(QStringLiteral("软件设为本地网络…"));
    connect(local, &QAbstractButton::clicked, this,
            [this, runTitled] { runTitled("选择软件连接", false, flows_.chooseApplication(true)); });
    choicesColumn->addLayout(centredRow({dedicated, local}));
    rows_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    choicesColumn->addWidget(rows_);
    // The choice buttons and rows are shown only once software settings are applied. The rows are
    // checked on every sync but rebuilt only on change.
    projection_.add([this, choices] { choices->setVisible(model_.softwareSettingsApplied()); });
    projection_.add([this] { syncApplicationRows(); });
    column->addWidget(choices);

    QAbstractButton* disable = makeButton(QStringLiteral("关闭软件连接，保留浏览器"));
    connect(disable, &QAbstractButton::clicked, this,
            [this, runTitled] { runTitled("关闭软件连接", false, flows_.disableSoftwareConnection()); });
    projection_.add(
        [this, disable] { disable->setEnabled(!model_.needsRecovery() && !model_.needsUninstall()); });
    column->addWidget(disable);
    column->addWidget(makeText(
        QStringLiteral("回退旧版前，请先关闭软件连接并确认原网络设置已恢复。两码和软件选择会保留。"),
        TextStyle::secondaryCaption));

    // 14 to 16: the menu login item. The toggle only asks; the model's
    // value comes back through the next change, and a refused run leaves it.
    QLabel* login = makeText({});
    projection_.add([this, login] { login->setText(model_.menuLoginSummary()); });
    column->addWidget(login);
    auto* atLogin = new QCheckBox(QStringLiteral("登录后显示 T 菜单"));
    atLogin->setObjectName(QStringLiteral("menuAtLoginToggle"));
    connect(atLogin, &QCheckBox::clicked, this, [this, atLogin, runTitled](bool on) {
        runTitled("设置菜单登录启动", false, flows_.setMenuAtLogin(on));
        // Right after the request, the box is set back to the model's value, so it shows the
        // model's state and not the click's.
        atLogin->setChecked(model_.menuAtLogin());
    });
    projection_.add([this, atLogin] { atLogin->setChecked(model_.menuAtLogin()); });
    column->addWidget(atLogin);
    QAbstractButton* loginItems = makeButton(QStringLiteral("打开登录项设置"));
    connect(loginItems, &QAbstractButton::clicked, this, [this] { openLoginItemsSettings(model_); });
    column->addWidget(loginItems);

    // 17: the replacement of the IP code.
    auto* replacement = new QLineEdit;
    replacement->setObjectName(QStringLiteral("replacementCode"));
    replacement->setEchoMode(QLineEdit::Password);
    replacement->setPlaceholderText(QStringLiteral("新的 IP 授权码"));
    // textEdited fires only for user edits, not for setText, so the projection's write does not
    // feed back into the model.
    connect(replacement, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setReplacementCode(text); });
    projection_.add([this, replacement] {
        // Writes only when the text differs, because setText would reset the cursor of someone who
        // is still typing.
        if (replacement->text() != model_.replacementCode()) {
            replacement->setText(model_.replacementCode());
        }
    });
    QAbstractButton* replace = makeButton(QStringLiteral("更换 IP 码"));
    connect(replace, &QAbstractButton::clicked, this, [this] {
        model_.run("检查新 IP 码", false, [this](std::stop_token stop) { model_.replaceUserCode(stop); });
    });
    // Replacement is enabled only once a code has been typed.
    projection_.add([this, replace] { replace->setEnabled(!model_.replacementCode().isEmpty()); });
    column->addWidget(new Disclosure(QStringLiteral("更换出口"), inColumn({replacement, replace})));

    // 18: account and updates.
    QAbstractButton* account = makeButton(QStringLiteral("我的账户"));
    connect(account, &QAbstractButton::clicked, this, [this] { flows_.showAccountWindow(); });
    QAbstractButton* update = makeButton(QStringLiteral("检查更新"));
    connect(update, &QAbstractButton::clicked, this, [this] { flows_.showUpdateWindow(); });
    QAbstractButton* download = makeButton(QStringLiteral("官网下载新版"));
    connect(download, &QAbstractButton::clicked, this, [this] { flows_.openDownloadPage(); });
    column->addWidget(new Disclosure(QStringLiteral("使用期限与版本"),
                                     inColumn({makeText(QStringLiteral("连接官网账户，查看自己的账户信息。"))},
                                              centredRow({account, update, download}))));

    // Disables the whole section, children included, whenever the model cannot start an operation.
    projection_.add([this] { setEnabled(model_.canStartOperation()); });
}

void MaintenanceSection::sync() {
    projection_.apply();
}

void MaintenanceSection::syncApplicationRows() {
    // An unchanged choice map causes no rebuild, so the rows and any open row menu survive a sync.
    if (shownChoices_ == model_.applicationChoices()) {
        return;
    }
    shownChoices_ = model_.applicationChoices();
    // Old rows are hidden now and destroyed later by the event loop, so a row whose signal is
    // still being handled is not freed underneath it.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the layout item to the caller, which must delete it.
        delete item;
    }
    for (const QString& path : applicationRowOrder(*shownChoices_)) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("applicationRow"));
        row->setProperty("path", path);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* names = new QVBoxLayout;
        names->addWidget(makeText(applicationName(path)));
        names->addWidget(makeText(path, TextStyle::secondaryCaption, true));
        // The names take the room beside the button, so a path breaks only
        // when it is longer than that room.
        line->addLayout(names, 1);
        line->addStretch();
        // The button shows the current choice: a true value labels it local network, and anything
        // else labels it dedicated exit.
        auto* choice = new QPushButton(shownChoices_->value(path) ? QStringLiteral("本地网络") : QStringLiteral("专属出口"));
        auto* menu = new QMenu(choice);
        // Makes three entries: dedicated exit (false), local network (true) and automatic split
        // (none), each saved for this row's path through setApplicationChoice.
        for (const auto& [text, direct] : {std::pair{"专属出口", std::optional<bool>(false)},
                                           std::pair{"本地网络", std::optional<bool>(true)},
                                           std::pair{"恢复自动分流", std::optional<bool>()}}) {
            menu->addAction(QString::fromUtf8(text), this, [this, path, direct = direct] {
                model_.run("保存软件连接", false, flows_.setApplicationChoice(path, direct));
            });
        }
        choice->setMenu(menu);
        line->addWidget(choice);
        rowsLayout_->addWidget(row);
        row->setVisible(true);
    }
}

// Builds the footer: two download-link buttons and the uninstall button, whose enabled state is
// registered in the caller's projection. The lambdas capture model and flows by reference, so both
// must outlive the footer.
QWidget* makeFooterRow(AppModel& model, const Flows& flows, Projection& projection) {
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    for (const auto& [text, address] :
         {std::pair{"获取 Chrome", TALVO_CHROME_DOWNLOAD_URL}, std::pair{"获取 Edge", TALVO_EDGE_DOWNLOAD_URL}}) {
        auto* link = new QPushButton(QString::fromUtf8(text));
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        // Gives the flat buttons the palette's link colour for their text, so they read as links.
        QPalette palette = link->palette();
        palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
        link->setPalette(palette);
        QObject::connect(link, &QPushButton::clicked, footer,
                         [&flows, url = QString::fromUtf8(address)] { flows.openAddress(url); });
        row->addWidget(link);
    }
    row->addStretch();
    QAbstractButton* uninstall = makeButton(QStringLiteral("卸载 Talvo IP"));
    uninstall->setObjectName(QStringLiteral("footerUninstall"));
    // Red only while it can be pressed: the disabled group keeps the
    // style's greyed text, so a busy or inert window does not seem to offer it.
    QPalette destructive = uninstall->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        destructive.setColor(group, QPalette::ButtonText, QColor(0xc0, 0x39, 0x2b));
    }
    uninstall->setPalette(destructive);
    // Only raises the model's flag; UninstallDialog::sync opens the confirmation.
    QObject::connect(uninstall, &QAbstractButton::clicked, footer, [&model] { model.setShowUninstall(true); });
    // Enabled only when an operation can start and the app is not already uninstalled.
    projection.add([&model, uninstall] { uninstall->setEnabled(model.canStartOperation() && !model.uninstalled()); });
    row->addWidget(uninstall);
    return footer;
}

UninstallDialog::UninstallDialog(AppModel& model, const Flows& flows, QWidget* parent)
    : QMessageBox(parent), model_(model), flows_(flows) {
    setObjectName(QStringLiteral("uninstallDialog"));
    setWindowTitle(QStringLiteral("卸载 Talvo IP"));
    setText(QStringLiteral("卸载 Talvo IP"));
    setInformativeText(QStringLiteral(
        "如已安装 Talvo IP 浏览器描述文件，请先在系统设置中移除它。卸载将恢复本应用修改的网络设置，移除自己的后台、登录项、保存的两码和配置，最后删除本应用的安装文件并退出。其他软件和文件保留。"));
    setIcon(QMessageBox::Warning);
    confirm_ = addButton(QStringLiteral("恢复并卸载"), QMessageBox::DestructiveRole);
    cancel_ = addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Cancel is both the default and the Escape button, so neither Enter nor Escape confirms the
    // uninstall.
    setDefaultButton(static_cast<QPushButton*>(cancel_));
    setEscapeButton(cancel_);
    // Window-modal: the box blocks only its parent window, and open() in sync returns at once
    // instead of running a nested event loop.
    setWindowModality(Qt::WindowModal);
    connect(this, &QMessageBox::buttonClicked, this, [this](QAbstractButton* chosen) { closeWith(chosen); });
    // `rejected` covers Escape and closing the box, and closeWith(nullptr) treats both as a
    // cancel.
    connect(this, &QDialog::rejected, this, [this] { closeWith(nullptr); });
}

void UninstallDialog::sync() {
    // Follows the model's flag on each sync: it opens when the flag is on and the box is hidden,
    // hides when the flag is off and the box is shown, and otherwise does nothing.
    if (model_.showUninstall() && !isVisible()) {
        open();
    } else if (!model_.showUninstall() && isVisible()) {
        hide();
    }
}

void UninstallDialog::closeWith(QAbstractButton* chosen) {
    // If both buttonClicked and rejected arrive for one close, only the first call acts, because
    // it clears the flag.
    if (!model_.showUninstall()) {
        return;
    }
    // The flag is cleared before the run starts, so a sync during the run does not reopen the
    // dialog.
    model_.setShowUninstall(false);
    if (chosen == confirm_) {
        // A flow waiting for an approval must not resume after this.
        model_.setPendingApprovalRequest(std::nullopt);
        model_.run("卸载 Talvo IP", false, flows_.uninstall());
    }
}

}  // namespace talvo
