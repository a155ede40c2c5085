/*
 * Builds the main setup window as a scrolling column: a header, a status card, a single state
 * block or step card, a maintenance group, and a footer. Each widget that mirrors the model
 * registers a closure with projection_, through showWhen or projection_.add. sync runs all of
 * these closures whenever the model publishes a change, then syncs the maintenance section and the
 * uninstall dialog and invalidates cached layout heights. Buttons write back to the model
 * directly, or start work through model_.run with a flow taken from flows_, so what a widget shows
 * is always overwritten by the next sync.
 */
#include "TalvoMac/ui/ContentView.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/ui/MaintenanceSection.hpp"
#include "TalvoMac/ui/MenuBarIcon.hpp"
#include "TalvoMac/app/QtText.hpp"

namespace talvo {
namespace {

// A group box whose column has the given spacing and an inset of 6.
//
// The column has no alignment of its own: an aligned box layout is squeezed
// to its size hint and maximum size, and a column's maximum width can be a
// button's, so its wrapped texts would get a button's width and be cut off.
// Buttons keep their own width at the left edge anyway, and the card is
// given just the height its texts need at its width.
QGroupBox* makeCard(const QString& title, int spacing, QVBoxLayout** column) {
    // An empty title leaves the frame without a caption; the background card relies on that and
    // sets its title later, from the projection.
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(spacing);
    layout->setContentsMargins(6, 6, 6, 6);
    *column = layout;
    return box;
}

QLineEdit* makeSecureField(const QString& placeholder) {
    auto* field = new QLineEdit;
    // Password echo only masks the display; the plain text still reaches the model through
    // textEdited.
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setFrame(true);
    return field;
}

// Writes the field's text only when it differs, so the cursor of a field
// being typed in stays where it is.
void showText(QLineEdit* field, const QString& text) {
    if (field->text() != text) {
        field->setText(text);
    }
}

}  // namespace

void openLoginItemsSettings(AppModel& model) {
    // The pane's answer tells nothing the model's next read would not.
    try {
        model.runtime()->system->openSystemSettingsLoginItems();
    } catch (...) {
    }
}

QWidget* makeCheckPageBlock(AppModel& model, const Flows& flows) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    // Stretches on both sides center the two buttons in the row.
    row->addStretch();
    // Each pair is a button label and a bundle identifier; the identifier is copied into a
    // std::string captured by value in the button's lambda.
    for (const auto& [text, bundle] : {std::pair{"用 Chrome 查看出口", "com.google.Chrome"},
                                       std::pair{"用 Edge 查看出口", "com.microsoft.edgemac"}}) {
        QAbstractButton* button = makeButton(QString::fromUtf8(text));
        // model and flows are captured by reference, so both must outlive the block; the finished
        // card passes the view's own model_ and flows_.
        QObject::connect(button, &QAbstractButton::clicked, block, [&model, &flows, id = std::string(bundle)] {
            // Passes true, as the connection check on the finished card does, whereas the setup
            // steps pass false.
            model.run("打开浏览器检查页", true, flows.openCheckPage(id));
        });
        row->addWidget(button);
    }
    row->addStretch();
    column->addLayout(row);
    column->addWidget(makeText(
        QStringLiteral("Chrome 应显示上方指定出口，Edge 应显示本地网络出口。若浏览器尚未使用新设置，请保存工作后完全退出并重新打开。"),
        TextStyle::caption));
    return block;
}

