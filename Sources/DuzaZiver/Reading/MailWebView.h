#pragma once
// The conversation page in a web view that mail cannot use: its own
// off-the-record profile, the page served by our scheme handler at a fresh
// address per render, every other load blocked (web images only while
// allowed), navigation cancelled, and the page's messages checked before
// they become events for the reader pane.

#include "Reading/ThreadHTML.h"

#include "Records/Models.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QUrl>
#include <QWebEngineView>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QJsonValue;
class QWebChannel;
class QWebEngineProfile;

namespace DuzaZiver {

class MailWebPage;
class PageBridge;
struct PageState;

class MailWebView : public QWebEngineView {
    Q_OBJECT
public:
    // What the page asks the reader pane to do.
    struct Event {
        enum class Kind { link, attachment, loadImages };
        Kind kind = Kind::loadImages;
        QUrl url;              // link: http, https or mailto
        qint64 messageId = 0;  // attachment
        QString section;
        QString name;
    };

    // Message id -> Content-ID (without brackets) -> data URL; empty when the
    // images cannot be had.
    using InlineImageLoader = std::function<QCoro::Task<QHash<QString, QString>>(qint64 messageId)>;

    // Our page scheme and the engine's switches; before QApplication exists.
    static void prepareEngine();
    static QByteArray schemeName();

    explicit MailWebView(QWidget *parent = nullptr);
    ~MailWebView() override;

    // Renders the conversation when its signature changed; true when it did.
    // A render of the conversation on screen keeps the cards the user opened
    // or closed and the scroll place, unless the user was at the end; a card
    // new to the page opens.
    // `failures`: why bodies could not be fetched, by message id;
    // `fetching`: bodies being fetched again after a failed prefetch.
    bool setConversation(const QList<Velk::MessageRecord> &messages, const QList<Velk::Account> &accounts,
                         bool allowImages, const ThreadHTML::Look &look, const QHash<qint64, QString> &failures = {},
                         const QSet<qint64> &fetching = {});
    // Message ids, body states and lengths, failed and running fetches, the
    // image permission, the accent and the appearance: what changes the page.
    static QString signature(const QList<Velk::MessageRecord> &messages, bool allowImages,
                             const ThreadHTML::Look &look, const QHash<qint64, QString> &failures = {},
                             const QSet<qint64> &fetching = {});

    // The reader's state of the page on screen.
    struct Reading {
        QSet<qint64> shown;
        QSet<qint64> open;
        double top = 0;
        bool atEnd = true;
        QUrl page; // the page it was read from
    };

    void setInlineImageLoader(InlineImageLoader loader) { m_inlineImages = std::move(loader); }

    // The address of the page on screen.
    QUrl pageUrl() const;
    // How long a press on the view lets a link navigation count as the user's.
    static constexpr int clickWindowMs = 500;

signals:
    void pageEvent(const DuzaZiver::MailWebView::Event &event);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    friend class MailWebPage;
    friend class PageBridge;
    void receive(const QJsonValue &message);
    // A link navigation the page did not stop: an event only right after
    // the user pressed on the view.
    void linkNavigation(const QUrl &url);
    bool pressedRecently() const;
    void loadInlineImages(qint64 messageId);
    // Renders the conversation on screen again once the page has told what
    // the reader made of it.
    void renderKeepingReading();
    // The cards as the user left them, and the scroll place, from the
    // page's answer and the cards it reported toggled.
    std::optional<Reading> keptReading(const QVariant &value) const;
    void cardToggled(qint64 messageId, bool open, const QUrl &page);
    void render(const std::optional<Reading> &reading, quint64 generation);
    // Serves the document at the address and loads it.
    void serve(const QUrl &url, QByteArray document, bool allowImages);
    static QUrl freshPageUrl();
    // Bodies of this many characters or more are built off the main thread.
    static constexpr qsizetype largeConversation = 256 * 1024;

    std::shared_ptr<PageState> m_state;
    QWebEngineProfile *m_profile = nullptr;
    MailWebPage *m_page = nullptr;
    QWebChannel *m_channel = nullptr;
    PageBridge *m_bridge = nullptr;
    InlineImageLoader m_inlineImages;

    // What the last render was asked to show.
    struct Inputs {
        QList<Velk::MessageRecord> messages;
        QList<Velk::Account> accounts;
        bool allowImages = false;
        ThreadHTML::Look look;
        QHash<qint64, QString> failures;
        QSet<qint64> fetching;
    };
    Inputs m_inputs;
    QString m_signature;
    quint64 m_generation = 0;
    std::optional<QString> m_threadId;
    std::optional<double> m_restoreTop;
    // The cards of the last render and which of them are open: as it
    // opened them, then as the page reports the user's clicks. Its page is
    // the last render's address, known before it is served.
    std::optional<Reading> m_reading;
    // The cards the page reported toggled since the last render.
    QSet<qint64> m_toggled;
    // The page on screen has loaded and has its scroll place back.
    bool m_pageSettled = false;
    // The rendered messages' ids and their attachment sections: what the
    // page may name.
    QHash<qint64, QStringList> m_renderedSections;
    QElapsedTimer m_lastPress;
};

} // namespace DuzaZiver

Q_DECLARE_METATYPE(DuzaZiver::MailWebView::Event)
