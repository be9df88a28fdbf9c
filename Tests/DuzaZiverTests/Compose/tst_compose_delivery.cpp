// Writing mail end to end: the compose window and the reader's quick reply
// over the online engine, a throw-away Dovecot and the SMTP server of the
// test support (one user on both, as a real account has). Only the engine's
// timers run on a manual clock, so the send delay passes at once.

#include "Records/Background.h"
#include "DovecotServer.h"
#include "SessionFixtures.h"
#include "SmtpServer.h"

#include "Compose/AddressField.h"
#include "Compose/ComposeView.h"
#include "Kit/ConfirmSheet.h"
#include "MainWindow/FailedSendsSheet.h"
#include "MainWindow/SidebarView.h"
#include "Reading/AssistantService.h"
#include "Reading/MailWebView.h"
#include "Reading/QuickReplyBar.h"
#include "Reading/ReaderView.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "Analysis/Providers.h"
#include "Engine/Engine.h"
#include "Net/PartDecoding.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include <algorithm>
#include <functional>

using namespace DuzaZiver;
using namespace Velk;
using Velk::Test::SmtpServer;

namespace {

// The account's own address: the question below is addressed to it, and the first test expects it
// as the SMTP envelope sender.
const QString ownAddress = QStringLiteral("tester@example.org");

// The question the quick reply answers: the second of a conversation.
QByteArray question()
{
    return QByteArray("From: Ann Lee <ann@example.com>\r\nTo: tester@example.org\r\nSubject: Lunch on Friday?\r\n"
                      "Message-ID: <lunch-2@example.com>\r\nIn-Reply-To: <lunch-1@example.com>\r\n"
                      "References: <lunch-1@example.com>\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                      "Shall we meet at noon?\r\n");
}

// A message as the server took it: its header block, and each part's
// headers and decoded content, found by a header line it carries.
struct Arrived {
    // Only the top header block, so header() never picks up a header that belongs to a MIME part.
    QByteArray headers;
    // The whole message as the server received it; part() searches this.
    QByteArray raw;

    // Keeps everything up to and including the CRLF that ends the last header line, dropping the
    // blank line and the body.
    explicit Arrived(const QByteArray &data) : headers(data.left(data.indexOf("\r\n\r\n") + 2)), raw(data) {}

    // The header's unfolded value, or none.
    std::optional<QString> header(const QString &name) const
    {
        // Anchors the name at the start of the block or just after a CRLF, so "Cc" does not match
        // the end of "Bcc". The capture runs over characters that are not CR, plus any CRLF
        // followed by a space or tab, which is a folded continuation line.
        const QRegularExpression line(QStringLiteral("(?:^|\\r\\n)%1: ((?:[^\\r]|\\r\\n[ \\t])*)")
                                          .arg(QRegularExpression::escape(name)),
                                      QRegularExpression::CaseInsensitiveOption);
        // Only the first occurrence of the header is looked at.
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(headers));
        if (!match.hasMatch())
            return std::nullopt;
        // Unfolding: "References: <a>\r\n <b>" is captured as "<a>\r\n <b>" and returned as "<a>
        // <b>".
        return match.captured(1).replace(QRegularExpression(QStringLiteral("\\r\\n[ \\t]+")), QStringLiteral(" "));
    }

    // The content of the first part whose headers contain `marker`, its
    // transfer encoding undone; the whole body for a single part.
    QByteArray part(const QByteArray &marker) const
    {
        // The search starts after the top header block, so a marker that also appears in the top
        // headers is not matched there. An empty marker means the message is treated as a single
        // part.
        const qsizetype at = marker.isEmpty() ? 0 : raw.indexOf(marker, headers.size());
        if (at < 0)
            return {};
        // Steps back to the boundary line ("--...") that opens the part holding the marker,
        // skipping that line's leading CRLF, so partHeaders starts at the boundary.
        const qsizetype partStart = marker.isEmpty() ? 0 : raw.lastIndexOf("\r\n--", at) + 2;
        // The part's body starts after the first blank line following the marker. With an empty
        // marker, this is the blank line that ends the top headers.
        const qsizetype bodyStart = raw.indexOf("\r\n\r\n", at) + 4;
        // For a single part this is the top header block itself, so that block's
        // Content-Transfer-Encoding is the one used.
        const QByteArray partHeaders = raw.mid(partStart, bodyStart - partStart);
        // A part ends at the next boundary line; a single part runs to the end of the data.
        qsizetype end = marker.isEmpty() ? raw.size() : raw.indexOf("\r\n--", bodyStart);
        if (end < 0)
            end = raw.size();
        const QRegularExpression encoding(QStringLiteral("Content-Transfer-Encoding:\\s*([\\w-]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
        // The encoding word is lowercased before decoding, e.g. "Base64" becomes "base64". With no
        // such header the word is empty.
        const QString word = encoding.match(QString::fromLatin1(partHeaders)).captured(1).toLower();
        return Net::PartDecoding::undoTransferEncoding(raw.mid(bodyStart, end - bodyStart), word);
    }
};

// Reloads the model, waits up to 20 seconds for a thread with this exact subject, then selects it.
// Returns false if no such thread appears within that time.
bool openThread(AppModel &model, const QString &subject)
{
    // A lambda rather than a stored iterator, because threads() can change after reload() and the
    // position must be found again on each call.
    const auto listed = [&] {
        return std::find_if(model.threads().cbegin(), model.threads().cend(),
                            [&](const ThreadSummary &thread) { return thread.message.subject == subject; });
    };
    model.reload();
    if (!QTest::qWaitFor([&] { return listed() != model.threads().cend(); }, 20000))
        return false;
    // Setting the selection is followed by calling selectionChanged() explicitly, which is how the
    // reader gets told about it here.
    model.setSelection({listed()->id()});
    model.selectionChanged();
    return true;
}

} // namespace

// Shared state is built once in initTestCase: one Dovecot user, one SMTP server, one engine
// account and one model. Each test reads the SMTP server's received count before it sends and
// checks the growth afterwards.
class ComposeDeliveryTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Holds the IMAP side: the account's mailbox with the question delivered in advance, and later
    // its Sent folder.
    std::unique_ptr<Test::DovecotServer> m_dovecot;
    // Records each delivery's envelope sender, recipients and raw data.
    std::unique_ptr<SmtpServer> m_smtp;
    // Handed to the engine in its constructor, so advancing it moves the engine's timers (the send
    // delay and model reloads) while real waits still pass in real time.
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::shared_ptr<Store> m_store;
    std::unique_ptr<MailEngine> m_engine;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<AppModel> m_model;
    Account m_account;

    // The same name and password are used on both servers, matching the single login given to
    // addAccount.
    Test::DovecotServer::User user() const { return {SmtpServer::userName(), SmtpServer::password()}; }

    // Lets the send delay pass and waits for the server to take one more
    // message; nothing arrives before the delay is over.
    std::optional<SmtpServer::Received> deliverAfterDelay(qsizetype before)
    {
        // With the delay set to 10, this first advances 9.5 seconds and then waits 300 ms of real
        // time. Any delivery in that window counts as too early and the call returns none.
        m_clock->advance(m_engine->sendDelay() - 0.5);
        QTest::qWait(300);
        if (m_smtp->received().size() != before)
            return std::nullopt;
        // The last 0.5 seconds ends the delay. The wait then allows 30 seconds of real time for
        // the background delivery.
        m_clock->advance(0.5);
        if (!QTest::qWaitFor([&] { return m_smtp->received().size() > before; }, 30000))
            return std::nullopt;
        // The newest delivery is taken as the one just sent, since the count grew past `before`.
        return m_smtp->received().last();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Logging goes into the temporary directory, so a run leaves nothing behind.
        VelkLog::setURL(m_dir.filePath(QStringLiteral("compose.log")));
        // Secrets go to an in-memory store, which must be in place before addAccount saves the
        // password.
        Keychain::setStore(std::make_shared<MemorySecretStore>());
        m_dovecot = std::make_unique<Test::DovecotServer>(QList<Test::DovecotServer::User>{user()});
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
        // The question is delivered before the engine's first sync, so that sync already lists it.
        QVERIFY2(m_dovecot->deliver(SmtpServer::userName(), {question()}, &error), qPrintable(error));
        m_smtp = std::make_unique<SmtpServer>(SmtpServer::Security::startTls);
        QVERIFY2(m_smtp->start(), qPrintable(m_smtp->error()));

        m_store = std::make_shared<Store>(m_dir.filePath(QStringLiteral("mail.sqlite")));
        // The engine gets the manual clock here; every later call to m_clock->advance acts on this
        // engine.
        m_engine = std::make_unique<MailEngine>(m_store, false, MailSession::factory(), KeychainAccess::system(), m_clock);
        EngineNetwork network;
        // The SMTP server's certificates are added so its STARTTLS certificate is accepted.
        // Loopback connections are set to use STARTTLS as well.
        network.extraCaCertificates = m_smtp->caCertificates();
        network.loopbackSecurity = Net::TransportSecurity::startTls;
        m_engine->setNetwork(network);
        // Set before start(). deliverAfterDelay reads the value back through sendDelay().
        m_engine->setSendDelay(10);
        m_engine->start();
        ProviderPreset preset;
        preset.id = QStringLiteral("custom");
        preset.name = QStringLiteral("Other");
        preset.supported = true;
        m_account = Test::await(m_engine->addAccount(ownAddress, QString(), QStringLiteral("Tess Ter"),
                                                     SmtpServer::password(), preset, QStringLiteral("127.0.0.1"),
                                                     m_dovecot->plainPort(), m_smtp->host(), m_smtp->port(),
                                                     SmtpServer::userName()));
        // The account counts as ready only once a sync has finished, which means the question is
        // in the store.
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->status().value(m_account.id).lastSync.has_value(), 30000);
        m_preferences = std::make_unique<Preferences>(m_dir.filePath(QStringLiteral("DuzaZiver.conf")));
        // The model is created after the first sync, so its first reload sees the synced mail.
        m_model = std::make_unique<AppModel>(m_store, *m_engine, false, *m_preferences);
    }

