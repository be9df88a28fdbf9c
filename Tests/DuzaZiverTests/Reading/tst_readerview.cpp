// The reader pane, its header and the invitation card over a real model on
// an in-memory store and an offline engine (online over fake sessions where
// a server matters), with a fake assistant.

#include "ReaderTestSupport.h"
#include "../Model/ModelRig.h"

#include "HttpsServer.h"

#include "Reading/AssistantService.h"
#include "Reading/ConversationHeader.h"
#include "Reading/InviteCard.h"
#include "Reading/ReaderView.h"

#include "Kit/Look.h"

#include "Model/Format.h"
#include "Model/Theme.h"
#include "Records/MailError.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <ctime>
#include <memory>

using namespace DuzaZiver;
using DuzaZiver::Testing::ModelRig;
using Velk::Invite;
using Velk::MessageRecord;

using Messages = QList<MessageRecord>;

namespace {

MessageRecord mail(qint64 id, const QString &thread = QStringLiteral("thread-1"), const QString &account = QStringLiteral("a1"))
{
    MessageRecord m(account, 1, id);
    m.id = id;
    m.threadId = thread;
    m.subject = QStringLiteral("Plans");
    m.fromName = QStringLiteral("Ada");
    m.fromAddress = QStringLiteral("ada@example.com");
    m.bodyState = 1;
    m.bodyText = QStringLiteral("Short.");
    return m;
}

// Answers when told to, so a test can change the conversation meanwhile.
class FakeAssistant final : public AssistantService {
public:
    // Reported by isAvailable(), so a test can make the assistant look absent.
    bool available = true;
    std::optional<Provider> provider = Provider::onDevice;
    // What summarize() hands back; left empty, it stands for a failed summary with no words, as
    // summaryAndItsLateAnswer uses after resetting it.
    std::optional<QString> answer;
    std::optional<QString> error;
    // held keeps summarize() waiting until release turns true; with release already true, a held
    // call returns at once.
    bool held = false;
    bool release = false;
    // Counts summarize() calls, raised before any waiting, so a call that is still held is counted
    // too.
    int asked = 0;

    bool isAvailable() const override { return available; }
    std::optional<Provider> activeProvider() const override { return provider; }
    // Ignores the messages and accounts it is given, and reads answer only when it resumes, so a
    // test may change answer, or the conversation, while a call is held.
    QCoro::Task<std::optional<QString>> summarize(QList<MessageRecord>, QList<Velk::Account>) override
    {
        ++asked;
        // Each pass starts a fresh 5 ms single-shot timer and awaits it, which yields to the event
        // loop so widgets and other coroutines keep running while the answer is held back.
        while (held && !release) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(5);
            co_await timer;
        }
        co_return answer;
    }
    std::optional<QString> lastError() const override { return error; }
};

// Maps U+202F and U+00A0 to plain spaces so that expected strings can be typed with ordinary
// spaces; for example "3:00" then U+202F then "PM" becomes "3:00 PM".
QString spaced(QString text)
{
    // ICU puts narrow and no-break spaces before AM/PM and in some dates.
    return text.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0x00A0), QLatin1Char(' '));
}

// The texts of a row's buttons and labels, in layout order.
// The texts of a row in order, into a symbol-and-text pair; a symbol
// alone has none.
QStringList visibleTexts(QWidget *row)
{
    // Walks the row's layout items in order and descends into child widgets that have their own
    // layout.
    QStringList texts;
    for (int i = 0; i < row->layout()->count(); ++i) {
        QWidget *widget = row->layout()->itemAt(i)->widget();
        // Spacer items have no widget, and hidden widgets are left out, so only what the row shows
        // is listed.
        if (!widget || widget->isHidden())
            continue;
        // A button always adds its text. A label adds its text only when it has some, so a
        // pixmap-only symbol label adds nothing. Any other widget with a layout adds the texts
        // found inside it.
        if (auto *button = qobject_cast<QPushButton *>(widget))
            texts += button->text();
        else if (auto *label = qobject_cast<QLabel *>(widget); label && !label->text().isEmpty())
            texts += label->text();
        else if (widget->layout())
            texts += visibleTexts(widget);
    }
    return texts;
}

// Ink enough for a few full pixels: a drawing, not an empty box.
bool inked(const QLabel *label)
{
    // Sums the alpha of every pixel in the label's pixmap; a missing pixmap gives an empty image
    // and a sum of 0.
    const QImage image = label->pixmap().toImage();
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += qAlpha(image.pixel(x, y));
    // More than five fully opaque pixels' worth of alpha; for example, six pixels at alpha 255
    // give 1530, which passes, while faint antialiased edges alone stay below it.
    return ink > 5 * 255;
}

// A model over stored accounts plus a fake assistant; model points into models and lives only as
// long as the rig.
struct Rig {
    ModelRig models{false};
    FakeAssistant assistant;
    AppModel *model = nullptr;

    // Stores accounts "a1" to "aN" before the model is built; Rig(0) leaves the store with no
    // account at all.
    explicit Rig(int accounts = 2)
    {
        // For example, Rig(2) stores "a1" and "a2", which the header test needs for a message on
        // "a2" to show the account chip.
        for (int i = 1; i <= accounts; ++i)
            models.engineRig.storeAccount(QStringLiteral("a%1").arg(i));
        model = &models.makeModel();
    }
};

} // namespace

