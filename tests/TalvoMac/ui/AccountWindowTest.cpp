// The account window over a real account model, against the loopback HTTPS
// server and a keychain in memory; each checked state is saved as a picture
// under build/screenshots/.

#include "TalvoMac/ui/DesktopAccountWindow.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TalvoMac/account/DesktopAccountModel.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/DesktopAccountTesting.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/TestHttpsServer.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo {
namespace {

using Server = test::TestHttpsServer;
using test::waitUntil;

// The same ID names the key in each signed envelope and in the trust the model checks replies
// against, so both must agree.
constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
constexpr std::string_view statusPath = "/v1/network-account";
constexpr std::string_view tokenPath = "/v1/auth/network-token";
// The keychain service and account under which the model's credential is read, saved and deleted.
constexpr std::string_view service = CredentialStore::appService;
constexpr std::string_view account = CredentialStore::deviceAccount;

constexpr const char* notLinked = "尚未连接账户。请从官网获取设备授权码。";
constexpr const char* confirmSentence = "请确认下方账户属于你，再保存到这台 Mac。";
constexpr const char* revokedSentence = "此设备的账户授权已撤销，现有网络连接保持不变。";

// Used both to sign the server's replies and to give the trust its public key.
const test::TestSigningKey& key() {
    return test::TestSigningKey::ofBits(2048);
}

Server::Reply plain(std::string body, int status = 200) {
    Server::Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Saves the picture and checks that every wrapped text in it shows whole.
void screenshot(QWidget* widget, const std::string& name) {
    test::savePicture(widget, QString::fromStdString("account-window-" + name));
    // cutTexts lists wrapped texts that do not show whole; any entry fails the check and names the
    // picture.
    EXPECT_EQ(test::cutTexts(widget), std::vector<std::string>{}) << name;
}

// sendEvent delivers both events synchronously, so the widget has handled the key when press
// returns, without running the event loop.
void press(QWidget* widget, Qt::Key key, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &down);
    QApplication::sendEvent(widget, &up);
}

class DesktopAccountWindowTest : public ::testing::Test {
protected:
    // The gates are opened first so that a server handler or a keychain save blocked in wait can
    // return. Then the window goes, and the wait ensures the newest model is destroyed before the
    // members its closures capture are.
    ~DesktopAccountWindowTest() override {
        statusGate.open();
        keychainGate.open();
        window.reset();
        waitUntil([this] { return models.empty() || models.back().expired(); });
    }

    // The service's account answer; a test may hold it at the gate.
    std::function<nlohmann::json(nlohmann::json)> shapeDocument = [](nlohmann::json document) { return document; };
    int statusCode = 200;
    // While true, the status handler blocks at statusGate until the test opens it, which holds the
    // model in its checking state.
    bool holdStatus = false;
    test::Gate statusGate;
    bool holdKeychain = false;
    test::Gate keychainGate;

    // A DELETE on the token path answers 204 and any other target except the status path answers
    // 404. The status path may wait at the gate, returns a bare failure for a non-200 code, and
    // otherwise returns a signed document that echoes the request's nonce with the time floored to
    // whole seconds.
    Server server{[this](const Server::Request& request) {
        if (request.target == tokenPath && request.method == "DELETE") {
            return plain("", 204);
        }
        if (request.target != statusPath) {
            return plain("", 404);
        }
        if (holdStatus) {
            statusGate.wait();
        }
        if (statusCode != 200) {
            return plain("", statusCode);
        }
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const auto document = shapeDocument(test::accountDocument(request.header("X-Talvo-Nonce").value_or(""), now));
        return plain(key().envelope(keyID, document.dump()).dump());
    }};
    const std::string token = test::testToken(64);
    const std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    const std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
    // Weak pointers let the tests count the models the window made and see when each is destroyed,
    // without keeping any of them alive.
    std::vector<std::weak_ptr<DesktopAccountModel>> models;

    // The window calls this factory for each new model. Every model reads, saves and deletes
    // through the in-memory keychain, and its save blocks at keychainGate while holdKeychain is
    // set.
    std::unique_ptr<DesktopAccountWindow> window = std::make_unique<DesktopAccountWindow>(
        [this] {
            const DesktopUpdateTrust trust{"macos-x86_64", "stable", *Url::parse(server.url("/feed")),
                                           std::string(keyID), key().publicKeyDER()};
            auto model = DesktopAccountModel::make(
                trust, server.configuration(),
                [this] { return AccountCredentialTasks::read(service, account, keychain); },
                [this](BytesView data) {
                    if (holdKeychain) {
                        keychainGate.wait();
                    }
                    AccountCredentialTasks::save(data, service, account, keychain);
                },
                [this](BytesView expected) { AccountCredentialTasks::deleteMatching(expected, service, account, keychain); },
                nullptr, {*Url::parse(server.url(statusPath)), *Url::parse(server.url(tokenPath))});
            models.push_back(model);
            return model;
        },
        workspace);