ContentView::ContentView(AppModel& model, Flows flows, QWidget* parent)
    : QWidget(parent), model_(model), flows_(std::move(flows)) {
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    scroll_ = new QScrollArea;
    // A resizable content widget follows the viewport's width, so wrapped texts are laid out at
    // the window's width.
    scroll_->setWidgetResizable(true);
    // With the bar always shown, the viewport width does not change when the content grows past
    // the window, so texts are not rewrapped at that moment.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setFrameShape(QFrame::NoFrame);
    frame->addWidget(scroll_);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(16);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(makeHeader());
    column->addWidget(makeStatusBox());
    column->addWidget(makeStateBlocks());

    section_ = new MaintenanceSection(model_, flows_);
    auto* group = new Disclosure(QStringLiteral("连接设置与维护"), section_);
    group->setObjectName(QStringLiteral("maintenanceGroup"));
    // The maintenance group appears only while model_.installed() holds, checked again on each
    // sync.
    showWhen(group, [this] { return model_.installed(); });
    column->addWidget(group);

    // projection_ is passed by reference so that the footer can register its own closures, which
    // every sync also runs.
    column->addWidget(makeFooterRow(model_, flows_, projection_));
    // The note points at the menu, which only a tray shows.
    QLabel* note = makeText(QStringLiteral("关闭窗口后，可从右上角 T 菜单打开。"), TextStyle::secondaryCaption);
    // Tray availability is read once, here; a tray that appears later does not bring the note
    // back.
    note->setVisible(QSystemTrayIcon::isSystemTrayAvailable());
    column->addWidget(note);
    column->addStretch();
    scroll_->setWidget(content);

    // Parented to the view, so Qt deletes the dialog along with it; sync keeps the dialog in step
    // with the model.
    dialog_ = new UninstallDialog(model_, flows_, this);

    onEveryPublishedChange(model_, this, [this] { sync(); });
    // None of the registered closures has run yet; this first sync fills every field, text and
    // visibility before any change is published.
    sync();
}

ContentView::~ContentView() = default;

QWidget* ContentView::widget() const {
    // The content column built in the constructor, not the scroll area; sync searches it for
    // layouts.
    return scroll_->widget();
}

void ContentView::carryMenu(QMenu* menu) {
    // The bar is created on first use only, so a view that never carries a menu has none; later
    // calls add menus to the same bar.
    if (!menuBar_) {
        menuBar_ = new QMenuBar(this);
        menuBar_->setObjectName(QStringLiteral("menuBar"));
        // setMenuBar on the frame layout places the bar above the scroll area, outside the
        // scrolled content.
        layout()->setMenuBar(menuBar_);
    }
    menuBar_->addMenu(menu);
}

void ContentView::sync() {
    // The projection runs first, so texts and visibility are current before the section and dialog
    // sync and before geometry is invalidated.
    projection_.apply();
    section_->sync();
    dialog_->sync();
    // A text that now wraps to more lines needs more height at the same
    // width; the layouts around it learn that only when each box holding it
    // says its geometry changed, or they keep the height they cached.
    for (QWidget* box : widget()->findChildren<QWidget*>()) {
        if (box->layout() != nullptr) {
            box->updateGeometry();
        }
    }
}

void ContentView::showWhen(QWidget* widget, std::function<bool()> shown) {
    // Visibility is recomputed from shown on every apply; the widget is held as a raw pointer, so
    // it must live as long as projection_ does.
    projection_.add([widget, shown = std::move(shown)] { widget->setVisible(shown()); });
}

QWidget* ContentView::makeHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* image = new QLabel;
    // Rendered at 40 pixels to match the label's fixed 40 by 40 size, so the layout never scales
    // it.
    image->setPixmap(QPixmap::fromImage(makeMenuBarIcon(40)));
    image->setFixedSize(40, 40);
    // Top alignment keeps the icon level with the title when the three text lines make the row
    // taller.
    row->addWidget(image, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->addWidget(makeText(QStringLiteral("Talvo IP"), TextStyle::largeTitle));
    lines->addWidget(makeText(QStringLiteral("Chrome 使用专属出口 · Edge 使用本地网络"), TextStyle::secondary));
    lines->addWidget(makeText(QStringLiteral("私有测试版 ") + q(appVersionText()), TextStyle::secondaryCaption));
    // Stretch factor 1 gives the text column all of the width the icon leaves.
    row->addLayout(lines, 1);
    return header;
}