// Each private slot runs as one test; a slot ending in _data supplies the rows for the slot of the
// same name.
class ReaderViewTest : public QObject {
    Q_OBJECT
private slots:
    // The empty pane without accounts shows a welcome and an add-account button; with the demo
    // mailbox it shows "No conversation selected" and hints; a selection switches the pane.
    void panes()
    {
        // No accounts at all, which gives the welcome text and hides the hints.
        Rig empty(0);
        ReaderView blank(*empty.model, empty.assistant);
        QCOMPARE(blank.pane(), ReaderView::Pane::empty);
        QCOMPARE(blank.findChild<QLabel *>("emptyTitle")->text(), QStringLiteral("Welcome to DuzaZiver"));
        QVERIFY(blank.findChild<QWidget *>("hints")->isHidden());
        // The column's 12 points, with 4 more above the button.
        blank.resize(800, 600);
        blank.show();
        // A widget's top and bottom in window coordinates, so gaps can be measured between widgets
        // in different parents.
        const auto top = [](const QWidget *widget) { return widget->mapTo(widget->window(), QPoint()).y(); };
        const auto bottom = [&](const QWidget *widget) { return top(widget) + widget->height(); };
        const auto *title = blank.findChild<QLabel *>("emptyTitle");
        const auto *text = blank.findChild<QLabel *>("welcomeText");
        // Polled until the layout settles after show(), for up to 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(top(text) - bottom(title), 12, 30000);
        QCOMPARE(text->width(), 340); // every line shown whole
        // The label is as tall as its wrapped text needs at that width, so no line is cut off.
        QCOMPARE(text->height(), text->heightForWidth(340));
        // More than two lines high, which shows that the welcome text really wraps.
        QVERIFY(text->height() > 2 * text->fontMetrics().height());
        QCOMPARE(top(blank.findChild<QPushButton *>("addAccount")) - bottom(text), 16);
        blank.findChild<QPushButton *>("addAccount")->click();
        // The button only asks the model to show the add-account flow.
        QVERIFY(empty.model->showAddAccount());

        // The default ModelRig, used here as the demo mailbox with at least two threads.
        ModelRig demo;
        AppModel &model = demo.makeModel();
        FakeAssistant assistant;
        ReaderView reader(model, assistant);
        QCOMPARE(reader.pane(), ReaderView::Pane::empty);
        QCOMPARE(reader.findChild<QLabel *>("emptyTitle")->text(), QStringLiteral("No conversation selected"));
        QVERIFY(!reader.findChild<QWidget *>("hints")->isHidden());
        // The hints sit 6 points further down than the column's spacing.
        reader.resize(800, 600);
        reader.show();
        const auto *hints = reader.findChild<QWidget *>("hints");
        // 12 points of column spacing plus the 6 extra points make 18.
        QTRY_COMPARE_WITH_TIMEOUT(top(hints->findChild<QLabel *>()) - bottom(reader.findChild<QLabel *>("emptyTitle")), 12 + 6, 30000);

        QVERIFY(model.threads().size() >= 2);
        // selectionChanged() loads the selected conversation. The later two-thread selection
        // switches the pane through setSelection() alone.
        model.setSelection({model.threads().at(0).id()});
        model.selectionChanged();
        QCOMPARE(reader.pane(), ReaderView::Pane::conversation);
        model.setSelection({model.threads().at(0).id(), model.threads().at(1).id()});
        QCOMPARE(reader.pane(), ReaderView::Pane::multiSelection); // the conversation is still loaded
        QCOMPARE(reader.findChild<QLabel *>("selectionCount")->text(), QStringLiteral("2 conversations selected"));
    }

    // A body that could not be fetched says why in place of "Loading this
    // message…", and shows once the server answers again, with the
    // conversation left open.
    void aBodyThatFailedSaysWhyAndComesOnceTheServerAnswers()
    {
        // An offline-built model over an engine whose fake sessions answer sync and body requests
        // through the callbacks below.
        ModelRig models{false};
        Velk::Testing::EngineRig &server = models.engineRig;
        const Velk::Account account = server.storeAccount(QStringLiteral("a1"));
        const MessageRecord message = Velk::Testing::storeMessage(
            models.store(), account, server.folder(account.id, Velk::FolderRole::inbox), 1, QStringLiteral("t1"));
        // The server's own wording, which the page must show after its fixed prefix.
        const QString refused = QStringLiteral("127.0.0.1 refused the connection, though it answered before.");
        // While true, both sync and body fetches throw an unreachable-server error; once false,
        // sync succeeds and the body fetch stores "See you at noon." through the session's store.
        bool serverDown = true;
        server.sessions.onSync = [&](Velk::Testing::FakeSession &, const Velk::Testing::FakeSyncCall &) {
            if (serverDown)
                throw Velk::MailError::server(refused, Velk::MailError::Cause::unreachable);
            return Velk::SyncOutcome{};
        };
        server.sessions.onEnsureBody = [&](Velk::Testing::FakeSession &session, qint64 id) {
            if (serverDown)
                throw Velk::MailError::server(refused, Velk::MailError::Cause::unreachable);
            session.store->setBody(id, QStringLiteral("See you at noon."), QString(), QString(), QString(), false, 1);
        };
        // The model is made only after the callbacks are in place, so its first fetches already
        // meet the failing server.
        AppModel &model = models.makeModel(false);
        FakeAssistant assistant;
        ReaderView reader(model, assistant);
        reader.resize(800, 600);
        reader.show();
        model.setSelection({message.threadId});
        model.selectionChanged();

        // The page as it stands once the model has heard the engine.
        const auto body = [&] {
            models.reloadAfterNotices();
            return ReaderTest::evaluate(*reader.webView(), QStringLiteral("document.querySelector('.body') ? "
                                                                         "document.querySelector('.body').textContent : ''"))
                .toString();
        };
        // Expected text: "This message could not be loaded. " followed by the server's message.
        QTRY_COMPARE_WITH_TIMEOUT(body(), QStringLiteral("This message could not be loaded. ") + refused, 60000);

        // The server answers again, and a sync is asked for, so the failed body is fetched anew
        // without reselecting.
        serverDown = false;
        models.engine().sync(account.id, true);
        QTRY_COMPARE_WITH_TIMEOUT(body(), QStringLiteral("See you at noon."), 60000);
        // The conversation stays selected through the failure and the recovery.
        QCOMPARE(model.selection(), ThreadIdSet{message.threadId});
    }

