#pragma once

#include <QScrollArea>

#include "TalvoMac/ui/Flows.hpp"
#include "TalvoMac/ui/Projection.hpp"

namespace talvo {

class MaintenanceSection;
class UninstallDialog;

// Opens the Login Items pane of System Settings; its outcome is not looked at.
void openLoginItemsSettings(AppModel& model);

// The check-page block: "用 Chrome 查看出口" and "用 Edge 查看出口" side by side
// and the caption under them. Its buttons follow the enabling of the card or
// section that holds it.
QWidget* makeCheckPageBlock(AppModel& model, const Flows& flows);

// The setup and maintenance window's content: header, status box, the one
// state block the model's state selects, the maintenance group while
// installed, the footer and the note, and the uninstall confirmation. It
// keeps nothing of its own: every change of a published field re-reads the
// model, and every control writes one field, calls one model operation or
// starts one titled operation through the runner.
class ContentView : public QScrollArea {
    Q_OBJECT
public:
    ContentView(AppModel& model, Flows flows, QWidget* parent = nullptr);
    ~ContentView() override;

    // Re-reads the model.
    void sync();

    UninstallDialog* uninstallDialog() const noexcept { return dialog_; }

private:
    QWidget* makeHeader();
    QWidget* makeStatusBox();
    QWidget* makeStateBlocks();
    QWidget* makeCodesCard();
    QWidget* makeBackgroundCard();
    QWidget* makeBrowserCard();
    QWidget* makeSoftwareCard();
    QWidget* makeLoginCard();
    QWidget* makeFinishedCard();
    // Shows `widget` exactly while `shown` holds.
    void showWhen(QWidget* widget, std::function<bool()> shown);

    AppModel& model_;
    const Flows flows_;
    Projection projection_;
    MaintenanceSection* section_ = nullptr;
    UninstallDialog* dialog_ = nullptr;
};

}  // namespace talvo
