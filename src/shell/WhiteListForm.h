// The prompt that asks the user whether an unknown web site may connect, and
// the bridge that lets a connection thread ask it on the GUI thread.
#pragma once

#include <QDialog>

#include <atomic>
#include <functional>
#include <string>

#include "server/OriginCheck.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kalv::shell {

// The site as the prompt shows and stores it: the origin's host, with ":" and
// the port when the origin names one, lower-cased. Empty when the origin names
// no host (the opaque origin "null", a bad port).
std::string SiteTextOfOrigin(const std::string& origin);

class TWhiteListAskForm : public QDialog {
    Q_OBJECT

public:
    // The answer's storing failed; the default shows a message box.
    using TShowStoreError = std::function<void(const std::string& text)>;

    explicit TWhiteListAskForm(QWidget* parent = nullptr);

    // Shows the prompt modally; true when the user allowed the site. With the
    // remember box checked the answer goes into the allow or block list.
    bool Ask(const std::string& origin);

    void SetShowStoreError(TShowStoreError showStoreError) { showStoreError_ = std::move(showStoreError); }

    QLabel* Label1 = nullptr;
    QLabel* lblSite = nullptr;
    QCheckBox* chkRemember = nullptr;
    QPushButton* btnAllow = nullptr;
    QPushButton* btnBlock = nullptr;

private:
    void FormCreate();
    void StoreAnswer(const std::string& site, bool allowed);

    TShowStoreError showStoreError_;
};

// The origin check's prompt. Ask may be called on any thread: the form runs on
// the GUI thread while the calling thread waits for the answer. Without a user
// to ask (no display, or the service closing) unknown sites are refused.
class TWhiteListPrompt final : public server::ISitePrompt {
public:
    explicit TWhiteListPrompt(bool interactive) : interactive_(interactive) {}

    bool Ask(const std::string& origin) override;

    // From now on every unknown site is refused without a prompt.
    void Close() { closing_ = true; }

private:
    bool interactive_;
    std::atomic<bool> closing_{false};
};

}  // namespace kalv::shell