    // Each row gives the account count, the messages, the expected subject and the names of rows
    // that must be shown or hidden.
    void headerRows_data()
    {
        QTest::addColumn<int>("accounts");
        QTest::addColumn<Messages>("messages");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        // The four optional header rows; with no messages, all of them stay hidden.
        const QStringList rows{"accountChip", "codeRow", "inviteCard", "listRow"};
        QTest::newRow("empty") << 2 << Messages{} << "(No subject)" << QStringList{} << rows;
        // The subject comes from the oldest message, so an empty first subject gives "(No
        // subject)" even though the later one reads "Re: Plans". With two accounts and the later
        // message on "a2", the chip shows.
        MessageRecord later = mail(2);
        later.subject = QStringLiteral("Re: Plans");
        later.accountId = QStringLiteral("a2");
        MessageRecord first = mail(1);
        first.subject.clear();
        QTest::newRow("subject of the oldest, empty") << 2 << Messages{first, later} << "(No subject)"
                                                      << QStringList{"accountChip"} << QStringList{"codeRow", "listRow"};
        QTest::newRow("one account, no chip") << 1 << Messages{mail(1)} << "Plans" << QStringList{}
                                              << QStringList{"accountChip"};
        // Markup and script tags must appear literally; headerRows also checks that the label uses
        // plain text.
        MessageRecord hostile = mail(1);
        hostile.subject = QStringLiteral("<b>bold</b></script><!--<script>");
        QTest::newRow("markup stays text") << 1 << Messages{hostile} << "<b>bold</b></script><!--<script>" << QStringList{}
                                           << QStringList{};
        // Only a code on the newest message shows the code row; a code on an older message alone
        // does not.
        MessageRecord oldCode = mail(1), newCode = mail(2);
        oldCode.otpCode = QStringLiteral("123 456");
        QTest::newRow("older code: no row") << 1 << Messages{oldCode, mail(2)} << "Plans" << QStringList{}
                                            << QStringList{"codeRow"};
        newCode.otpCode = QStringLiteral("654 321");
        QTest::newRow("newest code") << 1 << Messages{mail(1), newCode} << "Plans" << QStringList{"codeRow"}
                                     << QStringList{};
        MessageRecord bulk = mail(1);
        bulk.isBulk = true;
        bulk.listUnsubscribe = QStringLiteral("<https://list.example/u>");
        QTest::newRow("mailing list") << 1 << Messages{bulk} << "Plans" << QStringList{"listRow"} << QStringList{};
        MessageRecord personal = bulk;
        personal.isBulk = false;
        QTest::newRow("not bulk: no row") << 1 << Messages{personal} << "Plans" << QStringList{} << QStringList{"listRow"};
        // The invitation on an older message shows the card when the newer one has none. An
        // unreadable invitation on the newest message hides the card and does not fall back to the
        // older one.
        Invite invite;
        invite.uid = QStringLiteral("u");
        invite.method = QStringLiteral("REQUEST");
        // Seconds since the epoch, one hour apart.
        invite.start = 2'000'000'000;
        invite.end = 2'000'003'600;
        MessageRecord older = mail(1), newer = mail(2);
        older.invite = invite.encoded();
        QTest::newRow("invitation") << 1 << Messages{older, mail(2)} << "Plans" << QStringList{"inviteCard"}
                                    << QStringList{};
        newer.invite = QStringLiteral("{not json");
        QTest::newRow("newest invitation unreadable") << 1 << Messages{older, newer} << "Plans" << QStringList{}
                                                      << QStringList{"inviteCard"};
    }

