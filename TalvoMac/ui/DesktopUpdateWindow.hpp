#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "TalvoMac/update/DesktopUpdateModel.hpp"
#include "platform/Workspace.hpp"

class QLabel;
class QPushButton;
class QProgressBar;

namespace talvo {

// "Talvo-IP-Mac-<version>.dmg", with "update" when there is no version.
QString proposedInstallerName(const std::optional<DesktopUpdateOffer>& offer);

// The update window's content over one update model: the running version,
// the model's sentence, its four actions and the link to the download page.
// It keeps no state of its own; every change of the model redraws it.
class DesktopUpdateView final : public QWidget {
    Q_OBJECT

public:
    // Asks where to save the installer: the file chosen, or none when the
    // user cancelled.
    using SavePanel = std::function<std::optional<std::filesystem::path>(const QString& title, const QString& message,
                                                                          const QString& proposedName)>;

    DesktopUpdateView(DesktopUpdateModel& model, std::shared_ptr<Workspace> workspace, SavePanel panel = {},
                      QWidget* parent = nullptr);

    DesktopUpdateModel& model() const noexcept { return model_; }
    // The download button's action.
    void saveInstaller();
    // The opener of the installer: the desktop's default application.
    bool openInWorkspace(const std::filesystem::path& file);

    QPushButton* checkButton() const noexcept { return check_; }
    QPushButton* downloadButton() const noexcept { return download_; }
    QPushButton* openButton() const noexcept { return open_; }
    QPushButton* cancelButton() const noexcept { return cancel_; }

private:
    void redraw();

    DesktopUpdateModel& model_;
    const std::shared_ptr<Workspace> workspace_;
    const SavePanel panel_;
    QProgressBar* progress_;
    QLabel* detail_;
    QPushButton* check_;
    QPushButton* download_;
    QPushButton* open_;
    QPushButton* cancel_;
};

// The one update window of the process, none before the first opening;
// closing only hides it.
QWidget* updateWindow();
bool updateWindowVisible();

// Shows the update window, made on first use over the shared model, starts a
// manual check and brings the app to the front. `panel` and `workspace` are
// used only when the window is made (tests pass their own).
void showUpdateWindow(DesktopUpdateView::SavePanel panel = {}, std::shared_ptr<Workspace> workspace = nullptr);

}  // namespace talvo
