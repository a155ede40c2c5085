#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QMap>
#include <QObject>
#include <QString>

#include "TalvoMac/app/OperationWorker.hpp"
#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/routing/ApplicationPicker.hpp"
#include "TalvoMac/runtime/InstanceLock.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "core/Bytes.hpp"
#include "core/ConfigurationTransaction.hpp"
#include "core/Uuid.hpp"
#include "platform/ApplicationDirectory.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/Workspace.hpp"

namespace talvo {

// What the model works with besides its private files; each left empty
// is the app's own.
struct AppModelCollaborators {
    // The runtime; created on the model's files.
    std::shared_ptr<MacRuntime> runtime;
    // The runtime under the configuration transaction; the runtime.
    std::shared_ptr<ConfigurationRuntime> transactionRuntime;
    // The other running copies; those of the process's user.
    std::shared_ptr<RunningApplications> runningApplications;
    // The time of the network summary's stamp; the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Opens pages, files and settings panes; the desktop's.
    std::shared_ptr<Workspace> workspace = nullptr;
    // Finds installed applications; the Applications folder's.
    std::shared_ptr<ApplicationDirectory> applications = nullptr;
    // The GUI-side dialog in which the user picks an application; none
    // until the window supplies it. Called on the GUI thread.
    std::shared_ptr<ApplicationChooser> chooser = nullptr;
    // Where the application paths are looked up; "/" but in tests.
    std::filesystem::path fileSystemRoot = {};
    // Removes the routing helper's system routing and its daemons; the
    // routing helper client's.
    std::function<void(std::stop_token)> removeRouting = nullptr;
    // Ends the app; called on the GUI thread once no operation runs.
    std::function<void()> quit = nullptr;
};

// The desktop app's one state object while its window and menu run: the
// window and the menu draw nothing but its published fields and change them
// only through their setters, the model's operations and the runner. It
// owns the runtime, the single-instance lock and the configuration
// transaction, and rebuilds its picture of the installation from the private
// files, the keychain and the service registrations at every state read.
//
// The model lives on the GUI thread and all its fields are read and written
// there. User operations run one at a time on its worker thread as blocking
// code; they reach the model only by posts to the GUI thread, and hop there
// (and wait) to read a field part-way. The GUI thread never waits for the
// worker.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString nodeCode READ nodeCode WRITE setNodeCode NOTIFY nodeCodeChanged)
    Q_PROPERTY(QString userCode READ userCode WRITE setUserCode NOTIFY userCodeChanged)
    Q_PROPERTY(QString replacementCode READ replacementCode WRITE setReplacementCode NOTIFY replacementCodeChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY phaseChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(bool installed READ installed WRITE setInstalled NOTIFY installedChanged)
    Q_PROPERTY(bool needsApproval READ needsApproval WRITE setNeedsApproval NOTIFY needsApprovalChanged)
    Q_PROPERTY(bool needsRecovery READ needsRecovery WRITE setNeedsRecovery NOTIFY needsRecoveryChanged)
    Q_PROPERTY(bool stateReadFailed READ stateReadFailed WRITE setStateReadFailed NOTIFY stateReadFailedChanged)
    Q_PROPERTY(bool readingSettings READ readingSettings WRITE setReadingSettings NOTIFY readingSettingsChanged)
    Q_PROPERTY(bool needsUninstall READ needsUninstall WRITE setNeedsUninstall NOTIFY needsUninstallChanged)
    Q_PROPERTY(bool uninstalled READ uninstalled WRITE setUninstalled NOTIFY uninstalledChanged)
    Q_PROPERTY(OptionalText profileUUID READ profileUUID WRITE setProfileUUID NOTIFY profileUUIDChanged)
    Q_PROPERTY(OptionalText expectedExitIP READ expectedExitIP WRITE setExpectedExitIP NOTIFY expectedExitIPChanged)
    Q_PROPERTY(bool connectionConsent READ connectionConsent WRITE setConnectionConsent NOTIFY connectionConsentChanged)
    Q_PROPERTY(bool browserConsent READ browserConsent WRITE setBrowserConsent NOTIFY browserConsentChanged)
    Q_PROPERTY(bool browserPagesChecked READ browserPagesChecked WRITE setBrowserPagesChecked NOTIFY browserPagesCheckedChanged)
    Q_PROPERTY(bool browserVerified READ browserVerified WRITE setBrowserVerified NOTIFY browserVerifiedChanged)
    Q_PROPERTY(bool showUninstall READ showUninstall WRITE setShowUninstall NOTIFY showUninstallChanged)
    Q_PROPERTY(QString networkSummary READ networkSummary WRITE setNetworkSummary NOTIFY networkSummaryChanged)
    Q_PROPERTY(bool readOnlyOperation READ readOnlyOperation WRITE setReadOnlyOperation NOTIFY readOnlyOperationChanged)
    Q_PROPERTY(bool menuAtLogin READ menuAtLogin WRITE setMenuAtLogin NOTIFY menuAtLoginChanged)
    Q_PROPERTY(bool startMenuAfterInstall READ startMenuAfterInstall WRITE setStartMenuAfterInstall NOTIFY startMenuAfterInstallChanged)
    Q_PROPERTY(QString menuLoginSummary READ menuLoginSummary WRITE setMenuLoginSummary NOTIFY menuLoginSummaryChanged)
    Q_PROPERTY(QString browserConfigurationSummary READ browserConfigurationSummary WRITE setBrowserConfigurationSummary NOTIFY browserConfigurationSummaryChanged)
    Q_PROPERTY(bool browserSettingsApplied READ browserSettingsApplied WRITE setBrowserSettingsApplied NOTIFY browserSettingsAppliedChanged)
    Q_PROPERTY(bool softwareSettingsApplied READ softwareSettingsApplied WRITE setSoftwareSettingsApplied NOTIFY softwareSettingsAppliedChanged)
    Q_PROPERTY(bool applicationConsent READ applicationConsent WRITE setApplicationConsent NOTIFY applicationConsentChanged)
    Q_PROPERTY(QString routingScopeSummary READ routingScopeSummary WRITE setRoutingScopeSummary NOTIFY routingScopeSummaryChanged)
    Q_PROPERTY(QString applicationSummary READ applicationSummary WRITE setApplicationSummary NOTIFY applicationSummaryChanged)
    Q_PROPERTY(ApplicationChoices applicationChoices READ applicationChoices WRITE setApplicationChoices NOTIFY applicationChoicesChanged)
    Q_PROPERTY(bool canReload READ canReload)
    Q_PROPERTY(bool canStartOperation READ canStartOperation)
    Q_PROPERTY(int setupStep READ setupStep)

public:
    using OptionalText = std::optional<QString>;
    // Application bundle path to true (local network) or false (dedicated
    // exit).
    using ApplicationChoices = QMap<QString, bool>;
    // Reads the committed access record's bytes, or none; may fail; called
    // on the worker thread.
    using ReadCredentials = std::function<std::optional<Bytes>()>;
    // The work of one operation, on the worker thread.
    using Work = std::function<void(std::stop_token)>;

    // The flow that waits for the user's approval in System Settings.
    enum class ApprovalRequest { install, restore, browsers };

    using Collaborators = AppModelCollaborators;

    // "Library/Application Support/TalvoIP" in the user's home directory.
    static std::filesystem::path defaultFilesRoot();

    // The keychain item "active" of the app's credential store.
    static std::optional<Bytes> readStoredAccess();

    // Start-up: the initial values, the runtime, the lock; with the lock the
    // transaction and the first state read, without it the inert model that
    // brings the other copy to the front.
    explicit AppModel(PrivateFiles files = PrivateFiles(defaultFilesRoot()),
                      ReadCredentials readCredentials = readStoredAccess, Collaborators collaborators = {},
                      QObject* parent = nullptr);
    ~AppModel() override;

    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // --- Published fields -------------------------------------------------
    const QString& nodeCode() const noexcept { return nodeCode_; }
    const QString& userCode() const noexcept { return userCode_; }
    const QString& replacementCode() const noexcept { return replacementCode_; }
    const QString& message() const noexcept { return message_; }
    const QString& phase() const noexcept { return phase_; }
    bool busy() const noexcept { return busy_; }
    bool installed() const noexcept { return installed_; }
    bool needsApproval() const noexcept { return needsApproval_; }
    bool needsRecovery() const noexcept { return needsRecovery_; }
    bool stateReadFailed() const noexcept { return stateReadFailed_; }
    bool readingSettings() const noexcept { return readingSettings_; }
    bool needsUninstall() const noexcept { return needsUninstall_; }
    bool uninstalled() const noexcept { return uninstalled_; }
    const OptionalText& profileUUID() const noexcept { return profileUUID_; }
    const OptionalText& expectedExitIP() const noexcept { return expectedExitIP_; }
    bool connectionConsent() const noexcept { return connectionConsent_; }
    bool browserConsent() const noexcept { return browserConsent_; }
    bool browserPagesChecked() const noexcept { return browserPagesChecked_; }
    bool browserVerified() const noexcept { return browserVerified_; }
    bool showUninstall() const noexcept { return showUninstall_; }
    const QString& networkSummary() const noexcept { return networkSummary_; }
    bool readOnlyOperation() const noexcept { return readOnlyOperation_; }
    bool menuAtLogin() const noexcept { return menuAtLogin_; }
    bool startMenuAfterInstall() const noexcept { return startMenuAfterInstall_; }
    const QString& menuLoginSummary() const noexcept { return menuLoginSummary_; }
    const QString& browserConfigurationSummary() const noexcept { return browserConfigurationSummary_; }
    bool browserSettingsApplied() const noexcept { return browserSettingsApplied_; }
    bool softwareSettingsApplied() const noexcept { return softwareSettingsApplied_; }
    bool applicationConsent() const noexcept { return applicationConsent_; }
    const QString& routingScopeSummary() const noexcept { return routingScopeSummary_; }
    const QString& applicationSummary() const noexcept { return applicationSummary_; }
    const ApplicationChoices& applicationChoices() const noexcept { return applicationChoices_; }

    void setNodeCode(QString value);
    void setUserCode(QString value);
    void setReplacementCode(QString value);
    void setMessage(QString value);
    void setPhase(QString value);
    void setBusy(bool value);
    void setInstalled(bool value);
    void setNeedsApproval(bool value);
    void setNeedsRecovery(bool value);
    void setStateReadFailed(bool value);
    void setReadingSettings(bool value);
    void setNeedsUninstall(bool value);
    void setUninstalled(bool value);
    void setProfileUUID(OptionalText value);
    void setExpectedExitIP(OptionalText value);
    void setConnectionConsent(bool value);
    void setBrowserConsent(bool value);
    void setBrowserPagesChecked(bool value);
    void setBrowserVerified(bool value);
    void setShowUninstall(bool value);
    void setNetworkSummary(QString value);
    void setReadOnlyOperation(bool value);
    void setMenuAtLogin(bool value);
    void setStartMenuAfterInstall(bool value);
    void setMenuLoginSummary(QString value);
    void setBrowserConfigurationSummary(QString value);
    void setBrowserSettingsApplied(bool value);
    void setSoftwareSettingsApplied(bool value);
    void setApplicationConsent(bool value);
    void setRoutingScopeSummary(QString value);
    void setApplicationSummary(QString value);
    void setApplicationChoices(ApplicationChoices value);

    // --- State read -------------------------------------------------------

    // Starts a state read unless the model is inert, busy, reading or
    // uninstalled; a failed read does not block it.
    void refresh();
    bool canReload() const noexcept;
    bool canStartOperation() const noexcept;
    // The setup step, 0 to 5, asked of the machine afresh at every read.
    int setupStep() const;
    // Recomputes the software, menu login and browser summaries; a failing
    // source shows its sentence in its own line.
    void updateSummaries();

    // --- Runner -----------------------------------------------------------

    // Starts one operation unless one may not start now.
    void run(const std::string& title, bool readOnly, Work work);
    void cancelOperation();
    void applicationDidBecomeActive();
    void resumePendingApproval();

    // --- Flows ------------------------------------------------------------

    // The first installation, over the two codes as they are now.
    void install();
    // The works of the other connection flows, for run().
    void replaceUserCode(std::stop_token stop);
    void recover(std::stop_token stop);
    void checkConnection(std::stop_token stop);
    void resumeBackground(std::stop_token stop);
    // The network summary from the runtime's last report.
    void recordNetworkSummary();

    // The works of the browser, software and menu flows, for run(). Refusals
    // are UserFacingError thrown before anything changes.
    void authorizeBrowsers(std::stop_token stop);
    void openCheckPage(const std::string& bundleIdentifier, std::stop_token stop);
    void verifyBrowsers(std::stop_token stop);
    void enableSoftwareConnection(std::stop_token stop);
    void disableSoftwareConnection(std::stop_token stop);
    void chooseApplication(bool direct, std::stop_token stop);
    void setMenuAtLogin(bool wanted, std::stop_token stop);
    // Stores one application's choice (true: local network, false: dedicated
    // exit, none: automatic) and says so; on the worker, within a flow.
    void saveApplicationChoices(const std::string& bundlePath, std::optional<bool> choice);

    // Outside the runner, on the GUI thread; they only change `message` when
    // the system does not open what they ask for.
    void openProfilesSettings();
    void openDownloadPage();

    // The uninstall flow's work, for run() with the title "卸载 Talvo IP".
    // After a complete uninstall the app quits once the operation finished.
    void uninstall(std::stop_token stop);

    // --- Unpublished state, for the views and tests -------------------------

    const std::shared_ptr<MacRuntime>& runtime() const noexcept { return runtime_; }
    const ConfigurationTransaction* transaction() const noexcept { return transaction_.get(); }
    std::optional<ApprovalRequest> pendingApprovalRequest() const noexcept { return pendingApprovalRequest_; }
    void setPendingApprovalRequest(std::optional<ApprovalRequest> request) { pendingApprovalRequest_ = request; }

signals:
    void nodeCodeChanged();
    void userCodeChanged();
    void replacementCodeChanged();
    void messageChanged();
    void phaseChanged();
    void busyChanged();
    void installedChanged();
    void needsApprovalChanged();
    void needsRecoveryChanged();
    void stateReadFailedChanged();
    void readingSettingsChanged();
    void needsUninstallChanged();
    void uninstalledChanged();
    void profileUUIDChanged();
    void expectedExitIPChanged();
    void connectionConsentChanged();
    void browserConsentChanged();
    void browserPagesCheckedChanged();
    void browserVerifiedChanged();
    void showUninstallChanged();
    void networkSummaryChanged();
    void readOnlyOperationChanged();
    void menuAtLoginChanged();
    void startMenuAfterInstallChanged();
    void menuLoginSummaryChanged();
    void browserConfigurationSummaryChanged();
    void browserSettingsAppliedChanged();
    void softwareSettingsAppliedChanged();
    void applicationConsentChanged();
    void routingScopeSummaryChanged();
    void applicationSummaryChanged();
    void applicationChoicesChanged();

private:
    static QString routingScopeText();

    void loadState();
    // The state read after the keychain was read on the worker.
    void continueLoadState(const std::optional<Bytes>& item, const std::exception_ptr& failure,
                           const std::optional<MacReceipt>& receipt, bool finishedUnlessItem);
    void finishLoadState(const std::optional<MacReceipt>& receipt);
    void stateReadFailedWith(const std::exception_ptr& error);
    void loadJournalState();

    void reportFailure(const std::exception_ptr& error, const std::string& title, bool readOnly);
    void finishOperation();
    void reloadAfterOperation();

    void awaitApproval(ApprovalRequest request, const QString& message);
    void installWork(const std::string& nodeCode, const std::string& userCode, std::stop_token stop);
    void removeLocalRecords();

    // Posts to the model; from the worker, `fromModel` waits for the answer.
    void onModel(std::function<void()> action) { worker_->post(std::move(action)); }
    template <typename Read>
    auto fromModel(Read read) {
        return worker_->onGui(std::move(read));
    }

    bool awaitsApproval() const;
    ServiceStatus loginItemStatus() const;

    QString nodeCode_;
    QString userCode_;
    QString replacementCode_;
    QString message_;
    QString phase_;
    bool busy_;
    bool installed_;
    bool needsApproval_;
    bool needsRecovery_;
    bool stateReadFailed_;
    bool readingSettings_;
    bool needsUninstall_;
    bool uninstalled_;
    OptionalText profileUUID_;
    OptionalText expectedExitIP_;
    bool connectionConsent_;
    bool browserConsent_;
    bool browserPagesChecked_;
    bool browserVerified_;
    bool showUninstall_;
    QString networkSummary_;
    bool readOnlyOperation_;
    bool menuAtLogin_;
    bool startMenuAfterInstall_;
    QString menuLoginSummary_;
    QString browserConfigurationSummary_;
    bool browserSettingsApplied_;
    bool softwareSettingsApplied_;
    bool applicationConsent_;
    QString routingScopeSummary_;
    QString applicationSummary_;
    ApplicationChoices applicationChoices_;

    const std::shared_ptr<MacRuntime> runtime_;
    const ReadCredentials readCredentials_;
    const std::shared_ptr<RunningApplications> runningApplications_;
    const std::function<std::chrono::system_clock::time_point()> clock_;
    const std::shared_ptr<Workspace> workspace_;
    const std::shared_ptr<ApplicationDirectory> applications_;
    const std::shared_ptr<ApplicationChooser> chooser_;
    const std::filesystem::path fileSystemRoot_;
    const std::function<void(std::stop_token)> removeRouting_;
    const std::function<void()> quit_;
    // Set by a complete uninstall: the quit follows the operation's end.
    bool quitAfterOperation_ = false;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<ConfigurationTransaction> transaction_;
    std::optional<std::stop_source> operation_;
    std::optional<Uuid> operationID_;
    std::optional<ApprovalRequest> pendingApprovalRequest_;
    // Last: it is destroyed first, so no job or post outlives the fields.
    std::unique_ptr<OperationWorker> worker_;
};

// Shows the installed bundle "/Applications/Talvo IP.app" in the file viewer
// and quits the app. Never fails.
void revealAppAndQuit(Workspace& workspace, const std::function<void()>& quit);
// The same with the desktop's workspace and the application's quit.
void revealAppAndQuit();

}  // namespace talvo