QWidget* ContentView::makeStatusBox() {
    QVBoxLayout* column = nullptr;
    QGroupBox* box = makeCard(QStringLiteral("当前状态"), 8, &column);

    auto* statusRow = new QHBoxLayout;
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 makes QProgressBar show an indeterminate busy bar instead of a percentage,
    // which is why it serves as the spinner.
    spinner->setRange(0, 0);
    spinner->setFixedSize(48, 10);
    spinner->setTextVisible(false);
    // Shown while an operation runs and also while settings are being read, which has no cancel
    // button.
    showWhen(spinner, [this] { return model_.busy() || model_.readingSettings(); });
    auto* phase = makeText({}, TextStyle::bold);
    phase->setObjectName(QStringLiteral("phase"));
    projection_.add([this, phase] { phase->setText(model_.phase()); });
    statusRow->addWidget(spinner);
    statusRow->addWidget(phase, 1);
    column->addLayout(statusRow);

    auto* message = makeText({}, TextStyle::body, true);
    message->setObjectName(QStringLiteral("message"));
    projection_.add([this, message] { message->setText(model_.message()); });
    column->addWidget(message);

    auto* exitLine = makeText({}, TextStyle::body, true);
    exitLine->setObjectName(QStringLiteral("exitLine"));
    projection_.add([this, exitLine] {
        const auto& exit = model_.expectedExitIP();
        exitLine->setVisible(exit.has_value());
        // value_or keeps the text well formed when no exit is known; the line is hidden in that
        // case anyway.
        exitLine->setText(QStringLiteral("指定出口：") + exit.value_or(QString()));
    });
    column->addWidget(exitLine);

    QAbstractButton* cancel = makeButton({});
    cancel->setObjectName(QStringLiteral("cancelOperation"));
    projection_.add([this, cancel] {
        cancel->setVisible(model_.busy());
        // The same button serves both kinds of operation; only its label follows
        // readOnlyOperation.
        cancel->setText(model_.readOnlyOperation() ? QStringLiteral("取消检查") : QStringLiteral("取消操作"));
    });
    // A click only asks the model to cancel; the button stays visible until busy() turns false on
    // a later sync.
    connect(cancel, &QAbstractButton::clicked, this, [this] { model_.cancelOperation(); });
    column->addWidget(cancel);
    return box;
}

QWidget* ContentView::makeStateBlocks() {
    auto* blocks = new QWidget;
    auto* column = new QVBoxLayout(blocks);
    column->setContentsMargins(0, 0, 0, 0);

    // The first rule that holds picks the block; -1 to 4 name the fixed
    // blocks, the step cards come after them.
    enum Block { uninstalled, readFailure, needsUninstall, needsRecovery, stepCard };
    // Rules are tried in order: a model that needs both an uninstall and a recovery shows only the
    // uninstall button, and step cards appear only when none of the four rules hold.
    const auto block = [this] {
        if (model_.uninstalled()) {
            return uninstalled;
        }
        if (model_.stateReadFailed()) {
            return readFailure;
        }
        if (model_.needsUninstall()) {
            return needsUninstall;
        }
        if (model_.needsRecovery()) {
            return needsRecovery;
        }
        return stepCard;
    };

    QAbstractButton* reveal = makeButton(QStringLiteral("退出并在 Finder 中查看"));
    connect(reveal, &QAbstractButton::clicked, this, [this] { flows_.revealAppAndQuit(); });
    // block is copied into each closure and captures this, so the four rules are evaluated again
    // for each widget on every sync.
    showWhen(reveal, [block] { return block() == uninstalled; });
    column->addWidget(reveal);

    QVBoxLayout* readColumn = nullptr;
    QGroupBox* readFailed = makeCard(QStringLiteral("读取已有连接"), 10, &readColumn);
    readFailed->setObjectName(QStringLiteral("readFailureBlock"));
    readColumn->addWidget(makeText(
        QStringLiteral("请点击重试。若 macOS 询问钥匙串访问，请核对应用名 Talvo IP，并在系统窗口中批准。")));
    QAbstractButton* reload = makeButton(QStringLiteral("重新读取连接设置"));
    connect(reload, &QAbstractButton::clicked, this, [this] { model_.refresh(); });
    // Whether reload is enabled follows canReload, separately from the visibility rule below.
    projection_.add([this, reload] { reload->setEnabled(model_.canReload()); });
    readColumn->addWidget(reload);
    showWhen(readFailed, [block] { return block() == readFailure; });
    column->addWidget(readFailed);

    QAbstractButton* resumeUninstall = makeButton(QStringLiteral("继续卸载 Talvo IP"));
    // Runs nothing itself; it only sets the model's flag for the uninstall dialog, which the
    // dialog picks up on its next sync.
    connect(resumeUninstall, &QAbstractButton::clicked, this, [this] { model_.setShowUninstall(true); });
    projection_.add([this, resumeUninstall] { resumeUninstall->setEnabled(model_.canStartOperation()); });
    showWhen(resumeUninstall, [block] { return block() == needsUninstall; });
    column->addWidget(resumeUninstall);

    QAbstractButton* recover = makeButton(QStringLiteral("恢复上次未完成操作"));
    connect(recover, &QAbstractButton::clicked, this,
            [this] { model_.run("恢复上次未完成操作", false, [this](std::stop_token stop) { model_.recover(stop); }); });
    projection_.add([this, recover] { recover->setEnabled(model_.canStartOperation()); });
    showWhen(recover, [block] { return block() == needsRecovery; });
    column->addWidget(recover);

    // Array position is the step index: setupStep() 0 shows the codes card, 1 the background card,
    // 4 the login card and 5 the finished card.
    QWidget* cards[] = {makeCodesCard(), makeBackgroundCard(), makeBrowserCard(),
                        makeSoftwareCard(), makeLoginCard(), makeFinishedCard()};
    // The bound 6 must match the array's length; adding a card means changing both.
    for (int step = 0; step < 6; ++step) {
        QWidget* card = cards[step];
        // Object names step0 to step5 follow the same index as setupStep().
        card->setObjectName(QStringLiteral("step%1").arg(step));
        projection_.add([this, card, step, block] {
            const bool shown = block() == stepCard && model_.setupStep() == step;
            card->setVisible(shown);
            // Every card, shown or hidden, is disabled while canStartOperation is false, so no
            // step button can start a second operation.
            card->setEnabled(model_.canStartOperation());
        });
        if (step == 0) {
            // The codes card keeps its own width at the left. A stretch beside
            // it rather than an alignment: the column gives an aligned card
            // the height its texts need at the column's width, not at the
            // card's, and cuts them off in a wide window.
            auto* row = new QHBoxLayout;
            row->addWidget(card);
            row->addStretch();
            column->addLayout(row);
        } else {
            column->addWidget(card);
        }
    }
    return blocks;
}