    void headerRows()
    {
        QFETCH(int, accounts);
        QFETCH(Messages, messages);
        QFETCH(QString, subject);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        // The account count matters for the chip, so each row builds its own rig.
        Rig rig(accounts);
        ConversationHeader header(*rig.model, rig.assistant);
        header.setMessages(messages);
        auto *label = header.findChild<QLabel *>("subject");
        QCOMPARE(label->text(), subject);
        // Plain-text format keeps the hostile subject from being read as rich text.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // QVERIFY2 prints the row name; each named child must exist, or the pointer is null.
        for (const QString &name : shown)
            QVERIFY2(!header.findChild<QWidget *>(name)->isHidden(), qPrintable(name));
        for (const QString &name : hidden)
            QVERIFY2(header.findChild<QWidget *>(name)->isHidden(), qPrintable(name));
    }

    // The rows' symbols are drawn, never emoji a font may lack, and the
    // quiet texts stay legible in the dark look.
    void rowSymbolsAndQuietText()
    {
        // Dark look first, where quiet texts are hardest to read.
        Rig rig(1);
        rig.models.preferences.setValue(QStringLiteral("themeAppearance"), QStringLiteral("dark"));
        // Applies the stored appearance preference; the caption's contrast below is measured
        // against the application palette it sets.
        AppearanceMode::apply(rig.models.preferences, nullptr);
        Invite invite;
        invite.uid = QStringLiteral("u");
        invite.method = QStringLiteral("REQUEST");
        invite.start = 2'000'000'000;
        invite.end = 2'000'003'600;
        invite.location = QStringLiteral("Room 4");
        invite.organizerEmail = QStringLiteral("org@example.com");
        MessageRecord message = mail(1);
        // One message carries an invitation with a location and an organiser, a code and a list
        // header, so all six symbols appear at once.
        message.invite = invite.encoded();
        message.otpCode = QStringLiteral("654 321");
        message.isBulk = true;
        message.listUnsubscribe = QStringLiteral("<https://list.example/u>");
        ConversationHeader header(*rig.model, rig.assistant);
        header.setMessages({message});
        // Each symbol label has no text and an inked pixmap, so nothing rests on a font having the
        // glyph.
        for (const char *symbol : {"key.fill", "sparkles", "newspaper", "clock", "mappin", "person"}) {
            auto *label = header.findChild<QLabel *>(QString::fromLatin1(symbol));
            QVERIFY2(label && label->text().isEmpty(), symbol);
            QVERIFY2(inked(label), symbol);
        }
        // The key wears the accent, whatever the look.
        const QImage key = header.findChild<QLabel *>("key.fill")->pixmap().toImage();
        const QColor accent = AccentTheme::color(AccentTheme::current(rig.models.preferences));
        bool accented = false;
        for (int y = 0; y < key.height() && !accented; ++y)
            for (int x = 0; x < key.width() && !accented; ++x)
                accented = key.pixelColor(x, y).alpha() == 255 && key.pixelColor(x, y).rgb() == accent.rgb();
        QVERIFY(accented);
        // Finds the caption by its text; if several labels match, the last one found is kept.
        QLabel *caption = nullptr;
        for (QLabel *label : header.findChildren<QLabel *>())
            if (label->text() == u"Sign-in code")
                caption = label;
        QVERIFY(caption);
        // Polishing applies the style first, so the palette read next is the one that is drawn.
        caption->ensurePolished();
        const QColor window = QApplication::palette().color(QPalette::Window);
        const QColor ink = caption->palette().color(QPalette::WindowText);
        // The ink over the window, as it shows.
        const int shown = qRound(ink.alphaF() * ink.lightness() + (1 - ink.alphaF()) * window.lightness());
        QVERIFY2(shown - window.lightness() > 80, qPrintable(QString::number(shown)));
        // Puts the look back to light, since the applied appearance outlives this test.
        rig.models.preferences.setValue(QStringLiteral("themeAppearance"), QStringLiteral("light"));
        AppearanceMode::apply(rig.models.preferences, nullptr);
    }

    // The line under the subject and the one above the reply bar are the
    // shared divider, in the separator colour of each look.
    void linesAreTheSeparatorOfEachLook()
    {
        // Both dividers come from the reader view itself, with no conversation loaded.
        Rig rig(1);
        ReaderView reader(*rig.model, rig.assistant);
        QList<Divider *> lines; // Divider has no meta-object of its own for findChildren
        for (QWidget *widget : reader.findChildren<QWidget *>())
            if (auto *line = dynamic_cast<Divider *>(widget))
                lines.append(line);
        // Exactly two: the one under the subject and the one above the reply bar.
        QCOMPARE(lines.size(), 2);
        for (const QString look : {QStringLiteral("dark"), QStringLiteral("light")}) {
            rig.models.preferences.setValue(QStringLiteral("themeAppearance"), look);
            AppearanceMode::apply(rig.models.preferences, nullptr);
            for (Divider *line : lines) {
                // A 40 by 1 grab lets pixel (20, 0) be sampled from the middle of the line.
                line->resize(40, 1);
                const QColor separator = Look::primaryAt(line->palette(), 0.12);
                const QColor window = line->palette().color(QPalette::Window);
                const QColor shown = line->grab().toImage().pixelColor(20, 0);
                // Blends one colour channel of the separator over the window. For example, alpha
                // 0.12, ink 255 and ground 30 give 30.6 + 26.4 = 57, and the grabbed channel may
                // differ from that by at most 2.
                const auto over = [&](int ink, int ground) {
                    return qRound(separator.alphaF() * ink + (1 - separator.alphaF()) * ground);
                };
                QVERIFY2(std::abs(shown.red() - over(separator.red(), window.red())) <= 2 &&
                             std::abs(shown.green() - over(separator.green(), window.green())) <= 2 &&
                             std::abs(shown.blue() - over(separator.blue(), window.blue())) <= 2,
                         qPrintable(look + u' ' + shown.name()));
            }
        }
    }

