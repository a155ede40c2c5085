// The account model's flows on a Qt Core event loop, against the loopback
// HTTPS server and a keychain in memory that tests can make fail or block.

#include "TalvoMac/account/DesktopAccountModel.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "TalvoMac/runtime/CredentialStore.hpp"
#include "tests/support/DesktopAccountTesting.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/TestHttpsServer.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using Server = test::TestHttpsServer;
using namespace std::chrono_literals;

// The signed envelopes and `trust` both use this id, so the answers are signed under the id the
// model is given.
constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
constexpr std::string_view statusPath = "/v1/network-account";
constexpr std::string_view tokenPath = "/v1/auth/network-token";
// Both the model's keychain callbacks and the item()/store() helpers use this service and account,
// so they all address the same entry.
constexpr std::string_view service = CredentialStore::appService;
constexpr std::string_view account = CredentialStore::deviceAccount;

namespace sentence {
// Compared exactly against detail(), so any change to the model's wording shows up here.
constexpr const char* stored = "这台 Mac 已保存账户。请先刷新，或撤销后再连接其他账户。";
constexpr const char* confirm = "请确认下方账户属于你，再保存到这台 Mac。";
constexpr const char* saved = "账户已连接。设备授权码已保存在这台 Mac 的钥匙串中。";
constexpr const char* checked = "账户已核对。";
constexpr const char* revoked = "此设备的账户授权已撤销，现有网络连接保持不变。";
constexpr const char* notLinked = "尚未连接账户。请从官网获取设备授权码。";
constexpr const char* cancelledLinked = "已取消，账户记录仍保留。若正在撤销，请再点一次撤销以确认结果。";
constexpr const char* cancelledNew = "已取消，未保存账户。";
constexpr const char* expiredLinked = "此设备的账户授权已失效。请先撤销本机记录，再从官网获取新的设备授权码。";
constexpr const char* expiredNew = "设备授权码无效或已失效，请从官网重新获取。";
constexpr const char* identity = "账户身份与之前的确认不一致，未替换已保存的记录。请核对官网账户后重试。";
constexpr const char* failedLinked =
    "本次账户操作未完成，已保存的记录仍保留。请稍后重试；若系统询问钥匙串权限，请按提示处理。";
constexpr const char* failedNew =
    "未能连接账户，未保存新授权。请检查设备授权码和网络后重试；若系统询问钥匙串权限，请按提示处理。";
constexpr const char* idleCancel = "已取消，可重新连接账户。";
}  // namespace sentence

// One shared test key: the envelopes are signed with it and `trust` carries its public key.
const test::TestSigningKey& key() {
    return test::TestSigningKey::ofBits(2048);
}

using test::waitUntil;

class DesktopAccountModelTest : public ::testing::Test {
protected:
    // The service's answers; tests replace them.
    std::function<Server::Reply(const Server::Request&)> statusReply = [this](const Server::Request& request) {
        // Signs a fresh account document echoing the request's X-Talvo-Nonce header, or an empty
        // nonce when the header is absent.
        return plain(key().envelope(keyID, document(request.header("X-Talvo-Nonce").value_or("")).dump()).dump());
    };
    std::function<Server::Reply()> revocationReply = [] { return plain("", 204); };
    // Written into every answered document; it equals binding's token id by default, and tests
    // change it to make the service answer for another token.
    std::string answeredTokenID = "tok_2026:a.b-c";

    // Routes by exact target and method; any other request gets 404.
    Server server{[this](const Server::Request& request) {
        if (request.target == statusPath && request.method == "GET") {
            return statusReply(request);
        }
        if (request.target == tokenPath && request.method == "DELETE") {
            return revocationReply();
        }
        return plain("", 404);
    }};
    const std::string token = test::testToken(64);
    const DesktopAccountBinding binding{"tok_2026:a.b-c", "svc.main"};
    const DesktopUpdateTrust trust{"macos-x86_64", "stable", *Url::parse(server.url("/feed")), std::string(keyID),
                                   key().publicKeyDER()};
    const std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    // Runs before each keychain write or deletion, off the GUI thread.
    std::function<void()> beforeKeychainChange = [] {};

    // Built while the fixture is constructed, after the server, trust and keychain above it, which
    // it needs already made.
    std::shared_ptr<DesktopAccountModel> model = make(trust);

    // Saving and deleting call beforeKeychainChange first, so a test can block a keychain change
    // while the model is busy with it.
    std::shared_ptr<DesktopAccountModel> make(std::optional<DesktopUpdateTrust> with) {
        return DesktopAccountModel::make(
            std::move(with), server.configuration(),
            [this] { return AccountCredentialTasks::read(service, account, keychain); },
            [this](BytesView data) {
                beforeKeychainChange();
                AccountCredentialTasks::save(data, service, account, keychain);
            },
            [this](BytesView expected) {
                beforeKeychainChange();
                AccountCredentialTasks::deleteMatching(expected, service, account, keychain);
            },
            nullptr, {*Url::parse(server.url(statusPath)), *Url::parse(server.url(tokenPath))});
    }

