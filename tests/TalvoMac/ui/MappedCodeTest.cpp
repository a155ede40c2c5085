// The app's own process keeps every instruction in the files it mapped,
// whatever dialog it has shown, so the routing helper's check of its code
// holds for as long as it runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include "TalvoMac/ui/DesktopUpdateWindow.hpp"
#include "TalvoMac/ui/QtApplicationChooser.hpp"
#include "TalvoMac/ui/TalvoMacApp.hpp"
#include "platform/PeerProcess.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/AnonymousCode.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::test {
namespace {

// Why the routing helper would refuse this process's code now, or "ok". The
// helper's whole check applies where it held at the start (as root, over a
// build tree of root's); elsewhere its rule on anonymous memory alone.
std::string codeVerdict(bool wholeCheck) {
    if (runsAnonymousCode()) {
        return "code in anonymous memory";
    }
    if (wholeCheck) {
        try {
            const UniqueFd process = PeerProcess::open(::getpid());
            const UniqueFd executable(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
            PeerProcess::requireUnchangedRootOwnedCode(process.get(), executable.get());
        } catch (const PeerProcess::PeerProcessError& refused) {
            return refused.what();
        }
    }
    return "ok";
}

}  // namespace

int runAppDialog(int argc, char** argv) {
    // The app's own start, with what it settles before Qt runs.
    TalvoMacApp application(argc, argv);
    const bool wholeCheck = codeVerdict(true) == "ok";
    std::cout << "application: " << codeVerdict(false) << std::endl;

    DesktopUpdateView update(DesktopUpdateModel::shared(), std::make_shared<FakeWorkspace>());
    const std::string wanted = argv[2];
    if (wanted == "directory chooser") {
        showAndCancel([] { QtApplicationChooser().choose({"/", "设为专属出口", "选择将保留。"}); });
    } else if (wanted == "installer save panel") {
        showAndCancel([&update] { update.saveInstaller(); });
    } else {
        return 2;
    }
    std::cout << wanted << ": " << codeVerdict(wholeCheck) << std::endl;
    return 0;
}

namespace {

// Started as the app would be, with an environment that asks Qt for its
// compiler, each in a process of its own: every file dialog the app shows
// leaves the process's code as the routing helper accepts it.
TEST(MappedCode, EachFileDialogLeavesTheCodeTheRoutingHelperAccepts) {
    const TempDir home;
    for (const char* dialog : {"directory chooser", "installer save panel"}) {
        SCOPED_TRACE(dialog);
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_ENABLE_REGEXP_JIT", "1");
        environment.insert("HOME", QString::fromStdString(home.path().string()));
        app.setProcessEnvironment(environment);
        app.start(QCoreApplication::applicationFilePath(),
                  QStringList{QString::fromLatin1(appDialogOption), QString::fromUtf8(dialog)});
        ASSERT_TRUE(app.waitForFinished(60000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << app.readAllStandardError().toStdString();
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_EQ(app.readAllStandardOutput().toStdString(),
                  "application: ok\n" + std::string(dialog) + ": ok\n");
    }
}

}  // namespace
}  // namespace talvo::test