    // The rows show the rule. A single body of 900 characters is not worth summarizing and 901 is.
    // Lengths add up across messages, since 450 + 451 passes. Three messages pass however short
    // they are.
    void worthSummarizing_data()
    {
        QTest::addColumn<QList<int>>("lengths");
        QTest::addColumn<bool>("worth");
        QTest::newRow("none") << QList<int>{} << false;
        QTest::newRow("900") << QList<int>{900} << false;
        QTest::newRow("901") << QList<int>{901} << true;
        QTest::newRow("450 + 451") << QList<int>{450, 451} << true;
        QTest::newRow("three short") << QList<int>{1, 1, 1} << true;
    }

    void worthSummarizing()
    {
        QFETCH(QList<int>, lengths);
        QFETCH(bool, worth);
        Messages messages;
        for (int length : lengths) {
            MessageRecord m = mail(messages.size() + 1);
            // Quoted lines do not count.
            m.bodyText = QString(length, QLatin1Char('x')) + QStringLiteral("\n> ") + QString(200, QLatin1Char('q'));
            messages += m;
        }
        QCOMPARE(ConversationHeader::worthSummarizing(messages), worth);
    }

    void summaryAndItsLateAnswer()
    {
        // Three messages make the summarize button show.
        Rig rig(1);
        ConversationHeader header(*rig.model, rig.assistant);
        Messages three{mail(1), mail(2), mail(3)};
        header.setMessages(three);
        auto *button = header.findChild<QPushButton *>("summarize");
        QVERIFY(!button->isHidden());
        rig.assistant.answer = QStringLiteral("They agree on Tuesday.");
        button->click();
        // summarize() runs as a coroutine, so the answer is polled for.
        QTRY_COMPARE_WITH_TIMEOUT(header.summary(), std::optional<QString>(QStringLiteral("They agree on Tuesday.")), 30000);
        QVERIFY(!header.findChild<QWidget *>("summaryCard")->isHidden());

        // Another conversation: the summary goes, and a late answer for the
        // first one is dropped.
        rig.assistant.held = true;
        // Setting other messages drops the earlier summary at once.
        header.setMessages({mail(4, "thread-2"), mail(5, "thread-2"), mail(6, "thread-2")});
        QVERIFY(!header.summary());
        header.summarize();
        QVERIFY(header.summarizing());
        // A third conversation arrives while the second one's request is still pending.
        header.setMessages({mail(7, "thread-3"), mail(8, "thread-3"), mail(9, "thread-3")});
        rig.assistant.release = true;
        // 50 ms outlasts the fake's 5 ms polling, so the held call returns its stale answer, which
        // must be dropped and must also end the summarizing state.
        QTest::qWait(50);
        QVERIFY(!header.summary());
        QVERIFY(!header.summarizing());

        // A failure without words says so.
        rig.assistant.held = false;
        rig.assistant.answer.reset();
        header.summarize();
        QTRY_VERIFY_WITH_TIMEOUT(rig.model->toast().has_value(), 30000);
        QCOMPARE(rig.model->toast()->text, QStringLiteral("This conversation could not be summarized."));
        QCOMPARE(rig.model->toast()->duration, 4.0);
    }