    static Server::Reply plain(std::string body, int status = 200) {
        Server::Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }

    json document(std::string_view nonce) const {
        // Timestamped now, floored to whole seconds; the token id is read when the reply is made,
        // so a change between flows takes effect at once.
        json value = test::accountDocument(nonce, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        value["token_id"] = answeredTokenID;
        return value;
    }

    std::optional<Bytes> item() const { return keychain->item(std::string(service), std::string(account)); }
    // Writes the credential of `token` and `binding` straight into the fake keychain, as if this
    // Mac were already linked.
    void store() { keychain->setItem(std::string(service), std::string(account), DesktopAccountCredential(token, binding).encoded()); }

    // Starts a flow and waits until it has ended.
    void finish(void (DesktopAccountModel::*flow)(), DesktopAccountModel& on) {
        (on.*flow)();
        // The flows run asynchronously; waiting for busy() to fall is how each test knows the
        // outcome sentence is final.
        ASSERT_TRUE(waitUntil([&] { return !on.busy(); }));
    }
    void finish(void (DesktopAccountModel::*flow)()) { finish(flow, *model); }

    std::string detail() const { return model->detail().toStdString(); }
    std::size_t requests() const { return server.requests().size(); }
};

TEST_F(DesktopAccountModelTest, CheckConfirmRefreshAndRevoke) {
    // The surrounding white space is trimmed: the Authorization header below carries the bare
    // token.
    model->setTokenInput(QString::fromStdString("  " + token + "\n"));
    finish(&DesktopAccountModel::checkAccount);
    EXPECT_EQ(detail(), sentence::confirm);
    ASSERT_TRUE(model->pending());
    EXPECT_EQ(model->pending()->binding, binding);
    EXPECT_FALSE(model->connected());
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + token);

    finish(&DesktopAccountModel::confirmAndSave);
    EXPECT_EQ(detail(), sentence::saved);
    EXPECT_TRUE(model->connected());
    EXPECT_FALSE(model->pending());
    ASSERT_TRUE(model->status());
    ASSERT_TRUE(item());
    EXPECT_EQ(DesktopAccountCredential::decode(*item()), DesktopAccountCredential(token, binding));

    finish(&DesktopAccountModel::refresh);
    EXPECT_EQ(detail(), sentence::checked);
    EXPECT_TRUE(model->status());

    finish(&DesktopAccountModel::revoke);
    EXPECT_EQ(detail(), sentence::revoked);
    EXPECT_FALSE(model->connected());
    EXPECT_FALSE(model->status());
    EXPECT_FALSE(item());
    EXPECT_EQ(server.requests().back().method, "DELETE");
    // Four requests for the four flows, the last being the DELETE.
    EXPECT_EQ(requests(), 4u);

    finish(&DesktopAccountModel::refresh);
    // After revocation nothing is stored, so a refresh says the account is not linked.
    EXPECT_EQ(detail(), sentence::notLinked);
}

// The outcome sentence by the kind of failure and whether an item is stored:
// a refresh while linked, a check while not.
TEST_F(DesktopAccountModelTest, FailureSentences) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* linked;
        const char* notLinked;
    };
    // Each kind of failure is run twice: a refresh with an item stored, and a check with none.
    const Case cases[] = {
        {"401", [this] { statusReply = [](const Server::Request&) { return plain("", 401); }; },
         sentence::expiredLinked, sentence::expiredNew},
        {"500", [this] { statusReply = [](const Server::Request&) { return plain("", 500); }; },
         sentence::failedLinked, sentence::failedNew},
        {"unsigned", [this] { statusReply = [](const Server::Request&) { return plain("{}"); }; },
         sentence::failedLinked, sentence::failedNew},
        // Another token than the stored one; a check expects none, so it
        // passes there and fails later only on a confirmation.
        {"identity", [this] { answeredTokenID = "tok_other"; }, sentence::identity, sentence::confirm},
        {"cancelled",
         [this] {
             // Queues a cancel on the model's thread and sends a reply that declares 100 bytes,
             // carries none and then stalls, so the request can only end through the cancel.
             statusReply = [this](const Server::Request&) {
                 QMetaObject::invokeMethod(model.get(), [this] { model->cancel(); }, Qt::QueuedConnection);
                 Server::Reply reply = plain("", 200);
                 reply.declaredLength = 100;
                 reply.stallAfterBody = true;
                 return reply;
             };
         },
         sentence::cancelledLinked, sentence::cancelledNew},
    };
    for (const Case& c : cases) {
        for (const bool linked : {true, false}) {
            // Every pass starts from a known item: overwritten by store() when linked, removed
            // otherwise.
            keychain->setItem(std::string(service), std::string(account), {});
            if (linked) {
                store();
            } else {
                keychain->remove(service, account);
            }
            // A fresh model for each pass, so no state from the previous case remains.
            model = make(trust);
            c.arrange();
            model->setTokenInput(QString::fromStdString(token));
            finish(linked ? &DesktopAccountModel::refresh : &DesktopAccountModel::checkAccount);
            EXPECT_EQ(detail(), linked ? c.linked : c.notLinked) << c.name << (linked ? " linked" : " not linked");
            EXPECT_EQ(model->connected(), linked) << c.name;
            EXPECT_EQ(item().has_value(), linked) << c.name;
            EXPECT_FALSE(model->status()) << c.name;
            // Whatever the outcome, the typed token is cleared.
            EXPECT_TRUE(model->tokenInput().isEmpty()) << c.name;
            // Restores the default reply and token id, which the arrange functions change, before
            // the next pass.
            statusReply = [this](const Server::Request& request) {
                return plain(key().envelope(keyID, document(request.header("X-Talvo-Nonce").value_or("")).dump()).dump());
            };
            answeredTokenID = binding.tokenID;
        }
    }
}

