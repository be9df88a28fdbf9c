// The reader against a throw-away Dovecot through the real engine: an
// inline image reaches its frame as a data: address, and a 5 MB attachment
// lands in the cache folder and is shown by the file manager (a fake one
// on a private session bus).

#include "ReaderTestSupport.h"

#include "DovecotServer.h"
#include "SessionFixtures.h"

#include "Reading/AssistantService.h"
#include "Reading/ReaderView.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "Analysis/Providers.h"
#include "Net/ImapClient.h"
#include "Engine/Engine.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace DuzaZiver;
using namespace Velk;

namespace {

const char pngBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

QByteArray relatedMessage()
{
    return QByteArray("From: Ada <ada@example.com>\r\nTo: alice@example.org\r\nSubject: Logo inside\r\n"
                      "Message-ID: <logo-1@example.com>\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
                      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                      "<p>Our logo:</p><img id=\"logo\" src=\"cid:logo@example.com\" width=\"20\" height=\"20\">\r\n"
                      "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-ID: <logo@example.com>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n\r\n") +
           pngBase64 + "\r\n--rel--\r\n";
}

QByteArray attachmentMessage(const QByteArray &payload)
{
    QByteArray encoded = payload.toBase64();
    QByteArray lines;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        lines += encoded.mid(i, 76) + "\r\n";
    return QByteArray("From: Bob <bob@example.com>\r\nTo: alice@example.org\r\nSubject: The figures\r\n"
                      "Message-ID: <figures-1@example.com>\r\nDate: Mon, 02 Mar 2026 11:00:00 +0000\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                      "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe figures are attached.\r\n"
                      "--mix\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"figures.bin\"\r\n\r\n") +
           lines + "--mix--\r\n";
}

// A note that forwards another mail whole: the other mail's HTML (with a
// remote image) is not this message's body. The sender's name is three
// base64 words, each ending in padding.
QByteArray forwardingMessage()
{
    return QByteArray("From: =?UTF-8?B?w4Fkw6E=?= =?UTF-8?B?IETDvHJy?= =?UTF-8?B?IE5hZ3k=?= <ada@example.com>\r\n"
                      "To: alice@example.org\r\nSubject: Forwarded on\r\n"
                      "Message-ID: <forward-1@example.com>\r\nDate: Mon, 02 Mar 2026 12:00:00 +0000\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
                      "--out\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the mail below.\r\n"
                      "--out\r\nContent-Type: message/rfc822\r\n\r\n"
                      "From: Shop <shop@example.net>\r\nSubject: Offer\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
                      "--in\r\nContent-Type: text/plain\r\n\r\nOffer inside\r\n"
                      "--in\r\nContent-Type: text/html\r\n\r\n"
                      "<p id=\"offer\">Offer inside</p><img src=\"http://img-attached.example.net/o.png\">\r\n"
                      "--in--\r\n"
                      "\r\n--out--\r\n");
}

// An invitation carried only as an attachment, its name in capitals.
QByteArray dinnerMessage()
{
    return QByteArray("From: Cy <cy@example.com>\r\nTo: alice@example.org\r\nSubject: Team dinner\r\n"
                      "Message-ID: <dinner-1@example.com>\r\nDate: Mon, 02 Mar 2026 12:00:00 +0000\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                      "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nDinner on Friday.\r\n"
                      "--mix\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
                      "Content-Disposition: attachment; filename=\"DINNER.ICS\"\r\n\r\n"
                      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
                      "UID:dinner-1@example.com\r\nSUMMARY:Team dinner\r\nDTSTART:20260306T180000Z\r\n"
                      "DTEND:20260306T200000Z\r\nORGANIZER;CN=Cy:mailto:cy@example.com\r\n"
                      "END:VEVENT\r\nEND:VCALENDAR\r\n--mix--\r\n");
}

// An HTML page over the size rule with no other text: the reader offers it
// as a file.
QByteArray largePageMessage()
{
    return QByteArray("From: Dee <dee@example.com>\r\nTo: alice@example.org\r\nSubject: The whole catalogue\r\n"
                      "Message-ID: <catalogue-1@example.com>\r\nDate: Mon, 02 Mar 2026 13:00:00 +0000\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>") +
           QByteArray(2'900'000, 'x') + "</p></body></html>\r\n";
}

// One message of the "Plans" conversation, lines ended in CR LF as a server
// sends them: the reply quotes the one before.
QByteArray planMessage(int n)
{
    QByteArray body;
    for (int line = 0; line < 30; ++line)
        body += "Point " + QByteArray::number(line) + " of message " + QByteArray::number(n) + ".\r\n";
    body += "\r\nOn Mon, 2 Mar 2026, Ada wrote:\r\n> An earlier word.\r\n> > And an older one.\r\n";
    const QByteArray id = "<plan-" + QByteArray::number(n) + "@example.com>";
    QByteArray headers = "From: Ada <ada@example.com>\r\nTo: alice@example.org\r\nSubject: Plans\r\n"
                         "Message-ID: " + id + "\r\nDate: Tue, 03 Mar 2026 1" + QByteArray::number(n) +
                         ":00:00 +0000\r\n";
    if (n > 1)
        headers += "In-Reply-To: <plan-" + QByteArray::number(n - 1) + "@example.com>\r\nReferences: <plan-1@example.com>\r\n";
    return headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// The file manager's one call we use.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList &uris, const QString &) { shown += uris; }
};

} // namespace

class ReaderDovecotTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    Test::DovecotServer dovecot;
    FakeFileManager fileManager;
    std::shared_ptr<Store> store;
    std::unique_ptr<MailEngine> engine;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<AppModel> model;
    QByteArray payload;

    void open(const QString &subject)
    {
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(model->threads().cbegin(), model->threads().cend(),
                                             [&](const ThreadSummary &t) { return t.message.subject == subject; }),
                                 60000);
        for (const ThreadSummary &thread : model->threads())
            if (thread.message.subject == subject)
                model->setSelection({thread.id()});
        model->selectionChanged();
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty())
            QSKIP("no private session bus");
        QVERIFY(QDBusConnection::sessionBus().registerObject(QStringLiteral("/org/freedesktop/FileManager1"),
                                                             &fileManager, QDBusConnection::ExportAllSlots));
        QVERIFY(QDBusConnection::sessionBus().registerService(QStringLiteral("org.freedesktop.FileManager1")));

        VelkLog::setURL(dir.filePath(QStringLiteral("reader.log")));
        Keychain::setStore(std::make_shared<MemorySecretStore>());
        QString error;
        QVERIFY2(dovecot.start(&error), qPrintable(error));
        payload.resize(5 * 1024 * 1024);
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 2654435761u) >> 11);
        QVERIFY2(dovecot.deliver(QStringLiteral("alice"), {relatedMessage(), attachmentMessage(payload), forwardingMessage(), dinnerMessage(),
                                                           largePageMessage()}, &error),
                 qPrintable(error));

        store = std::make_shared<Store>(dir.filePath(QStringLiteral("mail.sqlite")));
        engine = std::make_unique<MailEngine>(store, false, MailSession::factory());
        engine->start();
        ProviderPreset preset;
        preset.id = QStringLiteral("custom");
        preset.name = QStringLiteral("Other");
        preset.supported = true;
        const Account account = Test::await(engine->addAccount(
            QStringLiteral("alice@example.org"), QString(), QStringLiteral("Alice"), QStringLiteral("secret"), preset,
            QStringLiteral("127.0.0.1"), dovecot.plainPort(), QStringLiteral("127.0.0.1"), 2525, QStringLiteral("alice")));
        QTRY_VERIFY_WITH_TIMEOUT(engine->status().value(account.id).lastSync.has_value(), 30000);
        preferences = std::make_unique<Preferences>(dir.filePath(QStringLiteral("DuzaZiver.conf")));
        model = std::make_unique<AppModel>(store, *engine, false, *preferences);
        model->reload();
    }

    void cleanupTestCase()
    {
        model.reset();
        engine.reset();
    }

    void inlineImageReachesItsFrame()
    {
        ReaderView reader(*model, AssistantService::unavailable());
        reader.resize(900, 700);
        reader.show();
        open(QStringLiteral("Logo inside"));
        QTRY_VERIFY_WITH_TIMEOUT(
            ReaderTest::evaluate(*reader.webView(),
                                 "(function(){const f=document.querySelector('iframe');"
                                 "return !!f && f.contentDocument.getElementById('logo').src;})()")
                .toString()
                .startsWith(QLatin1String("data:image/png;base64,")),
            30000);
    }

    // The note's own text is its body and the forwarded mail one
    // attachment; no frame shows the other mail's HTML.
    void anAttachedMessageIsNoBody()
    {
        ReaderView reader(*model, AssistantService::unavailable());
        reader.resize(900, 700);
        reader.show();
        open(QStringLiteral("Forwarded on"));
        QTRY_VERIFY_WITH_TIMEOUT(!model->conversation().isEmpty() && model->conversation().first().bodyState == 1, 30000);
        const MessageRecord message = model->conversation().first();
        QCOMPARE(message.fromName, QStringLiteral("\u00c1d\u00e1 D\u00fcrr Nagy"));
        QCOMPARE(message.bodyText.trimmed(), QStringLiteral("See the mail below."));
        QVERIFY(message.bodyHTML.isEmpty());
        const QList<AttachmentInfo> attachments = message.attachmentList();
        QCOMPARE(attachments.size(), 1);
        QCOMPARE(attachments.first().section, QStringLiteral("2"));
        QCOMPARE(attachments.first().mimeType.section(QLatin1Char(';'), 0, 0).toLower(), QStringLiteral("message/rfc822"));
        QTRY_COMPARE_WITH_TIMEOUT(
            ReaderTest::evaluate(*reader.webView(), "(document.querySelector('.text') || {}).textContent").toString().trimmed(),
            QStringLiteral("See the mail below."), 30000);
        QCOMPARE(ReaderTest::evaluate(*reader.webView(), "document.querySelectorAll('iframe').length").toInt(), 0);
        QCOMPARE(ReaderTest::evaluate(*reader.webView(), "document.querySelectorAll('.att').length").toInt(), 1);
        QCOMPARE(ReaderTest::evaluate(*reader.webView(), "document.querySelector('.name').textContent").toString(),
                 QStringLiteral("\u00c1d\u00e1 D\u00fcrr Nagy"));
    }

    // A message arrives in the conversation on screen: it appears in place
    // with its body and the card the user opened stays open; the quotes of
    // the CR LF bodies fold away.
    void newMailInTheOpenConversation()
    {
        QString error;
        QVERIFY2(dovecot.deliver(QStringLiteral("alice"), {planMessage(1), planMessage(2), planMessage(3)}, &error),
                 qPrintable(error));
        engine->syncAll();
        ReaderView reader(*model, AssistantService::unavailable());
        reader.resize(900, 500);
        reader.show();
        open(QStringLiteral("Plans"));
        QTRY_COMPARE_WITH_TIMEOUT(model->conversation().size(), 3, 60000);
        // Every body in, and the page of the last render on screen.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(model->conversation().cbegin(), model->conversation().cend(),
                                             [](const MessageRecord &m) { return m.bodyState != 0; }),
                                 60000);
        MailWebView &web = *reader.webView();
        const QString cardsScript = QStringLiteral(
            "[...document.querySelectorAll('.msg')].map(c => c.classList.contains('collapsed') ? 'closed' : "
            "c.querySelector('.loading') ? 'loading' : 'open')");
        // The page on screen is the last one served, and loaded. The script
        // goes first: a reading the view asked the page for before it has
        // then been answered, and the render made from it served.
        const auto settled = [&] {
            const bool loaded = ReaderTest::evaluate(web, "document.readyState").toString() == u"complete";
            return loaded && web.page()->url() == web.pageUrl();
        };
        const auto cards = [&] { return ReaderTest::evaluate(web, cardsScript).toStringList(); };
        const auto folded = [&] {
            return settled() && cards() == QStringList({"closed", "closed", "open"}) &&
                   ReaderTest::evaluate(web, "document.querySelectorAll('.msg .quote').length").toInt() == 3 &&
                   !ReaderTest::evaluate(web, "document.querySelector('.msg:last-child .text').textContent")
                        .toString()
                        .contains(u"wrote:");
        };
        QTRY_VERIFY2_WITH_TIMEOUT(folded(), "the conversation with its bodies, the older cards closed", 60000);
        // A render the view began before the click, from a reading taken
        // before it, replaces the page the click opened (a body that came
        // late, say): the click counts once the page it was made on is still
        // the last one served after it was read back.
        const auto openFirst = [&] {
            if (!settled())
                return false;
            const QUrl page = web.pageUrl();
            if (cards().value(0) == u"closed")
                ReaderTest::evaluate(web, "document.querySelector('.msg .head').click(); 0");
            return cards() == QStringList({"open", "closed", "open"}) && web.pageUrl() == page;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(openFirst(), "the first card opened on the page of the last render", 60000);

        {
            Net::ImapOptions options;
            options.host = QStringLiteral("127.0.0.1");
            options.port = dovecot.plainPort();
            options.security = Net::TransportSecurity::plain;
            Net::ImapClient client(options);
            client.connect();
            client.login(QStringLiteral("alice"), QStringLiteral("secret"));
            client.append(QStringLiteral("INBOX"), {}, planMessage(4));
            client.logout();
        }
        engine->syncAll();
        // The new message arrives in place, open, with its body; the card
        // the user opened stays open.
        QTRY_COMPARE_WITH_TIMEOUT(ReaderTest::evaluate(web, cardsScript).toStringList(),
                                  QStringList({"open", "closed", "open", "open"}), 60000);
        QVERIFY(ReaderTest::evaluate(web, "document.querySelector('.msg:last-child .text').textContent")
                    .toString()
                    .contains(u"of message 4."));
    }

    void attachmentLandsInTheCacheAndIsShown()
    {
        ReaderView reader(*model, AssistantService::unavailable());
        open(QStringLiteral("The figures"));
        QTRY_VERIFY_WITH_TIMEOUT(!model->conversation().isEmpty(), 60000);
        const MessageRecord message = model->conversation().first();
        const QList<AttachmentInfo> attachments = message.attachmentList();
        QCOMPARE(attachments.size(), 1);
        QSignalSpy saved(&reader, &ReaderView::attachmentSaved);
        reader.handle({MailWebView::Event::Kind::attachment, {}, *message.id, attachments.first().section,
                       QStringLiteral("figures.bin")});
        QCOMPARE(model->toast()->text, QStringLiteral("Downloading figures.bin"));
        QVERIFY(saved.wait(60000));
        const QString path = saved.first().first().toString();
        QCOMPARE(path, ReaderView::attachmentsFolder() + QStringLiteral("/%1-%2/figures.bin")
                           .arg(*message.id).arg(attachments.first().section));
        QVERIFY(path.startsWith(qEnvironmentVariable("XDG_CACHE_HOME") + QLatin1Char('/')));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == payload);
        QVERIFY(!model->toast()); // our "Downloading" notice went
        QTRY_COMPARE_WITH_TIMEOUT(fileManager.shown, QStringList{QUrl::fromLocalFile(path).toString()}, 30000);

        // Opened again, with a newer notice meanwhile: the same file is
        // replaced, and the newer notice stays.
        reader.handle({MailWebView::Event::Kind::attachment, {}, *message.id, attachments.first().section,
                       QStringLiteral("figures.bin")});
        model->show(Toast(QStringLiteral("Archived"), Toast::Action::undoChange(), 30));
        QVERIFY(saved.wait(60000));
        QCOMPARE(saved.last().first().toString(), path);
        QVERIFY(model->toast());
        QCOMPARE(model->toast()->text, QStringLiteral("Archived"));

        // Nothing on the desktop can show it: the notice says so and where
        // the file is, instead of nothing happening at all.
        reader.setFileRevealer([](const QString &, std::function<void(bool)> done) { done(false); });
        reader.handle({MailWebView::Event::Kind::attachment, {}, *message.id, attachments.first().section,
                       QStringLiteral("figures.bin")});
        QVERIFY(saved.wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(model->toast() && model->toast()->text.startsWith(QStringLiteral("No program")), 30000);
        QCOMPARE(model->toast()->text,
                 QStringLiteral("No program on this computer can show the file. It was saved as ") + path);
    }

    // A message over the size rule, which the prefetch passed over, says so
    // when opened and downloads whole from its chip, as an attachment does.
    void aMessageTooLargeToShowDownloadsWhole()
    {
        ReaderView reader(*model, AssistantService::unavailable());
        reader.resize(900, 700);
        reader.show();
        open(QStringLiteral("The whole catalogue"));
        QTRY_VERIFY_WITH_TIMEOUT(!model->conversation().isEmpty() &&
                                     model->conversation().first().bodyState == MessageRecord::bodyTooLarge,
                                 30000);
        const qint64 id = *model->conversation().first().id;
        MailWebView &web = *reader.webView();
        QTRY_COMPARE_WITH_TIMEOUT(ReaderTest::evaluate(web, "(document.querySelector('.text') || {}).textContent").toString(),
                                  QStringLiteral("This message is too large to show. Download it to open it in another program."),
                                  30000);
        QCOMPARE(ReaderTest::evaluate(web, "document.querySelectorAll('iframe').length").toInt(), 0);
        QCOMPARE(ReaderTest::evaluate(web, "document.querySelector('.att .nm').textContent").toString(),
                 QStringLiteral("message.eml"));
        QSignalSpy saved(&reader, &ReaderView::attachmentSaved);
        ReaderTest::evaluate(web, "document.querySelector('.att').click(); 0");
        QVERIFY(saved.wait(60000));
        const QString path = saved.first().first().toString();
        QCOMPARE(path, ReaderView::attachmentsFolder() + QStringLiteral("/%1-message/message.eml").arg(id));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        QVERIFY(whole.contains("Subject: The whole catalogue\r\n"));
        QVERIFY(whole.endsWith(QByteArray(2'900'000, 'x') + "</p></body></html>\r\n"));
    }

    // Opening fetches a body never fetched, and again a failed one whose
    // calendar attachment was never read; a stored body is left alone.
    void openingFetchesWhatIsMissing()
    {
        const auto messageOf = [&](const QString &subject) {
            for (const ThreadSummary &thread : model->threads())
                if (thread.message.subject == subject)
                    return *store->message(*thread.message.id);
            return MessageRecord();
        };
        open(QStringLiteral("Team dinner"));
        QTRY_VERIFY_WITH_TIMEOUT(!messageOf(QStringLiteral("Team dinner")).invite.isEmpty(), 60000);
        const qint64 dinner = *messageOf(QStringLiteral("Team dinner")).id;
        const qint64 logo = *messageOf(QStringLiteral("Logo inside")).id;
        store->db().write([&](Sql::Connection &db) {
            db.run("UPDATE message SET bodyState = 2, invite = '' WHERE id = ?", dinner);
            db.run("UPDATE message SET bodyState = 0 WHERE id = ?", logo);
        });
        QCOMPARE(store->message(logo)->bodyState, 0);

        open(QStringLiteral("Team dinner"));
        QTRY_COMPARE_WITH_TIMEOUT(store->message(dinner)->bodyState, 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!store->message(dinner)->invite.isEmpty(), 60000);
        QCOMPARE(store->message(dinner)->invitation()->summary, QStringLiteral("Team dinner"));

        open(QStringLiteral("Logo inside"));
        QTRY_COMPARE_WITH_TIMEOUT(store->message(logo)->bodyState, 1, 60000);
    }
};

int main(int argc, char **argv)
{
    // A cache folder of the test's own (the bus is the one it runs on).
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    ReaderDovecotTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reader_dovecot.moc"
