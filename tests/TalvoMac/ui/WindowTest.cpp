/*
 * Tests for the setup window, the app's maintenance menu (in the tray or in the window's menu
 * bar), the app delegate's automatic check, quitting and clean-up, and the menu bar icon. Each
 * fixture derives from UiTest: a test sets the shared model's state through its setters, atStep
 * and the fake system's fields, then finds widgets by object name or by text and checks their
 * visibility, enabling and text. WindowTest builds one ContentView lazily and syncs it on every
 * view() call, so calling view() after a change brings the widgets up to the model's state. Some
 * tests save pictures and count pixels in them to check what was actually drawn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QPainter>
#include <QSystemTrayIcon>

#include "TalvoMac/ui/AppDelegate.hpp"
#include "TalvoMac/ui/ContentView.hpp"
#include "TalvoMac/ui/MaintenanceMenu.hpp"
#include "TalvoMac/ui/MaintenanceSection.hpp"
#include "TalvoMac/ui/MenuBarIcon.hpp"
#include "TalvoMac/ui/WindowScene.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/FakeAppPreferences.hpp"

namespace talvo::test {
namespace {

class WindowTest : public UiTest {
protected:
    // Builds the view on the first call only, at 680x900, and shows it. Every call then syncs it,
    // so pointers to widgets taken earlier stay valid across later calls within a test.
    ContentView& view() {
        if (!view_) {
            view_ = std::make_unique<ContentView>(*model, flows);
            view_->resize(680, 900);
            view_->show();
        }
        view_->sync();
        return *view_;
    }
    // Goes through view(), so every lookup through content() also syncs the view first.
    QWidget* content() { return view().widget(); }
    // Finds a descendant by object name; gives null when no widget has that name.
    QWidget* block(const char* name) { return content()->findChild<QWidget*>(name); }
    // Opens every disclosure so that collapsed maintenance rows and buttons can pass the
    // isVisibleTo checks.
    void expandMaintenance() {
        for (auto* disclosure : content()->findChildren<Disclosure*>()) {
            disclosure->setExpanded(true);
        }
    }

    // Empty until view() is first called; one view then lives for the rest of the test.
    std::unique_ptr<ContentView> view_;
};

// Exactly one state block shows at a time, chosen by precedence: uninstalled, then failed read,
// then pending uninstall, then pending recovery, then the current step.
TEST_F(WindowTest, OneStateBlockByTheFirstRuleThatHolds) {
    // `expected` is an object name for the step blocks and the read-failure block, and a button
    // text for the other three blocks.
    struct Row {
        const char* what;
        bool uninstalled, readFailed, needsUninstall, needsRecovery;
        int step;
        QString expected;  // the button or group box that stands for the block
    };
    // Each row sets a higher flag together with lower ones to prove the order. The second row sets
    // both pending flags yet expects only the read-failure block.
    const Row rows[] = {
        {"uninstalled outranks a failed read", true, true, false, false, 0, "退出并在 Finder 中查看"},
        {"failed read", false, true, true, true, 0, "readFailureBlock"},
        {"uninstall outranks recovery", false, false, true, true, 0, "继续卸载 Talvo IP"},
        {"recovery", false, false, false, true, 0, "恢复上次未完成操作"},
        {"codes", false, false, false, false, 0, "step0"},
        {"background", false, false, false, false, 1, "step1"},
        {"browsers", false, false, false, false, 2, "step2"},
        {"software", false, false, false, false, 3, "step3"},
        {"login item", false, false, false, false, 4, "step4"},
        {"finished", false, false, false, false, 5, "step5"},
    };
    // Every candidate is checked for every row, so a row also fails when any second block shows.
    const QStringList blocks{"退出并在 Finder 中查看", "readFailureBlock", "继续卸载 Talvo IP", "恢复上次未完成操作",
                             "step0", "step1", "step2", "step3", "step4", "step5"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        atStep(row.step);
        model->setUninstalled(row.uninstalled);
        model->setStateReadFailed(row.readFailed);
        model->setNeedsUninstall(row.needsUninstall);
        model->setNeedsRecovery(row.needsRecovery);
        view();
        for (const QString& name : blocks) {
            // Step blocks and the read-failure block are found by name. The other three are the
            // first shown button with that text under the parent of step0, the container of all
            // blocks; the result is null when no such button is shown.
            QWidget* widget = name.startsWith("step") || name == "readFailureBlock"
                                  ? block(name.toUtf8().constData())
                                  : shown<QAbstractButton>(block("step0")->parentWidget(), name).empty()
                                        ? nullptr
                                        : shown<QAbstractButton>(block("step0")->parentWidget(), name).front();
            // Visibility is measured relative to the window, so a widget counts only when it and
            // all its ancestors up to the view are shown.
            const bool visible = widget && widget->isVisibleTo(&view());
            EXPECT_EQ(visible, name == row.expected) << name.toStdString();
        }
        // The maintenance group follows model->installed() in every row, whatever block is shown.
        EXPECT_EQ(block("maintenanceGroup")->isVisibleTo(&view()), model->installed());
    }
    // Leaves a failed read as the only flag, so the reload button in the read-failure block can be
    // checked against canReload().
    model->setUninstalled(false);
    model->setNeedsUninstall(false);
    model->setNeedsRecovery(false);
    model->setStateReadFailed(true);
    view();
    EXPECT_EQ(button(content(), "重新读取连接设置")->isEnabled(), model->canReload());
}

// Both widgets are looked up once and checked again after each model change.
TEST_F(WindowTest, StatusBoxExitLineAndCancelButton) {
    QLabel* exitLine = content()->findChild<QLabel*>("exitLine");
    QAbstractButton* cancel = content()->findChild<QAbstractButton*>("cancelOperation");
    EXPECT_FALSE(exitLine->isVisibleTo(&view()));
    // An empty exit IP, as opposed to no value, already shows the line, with only its prefix as
    // text.
    model->setExpectedExitIP(QString());
    view();
    EXPECT_TRUE(exitLine->isVisibleTo(&view()));
    EXPECT_EQ(exitLine->text(), "指定出口：");
    model->setExpectedExitIP(QStringLiteral("198.18.0.1"));
    // No view() call comes between the setter and this check; the test expects the label to follow
    // the model directly.
    EXPECT_EQ(exitLine->text(), "指定出口：198.18.0.1");
    EXPECT_FALSE(cancel->isVisibleTo(&view()));
    // While busy, the cancel button's text depends on whether the operation is read-only. It stays
    // enabled in both cases.
    for (const auto& [readOnly, text] : {std::pair{true, "取消检查"}, std::pair{false, "取消操作"}}) {
        model->setReadOnlyOperation(readOnly);
        model->setBusy(true);
        EXPECT_TRUE(cancel->isVisibleTo(&view()));
        EXPECT_EQ(cancel->text(), QString::fromUtf8(text));
        EXPECT_TRUE(cancel->isEnabled());
    }
    model->setBusy(false);
}

TEST_F(WindowTest, EnablingRules) {
    atStep(0);
    QAbstractButton* agree = button(content(), "同意并连接");
    // The agree button needs both codes non-empty. Whitespace counts as content: " " with "\t"
    // enables it, while "a" with an empty user code does not.
    for (const auto& [node, user, enabled] : {std::tuple{"", "", false}, std::tuple{"a", "", false},
                                              std::tuple{"", "b", false}, std::tuple{" ", "\t", true}}) {
        model->setNodeCode(QString::fromUtf8(node));
        model->setUserCode(QString::fromUtf8(user));
        EXPECT_EQ(agree->isEnabled(), enabled) << node << "|" << user;
    }
    auto* nodeField = content()->findChild<QLineEdit*>("talvo.nodeCode");
    // Both code fields mask what is typed.
    EXPECT_EQ(nodeField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(content()->findChild<QLineEdit*>("talvo.userCode")->echoMode(), QLineEdit::Password);

    atStep(1);
    EXPECT_EQ(static_cast<QGroupBox*>(block("step1"))->title(), "允许后台连接");
    EXPECT_NE(button(content(), "打开后台设置"), nullptr);
    // Not needing approval, installed, and no daemon plist switches step 1 to its resume form: a
    // different title and no button to open the settings.
    model->setNeedsApproval(false);
    model->setInstalled(true);
    system->daemonPlist = false;
    view();
    EXPECT_EQ(static_cast<QGroupBox*>(block("step1"))->title(), "恢复后台连接");
    EXPECT_EQ(button(content(), "打开后台设置"), nullptr);

    atStep(2);
    // Without the policy prototype, the browser step disables authorizing, shows the unsupported
    // note and offers no approval check. Restoring the prototype and setting a profile UUID brings
    // back all three.
    system->policyPrototype = false;
    view();
    EXPECT_FALSE(content()->findChild<QAbstractButton*>("talvo.authorizeBrowsers")->isEnabled());
    EXPECT_TRUE(hasText(content(), "当前安装包不支持浏览器设置，请联系服务方获取正确版本。"));
    EXPECT_EQ(button(block("step2"), "检查批准结果"), nullptr);
    system->policyPrototype = true;
    model->setProfileUUID(QStringLiteral("6F1E"));
    EXPECT_TRUE(content()->findChild<QAbstractButton*>("talvo.authorizeBrowsers")->isEnabled());
    EXPECT_FALSE(hasText(content(), "当前安装包不支持浏览器设置，请联系服务方获取正确版本。"));
    EXPECT_NE(button(block("step2"), "检查批准结果"), nullptr);

    atStep(5);
    expandMaintenance();
    view();
    auto* section = content()->findChild<QWidget*>("maintenanceSection");
    QAbstractButton* disable = button(section, "关闭软件连接，保留浏览器");
    QAbstractButton* replace = button(section, "更换 IP 码");
    QAbstractButton* footerUninstall = content()->findChild<QAbstractButton*>("footerUninstall");
    EXPECT_FALSE(replace->isEnabled());
    // Two spaces enable the replace button, so the replacement code is not trimmed either.
    model->setReplacementCode(QStringLiteral("  "));
    EXPECT_TRUE(replace->isEnabled());
    EXPECT_TRUE(disable->isEnabled());
    // Disabling the software connection is refused while a recovery or an uninstall is pending.
    model->setNeedsRecovery(true);
    EXPECT_FALSE(disable->isEnabled());
    model->setNeedsRecovery(false);
    model->setNeedsUninstall(true);
    EXPECT_FALSE(disable->isEnabled());
    model->setNeedsUninstall(false);

    // Busy disables the whole maintenance section and the footer's uninstall, but not the browser
    // download buttons. Uninstalled also disables the footer's uninstall on its own.
    model->setBusy(true);
    EXPECT_FALSE(section->isEnabled());
    EXPECT_FALSE(footerUninstall->isEnabled());
    EXPECT_TRUE(button(content(), "获取 Chrome")->isEnabled());
    EXPECT_TRUE(button(content(), "获取 Edge")->isEnabled());
    model->setBusy(false);
    EXPECT_TRUE(section->isEnabled());
    EXPECT_TRUE(footerUninstall->isEnabled());
    model->setUninstalled(true);
    EXPECT_FALSE(footerUninstall->isEnabled());
    EXPECT_TRUE(button(content(), "获取 Edge")->isEnabled());
}

TEST_F(WindowTest, ProjectionRules) {
    atStep(5);
    expandMaintenance();
    const QString composed = QString::fromUtf8("/Applications/\xC3\xA9.app");
    const QString decomposed = QString::fromUtf8("/Applications/e\xCC\x81z.app");
    // Two paths differ only in letter case and two in Unicode form, so the rows' sort order is
    // shown to handle both.
    model->setApplicationChoices({{composed, true}, {decomposed, false}, {"/Applications/b.app", true},
                                  {"/Applications/B.app", false}});
    view();
    QStringList order;
    QStringList labels;
    // Collects the shown rows in widget order, with their path property and their button's label.
    for (QWidget* row : content()->findChildren<QWidget*>("applicationRow")) {
        if (row->isVisibleTo(&view())) {
            order << row->property("path").toString();
            labels << row->findChild<QPushButton*>()->text();
        }
    }
    EXPECT_EQ(order, (QStringList{"/Applications/B.app", "/Applications/b.app", composed, decomposed}));
    // The label follows each row's flag: false rows (B.app and the decomposed path) show the first
    // label, and true rows show the second.
    EXPECT_EQ(labels, (QStringList{"专属出口", "本地网络", "本地网络", "专属出口"}));
    EXPECT_TRUE(hasText(content(), "B"));
    // The expected name is the text between "/Applications/" and ".app" in the composed path.
    EXPECT_EQ(applicationName(composed), QString::fromUtf8("\xC3\xA9"));

    // A refused run (an operation is current) leaves the consent set and
    // the login toggle on the model's value.
    model->setBusy(true);
    atStep(2);
    QWidget* card = block("step2");
    auto* authorize = content()->findChild<QAbstractButton*>("talvo.authorizeBrowsers");
    // Busy disables the card, and a disabled button ignores click(). The card is re-enabled so
    // that the click reaches the handler, and its refusal is what gets tested.
    card->setEnabled(true);
    authorize->click();
    // The consent is recorded even though nothing was started.
    EXPECT_TRUE(model->browserConsent());
    EXPECT_TRUE(started.empty());
    model->setBusy(false);
    atStep(5);
    auto* toggle = content()->findChild<QCheckBox*>("menuAtLoginToggle");
    const bool before = model->menuAtLogin();
    model->setBusy(true);
    // Same forced enabling as for the card, so that the toggle's handler runs and refuses.
    toggle->parentWidget()->setEnabled(true);
    toggle->click();
    // After the refused run, the toggle goes back to the model's value.
    EXPECT_EQ(toggle->isChecked(), before);
    EXPECT_EQ(model->menuAtLogin(), before);
    model->setBusy(false);

    // The confirmation: cancel leaves the pending request, confirm clears
    // it even when the runner refuses.
    UninstallDialog* dialog = view().uninstallDialog();
    // A pending request is set first so that the effects of cancel and confirm on it can be seen.
    model->setPendingApprovalRequest(AppModel::ApprovalRequest::browsers);
    model->setShowUninstall(true);
    ASSERT_TRUE(dialog->isVisible());
    savePicture(dialog, "uninstall-dialog");
    dialog->cancelButton()->click();
    // Lets queued handling of the click finish before the model is read.
    QApplication::processEvents();
    EXPECT_FALSE(model->showUninstall());
    EXPECT_EQ(model->pendingApprovalRequest(), AppModel::ApprovalRequest::browsers);
    model->setShowUninstall(true);
    // Busy makes the runner refuse. The confirmation still hides the dialog and drops the pending
    // request, and started stays empty.
    model->setBusy(true);
    dialog->confirmButton()->click();
    QApplication::processEvents();
    EXPECT_FALSE(model->showUninstall());
    EXPECT_FALSE(model->pendingApprovalRequest().has_value());
    model->setBusy(false);
    EXPECT_TRUE(started.empty());
}

// Every wrapped text is shown whole in every state, at the window's least
// width and wider, also after the states before it were shown.
TEST_F(WindowTest, EveryTextShownWhole) {
    // Each row picks a step and a change that is applied after the shared reset below.
    struct Row {
        const char* what;
        int step;
        std::function<void()> change;
    };
    // Six repeats make a message long enough to wrap over several lines at both widths.
    const QString longMessage = QString(QStringLiteral("连接检查未完成，请稍后重试。")).repeated(6);
    const Row rows[] = {
        {"codes", 0, [] {}},
        {"background approval", 1, [] {}},
        {"background resume", 1,
         [this] {
             model->setNeedsApproval(false);
             model->setInstalled(true);
             system->daemonPlist = false;
         }},
        {"browsers", 2, [] {}},
        {"browsers unsupported", 2, [this] { system->policyPrototype = false; }},
        {"software", 3, [] {}},
        {"login item", 4, [] {}},
        {"finished, long message", 5, [&] { model->setMessage(longMessage); }},
        {"maintenance", 5,
         [this] {
             model->setExpectedExitIP(QStringLiteral("198.18.0.1"));
             model->setProfileUUID(QStringLiteral("6F1E2C4A-0000-4000-8000-000000000001"));
             model->setApplicationChoices({{"/Applications/Slack.app", true}, {"/Applications/Zoom.app", false}});
             expandMaintenance();
         }},
        {"recovery", 5, [this] { model->setNeedsRecovery(true); }},
        {"uninstall pending", 5, [this] { model->setNeedsUninstall(true); }},
        {"read failure", 0, [this] { model->setStateReadFailed(true); }},
    };
    // The rows run in order on one view with no rebuilding, so each state is laid out after all
    // the states before it, at both widths.
    for (const int width : {640, 1000}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + " at " + std::to_string(width));
            // Resets every flag that some row changes, so each row differs from its step's
            // defaults only by its own change.
            for (auto* disclosure : content()->findChildren<Disclosure*>()) {
                disclosure->setExpanded(false);
            }
            model->setNeedsRecovery(false);
            model->setNeedsUninstall(false);
            model->setStateReadFailed(false);
            model->setExpectedExitIP(std::nullopt);
            system->policyPrototype = true;
            atStep(row.step);
            row.change();
            // The height stays at 690 and only the width varies. The layout is settled before cut
            // texts are counted, and none may remain.
            view().resize(width, 690);
            settleLayout(&view());
            EXPECT_EQ(cutTexts(content()), std::vector<std::string>{});
        }
    }
}

TEST_F(WindowTest, PicturesOfEveryState) {
    // Each picture shows every text of its state whole.
    const auto picture = [this](const QString& name) {
        savePicture(&view(), name);
        EXPECT_EQ(cutTexts(content()), std::vector<std::string>{}) << name.toStdString();
    };
    // One picture per step, 0 through 5, each also checked for cut texts.
    for (int step = 0; step <= 5; ++step) {
        atStep(step);
        picture(QStringLiteral("window-step%1").arg(step));
    }
    atStep(5);
    model->setProfileUUID(QStringLiteral("6F1E2C4A-0000-4000-8000-000000000001"));
    model->setApplicationChoices({{"/Applications/Slack.app", true}, {"/Applications/Zoom.app", false}});
    model->setApplicationSummary(QStringLiteral("软件设置已应用，已保存 2 个软件选择。实际连接请在软件中确认。"));
    expandMaintenance();
    // Made tall enough that the expanded maintenance content fits in one picture; the size is
    // restored after it.
    view().resize(680, 2000);
    picture(QStringLiteral("window-installed-maintenance"));
    for (auto* disclosure : content()->findChildren<Disclosure*>()) {
        disclosure->setExpanded(false);
    }
    view().resize(680, 900);
    model->setNeedsRecovery(true);
    model->setMessage(QString::fromUtf8(recoveryReadMessage));
    picture(QStringLiteral("window-recovery-pending"));
    // Recovery is still set here, and an uninstall outranks a recovery, so this picture shows the
    // uninstall block.
    model->setNeedsUninstall(true);
    model->setMessage(QString::fromUtf8(uninstallReadMessage));
    picture(QStringLiteral("window-uninstall-pending"));
}

// The footer's uninstall button is drawn red while it can be pressed and
// greyed, with no red left, while it cannot.
TEST_F(WindowTest, TheDisabledUninstallButtonLooksDisabled) {
    atStep(5);
    auto* uninstall = content()->findChild<QAbstractButton*>("footerUninstall");
    // Counts pixels whose red exceeds both green and blue by more than 60. For example,
    // (200,50,50) counts, while (150,120,120) does not, since 150 is not above 180.
    const auto redInk = [&](const QString& name) {
        const QImage image = savePicture(uninstall, name).convertToFormat(QImage::Format_RGB32);
        int red = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                red += qRed(pixel) > qGreen(pixel) + 60 && qRed(pixel) > qBlue(pixel) + 60 ? 1 : 0;
            }
        }
        return red;
    };
    ASSERT_TRUE(uninstall->isEnabled());
    const int enabled = redInk(QStringLiteral("footer-uninstall-enabled"));
    model->setBusy(true);
    ASSERT_FALSE(uninstall->isEnabled());
    const int busy = redInk(QStringLiteral("footer-uninstall-disabled"));
    model->setBusy(false);
    // The enabled button needs more than 20 red pixels; the busy, disabled one may have none at
    // all.
    EXPECT_GT(enabled, 20);
    EXPECT_EQ(busy, 0);
}

// Without a tray no menu shows, so the note that points at it is absent.
TEST_F(WindowTest, TheMenusNoteOnlyWhereATrayShowsIt) {
    // A precondition: the test run has no system tray, so the absence checked below means what the
    // test name says.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(hasText(content(), "关闭窗口后，可从右上角 T 菜单打开。"));
}

class MenuTest : public UiTest {
protected:
    struct Entry {
        QString text;
        bool enabled;
    };
    // Builds a new menu from the model's current state on every call, so there is no stale menu to
    // rebuild. Separators are skipped, so indices and counts refer only to real entries.
    std::vector<Entry> entries(MaintenanceMenu::Home home = MaintenanceMenu::Home::tray) {
        MaintenanceMenu menu(*model, flows, [this] { started.push_back("window"); }, [] {}, home);
        std::vector<Entry> found;
        for (QAction* action : menu.actions()) {
            if (!action->isSeparator()) {
                found.push_back({action->text(), action->isEnabled()});
            }
        }
        return found;
    }
    // Saves the menu's picture as the tray pops it up, and checks that the
    // entries were drawn: ink on most of its height, down to the last entry.
    void picture(const QString& name) {
        // Popped up at the origin; processing events lets it lay out and paint before the picture
        // is taken.
        MaintenanceMenu menu(*model, flows, [] {}, [] {});
        menu.popup(QPoint(0, 0));
        QApplication::processEvents();
        const QImage image = savePicture(&menu, name).convertToFormat(QImage::Format_RGB32);
        menu.hide();
        ASSERT_GT(image.height(), 200) << name.toStdString();
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                ++counts[image.pixel(x, y)];
            }
        }
        // Takes the most frequent pixel color as the background.
        const QRgb background =
            std::max_element(counts.begin(), counts.end(), [](auto a, auto b) { return a.second < b.second; })->first;
        int inkRows = 0;
        int lastInkRow = 0;
        for (int y = 0; y < image.height(); ++y) {
            int ink = 0;
            for (int x = 0; x < image.width(); ++x) {
                // A pixel counts as ink when its gray differs from the background's gray by more
                // than 64.
                ink += std::abs(qGray(image.pixel(x, y)) - qGray(background)) > 64 ? 1 : 0;
            }
            // More than the frame's edge: text.
            if (ink > 4) {
                ++inkRows;
                lastInkRow = y;
            }
        }
        // For a 300-pixel-tall menu, more than 100 rows need ink, and the last inked row must be
        // below row 270.
        EXPECT_GT(inkRows, image.height() / 3) << name.toStdString();
        EXPECT_GT(lastInkRow, image.height() * 9 / 10) << name.toStdString();
    }
    // Gives nullopt when no entry has the text, so a missing entry can be told apart from a
    // disabled one.
    std::optional<bool> enabled(const QString& text) {
        for (const Entry& entry : entries()) {
            if (entry.text == text) {
                return entry.enabled;
            }
        }
        return std::nullopt;
    }
};

TEST_F(MenuTest, EntriesShownAndEnabledPerState) {
    atStep(5);
    const auto all = entries();
    ASSERT_EQ(all.size(), 16U);  // 21 less four separators' worth and entries 9 and 11
    // The third entry carries the model's phase, and busy replaces it with the processing line.
    EXPECT_EQ(all[2].text, model->phase());
    EXPECT_EQ(enabled("检查连接"), true);
    EXPECT_EQ(enabled("选择软件连接"), true);
    EXPECT_EQ(enabled("取消本次网络检测"), std::nullopt);
    EXPECT_EQ(enabled("恢复上次未完成操作"), std::nullopt);
    EXPECT_EQ(enabled("检查更新…"), true);
    picture("menu-installed");
    // Setting a reminder renames the update entry; entries() builds a new menu, so no rebuild is
    // needed.
    reminder = QStringLiteral("1.2.0");
    EXPECT_EQ(enabled("发现新版 1.2.0…"), true);

    model->setNeedsRecovery(true);
    EXPECT_EQ(enabled("恢复上次未完成操作"), true);
    EXPECT_EQ(enabled("检查连接"), false);
    // A pending uninstall hides the recovery entry entirely, rather than disabling it.
    model->setNeedsUninstall(true);
    EXPECT_EQ(enabled("恢复上次未完成操作"), std::nullopt);
    model->setNeedsUninstall(false);
    model->setNeedsRecovery(false);

    // While busy, the cancel-check entry exists only for a read-only operation, quitting and the
    // listed operations are disabled, and opening the window stays enabled.
    for (const bool readOnly : {true, false}) {
        model->setReadOnlyOperation(readOnly);
        model->setBusy(true);
        EXPECT_EQ(entries()[2].text, "正在处理，请勿重复操作");
        EXPECT_EQ(enabled("取消本次网络检测"), readOnly ? std::optional(true) : std::nullopt);
        EXPECT_EQ(enabled("退出菜单与窗口"), false);
        for (const char* needsCso : {"检查连接", "刷新本机状态", "恢复安装前网络 / 卸载 Talvo IP…", "我的账户…",
                                     "官网下载新版…", "登录后显示 Talvo IP 菜单"}) {
            EXPECT_EQ(enabled(QString::fromUtf8(needsCso)), false) << needsCso;
        }
        EXPECT_EQ(enabled("打开安装与维护"), true);
        if (readOnly) {
            picture("menu-busy-check");
        }
        model->setBusy(false);
    }
}

// The line above the quit entry says what closing the window does where
// the menu lives: a tray keeps the menu; without one, closing the window
// that carries it quits. Quitting leaves the background either way.
TEST_F(MenuTest, TheClosingLineSaysWhatClosingTheWindowDoes) {
    // The closing line is always the second-to-last entry, is disabled and depends only on the
    // menu's home. The last entry is always the quit entry.
    const std::pair<MaintenanceMenu::Home, const char*> homes[] = {
        {MaintenanceMenu::Home::tray, "关闭窗口保留菜单；退出不注销网络后台"},
        {MaintenanceMenu::Home::window, "关闭窗口即退出；退出不注销网络后台"},
    };
    for (const auto& [home, line] : homes) {
        SCOPED_TRACE(line);
        const std::vector<Entry> all = entries(home);
        ASSERT_EQ(all.size(), 16U);
        EXPECT_EQ(all[all.size() - 2].text.toStdString(), line);
        EXPECT_FALSE(all[all.size() - 2].enabled);
        EXPECT_EQ(all.back().text, "退出菜单与窗口");
    }
}

TEST_F(MenuTest, AnInertModelDisablesEveryOperation) {
    // A second model over the same files cannot take the lock.
    AppModel inert(files, [] { return std::optional<Bytes>(); }, AppModel::Collaborators{runtime, nullptr, nullptr, nullptr});
    // Lets the second model finish what it does at start before the menu reads its state.
    QApplication::processEvents();
    MaintenanceMenu menu(inert, flows, [] {}, [] {});
    // Every listed operation must be present but disabled; a missing entry fails through the
    // ASSERT rather than passing.
    for (const char* text : {"刷新本机状态", "我的账户…", "检查更新…", "官网下载新版…", "恢复安装前网络 / 卸载 Talvo IP…",
                             "登录后显示 Talvo IP 菜单"}) {
        const auto actions = menu.actions();
        const auto found = std::find_if(actions.begin(), actions.end(),
                                        [&](QAction* action) { return action->text() == QString::fromUtf8(text); });
        ASSERT_NE(found, actions.end()) << text;
        EXPECT_FALSE((*found)->isEnabled()) << text;
    }
}

// Where no tray exists the setup window's menu bar carries the app's menu:
// one menu "Talvo IP" whose entries and their enabling are the tray menu's,
// rebuilt on every published change and on a new update reminder.
TEST_F(MenuTest, TheWindowsMenuBarCarriesTheSameMenu) {
    atStep(5);
    MaintenanceMenu menu(*model, flows, [this] { started.push_back("window"); }, [] {}, MaintenanceMenu::Home::window);
    WindowScene scene(*model, flows, {});
    // The menu is handed to the scene before open(), so the window gets its bar when it is first
    // shown.
    scene.carryMenu(&menu);
    scene.open();
    QMenuBar* bar = scene.window()->menuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible());
    ASSERT_EQ(bar->actions().size(), 1);
    QAction* title = bar->actions().front();
    EXPECT_EQ(title->text(), "Talvo IP");
    // The bar carries this very menu object, not a copy.
    ASSERT_EQ(title->menu(), &menu);

    // The bar's menu against one built afresh from the same state.
    const auto same = [&] {
        std::vector<Entry> carried;
        for (QAction* action : title->menu()->actions()) {
            if (!action->isSeparator()) {
                carried.push_back({action->text(), action->isEnabled()});
            }
        }
        const std::vector<Entry> fresh = entries(MaintenanceMenu::Home::window);
        return carried.size() == fresh.size() &&
               std::equal(carried.begin(), carried.end(), fresh.begin(), [](const Entry& a, const Entry& b) {
                   return a.text == b.text && a.enabled == b.enabled;
               });
    };
    const auto has = [&](const QString& text) {
        const auto actions = title->menu()->actions();
        return std::any_of(actions.begin(), actions.end(), [&](QAction* action) { return action->text() == text; });
    };
    ASSERT_TRUE(same());
    // The tray-home menu also has 16 entries, so both homes offer the same operations.
    ASSERT_EQ(entries().size(), 16U);

    struct Change {
        const char* what;
        std::function<void()> apply;
        QString shows;
        QString gone;
    };
    // Each change names a text that must appear and one that must go; an empty `gone` skips the
    // second check.
    const Change changes[] = {
        {"a read-only check runs",
         [this] {
             model->setReadOnlyOperation(true);
             model->setBusy(true);
         },
         "取消本次网络检测", "连接设置"},
        {"the check ended", [this] { model->setBusy(false); }, "连接设置", "取消本次网络检测"},
        {"a recovery is pending", [this] { model->setNeedsRecovery(true); }, "恢复上次未完成操作", {}},
        {"the recovery ended",
         [this] {
             model->setNeedsRecovery(false);
             model->setPhase(QStringLiteral("出口检查通过"));
         },
         "出口检查通过", "恢复上次未完成操作"},
        // The slot the app connects to the update model's reminder.
        {"an update was found",
         [&] {
             reminder = QStringLiteral("1.3.0");
             menu.scheduleRebuild();
         },
         "发现新版 1.3.0…", "检查更新…"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        // The texts are waited for rather than checked at once, so a rebuild that runs later on
        // the event loop still passes.
        EXPECT_TRUE(waitUntil([&] { return has(change.shows) && (change.gone.isEmpty() || !has(change.gone)); }));
        EXPECT_TRUE(same());
    }

    // Opened from the bar, as a click on its title opens it; its refresh
    // entry reads the state again.
    bar->setActiveAction(title);
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
    savePicture(scene.window(), QStringLiteral("window-menu-bar"));
    savePicture(&menu, QStringLiteral("window-menu-bar-open"));
    QAction* refresh = nullptr;
    for (QAction* action : menu.actions()) {
        // Keeps the last action with the refresh text, or null if none has it.
        refresh = action->text() == QStringLiteral("刷新本机状态") ? action : refresh;
    }
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isEnabled());
    // Triggering refresh starts a settings read, which shows in readingSettings() and in the phase
    // text.
    refresh->trigger();
    EXPECT_TRUE(model->readingSettings());
    EXPECT_EQ(model->phase(), "正在读取连接设置");
    menu.hide();
    // After the menu is hidden, settle() must report that things came to rest.
    EXPECT_TRUE(settle());
}

// A window that carries no menu has no menu bar: the tray shows the menu.
TEST_F(MenuTest, NoMenuBarWhereTheTrayShowsTheMenu) {
    // No carryMenu() call here, so the window gets neither a bar of its own nor one among its
    // children.
    WindowScene scene(*model, flows, {});
    scene.open();
    EXPECT_EQ(scene.window()->menuBar(), nullptr);
    EXPECT_TRUE(scene.window()->findChildren<QMenuBar*>().empty());
}

class DelegateTest : public UiTest {};

TEST_F(DelegateTest, AutomaticCheckOnlyWhenNothingStandsInTheWay) {
    const auto preferences = std::make_shared<FakeAppPreferences>();
    // The account window, say.
    QWidget other;
    other.setWindowTitle("Talvo IP · 我的账户");
    struct Row {
        const char* what;
        std::function<void(AppDelegate&, QWidget&)> arrange;
        bool checks;
    };
    // Each blocking condition alone suppresses the automatic check. A visible titled window blocks
    // it, unless that window is the one registered as the menu's window.
    const Row rows[] = {
        {"no model", [](AppDelegate& d, QWidget&) { d.setModel(nullptr); }, false},
        {"busy", [this](AppDelegate&, QWidget&) { model->setBusy(true); }, false},
        {"recovery pending", [this](AppDelegate&, QWidget&) { model->setNeedsRecovery(true); }, false},
        {"uninstall pending", [this](AppDelegate&, QWidget&) { model->setNeedsUninstall(true); }, false},
        {"titled window", [](AppDelegate&, QWidget& w) { w.show(); }, false},
        {"update window", [this](AppDelegate&, QWidget&) { updateWindowVisible = true; }, false},
        {"nothing", [](AppDelegate&, QWidget&) {}, true},
        // Where no tray exists the setup window is the menu's home.
        {"the menu's window alone",
         [](AppDelegate& d, QWidget& w) {
             d.setMenuWindow(&w);
             w.show();
         },
         true},
        {"the menu's window and a titled one",
         [&other](AppDelegate& d, QWidget& w) {
             d.setMenuWindow(&w);
             w.show();
             other.show();
         },
         false},
        {"the menu's window and the update window",
         [this](AppDelegate& d, QWidget& w) {
             d.setMenuWindow(&w);
             w.show();
             updateWindowVisible = true;
         },
         false},
        {"the menu's window while busy",
         [this](AppDelegate& d, QWidget& w) {
             d.setMenuWindow(&w);
             w.show();
             model->setBusy(true);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Resets the recorded runs and every flag that rows set, so each row starts from the same
        // idle state.
        started.clear();
        model->setBusy(false);
        model->setNeedsRecovery(false);
        model->setNeedsUninstall(false);
        updateWindowVisible = false;
        // Hides every top-level widget, including `other` and windows left by earlier rows, so
        // they do not count as open windows.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            top->hide();
        }
        AppDelegate delegate(flows, preferences);
        delegate.setModel(model.get());
        // Titled "x" so that, when shown without being registered as the menu's window, it counts
        // as a titled window.
        QWidget window;
        window.setWindowTitle("x");
        row.arrange(delegate, window);
        delegate.runAutomaticUpdateCheck();
        // Either exactly one automatic check was started, or nothing at all.
        EXPECT_EQ(started, row.checks ? std::vector<std::string>{"check automatic"} : std::vector<std::string>{});
    }
}

TEST_F(DelegateTest, QuittingAndCleanUp) {
    const auto preferences = std::make_shared<FakeAppPreferences>();
    AppDelegate delegate(flows, preferences);
    model->setBusy(true);
    // Without a model, quitting is allowed even though the model is busy.
    EXPECT_TRUE(delegate.confirmQuit());  // no model yet: never refused
    delegate.setModel(model.get());
    EXPECT_FALSE(delegate.confirmQuit());
    // A refused quit also leaves a message on the model that tells the user how to proceed.
    EXPECT_EQ(model->message(), "当前操作尚未结束。请先点击取消，并等恢复结束后再关闭应用。");
    model->setBusy(false);
    EXPECT_TRUE(delegate.confirmQuit());

    delegate.startUpdateTimer();
    // The interval is 60000 ms, one minute. Clean-up stops the timer in both calls.
    EXPECT_EQ(delegate.updateTimer()->interval(), 60000);
    delegate.cleanUpAtTermination();
    EXPECT_FALSE(delegate.updateTimer()->isActive());
    // Clean-up removes the preferences domain only once the model reports uninstalled.
    EXPECT_TRUE(preferences->removed.empty());
    model->setUninstalled(true);
    delegate.cleanUpAtTermination();
    EXPECT_EQ(preferences->removed, std::vector<std::string>{"com.talvo.ip.prototype"});
}

// The icon is 18x18 with transparent corners. It is lighter at (2,2) than at (2,15), and at least
// 6 of the 49 central pixels in 6..12 by 6..12 have a gray below 80. A copy is saved under
// TALVO_SCREENSHOTS, or under "screenshots" when that variable is unset.
TEST(MenuBarIconTest, DrawnAt18) {
    const QImage icon = makeMenuBarIcon(18);
    ASSERT_EQ(icon.size(), QSize(18, 18));
    for (const QPoint corner : {QPoint(0, 0), QPoint(17, 0), QPoint(0, 17), QPoint(17, 17)}) {
        EXPECT_EQ(qAlpha(icon.pixel(corner)), 0);
    }
    EXPECT_GT(qGray(icon.pixel(2, 2)), qGray(icon.pixel(2, 15)));
    int dark = 0;
    for (int y = 6; y <= 12; ++y) {
        for (int x = 6; x <= 12; ++x) {
            dark += qGray(icon.pixel(x, y)) < 80 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 5);
    makeMenuBarIcon(18).save(qEnvironmentVariable("TALVO_SCREENSHOTS", "screenshots") + "/icon-18.png");
}

}  // namespace
}  // namespace talvo::test