    void cleanupTestCase()
    {
        // The model is released before the engine that it was constructed from.
        m_model.reset();
        m_engine.reset();
        // Deliveries and outbox writes run on the background pool.
        Velk::backgroundPool()->waitForDone();
    }

    // Typed into the window: To, Cc and Bcc reach the server as recipients,
    // the blind copy nowhere in the message, the 5 MB file byte for byte,
    // once, after the send delay; the Sent copy lands in Dovecot.
    void composedMessageArrives()
    {
        // 5 MB of bytes from a fixed formula, so the expected content is known without any stored
        // file.
        QByteArray payload(5 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 2654435761u) >> 13);
        QFile file(m_dir.filePath(QStringLiteral("figures.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(payload), payload.size());
        file.close();

        ComposeSeed seed;
        seed.accountId = m_account.id;
        QPointer<ComposeView> view = new ComposeView(*m_model, seed);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QTest::keyClicks(view->toField(), QStringLiteral("Ann Lee <ann@example.com>"));
        // The Cc and Bcc fields are revealed by this button before anything is typed into them.
        view->findChild<QToolButton *>(QStringLiteral("showCc"))->click();
        QTest::keyClicks(view->ccField(), QStringLiteral("bob@example.com"));
        QTest::keyClicks(view->bccField(), QStringLiteral("hidden@example.net"));
        QTest::keyClicks(view->subjectField(), QStringLiteral("Figures for March"));
        QTest::keyClicks(view->body(), QStringLiteral("The figures are attached."));
        view->addAttachments({QUrl::fromLocalFile(file.fileName())});

        const qsizetype before = m_smtp->received().size();
        // Ctrl+Return sends from the body. The view then closes, and the QPointer becomes null
        // once the widget is deleted.
        QTest::keyClick(view->body(), Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!view, 30000);
        // The toast confirms the message is queued. Delivery itself waits for the delay.
        QCOMPARE(m_model->toast()->text, QStringLiteral("Sending"));

        const std::optional<SmtpServer::Received> sent = deliverAfterDelay(before);
        QVERIFY2(sent, "nothing, or something before the delay, reached the server");
        QCOMPARE(sent->sender, ownAddress);
        QStringList recipients = sent->recipients;
        // The recipients are sorted before comparing, so the order the server saw them in does not
        // matter.
        recipients.sort();
        QCOMPARE(recipients, (QStringList{"ann@example.com", "bob@example.com", "hidden@example.net"}));
        // The Bcc address must be absent from the raw data as a whole, not just from a header.
        QVERIFY(!sent->data.contains("hidden@example.net"));
        const Arrived message(sent->data);
        QVERIFY(!message.header(QStringLiteral("Bcc")));
        QVERIFY(message.header(QStringLiteral("To")).value_or(QString()).contains(QStringLiteral("ann@example.com")));
        QVERIFY(message.header(QStringLiteral("Cc")).value_or(QString()).contains(QStringLiteral("bob@example.com")));
        QCOMPARE(message.header(QStringLiteral("Subject")), std::optional(QStringLiteral("Figures for March")));
        // The attachment's part is found by its file name, which appears in that part's headers.
        QVERIFY(message.part("figures.bin") == payload);

        // The Message-ID links the delivered message to its Sent copy on the IMAP server.
        const QString messageId = *message.header(QStringLiteral("Message-ID"));
        QTRY_COMPARE_WITH_TIMEOUT(m_dovecot->countWithMessageId(user(), QStringLiteral("Sent"), messageId), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->scheduled().isEmpty(), 30000);
        QVERIFY(m_engine->failedSends().isEmpty());
        // Exactly one delivery, so the message was sent once.
        QCOMPARE(m_smtp->received().size(), before + 1);
    }

    // A recipient the server refuses: the sidebar shows "Failed (1)" by the
    // account's notice, the sheet gives the server's reason, Open brings the
    // message back with its recipients, text and file, and sent from there
    // it arrives once while the failed item goes. Another failed message is
    // discarded only once the question is answered.
    void failedMessageReopenedSentOrDiscarded()
    {
        QFile file(m_dir.filePath(QStringLiteral("plan.pdf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray payload;
        // 4096 bytes cycling through 0 to 255, so each byte value appears 16 times.
        for (int i = 0; i < 4096; ++i)
            payload += char(i % 256);
        file.write(payload);
        file.close();
        QPointer<ComposeView> reopened;
        // Captures the window the model opens when Open is chosen on a failed send. It is cleared
        // at the end, because the lambda holds a reference to a local variable.
        m_model->setOpenCompose([&](const ComposeSeed &seed) {
            reopened = new ComposeView(*m_model, seed);
            reopened->show();
        });
        SidebarView sidebar(*m_model);
        sidebar.show();
        // Before any failure, the sidebar's Failed button is hidden.
        QVERIFY(!sidebar.failedSendsButton()->isVisible());

        ComposeSeed seed;
        seed.accountId = m_account.id;
        // A prefilled seed, so no typing is needed. The server refuses this recipient.
        seed.to = QStringLiteral("refuse@example.com");
        seed.subject = QStringLiteral("The plan");
        seed.body = QStringLiteral("Here it is.");
        seed.attachmentPaths = {file.fileName()};
        QPointer<ComposeView> view = new ComposeView(*m_model, seed);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        view->send();
        QTRY_VERIFY_WITH_TIMEOUT(!view, 30000);
        // The model reloads a moment (on the engine's clock) after a change.
        const auto untilModel = [&](const std::function<bool()> &done) {
            return QTest::qWaitFor(
                [&] {
                    m_clock->advance(0.5);
                    return done();
                },
                30000);
        };
        // The whole delay passes at once. This test does not check the early window.
        m_clock->advance(m_engine->sendDelay());
        QVERIFY(untilModel([&] { return m_model->failedSends().size() == 1; }));
        // The account's status error is the engine's failed-send notice. The sidebar shows this
        // notice next to the account.
        QCOMPARE(m_engine->status().value(m_account.id).error, MailEngine::failedNotice());
        QTRY_VERIFY_WITH_TIMEOUT(sidebar.failedSendsButton()->isVisible(), 30000);
        QCOMPARE(sidebar.failedSendsButton()->text(), QStringLiteral("Failed (1)"));

        sidebar.failedSendsButton()->click();
        auto *sheet = qobject_cast<FailedSendsSheet *>(sidebar.failedSendsSheet());
        QVERIFY(sheet && sheet->isVisible());
        QCOMPARE(sheet->rows().size(), 1);
        const QString reason = sheet->rows().first()->findChild<QLabel *>(QStringLiteral("reason"))->text();
        // The reason shown to the user starts with fixed wording and includes the server's
        // refusal, which names the address.
        QVERIFY2(reason.startsWith(QStringLiteral("The mail server refused the message: ")), qPrintable(reason));
        QVERIFY2(reason.contains(QStringLiteral("refuse@example.com")), qPrintable(reason));
        sheet->rows().first()->findChild<QPushButton *>(QStringLiteral("open"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(reopened, 30000);
        // Choosing Open closes the sheet as the compose window comes back.
        QTRY_VERIFY_WITH_TIMEOUT(!sidebar.failedSendsSheet(), 30000);
        QCOMPARE(reopened->toField()->text(), QStringLiteral("refuse@example.com"));
        QCOMPARE(reopened->subjectField()->text(), QStringLiteral("The plan"));
        QCOMPARE(reopened->body()->toPlainText(), QStringLiteral("Here it is."));
        // The attachment comes back as the same local file, not as a copy.
        QCOMPARE(reopened->attachments(), QList<QUrl>{QUrl::fromLocalFile(file.fileName())});

        reopened->toField()->setText(QStringLiteral("ann@example.com"));
        const qsizetype before = m_smtp->received().size();
        reopened->send();
        QTRY_VERIFY_WITH_TIMEOUT(!reopened, 30000);
        // Sending again from the reopened window removes the failed item and clears the notice
        // straight away, before the new delivery happens.
        QVERIFY(m_engine->failedSends().isEmpty());
        QVERIFY(!m_engine->status().value(m_account.id).error);
        const std::optional<SmtpServer::Received> sent = deliverAfterDelay(before);
        QVERIFY2(sent, "nothing, or something before the delay, reached the server");
        QCOMPARE(sent->recipients, QStringList{"ann@example.com"});
        QVERIFY(Arrived(sent->data).part("plan.pdf") == payload);
        QVERIFY(untilModel([&] { return !sidebar.failedSendsButton()->isVisible(); }));
        // An hour on the engine clock followed by a real wait: the count must stay at one more
        // than before, so no second copy goes out.
        m_clock->advance(3600);
        QTest::qWait(300);
        QCOMPARE(m_smtp->received().size(), before + 1);

        // Discarding asks; Cancel keeps the message.
        Draft draft;
        draft.accountId = m_account.id;
        draft.to = {MailAddress{QString(), QStringLiteral("refuse-too@example.com")}};
        draft.subject = QStringLiteral("Second try");
        // This one is queued straight through the engine at the clock's current time, rather than
        // through a window.
        m_engine->send(draft, m_clock->nowDate());
        QVERIFY(untilModel([&] { return m_model->failedSends().size() == 1; }));
        sidebar.showFailedSends();
        sheet = qobject_cast<FailedSendsSheet *>(sidebar.failedSendsSheet());
        QVERIFY(sheet);
        sheet->rows().first()->findChild<QPushButton *>(QStringLiteral("discard"))->click();
        QPointer<ConfirmSheet> question = sheet->findChild<ConfirmSheet *>();
        QVERIFY(question && question->isVisible());
        QCOMPARE(question->questionLabel()->text(), QStringLiteral("Discard this message?"));
        // Cancel closes the question and leaves the failed item in place.
        question->cancelButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!question, 30000);
        QCOMPARE(m_engine->failedSends().size(), 1);
        sheet->rows().first()->findChild<QPushButton *>(QStringLiteral("discard"))->click();
        question = sheet->findChild<ConfirmSheet *>();
        QVERIFY(question);
        // Confirming removes the item. The unchanged SMTP count shows it was discarded without
        // being sent.
        question->actionButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->failedSends().isEmpty(), 30000);
        QVERIFY(untilModel([&] { return !sidebar.failedSendsSheet() && !sidebar.failedSendsButton()->isVisible(); }));
        QCOMPARE(m_smtp->received().size(), before + 1);
        // Drops the callback, which refers to `reopened` in this function.
        m_model->setOpenCompose({});
    }

    // The reader's reply box answers the message from Dovecot: its sender,
    // "Re:" subject, In-Reply-To and References of that message, the typed
    // text before the quotation; the message is then marked answered.
    void quickReplyArrivesInItsThread()
    {
        // The assistant is unavailable, so the reader runs without it.
        ReaderView reader(*m_model, AssistantService::unavailable());
        reader.resize(900, 700);
        reader.show();
        reader.activateWindow();
        // The window must be active so the keys typed below reach the reply editor.
        QVERIFY(QTest::qWaitForWindowActive(&reader));
        QVERIFY(openThread(*m_model, QStringLiteral("Lunch on Friday?")));
        QTRY_VERIFY_WITH_TIMEOUT(reader.quickReply(), 30000);
        QuickReplyBar *bar = reader.quickReply();
        // Its text is quoted: the reply waits for the body.
        QTRY_VERIFY_WITH_TIMEOUT(!bar->message().bodyText.isEmpty(), 30000);
        // A copy, so its id is still there after the bar moves on.
        const MessageRecord answered = bar->message();
        QCOMPARE(answered.subject, QStringLiteral("Lunch on Friday?"));

        bar->editor()->setFocus();
        QTest::keyClicks(bar->editor(), QStringLiteral("Noon works."));
        const qsizetype before = m_smtp->received().size();
        QTest::keyClick(bar->editor(), Qt::Key_Return, Qt::ControlModifier);
        // The editor empties once the reply has been accepted for sending.
        QTRY_VERIFY_WITH_TIMEOUT(bar->editor()->toPlainText().isEmpty(), 30000);

        const std::optional<SmtpServer::Received> sent = deliverAfterDelay(before);
        QVERIFY2(sent, "nothing, or something before the delay, reached the server");
        QCOMPARE(sent->recipients, QStringList{"ann@example.com"});
        const Arrived message(sent->data);
        QCOMPARE(message.header(QStringLiteral("Subject")), std::optional(QStringLiteral("Re: Lunch on Friday?")));
        // In-Reply-To is the question's own Message-ID. References is the question's References
        // followed by that ID.
        QCOMPARE(message.header(QStringLiteral("In-Reply-To")), std::optional(QStringLiteral("<lunch-2@example.com>")));
        QCOMPARE(message.header(QStringLiteral("References")),
                 std::optional(QStringLiteral("<lunch-1@example.com> <lunch-2@example.com>")));
        QVERIFY(message.header(QStringLiteral("To")).value_or(QString()).contains(QStringLiteral("ann@example.com")));
        // With no marker, the single text body is decoded and CRLF line ends are turned into "\n"
        // for the checks that follow.
        const QString body = QString::fromUtf8(message.part({})).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QVERIFY2(body.startsWith(QStringLiteral("Noon works.\n\nOn ")), qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral(" wrote:\n> Shall we meet at noon?")), qPrintable(body));

        // The answered flag is checked in the store under the replied message's id.
        QTRY_VERIFY_WITH_TIMEOUT(m_store->message(*answered.id)->isAnswered, 30000);
    }
};

int main(int argc, char **argv)
{
    // Runs before the QApplication is constructed.
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    ComposeDeliveryTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_compose_delivery.moc"