    void storeCredential() {
        // Storing a credential before show makes the model start linked and refresh once against
        // the server.
        keychain->setItem(std::string(service), std::string(account),
                          DesktopAccountCredential(token, {"tok_2026:a.b-c", "svc.main"}).encoded());
    }

    DesktopAccountModel& model() { return *window->model(); }

    template <class Widget = QWidget>
    Widget* control(const char* name) {
        auto* found = window->window()->findChild<Widget*>(QString::fromLatin1(name));
        // A missing control is reported, and nullptr is returned, so a caller that dereferences it
        // will still crash.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QAbstractButton* button(const char* name) { return control<QAbstractButton>(name); }

    void showAndSettle() {
        window->show();
        // ASSERT inside a void helper only leaves the helper, so a timeout is recorded but the
        // calling test goes on.
        ASSERT_TRUE(waitUntil([this] { return !model().busy(); }));
    }
    // Key_unknown with text makes the line edit insert the text as typed input.
    void type(const QString& text) { press(control("code"), Qt::Key_unknown, text); }
    std::string detail() { return model().detail().toStdString(); }

    // The controls on screen, in order; a disabled one is marked "(off)".
    std::string controls() {
        std::string shown;
        for (const char* name : {"progress", "account", "confirm", "dismiss", "code", "check", "refresh", "revoke",
                                 "cancel"}) {
            QWidget* widget = control(name);
            // Hidden controls are skipped and disabled ones get "(off)", so the string shows both
            // visibility and enabled state in one comparison.
            if (!widget->isVisibleTo(window->window())) {
                continue;
            }
            shown += (shown.empty() ? "" : " ") + std::string(name) + (widget->isEnabled() ? "" : "(off)");
        }
        return shown;
    }
    std::string accountText() {
        const auto lines = control("account")->findChildren<QLabel*>();
        // at() needs the account widget to hold at least two labels; the first two are joined as
        // "first / second".
        return lines.at(0)->text().toStdString() + " / " + lines.at(1)->text().toStdString();
    }
};

TEST_F(DesktopAccountWindowTest, ControlsFollowTheModel) {
    struct Step {
        const char* name;
        std::function<void()> act;
        // Waited for before the controls are read.
        std::function<bool()> until;
        std::string controls;
        std::string account;
    };
    const auto idle = [this] { return !model().busy(); };
    const Step steps[] = {
        {"not-linked", [this] { window->show(); }, idle, "code check(off) refresh", ""},
        {"spaces-only", [this] { type("   "); }, idle, "code check refresh", ""},
        {"checking",
         [this] {
             // Holding the status reply keeps the model checking; the field is cleared first so
             // the spaces from the previous step are not kept in front of the token.
             holdStatus = true;
             control<QLineEdit>("code")->clear();
             type(QString::fromStdString(token));
             button("check")->click();
         },
         [this] { return statusGate.entered(); }, "progress code(off) check(off) refresh(off) cancel", ""},
        {"pending", [this] { statusGate.open(); }, idle, "account confirm dismiss refresh",
         "账户：lin@example.com / 服务编号：svc.main"},
        {"saving",
         [this] {
             // The save blocks at keychainGate, so the window stays in its saving state until the
             // next step opens the gate.
             holdKeychain = true;
             button("confirm")->click();
         },
         [this] { return model().saving() && keychainGate.entered(); }, "progress code(off) check(off) refresh(off)",
         ""},
        {"linked", [this] { keychainGate.open(); }, idle, "account refresh revoke",
         "账户：lin@example.com / 服务编号：svc.main"},
        {"refresh-failed",
         [this] {
             // A 500 makes the refresh fail, so the account line disappears while refresh and
             // revoke stay.
             statusCode = 500;
             button("refresh")->click();
         },
         idle, "refresh revoke", ""},
        {"no-login-name",
         [this] {
             statusCode = 200;
             // A null login name must show the fallback text in place of an account name.
             shapeDocument = [](nlohmann::json document) {
                 document["login_username"] = nullptr;
                 return document;
             };
             button("refresh")->click();
         },
         idle, "account refresh revoke", "账户：官网暂未提供账户名称 / 服务编号：svc.main"},
    };
    for (const Step& step : steps) {
        step.act();
        // ASSERT stops the whole test at the first step whose condition times out.
        ASSERT_TRUE(waitUntil(step.until)) << step.name;
        // Processing events applies queued model updates to the widgets before they are read.
        QApplication::processEvents();
        EXPECT_EQ(controls(), step.controls) << step.name << ": " << detail();
        if (!step.account.empty()) {
            EXPECT_EQ(accountText(), step.account) << step.name;
        }
        screenshot(window->window(), step.name);
    }
    EXPECT_EQ(window->window()->windowTitle().toStdString(), "Talvo IP · 我的账户");
}

TEST_F(DesktopAccountWindowTest, CloseIsRefusedOnlyWhileSaving) {
    showAndSettle();
    type(QString::fromStdString(token));
    button("check")->click();
    ASSERT_TRUE(waitUntil([this] { return !model().busy() && model().pending(); }));
    holdKeychain = true;
    button("confirm")->click();
    ASSERT_TRUE(waitUntil([this] { return model().saving() && keychainGate.entered(); })) << detail();

    // While saving, close is refused, the window and model stay, and cancel is hidden, so the save
    // cannot be abandoned.
    EXPECT_FALSE(window->window()->close());
    ASSERT_NE(window->window(), nullptr);
    EXPECT_TRUE(window->model());
    EXPECT_FALSE(button("cancel")->isVisibleTo(window->window()));

    keychainGate.open();
    ASSERT_TRUE(waitUntil([this] { return !model().busy(); }));
    EXPECT_TRUE(model().connected());
    // Once linked, close succeeds and drops both the window and its model.
    EXPECT_TRUE(window->window()->close());
    EXPECT_EQ(window->window(), nullptr);
    EXPECT_FALSE(window->model());
}

TEST_F(DesktopAccountWindowTest, ReopeningAfterACloseDuringACheckStartsAfresh) {
    showAndSettle();
    holdStatus = true;
    type(QString::fromStdString(token));
    button("check")->click();
    ASSERT_TRUE(waitUntil([this] { return statusGate.entered(); }));
    std::string oldOutcome;
    DesktopAccountModel* old = window->model().get();
    // Using old as the context ties the connection to the old model's life.
    QObject::connect(old, &DesktopAccountModel::detailChanged, old,
                     [old, &oldOutcome] { oldOutcome = old->detail().toStdString(); });
    // Unlike saving, a close during a check is allowed.
    EXPECT_TRUE(window->window()->close());
    EXPECT_EQ(window->window(), nullptr);

    holdStatus = false;
    window->show();
    // Showing again must build a second model, not reuse the first.
    ASSERT_EQ(models.size(), 2u);
    std::vector<std::string> details{detail()};
    // This local object is the connection's context, so the lambda cannot run after the test's
    // locals are gone.
    QObject listening;
    QObject::connect(window->model().get(), &DesktopAccountModel::detailChanged, &listening,
                     [this, &details] { details.push_back(detail()); });
    // The old check's answer arrives now; only the old model may see it.
    statusGate.open();
    // Both the old model's end and the new model's idle state are waited for, so the late answer
    // has had its chance to arrive.
    ASSERT_TRUE(waitUntil([this] { return models.front().expired() && !model().busy(); }));
    QApplication::processEvents();

    // The close stopped the old check rather than letting it finish unseen.
    EXPECT_EQ(oldOutcome, "已取消，未保存账户。");
    EXPECT_EQ(detail(), notLinked);
    EXPECT_FALSE(model().pending());
    EXPECT_TRUE(model().tokenInput().isEmpty());
    EXPECT_TRUE(control<QLineEdit>("code")->text().isEmpty());
    for (const std::string& shown : details) {
        EXPECT_NE(shown, confirmSentence);
    }
    screenshot(window->window(), "reopened");
}

TEST_F(DesktopAccountWindowTest, ShowWhileOpenOnlyFrontsTheWindow) {
    storeCredential();
    showAndSettle();
    QWidget* first = window->window();
    // Exactly one request, the first refresh of the stored credential.
    ASSERT_EQ(server.requests().size(), 1u);

    window->show();
    EXPECT_FALSE(model().busy());
    // Time for a stray refresh to show up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // waitUntil serves as a 300-millisecond pause that keeps processing events, so any extra
    // refresh would reach the server.
    waitUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(window->window(), first);
    EXPECT_EQ(models.size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DesktopAccountWindowTest, OnlyTheDestructiveChoiceRevokes) {
    storeCredential();
    showAndSettle();
    auto* view = window->window()->findChild<DesktopAccountView*>();
    ASSERT_NE(view, nullptr);

    // The dialog is found as a child of the view and polled until it is visible.
    const auto openDialog = [&]() -> QMessageBox* {
        button("revoke")->click();
        QMessageBox* dialog = nullptr;
        waitUntil([&] {
            dialog = view->findChild<QMessageBox*>();
            return dialog && dialog->isVisible();
        });
        return dialog;
    };
    // Buttons are matched by exact label; a missing label is recorded as a failure, not an
    // exception.
    const auto choose = [](QMessageBox* dialog, const char* label) {
        for (QAbstractButton* choice : dialog->buttons()) {
            if (choice->text() == QString::fromUtf8(label)) {
                choice->click();
                return;
            }
        }
        ADD_FAILURE() << "no choice " << label;
    };
    // Cancel, Escape and Return must all leave the credential alone. Return in particular proves
    // the default button is not the destructive one.
    const std::vector<std::pair<const char*, std::function<void(QMessageBox*)>>> dismissals{
        {"cancel", [&](QMessageBox* dialog) { choose(dialog, "取消"); }},
        {"escape", [](QMessageBox* dialog) { press(dialog, Qt::Key_Escape); }},
        {"return", [](QMessageBox* dialog) { press(dialog, Qt::Key_Return); }},
    };
    for (const auto& [name, dismiss] : dismissals) {
        QMessageBox* dialog = openDialog();
        ASSERT_NE(dialog, nullptr) << name;
        // confirmRevoke stays true while the dialog is open and must return to false after any
        // dismissal.
        EXPECT_TRUE(view->confirmRevoke()) << name;
        EXPECT_EQ(dialog->text().toStdString(), "撤销此设备的账户授权？");
        EXPECT_EQ(dialog->informativeText().toStdString(), "此设备将停止查询账户。现有网络连接和两码不受影响。");
        screenshot(dialog, "revoke-dialog");
        dismiss(dialog);
        ASSERT_TRUE(waitUntil([&] { return !view->confirmRevoke(); })) << name;
        QApplication::processEvents();
        EXPECT_FALSE(model().busy()) << name;
        // The count stays at the one initial refresh, so no dismissal sent a DELETE.
        EXPECT_EQ(server.requests().size(), 1u) << name;
    }

    // Only this choice sends DELETE to the token path, shows the revoked text and removes the
    // keychain item.
    choose(openDialog(), "撤销授权");
    EXPECT_FALSE(view->confirmRevoke());
    ASSERT_TRUE(waitUntil([this] { return !model().busy(); }));
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_EQ(detail(), revokedSentence);
    EXPECT_FALSE(keychain->item(std::string(service), std::string(account)));
    screenshot(window->window(), "revoked");
}

TEST_F(DesktopAccountWindowTest, CodeFieldHidesTheTokenAndReturnStartsNothing) {
    showAndSettle();
    auto* code = control<QLineEdit>("code");
    // Password echo keeps the typed token hidden while the model still receives the full text.
    EXPECT_EQ(code->echoMode(), QLineEdit::Password);
    EXPECT_EQ(code->placeholderText().toStdString(), "粘贴官网的设备授权码");
    type(QString::fromStdString(token));
    EXPECT_EQ(model().tokenInput().toStdString(), token);

    // Neither Return nor Enter may start a check, so the server must see no request at all.
    press(code, Qt::Key_Return);
    press(code, Qt::Key_Enter);
    QApplication::processEvents();
    EXPECT_FALSE(model().busy());
    EXPECT_EQ(detail(), notLinked);
    EXPECT_TRUE(server.requests().empty());
    screenshot(window->window(), "code-typed");
}

TEST_F(DesktopAccountWindowTest, WebsiteLinkOpensTheServicePage) {
    showAndSettle();
    auto* link = control<QLabel>("website");
    // The workspace records an opened link as "url " followed by the address, so the expected
    // entry is built from the website text.
    emit link->linkActivated(QStringLiteral("website"));
    EXPECT_EQ(workspace->opened, std::vector<std::string>{"url " + DesktopAccount::website().text()});
}

}  // namespace
}  // namespace talvo
