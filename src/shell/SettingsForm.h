// The settings window the tray's "Settings..." opens: the allowed and blocked
// sites, the proxy for downloads, the certificate authority with the extra
// server certificate names, and the server's TLS settings with the cipher
// suites. Each tab stores its own keys or list files when its button is
// pressed; the server Apply asks the main form, through ServerSettingsChanged,
// to restart the server once the window has closed.
#pragma once

#include <QDialog>
#include <QMessageBox>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace kalv::shell {

// A site entry is refused: the text names no host or a bad port.
class ESiteEntry : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The entry a typed site text is stored as: a text holding a MAC address as
// typed; otherwise the host of the URL, with ":" and the port when one is
// given, in the case it was typed ("https://Host.Example.com:8080/x" ->
// "Host.Example.com:8080"; a bare host name stays as it is). Throws ESiteEntry.
std::string SiteEntryOfText(std::string_view text);

// Runs the certificate installation and tells its result: the "installed"
// message, or the error message with what went wrong.
void InstallCertificatesAndTell(const std::function<void()>& installCertificates,
                                const std::function<void(QMessageBox::Icon icon, const std::string& title,
                                                         const std::string& text)>& showMessage);

// The TLS version names of the version list, in order.
inline constexpr std::string_view kTlsVersionNames[] = {"SSL2", "SSL3", "TLS1", "TLS11", "TLS12", "TLS13"};

class TSettingsForm : public QDialog {
    Q_OBJECT

public:
    using TShowMessage = std::function<void(QMessageBox::Icon icon, const std::string& title, const std::string& text)>;

    struct TSetup {
        // Puts the certificate authority into the trust stores again; raises on failure.
        std::function<void()> installCertificates;
        // Unset: a message box on top of the window.
        TShowMessage showMessage;
    };

    explicit TSettingsForm(TSetup setup, QWidget* parent = nullptr);

    // What the main form acts on once the window has closed.
    bool ServerSettingsChanged = false;
    bool PrintJobsWatcherSettingsChanged = false;

    // Sites tab.
    void pageControl1Change();
    void btnAddClick();
    void deleteBtnClick();
    void clearBtnClick();
    // Proxy tab.
    void btnProxyApply2Click();
    void btnProxyClearAll2Click();
    // Security certificate tab.
    void btnPFXOpenClick();
    void btnPFXApplyClick();
    void btnPFXClearAllClick();
    void btnAddSANClick();
    void btnDeleteSANClick();
    void btnClearAllSANClick();
    void btnGenServerCertClick();
    void btnOpenCurServerCertClick();
    // Advanced tab.
    void chkUseSSLChange();
    void cmbMinLevelChange();
    void lvCiphersColumnClick(int column);
    void btnServerApplyClick();
    void btnPrintJobsThreadsApplyClick();

    // The suite names of the checked rows, in the rows' order.
    std::vector<std::string> CheckedCipherSuites() const;
    std::vector<std::string> CheckedTlsVersions() const;

    QTabWidget* tabSettings = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QWidget* TabSheet3 = nullptr;
    QWidget* TabAdvancedOptions = nullptr;

    QLabel* Label1 = nullptr;
    QTabWidget* pageControl1 = nullptr;
    QWidget* allowedTab = nullptr;
    QWidget* blockedTab = nullptr;
    QListWidget* allowedLst = nullptr;
    QListWidget* blockedLst = nullptr;
    QLineEdit* txtURL = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* deleteBtn = nullptr;
    QPushButton* clearBtn = nullptr;

    QLineEdit* txtProxyHost = nullptr;
    QLineEdit* txtProxyPort = nullptr;
    QComboBox* cboProxyAuth = nullptr;
    QLineEdit* txtProxyUsername = nullptr;
    QLineEdit* txtProxyPassword = nullptr;
    QCheckBox* chkProxyAutoDetection = nullptr;
    QPushButton* btnProxyClearAll2 = nullptr;
    QPushButton* btnProxyApply2 = nullptr;

    QGroupBox* gbCA = nullptr;
    QLineEdit* txtPFXFilePath = nullptr;
    QPushButton* btnPFXOpen = nullptr;
    QLabel* lblPFXPassword = nullptr;
    QLineEdit* txtPFXPassword = nullptr;
    QPushButton* btnPFXApply = nullptr;
    QPushButton* btnPFXClearAll = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QListWidget* lstSAN = nullptr;
    QLineEdit* txtSAN = nullptr;
    QPushButton* btnAddSAN = nullptr;
    QPushButton* btnDeleteSAN = nullptr;
    QPushButton* btnClearAllSAN = nullptr;
    QPushButton* btnGenServerCert = nullptr;
    QPushButton* btnOpenCurServerCert = nullptr;

    QGroupBox* gbServer = nullptr;
    QCheckBox* chkUseSSL = nullptr;
    QListWidget* clbSslTlsVersions = nullptr;
    QComboBox* cmbMinLevel = nullptr;
    QTreeWidget* lvCiphers = nullptr;
    QPushButton* btnServerApply = nullptr;
    QGroupBox* gbPrintJobsWatcher = nullptr;
    QSpinBox* sePrintJobsWatcherThreads = nullptr;
    QPushButton* btnPrintJobsThreadsApply = nullptr;

private:
    void BuildSitesTab();
    void BuildProxyTab();
    void BuildCertificateTab();
    void BuildAdvancedTab();
    void FormCreate();
    void LoadCipherRows();
    void LoadTlsVersions();
    void SortCipherRows();

    QListWidget* ActiveSiteList() const;
    std::filesystem::path ActiveSiteListPath() const;
    void Guarded(const std::function<void()>& action);
    void ShowSaved(const std::string& text);
    void ShowMessage(QMessageBox::Icon icon, const std::string& title, const std::string& text);

    TSetup setup_;
    std::filesystem::path allowListPath_;
    std::filesystem::path blockListPath_;
    std::filesystem::path extraNamesPath_;
    int sortColumn_ = 3;
    bool sortAscending_ = false;
};

}  // namespace kalv::shell
