#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::test {
namespace {

// The app's command line is its own: arguments Qt would read as its options
// choose neither the platform nor the layout direction, which come from the
// environment alone.
TEST(ApplicationArguments, QtOptionsOnTheCommandLineAreIgnored) {
    const TempDir home;
    const QStringList rows[] = {{"-platform", "bogus"}, {"-reverse"}, {"-platform", "bogus", "-reverse", "extra"}};
    for (const QStringList& arguments : rows) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("HOME", QString::fromStdString(home.path().string()));
        app.setProcessEnvironment(environment);
        app.start(QCoreApplication::applicationFilePath(),
                  QStringList{QString::fromLatin1(applicationArgumentsOption)} + arguments);
        ASSERT_TRUE(app.waitForFinished(30000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << app.readAllStandardError().toStdString();
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_EQ(app.readAllStandardOutput().trimmed().toStdString(), "offscreen left-to-right");
    }
}

}  // namespace
}  // namespace talvo::test