QWidget* ContentView::makeCodesCard() {
    QVBoxLayout* column = nullptr;
    QGroupBox* card = makeCard(QStringLiteral("1 · 建立连接"), 12, &column);

    QLineEdit* node = makeSecureField(QStringLiteral("连接码"));
    node->setObjectName(QStringLiteral("talvo.nodeCode"));
    // textEdited fires only for the user's edits, not for setText, so showText writing the model's
    // value back does not feed into the model again.
    connect(node, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setNodeCode(text); });
    projection_.add([this, node] { showText(node, model_.nodeCode()); });
    column->addWidget(node);

    QLineEdit* user = makeSecureField(QStringLiteral("IP 码"));
    user->setObjectName(QStringLiteral("talvo.userCode"));
    connect(user, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setUserCode(text); });
    projection_.add([this, user] { showText(user, model_.userCode()); });
    column->addWidget(user);

    column->addWidget(makeText(
        QStringLiteral("点击下方按钮，同意使用这组两码在本机建立连接。两码保存在系统钥匙串；后台会在退出登录后继续运行。系统要求批准时，请核对应用名 Talvo IP。"),
        TextStyle::callout));

    auto* menu = new QCheckBox(QStringLiteral("登录后显示 T 菜单"));
    menu->setObjectName(QStringLiteral("talvo.startMenuAfterInstall"));
    // clicked, unlike toggled, fires only for the user's click, so setChecked from the projection
    // does not write back to the model.
    connect(menu, &QCheckBox::clicked, this, [this](bool on) { model_.setStartMenuAfterInstall(on); });
    projection_.add([this, menu] { menu->setChecked(model_.startMenuAfterInstall()); });
    column->addWidget(menu);

    QAbstractButton* agree = makeButton(QStringLiteral("同意并连接"), true);
    connect(agree, &QAbstractButton::clicked, this, [this] {
        model_.setConnectionConsent(true);
        // Consent is recorded first, then install is called directly rather than through
        // model_.run.
        model_.install();
    });
    // Enabled only while both codes are non-empty, as read from the model, not from the fields.
    projection_.add([this, agree] { agree->setEnabled(!model_.nodeCode().isEmpty() && !model_.userCode().isEmpty()); });
    column->addWidget(agree);
    // The minimum keeps the card at least 420 wide, while the stretch beside it in makeStateBlocks
    // takes the rest of the row.
    card->setMinimumWidth(420);
    return card;
}