TEST_F(DesktopAccountModelTest, ChecksThatSendNothing) {
    // White space alone is no token: the check fails with the new-account sentence and sends
    // nothing.
    model->setTokenInput(" \t ");
    finish(&DesktopAccountModel::checkAccount);
    EXPECT_EQ(detail(), sentence::failedNew);

    // With an item already stored, a check refuses with the stored sentence and clears the input;
    // the zero request count covers both checks.
    store();
    model->setTokenInput(QString::fromStdString(token));
    finish(&DesktopAccountModel::checkAccount);
    EXPECT_EQ(detail(), sentence::stored);
    EXPECT_TRUE(model->tokenInput().isEmpty());
    EXPECT_TRUE(model->connected());
    EXPECT_EQ(requests(), 0u);
}

TEST_F(DesktopAccountModelTest, ConfirmationStoresNothingWhenTheIdentityMoved) {
    // Between check and confirmation, either an item appears in the keychain or the service starts
    // answering for another token.
    const std::function<void()> meanwhile[] = {
        [this] { store(); },
        [this] { answeredTokenID = "tok_other"; },
    };
    for (const auto& change : meanwhile) {
        keychain->remove(service, account);
        answeredTokenID = binding.tokenID;
        model = make(trust);
        model->setTokenInput(QString::fromStdString(token));
        finish(&DesktopAccountModel::checkAccount);
        ASSERT_TRUE(model->pending());
        change();
        // Taken after the change, so the confirmation must leave the keychain exactly as the
        // change left it.
        const std::optional<Bytes> expected = item();
        finish(&DesktopAccountModel::confirmAndSave);
        EXPECT_EQ(detail(), sentence::identity);
        EXPECT_FALSE(model->pending());
        EXPECT_EQ(item(), expected);
        // Nothing left to confirm: the user checks again.
        model->confirmAndSave();
        // Nothing is pending, so the confirmation does not start and the model stays idle.
        EXPECT_FALSE(model->busy());
    }
}

TEST_F(DesktopAccountModelTest, RevocationCancelledAfterTheServiceAcceptedCompletesOnTheSecondTry) {
    store();
    finish(&DesktopAccountModel::refresh);
    // The service accepts the DELETE but the reply stalls, and the queued cancel wins: the item
    // stays and the model still shows linked.
    revocationReply = [this] {
        QMetaObject::invokeMethod(model.get(), [this] { model->cancel(); }, Qt::QueuedConnection);
        Server::Reply reply = plain("", 204);
        reply.stallAfterBody = true;
        return reply;
    };
    finish(&DesktopAccountModel::revoke);
    EXPECT_EQ(detail(), sentence::cancelledLinked);
    EXPECT_TRUE(item());
    EXPECT_TRUE(model->connected());

    // The service no longer accepts the token: 401 completes the revocation.
    revocationReply = [] { return plain("", 401); };
    // The second try gets 401, which counts as done: the sentence reads revoked and the item is
    // deleted.
    finish(&DesktopAccountModel::revoke);
    EXPECT_EQ(detail(), sentence::revoked);
    EXPECT_FALSE(item());
}