    // header is the List-Unsubscribe value; "one-click" is a marker that the test replaces with
    // the local HTTPS server's address. The other columns give the expected toast, the opened URL
    // and the compose recipient, each empty when none is expected.
    void unsubscribeOutcomes_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("composedTo");
        QTest::newRow("page") << "<https://list.example/leave>" << "This sender finishes unsubscribing on its own page."
                              << "https://list.example/leave" << "";
        // A mailto link opens a compose window to the address, with the body "unsubscribe", from
        // the message's account, and shows no toast.
        QTest::newRow("mail") << "<mailto:leave@list.example?subject=bye>" << "" << "" << "leave@list.example";
        QTest::newRow("nothing usable") << "<ftp://list.example>" << "This sender gives no way to unsubscribe." << ""
                                        << "";
        // With fromName cleared, the toast names the sender's address.
        QTest::newRow("one click") << "one-click" << "Unsubscribed from leave@list.example" << "" << "";
    }

    void unsubscribeOutcomes()
    {
        QFETCH(QString, header);
        QFETCH(QString, toast);
        QFETCH(QString, opened);
        QFETCH(QString, composedTo);
        Rig rig(1);
        Velk::Test::HttpsServer server;
        MessageRecord bulk = mail(1);
        bulk.isBulk = true;
        bulk.fromName.clear();
        bulk.fromAddress = QStringLiteral("leave@list.example");
        bulk.listUnsubscribe = header;
        // One-click needs a live server: the engine is made to trust the server's CA certificates,
        // and the message gains a POST header.
        if (header == u"one-click") {
            QVERIFY2(server.start(), qPrintable(server.error()));
            Velk::EngineNetwork network;
            network.extraCaCertificates = server.caCertificates();
            rig.model->engine().setNetwork(network);
            bulk.listUnsubscribe = QLatin1Char('<') + server.url(QStringLiteral("/u")) + QLatin1Char('>');
            bulk.listUnsubscribePost = QStringLiteral("List-Unsubscribe=One-Click");
        }
        QStringList urls;
        QList<ComposeSeed> seeds;
        // Compose requests and opened URLs are recorded instead of acting.
        rig.model->setOpenCompose([&](const ComposeSeed &seed) { seeds += seed; });
        ConversationHeader view(*rig.model, rig.assistant);
        view.setUrlOpener([&](const QUrl &url) { urls += url.toString(); });
        view.setMessages({bulk});
        view.findChild<QPushButton *>("unsubscribe")->click();
        // Waits until the unsubscribe, which may post to the server, is finished.
        QTRY_VERIFY_WITH_TIMEOUT(!view.unsubscribing(), 30000);
        // No toast compares as an empty string.
        QCOMPARE(rig.model->toast() ? rig.model->toast()->text : QString(), toast);
        QCOMPARE(urls, opened.isEmpty() ? QStringList() : QStringList{opened});
        QCOMPARE(seeds.size(), composedTo.isEmpty() ? 0 : 1);
        if (!composedTo.isEmpty()) {
            QCOMPARE(seeds.first().to, composedTo);
            QCOMPARE(seeds.first().body, QStringLiteral("unsubscribe"));
            QCOMPARE(seeds.first().accountId, QStringLiteral("a1"));
        }
    }

    // endFromNow places the event's end relative to a fixed now; role is the message's role;
    // response is the stored answer; change says whether Change is pressed.
    void inviteStates_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("endFromNow");
        QTest::addColumn<QString>("organizer");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("response");
        QTest::addColumn<bool>("change");
        QTest::addColumn<QStringList>("expected");
        const QString add = QStringLiteral("Add to Calendar");
        QTest::newRow("open") << "REQUEST" << 3600 << "org@x" << "inbox" << "" << false
                              << QStringList{"Accept", "Maybe", "Decline", add};
        // An event ending exactly now is still open; one ending a second ago has passed.
        QTest::newRow("ends now: still open") << "REQUEST" << 0 << "org@x" << "inbox" << "" << false
                                              << QStringList{"Accept", "Maybe", "Decline", add};
        QTest::newRow("ended a second ago") << "REQUEST" << -1 << "org@x" << "inbox" << "" << false
                                            << QStringList{"This event has passed", add};
        // The method is matched whatever its case. Change is pressed in this row too, yet only the
        // cancellation shows.
        QTest::newRow("cancel, any case") << "Cancel" << 3600 << "org@x" << "inbox" << "" << true
                                          << QStringList{"The organiser cancelled this event"};
        // A message in the sent role, or one with no organiser, offers only Add to Calendar.
        QTest::newRow("sent by me") << "REQUEST" << 3600 << "org@x" << "sent" << "" << false << QStringList{add};
        QTest::newRow("no organiser") << "REQUEST" << 3600 << "" << "inbox" << "" << false << QStringList{add};
        QTest::newRow("accepted") << "REQUEST" << 3600 << "org@x" << "inbox" << "ACCEPTED" << false
                                  << QStringList{"You accepted", "Change", add};
        QTest::newRow("declined") << "REQUEST" << 3600 << "org@x" << "inbox" << "DECLINED" << false
                                  << QStringList{"You declined", "Change", add};
        QTest::newRow("tentative, changing") << "REQUEST" << 3600 << "org@x" << "inbox" << "TENTATIVE" << true
                                             << QStringList{"Accept", "Maybe", "Decline", add};
        // The answer is matched exactly, so lowercase "accepted" falls through to the maybe
        // wording.
        QTest::newRow("other word") << "REQUEST" << 3600 << "org@x" << "inbox" << "accepted" << false
                                    << QStringList{"You replied maybe", "Change", add};
        // Once the event has ended, an answer still shows but Change is no longer offered.
        QTest::newRow("answered, ended") << "REQUEST" << -60 << "org@x" << "inbox" << "ACCEPTED" << false
                                         << QStringList{"You accepted", add};
    }

    void inviteStates()
    {
        QFETCH(QString, method);
        QFETCH(int, endFromNow);
        QFETCH(QString, organizer);
        QFETCH(QString, role);
        QFETCH(QString, response);
        QFETCH(bool, change);
        QFETCH(QStringList, expected);
        Rig rig(1);
        // A fixed clock at 1,900,000,000 seconds keeps the states independent of the real date.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'900'000'000);
        Invite invite;
        invite.uid = QStringLiteral("u");
        invite.method = method;
        invite.summary = QStringLiteral("Planning");
        // Each event lasts one hour and ends endFromNow seconds from the fixed now.
        invite.start = double(now.toSecsSinceEpoch() + endFromNow - 3600);
        invite.end = double(now.toSecsSinceEpoch() + endFromNow);
        invite.organizerEmail = organizer;
        if (!response.isEmpty())
            invite.response = response;
        MessageRecord message = mail(1);
        message.role = role;
        InviteCard card(*rig.model);
        card.setClock([now] { return now; });
        card.show(message, invite);
        // Presses every button labelled Change, putting the answer buttons back.
        if (change) {
            auto buttons = card.findChildren<QPushButton *>();
            for (QPushButton *button : buttons)
                if (button->text() == u"Change")
                    button->click();
        }
        QWidget *actions = card.findChild<QWidget *>("inviteActions");
        QCOMPARE(visibleTexts(actions), expected);
        // An answer or the cancellation is told by its drawn symbol too.
        const QString symbol = method.toUpper() == u"CANCEL" ? QStringLiteral("calendar.badge.minus")
                               : expected.first() == u"You accepted" ? QStringLiteral("checkmark.circle.fill")
                               : expected.first() == u"You declined" ? QStringLiteral("xmark.circle.fill")
                               : expected.first() == u"You replied maybe" ? QStringLiteral("questionmark.circle.fill")
                                                                          : QString();
        if (!symbol.isEmpty()) {
            auto *label = actions->findChild<QLabel *>(symbol);
            QVERIFY2(label && inked(label), qPrintable(symbol));
        }
        // The title is struck out only for a cancellation, in any case.
        QCOMPARE(card.findChild<QLabel *>("inviteTitle")->font().strikeOut(), method.toUpper() == u"CANCEL");
    }

    // Change, then another message whose invitation is answered: its answer
    // shows, not the buttons.
    void changeEndsWithTheMessage()
    {
        Rig rig(1);
        Invite invite;
        invite.uid = QStringLiteral("u");
        invite.method = QStringLiteral("REQUEST");
        // Far enough ahead that the event is still open under the real clock, since no clock is
        // set here.
        invite.start = 4'000'000'000;
        invite.end = 4'000'003'600;
        invite.organizerEmail = QStringLiteral("org@x");
        invite.response = QStringLiteral("ACCEPTED");
        InviteCard card(*rig.model);
        card.show(mail(1), invite);
        for (QPushButton *button : card.findChildren<QPushButton *>())
            if (button->text() == u"Change")
                button->click();
        QVERIFY(visibleTexts(card.findChild<QWidget *>("inviteActions")).contains("Accept"));
        // The same invitation shown for another message ends the Change state.
        card.show(mail(2), invite);
        QVERIFY(visibleTexts(card.findChild<QWidget *>("inviteActions")).contains("You accepted"));
    }

    void whenText_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("allDay");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("relative");
        // Now is Saturday 2026-03-07 12:00 local time.
        QTest::newRow("en timed") << "en_US" << false << "2026-03-09T15:00" << "2026-03-09T16:30"
                                  << "Monday, March 9, 3:00 PM to 4:30 PM" << "in 2 days";
        QTest::newRow("en over midnight") << "en_US" << false << "2026-03-09T23:00" << "2026-03-10T00:00"
                                          << "Monday, March 9, 11:00 PM to Tuesday, March 10, 12:00 AM" << "in 2 days";
        // An all-day end is exclusive: 9 to 10 March is "all day", and 9 to 12 March reads through
        // Wednesday 11.
        QTest::newRow("en all day") << "en_US" << true << "2026-03-09T00:00" << "2026-03-10T00:00"
                                    << "Monday, March 9, all day" << "in 1 day";
        QTest::newRow("en three days") << "en_US" << true << "2026-03-09T00:00" << "2026-03-12T00:00"
                                       << "Monday, March 9 to Wednesday, March 11" << "in 1 day";
        // A past event has no relative text.
        QTest::newRow("en past") << "en_US" << false << "2026-03-06T09:00" << "2026-03-06T10:00"
                                 << "Friday, March 6, 9:00 AM to 10:00 AM" << "";
        QTest::newRow("en hours ahead") << "en_US" << false << "2026-03-07T15:00" << "2026-03-07T16:00"
                                        << "Saturday, March 7, 3:00 PM to 4:00 PM" << "in 3 hours";
        // Dates, times and the relative text follow the locale, while "to" and "all day" stay in
        // English.
        QTest::newRow("de timed") << "de_DE" << false << "2026-03-09T15:00" << "2026-03-09T16:30"
                                  << "Montag, 9. März, 15:00 to 16:30" << "in 2 Tagen";
        QTest::newRow("de all day") << "de_DE" << true << "2026-03-09T00:00" << "2026-03-10T00:00"
                                    << "Montag, 9. März, all day" << "in 1 Tag";
    }

    void whenText()
    {
        QFETCH(QString, locale);
        QFETCH(bool, allDay);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, when);
        QFETCH(QString, relative);
        // LC_ALL is set before the rig and card are made, and again around reading both texts, so
        // both are produced under the row's locale; it is unset afterwards so later tests run
        // without it.
        qputenv("LC_ALL", locale.toLatin1() + ".UTF-8");
        Rig rig(1);
        Invite invite;
        invite.uid = QStringLiteral("u");
        invite.method = QStringLiteral("REQUEST");
        invite.allDay = allDay;
        // ISO strings without an offset are read as local time, which main() fixes to
        // Europe/Berlin.
        invite.start = double(QDateTime::fromString(start, Qt::ISODate).toSecsSinceEpoch());
        invite.end = double(QDateTime::fromString(end, Qt::ISODate).toSecsSinceEpoch());
        InviteCard card(*rig.model);
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-07T12:00"), Qt::ISODate);
        card.setClock([now] { return now; });
        card.show(mail(1), invite);
        qunsetenv("LC_ALL");
        qputenv("LC_ALL", locale.toLatin1() + ".UTF-8");
        const QString whenShown = spaced(card.whenText());
        const QString relativeShown = card.relativeText().value_or(QString());
        qunsetenv("LC_ALL");
        QCOMPARE(whenShown, when);
        QCOMPARE(relativeShown, relative);
    }

    void attachmentInTheDemoMailbox()
    {
        QTemporaryDir cache;
        // Points the cache at a temporary folder so that any download would land there, and the
        // check below can show that none was made.
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        ModelRig demo;
        AppModel &model = demo.makeModel();
        ReaderView reader(model, AssistantService::unavailable());
        QStringList revealed;
        // Records each path and reports success; the list staying empty shows that nothing was
        // revealed.
        reader.setFileRevealer([&](const QString &path, std::function<void(bool)> done) {
            revealed += path;
            done(true);
        });
        QStringList toasts;
        // Records each toast with its duration, in the order shown.
        connect(&model, &AppModel::toastChanged, this, [&] {
            if (model.toast())
                toasts += QStringLiteral("%1 (%2 s)").arg(model.toast()->text).arg(model.toast()->duration);
        });
        // The first thread's message, which exists in the demo mailbox.
        const qint64 id = *model.threads().at(0).message.id;
        reader.openAttachment(id, QStringLiteral("2"), QStringLiteral("report.pdf"));
        // An id 100000 past a real one, used as a message that is not stored.
        reader.openAttachment(id + 100000, QStringLiteral("2"), QStringLiteral("gone.pdf"));
        // Each open first shows a 30-second downloading toast and then its 5-second outcome, for
        // the demo-mailbox refusal and the missing message alike.
        QTRY_COMPARE_WITH_TIMEOUT(toasts, (QStringList{"Downloading report.pdf (30 s)",
                                          "Attachments are not available in the demo mailbox. (5 s)",
                                          "Downloading gone.pdf (30 s)",
                                          "That message is no longer on this computer. (5 s)"}), 30000);
        QVERIFY(!QDir(cache.filePath("DuzaZiver")).exists());
        QVERIFY(revealed.isEmpty());
        qunsetenv("XDG_CACHE_HOME");
    }

    // Only the last path part is kept; an empty name, ".", a name ending in "..", or a trailing
    // slash falls back to "attachment".
    void attachmentFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "report.pdf" << "report.pdf";
        QTest::newRow("folder part") << "../../etc/passwd" << "passwd";
        QTest::newRow("empty") << "" << "attachment";
        QTest::newRow("dot") << "." << "attachment";
        QTest::newRow("dot dot") << "a/.." << "attachment";
        QTest::newRow("trailing slash") << "dir/" << "attachment";
    }

    void attachmentFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, file);
        QCOMPARE(ReaderView::attachmentFileName(name), file);
    }

    void linksAndImages()
    {
        ModelRig demo;
        AppModel &model = demo.makeModel();
        FakeAssistant assistant;
        ReaderView reader(model, assistant);
        reader.resize(900, 700);
        reader.show();
        QStringList opened;
        reader.setUrlOpener([&](const QUrl &url) { opened += url.toString(); });
        model.setSelection({model.threads().at(0).id()});
        model.selectionChanged();
        // A link event is opened through the URL opener with its utm_source parameter removed and
        // its other parameters kept.
        reader.handle({MailWebView::Event::Kind::link, QUrl("https://shop.example/a?utm_source=mail&id=3"), 0, {}, {}});
        QCOMPARE(opened, QStringList{"https://shop.example/a?id=3"});

        // The thread is read from the loaded conversation, so the image permission can be checked
        // for it.
        const QString thread = model.conversation().first().threadId;
        // Waits until the page has loaded and defines ALLOW_IMAGES as false.
        QTRY_COMPARE_WITH_TIMEOUT(ReaderTest::evaluate(*reader.webView(), "typeof ALLOW_IMAGES === 'boolean' && ALLOW_IMAGES === false").toBool(), true, 30000);
        // The loadImages event records the thread in the model and updates the page's
        // ALLOW_IMAGES.
        reader.handle({MailWebView::Event::Kind::loadImages, {}, 0, {}, {}});
        QVERIFY(model.imagesAllowedThreads().contains(thread));
        QTRY_COMPARE_WITH_TIMEOUT(ReaderTest::evaluate(*reader.webView(), "ALLOW_IMAGES").toBool(), true, 30000);
    }
};

int main(int argc, char **argv)
{
    // Fixes local time to Europe/Berlin so the date texts in whenText do not depend on the
    // machine.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    // Called before the QApplication is constructed.
    MailWebView::prepareEngine();
    QApplication app(argc, argv);
    ReaderViewTest test;
    // Runs every private slot of the test object, feeding the _data rows to their slots.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_readerview.moc"