QWidget* ContentView::makeBackgroundCard() {
    QVBoxLayout* column = nullptr;
    QGroupBox* card = makeCard({}, 12, &column);
    // The title is set in the projection, so it changes whenever needsApproval does.
    projection_.add([this, card] {
        card->setTitle(model_.needsApproval() ? QStringLiteral("允许后台连接") : QStringLiteral("恢复后台连接"));
    });
    // These two predicates split the card: the approval widgets show while needsApproval holds and
    // the restore widgets otherwise, so just one group is visible at a time.
    const auto approval = [this] { return model_.needsApproval(); };
    const auto noApproval = [this] { return !model_.needsApproval(); };

    QLabel* allow = makeText(QStringLiteral(
        "在系统设置的登录项中允许 Talvo IP 在后台运行，然后返回这里。程序会检查授权状态，继续尚未完成的设置。"));
    showWhen(allow, approval);
    column->addWidget(allow);
    QAbstractButton* open = makeButton(QStringLiteral("打开后台设置"), true);
    connect(open, &QAbstractButton::clicked, this, [this] { openLoginItemsSettings(model_); });
    showWhen(open, approval);
    column->addWidget(open);
    QAbstractButton* check = makeButton(QStringLiteral("检查批准结果"));
    // Calls the same model entry as the app becoming active, so the approval state is checked on
    // demand.
    connect(check, &QAbstractButton::clicked, this, [this] { model_.applicationDidBecomeActive(); });
    showWhen(check, approval);
    column->addWidget(check);

    QLabel* kept = makeText(
        QStringLiteral("原连接配置已保留，后台尚未启用。点击恢复连接；如果 macOS 需要授权，会打开对应设置。"));
    showWhen(kept, noApproval);
    column->addWidget(kept);
    QAbstractButton* resume = makeButton(QStringLiteral("恢复连接"), true);
    connect(resume, &QAbstractButton::clicked, this,
            [this] { model_.run("恢复连接", false, [this](std::stop_token stop) { model_.resumeBackground(stop); }); });
    showWhen(resume, noApproval);
    column->addWidget(resume);
    return card;
}

QWidget* ContentView::makeBrowserCard() {
    QVBoxLayout* column = nullptr;
    QGroupBox* card = makeCard(QStringLiteral("2 · 设置浏览器"), 12, &column);
    // The system object is asked on each evaluation, so every sync queries the browser policy
    // again.
    const auto policyEnabled = [this] { return model_.runtime()->system->browserPolicyEnabled(); };

    column->addWidget(makeText(
        QStringLiteral("Chrome 使用专属出口，Edge 使用本地网络。点击下方按钮，准备并打开这台 Mac 的浏览器配置。")));
    QAbstractButton* authorize = makeButton(QStringLiteral("打开浏览器授权"), true);
    authorize->setObjectName(QStringLiteral("talvo.authorizeBrowsers"));
    connect(authorize, &QAbstractButton::clicked, this, [this] {
        // Consent is set in the same click, before the flow starts.
        model_.setBrowserConsent(true);
        model_.run("设置浏览器", false, flows_.authorizeBrowsers());
    });
    // Without the browser policy the button is disabled and the orange note below is shown
    // instead.
    projection_.add([authorize, policyEnabled] { authorize->setEnabled(policyEnabled()); });
    column->addWidget(authorize);
    column->addWidget(makeText(
        QStringLiteral("在打开的“设备管理”中，双击 Talvo IP 浏览器配置并安装。返回这里后会自动检查并进入下一步。")));
    QLabel* summary = makeText({}, TextStyle::callout, true);
    projection_.add([this, summary] { summary->setText(model_.browserConfigurationSummary()); });
    column->addWidget(summary);
    QLabel* unsupported =
        makeText(QStringLiteral("当前安装包不支持浏览器设置，请联系服务方获取正确版本。"), TextStyle::orange);
    showWhen(unsupported, [policyEnabled] { return !policyEnabled(); });
    column->addWidget(unsupported);
    QAbstractButton* check = makeButton(QStringLiteral("检查批准结果"));
    connect(check, &QAbstractButton::clicked, this, [this] { model_.applicationDidBecomeActive(); });
    // The check button appears only once the model holds a profile UUID.
    showWhen(check, [this] { return model_.profileUUID().has_value(); });
    column->addWidget(check);
    return card;
}

