#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QApplication>

#include "TalvoMac/ui/FontFaces.hpp"
#include "TalvoMac/ui/TalvoMacApp.hpp"
#include "platform/RunningApplications.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"

int main(int argc, char** argv) {
    // Run again by a test as the second copy of an app: asks the running
    // copies of the given bundle, listening in the given directory, to come
    // forward, as a second copy does.
    if (argc == 4 && std::strcmp(argv[1], talvo::test::activateOthersOption) == 0) {
        talvo::LocalRunningApplications(::getuid(), argv[3]).activateOthers(argv[2]);
        return 0;
    }
    // Run again by a test as the app with arguments for Qt: makes the app's
    // application object and prints the platform and layout direction it got.
    if (argc >= 2 && std::strcmp(argv[1], talvo::test::applicationArgumentsOption) == 0) {
        talvo::TalvoMacApp application(argc, argv);
        std::printf("%s %s\n", qPrintable(QGuiApplication::platformName()),
                    QGuiApplication::isRightToLeft() ? "right-to-left" : "left-to-right");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], talvo::test::appDialogOption) == 0) {
        return talvo::test::runAppDialog(argc, argv);
    }
    if (argc == 4 && std::strcmp(argv[1], talvo::test::appDialogTextsOption) == 0) {
        return talvo::test::runAppDialogTexts(argc, argv);
    }
    // The widgets need one application object before any test runs; the
    // fonts are narrowed as the app narrows them, so the pictures show its
    // text.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    talvo::useRegularCjkFaceOnly();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
