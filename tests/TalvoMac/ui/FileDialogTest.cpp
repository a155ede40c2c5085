// The app's two file dialogs, the application chooser and the installer's
// save panel, as the app shows them: Qt's own dialog whatever platform theme
// the desktop asks for, with Qt's words in Chinese whatever the locale, and
// nothing cut at the size they open with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTreeView>

#include <nlohmann/json.hpp>

#include "TalvoMac/ui/DesktopUpdateWindow.hpp"
#include "TalvoMac/ui/OwnFileDialog.hpp"
#include "TalvoMac/ui/QtApplicationChooser.hpp"
#include "TalvoMac/ui/TalvoMacApp.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::test {
namespace {

// The chooser's message, which wraps below the files.
constexpr const char* chooserMessage =
    "选择将保留。之后从普通图标打开即可；已打开的软件可能需要保存工作后重开，才能使用新连接。";

std::string text(const QString& value) {
    return value.toStdString();
}

// What the shown file dialog says and what of it is cut: its title, labels,
// buttons (a button without text by its tool tip), file types, places,
// column titles, the kinds its rows show, the file name field's edit menu,
// and a line for each text narrower or lower than it needs.
nlohmann::json describe(QFileDialog& dialog) {
    nlohmann::json found{{"own", dialog.testOption(QFileDialog::DontUseNativeDialog)},
                         {"title", text(dialog.windowTitle())}};
    auto* files = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    auto* fileTypes = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* fileName = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    found["widgets"] = files != nullptr && files->isVisible() && places != nullptr && fileTypes != nullptr &&
                       fileName != nullptr;
    if (!found["widgets"].get<bool>()) {
        return found;
    }
    // The rows come from a thread of Qt's, in batches when it is slow to
    // read them: wait for every entry the dialog's filter lets through (the
    // test made some), not only for the first batch.
    const int entries = static_cast<int>(dialog.directory().entryList(dialog.filter() | QDir::NoDotAndDotDot).size());
    waitUntil([files, entries] { return files->model()->rowCount(files->rootIndex()) >= std::max(entries, 1); });
    savePicture(&dialog, QString::fromStdString(found["title"].get<std::string>() == "保存 Talvo IP 安装包"
                                                    ? "installer-save-panel"
                                                    : "application-chooser"));
    const auto shown = [&dialog](QWidget* widget) { return widget->isVisibleTo(&dialog); };
    nlohmann::json cut = nlohmann::json::array();
    for (const std::string& line : cutTexts(&dialog)) {
        cut.push_back(line);
    }
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (shown(label)) {
            found["labels"].push_back(text(label->text()));
            if (!label->wordWrap() && label->width() < label->sizeHint().width()) {
                cut.push_back(text(label->text()));
            }
        }
    }
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (shown(button)) {
            found["buttons"].push_back(text(button->text().isEmpty() ? button->toolTip() : button->text()));
            if (!button->text().isEmpty() && button->width() < button->sizeHint().width()) {
                cut.push_back(text(button->text()));
            }
        }
    }
    for (int row = 0; row < fileTypes->count(); ++row) {
        found["fileTypes"].push_back(text(fileTypes->itemText(row)));
    }
    QAbstractItemView* placesView = places;
    for (int row = 0; row < places->model()->rowCount(); ++row) {
        found["places"].push_back(text(places->model()->index(row, 0).data().toString()));
    }
    if (places->viewport()->width() < placesView->sizeHintForColumn(0)) {
        cut.push_back("places");
    }
    QHeaderView* header = files->header();
    QAbstractItemView* filesView = files;
    for (int column = 0; column < header->count(); ++column) {
        const std::string title = text(files->model()->headerData(column, Qt::Horizontal).toString());
        found["columns"].push_back(title);
        // Below its title's room, the title is elided; below the widest of
        // the rows shown, that row's text is.
        if (header->sectionSize(column) < header->sectionSizeHint(column)) {
            cut.push_back("column title " + title);
        }
        if (column > 0 && header->sectionSize(column) < filesView->sizeHintForColumn(column)) {
            cut.push_back("column " + title);
        }
    }
    if (files->viewport()->width() < header->length()) {
        cut.push_back("the view narrower than its columns");
    }
    for (int row = 0; row < files->model()->rowCount(files->rootIndex()); ++row) {
        found["kinds"].push_back(text(files->model()->index(row, 2, files->rootIndex()).data().toString()));
    }
    QMenu* edit = fileName->createStandardContextMenu();
    for (QAction* action : edit->actions()) {
        if (!action->isSeparator()) {
            found["editMenu"].push_back(text(action->text()));
        }
    }
    delete edit;
    found["cut"] = cut;
    return found;
}

}  // namespace

int runAppDialogTexts(int argc, char** argv) {
    // The app's own start, with what it settles before Qt runs.
    TalvoMacApp application(argc, argv);
    DesktopUpdateView update(DesktopUpdateModel::shared(), std::make_shared<FakeWorkspace>());
    nlohmann::json found;
    const auto look = [&found](QDialog& shown) {
        if (auto* dialog = qobject_cast<QFileDialog*>(&shown)) {
            found = describe(*dialog);
        }
    };
    const std::string wanted = argv[2];
    if (wanted == "directory chooser") {
        showAndCancel([argv] { QtApplicationChooser().choose({argv[3], "设为专属出口", chooserMessage}); }, look);
    } else if (wanted == "installer save panel") {
        showAndCancel([&update] { update.saveInstaller(); }, look);
    } else {
        return 2;
    }
    std::cout << found.dump() << std::endl;
    return 0;
}

