#pragma once

#include <QMenu>
#include <QMenuBar>
#include <QPointer>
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
// starts one titled operation through the runner. Where no tray exists the
// window also carries the app's menu in its menu bar.
class ContentView : public QWidget {
    Q_OBJECT
public:
    ContentView(AppModel& model, Flows flows, QWidget* parent = nullptr);
    ~ContentView() override;

    // Re-reads the model.
    void sync();

    // The scrolled content: everything the window shows below its menu bar.
    QWidget* widget() const;

    // Puts `menu` in the window's menu bar, made on the first call, under
    // the menu's title. The menu stays its owner's; it rebuilds its entries
    // itself.
    void carryMenu(QMenu* menu);
    // The menu bar, or none while no menu is carried.
    QMenuBar* menuBar() const { return menuBar_.data(); }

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
    QScrollArea* scroll_ = nullptr;
    QPointer<QMenuBar> menuBar_;
    MaintenanceSection* section_ = nullptr;
    UninstallDialog* dialog_ = nullptr;
};

}  // namespace talvo