TEST_F(DesktopAccountModelTest, AChangedItemIsNotDeleted) {
    store();
    const Bytes changed = DesktopAccountCredential(token, {"tok_changed", "svc.main"}).encoded();
    // The keychain item changes while the DELETE is being answered; deleting only a match of the
    // earlier bytes leaves the changed item, and the sentence says it failed.
    revocationReply = [&] {
        keychain->setItem(std::string(service), std::string(account), changed);
        return plain("", 204);
    };
    finish(&DesktopAccountModel::revoke);
    EXPECT_EQ(detail(), sentence::failedLinked);
    EXPECT_EQ(item(), changed);
    EXPECT_FALSE(model->saving());
}

TEST_F(DesktopAccountModelTest, CancelWhileSavingChangesNothing) {
    test::Gate gate;
    // Blocks the keychain write off the GUI thread until the gate opens, which holds the model in
    // its saving state.
    beforeKeychainChange = [&gate] { gate.wait(); };
    model->setTokenInput(QString::fromStdString(token));
    finish(&DesktopAccountModel::checkAccount);
    model->confirmAndSave();
    ASSERT_TRUE(waitUntil([&] { return model->saving(); }));
    const std::string during = detail();
    // A cancel during the save changes neither the sentence nor busy(); the save completes once
    // the gate opens.
    model->cancel();
    EXPECT_EQ(detail(), during);
    EXPECT_TRUE(model->busy());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    EXPECT_EQ(detail(), sentence::saved);
    EXPECT_TRUE(item());

    // A cancel with nothing running gives only the idle sentence.
    model->cancel();
    EXPECT_EQ(detail(), sentence::idleCancel);
}

// The service's answer is held while a cancel is queued on the GUI thread,
// then released: the flow passes its last check before the cancel is
// handled, and the cancel still wins over the result.
TEST_F(DesktopAccountModelTest, ACancelHandledBeforeTheResultWins) {
    struct CancelCase {
        const char* flow;
        bool stored;
        void (DesktopAccountModel::*start)();
        const char* sentence;
    };
    const CancelCase cases[] = {
        {"check", false, &DesktopAccountModel::checkAccount, sentence::cancelledNew},
        {"refresh", true, &DesktopAccountModel::refresh, sentence::cancelledLinked},
    };
    // A copy of the default reply, so the wrapper below calls it instead of calling itself through
    // statusReply.
    const auto service = statusReply;
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.flow);
        model = make(trust);
        if (c.stored) {
            store();
        }
        test::Gate answer;
        // Captures `answer` and `service` by reference; both outlive this pass of the loop.
        statusReply = [&](const Server::Request& request) {
            answer.wait();
            return service(request);
        };
        model->setTokenInput(QString::fromStdString(token));
        (*model.*c.start)();
        // Waits until the server thread is inside the gate, meaning the request has arrived.
        ASSERT_TRUE(waitUntil([&] { return answer.entered(); }));
        // The cancel is queued before the answer is released, so it sits on the GUI thread ahead
        // of the flow's result.
        QMetaObject::invokeMethod(model.get(), [this] { model->cancel(); }, Qt::QueuedConnection);
        answer.open();
        // The flow has its answer and waits for the GUI thread, behind the
        // cancel.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
        EXPECT_EQ(detail(), c.sentence);
        EXPECT_FALSE(model->pending());
        EXPECT_FALSE(model->status());
    }
}

TEST_F(DesktopAccountModelTest, UndecodableItemFailsEveryFlow) {
    // An item without the credential's fields cannot be decoded: every flow, revocation included,
    // fails with the linked sentence, sends nothing and keeps the item.
    keychain->setItem(std::string(service), std::string(account), bytesOf("{\"schema\":1}"));
    for (auto flow : {&DesktopAccountModel::checkAccount, &DesktopAccountModel::refresh, &DesktopAccountModel::revoke}) {
        model->setTokenInput(QString::fromStdString(token));
        finish(flow);
        EXPECT_EQ(detail(), sentence::failedLinked);
        EXPECT_TRUE(model->connected());
    }
    EXPECT_TRUE(item());
    EXPECT_EQ(requests(), 0u);
}

TEST_F(DesktopAccountModelTest, WithoutTrustOnlyRevocationWorks) {
    // Without trust, check and refresh fail before any request, while revocation still deletes the
    // stored item.
    model = make(std::nullopt);
    model->setTokenInput(QString::fromStdString(token));
    finish(&DesktopAccountModel::checkAccount);
    EXPECT_EQ(detail(), sentence::failedNew);
    store();
    finish(&DesktopAccountModel::refresh);
    EXPECT_EQ(detail(), sentence::failedLinked);
    EXPECT_EQ(requests(), 0u);
    finish(&DesktopAccountModel::revoke);
    EXPECT_EQ(detail(), sentence::revoked);
    EXPECT_FALSE(item());
}

}  // namespace
}  // namespace talvo