QWidget* ContentView::makeSoftwareCard() {
    QVBoxLayout* column = nullptr;
    QGroupBox* card = makeCard(QStringLiteral("3 · 设置软件连接"), 12, &column);
    auto* applied = new QLabel;
    applied->setText(QStringLiteral("✔ 浏览器配置已生效"));
    QPalette green = applied->palette();
    // A fixed green on the label's palette, the same under every theme.
    green.setColor(QPalette::WindowText, QColor(0x2e, 0xa0, 0x43));
    applied->setPalette(green);
    column->addWidget(applied);
    column->addWidget(makeText(QStringLiteral(
        "默认情况下，遵循系统代理的软件访问 ChatGPT、Claude 相关服务时使用专属出口，其他请求使用本地网络。可单独保存软件的连接选择，之后从普通图标打开。退出登录后后台继续运行。Chrome 使用专属出口，Edge 使用本地网络。")));
    column->addWidget(
        makeText(QStringLiteral("启用时会保存并替换原手动 HTTP/HTTPS 代理及绕过列表；关闭软件连接时恢复原设置。")));
    QAbstractButton* enable = makeButton(QStringLiteral("同意并启用软件连接"), true);
    enable->setObjectName(QStringLiteral("talvo.enableDesktopConnection"));
    connect(enable, &QAbstractButton::clicked, this, [this] {
        model_.setApplicationConsent(true);
        // Consent is set first, then the flow's work runs through model_.run with false, as the
        // other setup steps do.
        model_.run("启用软件连接", false, flows_.enableSoftwareConnection());
    });
    column->addWidget(enable);
    column->addWidget(
        makeText(QStringLiteral("macOS 需要时会弹出网络设置授权。请在系统窗口批准；完成后会自动检查设置。")));
    QLabel* summary = makeText({}, TextStyle::callout, true);
    projection_.add([this, summary] { summary->setText(model_.applicationSummary()); });
    column->addWidget(summary);
    column->addWidget(
        makeText(QStringLiteral("适用于遵循系统代理的软件。语音、游戏等 UDP 连接暂不支持。"), TextStyle::secondaryCaption));
    return card;
}

QWidget* ContentView::makeLoginCard() {
    QVBoxLayout* column = nullptr;
    QGroupBox* card = makeCard(QStringLiteral("允许登录启动"), 12, &column);
    // This card reads no model state; only the step index in makeStateBlocks decides when it
    // appears.
    column->addWidget(makeText(
        QStringLiteral("请在系统登录项中允许 Talvo IP，下次登录时即可显示 T 菜单。返回这里后会自动核对。")));
    QAbstractButton* open = makeButton(QStringLiteral("打开登录项设置"), true);
    connect(open, &QAbstractButton::clicked, this, [this] { openLoginItemsSettings(model_); });
    column->addWidget(open);
    QAbstractButton* check = makeButton(QStringLiteral("检查批准结果"));
    connect(check, &QAbstractButton::clicked, this, [this] { model_.applicationDidBecomeActive(); });
    column->addWidget(check);
    return card;
}

QWidget* ContentView::makeFinishedCard() {
    QVBoxLayout* column = nullptr;
    QGroupBox* card = makeCard(QStringLiteral("连接设置已完成"), 12, &column);
    column->addWidget(makeText(QStringLiteral("浏览器配置和软件分流已设置。点击检查连接，查看本次出口结果。")));
    QAbstractButton* check = makeButton(QStringLiteral("检查连接"), true);
    connect(check, &QAbstractButton::clicked, this,
            [this] { model_.run("检查连接", true, [this](std::stop_token stop) { model_.checkConnection(stop); }); });
    column->addWidget(check);
    column->addWidget(makeCheckPageBlock(model_, flows_));
    return card;
}

}  // namespace talvo
