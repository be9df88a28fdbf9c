#pragma once
// The reading pane: several selected conversations get their actions, one
// open conversation its header and page, nothing an empty state. It acts on
// what the page asks: links open outside without tracking parameters,
// attachments are saved under the cache folder and shown, images allowed.

#include "Reading/MailWebView.h"

#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace DuzaZiver {

class AppModel;
class AssistantService;
class ConversationHeader;
class QuickReplyBar;

class ReaderView : public QWidget {
    Q_OBJECT
public:
    enum class Pane { multiSelection, conversation, empty };

    ReaderView(AppModel &model, AssistantService &assistant, QWidget *parent = nullptr);

    Pane pane() const;
    MailWebView *webView() const { return m_web; }
    ConversationHeader *header() const { return m_header; }
    // The reply box under the open conversation; none without one.
    QuickReplyBar *quickReply() const { return m_quickReply; }

    void handle(const MailWebView::Event &event);
    void openAttachment(qint64 messageId, const QString &section, const QString &name);

    // $XDG_CACHE_HOME/DuzaZiver/Attachments
    static QString attachmentsFolder();
    // The last path component, "/" as "_"; "attachment" for an empty name,
    // "." or "..".
    static QString attachmentFileName(const QString &name);

    // Opening addresses and showing files, replaceable in tests.
    void setUrlOpener(std::function<void(const QUrl &)> open);
    // Shows a saved attachment, then tells `done` whether anything on the
    // desktop could.
    using FileRevealer = std::function<void(const QString &path, std::function<void(bool shown)> done)>;
    void setFileRevealer(FileRevealer reveal) { m_reveal = std::move(reveal); }
    // The file manager's ShowItems over D-Bus, else the folder opened by
    // the program the desktop names for folders; false when there is none.
    // Both questions are answered beside the window; `done` never runs
    // after `owner` is gone.
    static void revealFile(QObject *owner, const QString &path, std::function<void(bool shown)> done);

signals:
    // An attachment was written (tests wait for it).
    void attachmentSaved(const QString &path);

private:
    void refresh();
    ThreadHTML::Look look() const;
    bool imagesAllowed() const;

    void placeQuickReply(const Velk::MessageRecord &newest);

    AppModel &m_model;
    AssistantService &m_assistant;
    QStackedWidget *m_stack;
    QLabel *m_selectionCount;
    QLabel *m_emptyTitle;
    QWidget *m_welcome;
    QPushButton *m_addAccount = nullptr;
    QWidget *m_hints;
    ConversationHeader *m_header;
    MailWebView *m_web;
    QWidget *m_conversationPage;
    QuickReplyBar *m_quickReply = nullptr;
    std::function<void(const QUrl &)> m_openUrl;
    FileRevealer m_reveal;
};

} // namespace DuzaZiver