namespace {

// Qt's words as its Chinese translation has them.
const std::vector<std::string> columns = {"名称", "体积", "类型", "修改日期"};
const std::vector<std::string> toolButtons = {"后退", "前进", "父目录", "新建文件夹", "列表视图", "详情视图"};
const std::vector<std::string> editMenu = {"撤消(&U)\tCtrl+Z", "重做(&R)\tCtrl+Y", "剪切(&T)\tCtrl+X",
                                           "复制(&C)\tCtrl+C", "粘贴(&P)\tCtrl+V", "删除",
                                           "全选\tCtrl+A"};

std::vector<std::string> strings(const nlohmann::json& list) {
    return list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Started as the app is started by the run, under the C locale and with a
// desktop's platform theme asked for, each dialog in a process of its own:
// the dialog is Qt's own, every word of Qt's in it is Chinese, and at the
// size it opens with no title, label, button, column or place is cut.
TEST(FileDialog, QtsOwnDialogInChineseWithNothingCut) {
    const TempDir home;
    // Folders to list: the bundles the chooser offers, and where the save
    // panel opens (the app's working directory).
    const TempDir folders;
    for (const char* bundle : {"Notes.app", "Paint.app", "Sketch Book.app"}) {
        std::filesystem::create_directories(folders / bundle);
    }
    struct Case {
        const char* dialog;
        std::string title;
        std::vector<std::string> labels;
        std::vector<std::string> buttons;
        std::vector<std::string> fileTypes;
    };
    const Case cases[] = {
        {"directory chooser", "查找目录", {"查找范围：", "目录：", "文件类型：", chooserMessage},
         joined(toolButtons, {"设为专属出口", "取消"}), {"目录"}},
        {"installer save panel", "保存 Talvo IP 安装包",
         {"查找范围：", "请选择新文件名；已有文件不会被覆盖。", "文件类型："}, joined(toolButtons, {"保存(&S)", "取消"}),
         {"所有文件 (*)"}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.dialog);
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_QPA_PLATFORMTHEME", "gtk3");
        environment.insert("LANG", "C.UTF-8");
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
            environment.remove(name);
        }
        environment.insert("HOME", QString::fromStdString(home.path().string()));
        app.setProcessEnvironment(environment);
        app.setWorkingDirectory(QString::fromStdString(folders.path().string()));
        app.start(QCoreApplication::applicationFilePath(),
                  QStringList{QString::fromLatin1(appDialogTextsOption), QString::fromUtf8(expected.dialog),
                              QString::fromStdString(folders.path().string())});
        ASSERT_TRUE(app.waitForFinished(60000));
        ASSERT_EQ(app.exitStatus(), QProcess::NormalExit) << app.readAllStandardError().toStdString();
        ASSERT_EQ(app.exitCode(), 0);
        const auto shown = nlohmann::json::parse(app.readAllStandardOutput().toStdString(), nullptr, false);
        ASSERT_TRUE(shown.is_object()) << shown.dump();
        EXPECT_EQ(shown.value("own", false), true);
        ASSERT_EQ(shown.value("widgets", false), true) << shown.dump();

        EXPECT_EQ(shown.value("title", ""), expected.title);
        EXPECT_EQ(strings(shown["labels"]), expected.labels);
        EXPECT_EQ(strings(shown["buttons"]), expected.buttons);
        EXPECT_EQ(strings(shown["fileTypes"]), expected.fileTypes);
        EXPECT_EQ(strings(shown["columns"]), columns);
        const std::vector<std::string> places = strings(shown["places"]);
        ASSERT_FALSE(places.empty());
        EXPECT_EQ(places.front(), "计算机");
        EXPECT_EQ(strings(shown["kinds"]), std::vector<std::string>(3, "文件夹"));
        EXPECT_EQ(strings(shown["editMenu"]), editMenu);
        EXPECT_EQ(strings(shown["cut"]), std::vector<std::string>{});
    }
}

// Widened to show everything, a dialog over a window at the screen's edge
// stays on the screen: with no window manager, as under the run's virtual
// display, a part pushed past the edge could never be seen or reached.
TEST(FileDialog, AWidenedDialogStaysOnTheScreen) {
    const TempDir folders;
    std::filesystem::create_directories(folders / "Notes.app");
    QWidget window;
    const QRect room = window.screen()->availableGeometry();
    for (const bool left : {true, false}) {
        SCOPED_TRACE(left ? "at the left edge" : "at the right edge");
        window.setGeometry(left ? room.left() : room.left() + room.width() - 200, room.top(), 200, 300);
        window.show();
        QFileDialog dialog(&window);
        useOwnFileDialog(dialog);
        dialog.setDirectory(QString::fromStdString(folders.path().string()));
        const int before = dialog.sizeHint().width();
        dialog.show();
        QApplication::processEvents();
        EXPECT_GT(dialog.width(), before) << "nothing was widened, so nothing is proved";
        EXPECT_TRUE(room.contains(dialog.frameGeometry()))
            << dialog.frameGeometry().x() << "," << dialog.frameGeometry().y() << " "
            << dialog.frameGeometry().width() << "x" << dialog.frameGeometry().height();
        dialog.hide();
    }
}

}  // namespace
}  // namespace talvo::test
