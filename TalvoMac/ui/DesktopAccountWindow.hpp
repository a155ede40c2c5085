#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace talvo {

class DesktopAccountModel;
class Workspace;

// The account window's content: a thin view of the account model. It shows
// the model's sentence and accounts, offers the controls each model state
// allows, and asks before a revocation; the model does all the work.
class DesktopAccountView final : public QWidget {
    Q_OBJECT

public:
    DesktopAccountView(std::shared_ptr<DesktopAccountModel> model, std::shared_ptr<Workspace> workspace,
                       QWidget* parent = nullptr);

    // True while the revocation confirmation is on screen.
    bool confirmRevoke() const noexcept { return confirmRevoke_; }

    // Stops following the model, whose running flow may outlive the window.
    void detach();

private:
    void redraw();
    void askToRevoke();
    void openWebsite();

    std::shared_ptr<DesktopAccountModel> model_;
    const std::shared_ptr<Workspace> workspace_;
    bool confirmRevoke_ = false;

    QProgressBar* progress_;
    QLabel* detail_;
    QWidget* accountLines_;
    QLabel* accountName_;
    QLabel* serviceID_;
    QWidget* confirmationRow_;
    QAbstractButton* confirm_;
    QWidget* codeRow_;
    QLineEdit* code_;
    QAbstractButton* check_;
    QAbstractButton* refresh_;
    QAbstractButton* revoke_;
    QAbstractButton* cancel_;
};

// The one account window of the process, with the model behind it. Each
// opening after a close starts from a fresh model; the window cannot be
// closed while the model writes or deletes the keychain item, and a close at
// any other time stops the running flow and drops the model.
class DesktopAccountWindow final : public QObject {
    Q_OBJECT

public:
    using MakeModel = std::function<std::shared_ptr<DesktopAccountModel>()>;

    // Created on first use with the built-in trust, the device's credential
    // item in the keychain and the desktop's workspace; never released.
    static DesktopAccountWindow& shared();

    DesktopAccountWindow(MakeModel makeModel, std::shared_ptr<Workspace> workspace, QObject* parent = nullptr);
    ~DesktopAccountWindow() override;

    // Fronts the open window; otherwise opens a new one over a new model and
    // refreshes the account.
    void show();

    QWidget* window() const noexcept { return window_; }
    const std::shared_ptr<DesktopAccountModel>& model() const noexcept { return model_; }

private:
    class Frame;

    bool shouldClose() const;
    void willClose();

    const MakeModel makeModel_;
    const std::shared_ptr<Workspace> workspace_;
    QPointer<QWidget> window_;
    QPointer<DesktopAccountView> view_;
    std::shared_ptr<DesktopAccountModel> model_;
};

}  // namespace talvo
