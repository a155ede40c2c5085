#pragma once

#include <QMessageBox>
#include <QWidget>

#include "TalvoMac/ui/Flows.hpp"
#include "TalvoMac/ui/Projection.hpp"

class QVBoxLayout;

namespace talvo {

// The application rows' order: by the Unicode scalar values of the paths'
// canonical (NFC) forms.
QStringList applicationRowOrder(const AppModel::ApplicationChoices& choices);

// The name a row shows: the path's last component without its extension.
QString applicationName(const QString& path);

// The maintenance controls of an installed connection: checking and
// restoring it, the browser and software-connection state with the
// per-application choices, the menu login item, the replacement of the IP
// code and the account and update windows. Disabled as a whole while no
// operation can start.
class MaintenanceSection : public QWidget {
    Q_OBJECT
public:
    MaintenanceSection(AppModel& model, const Flows& flows, QWidget* parent = nullptr);
    void sync();

private:
    void syncApplicationRows();

    AppModel& model_;
    const Flows& flows_;
    Projection projection_;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    // The choices the rows were last built from, so a row whose menu is
    // still open is not destroyed by an unrelated change.
    std::optional<AppModel::ApplicationChoices> shownChoices_;
};

// The footer row: the two browser download links and the uninstall button.
QWidget* makeFooterRow(AppModel& model, const Flows& flows, Projection& projection);

// The uninstall confirmation, shown while the model's `showUninstall` is
// true; closing it by any way sets the field back to false.
class UninstallDialog : public QMessageBox {
    Q_OBJECT
public:
    UninstallDialog(AppModel& model, const Flows& flows, QWidget* parent);
    void sync();

    QAbstractButton* confirmButton() const noexcept { return confirm_; }
    QAbstractButton* cancelButton() const noexcept { return cancel_; }

private:
    // Any way of closing ends the presentation; only the confirm button
    // starts the uninstall.
    void closeWith(QAbstractButton* chosen);

    AppModel& model_;
    const Flows& flows_;
    QAbstractButton* confirm_;
    QAbstractButton* cancel_;
};

}  // namespace talvo
