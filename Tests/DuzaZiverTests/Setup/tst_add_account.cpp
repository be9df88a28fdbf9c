// The add-account sheet over the demo mailbox and an engine with fake
// sessions: the address rules, the fields a preset fills, the MX look-up on
// the engine's manual clock, Return in the fields, one check per click.
// On Xvfb, where text fields have their platform's key bindings.

#include "SetupRig.h"

#include "Setup/AddAccountSheet.h"

#include "Model/Theme.h"
#include "Records/MailError.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// A ModelRig whose sheet shares one FakeResolver with the test, so a test can fill the answer
// table and read back which domains were asked; makeModel must run first because the sheet is
// built over the model.
struct SheetRig : ModelRig {
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::unique_ptr<AddAccountSheet> sheet;

    // With demo false, ModelRig starts without the demo mailbox, which is what gives
    // titleAndScreenshots and passwordAsHandedOver an empty account list.
    explicit SheetRig(bool demo = true) : ModelRig(demo)
    {
        makeModel();
        // The 0.45 matches the look-up pause in seconds that the tests step past on the manual
        // clock, e.g. 0.3 plus 0.15 after the last edit.
        sheet = std::make_unique<AddAccountSheet>(*model, nullptr, AddAccountSheet::Options{resolver, 0.45, 4},
                                                  QStringLiteral("Ann Example"));
    }
    // Finds a widget by object name anywhere under the sheet; it yields null on a wrong name or
    // type, and the helpers below dereference it unchecked.
    template<typename T>
    T *child(const char *name) const { return sheet->findChild<T *>(QString::fromLatin1(name)); }
    QLineEdit *edit(const char *name) const { return child<QLineEdit>(name); }
    QPushButton *connectButton() const { return child<QPushButton>("connect"); }
    // Sets the text directly, with no key events; only returnAndOneCheck goes through real key
    // presses.
    void type(const char *name, const QString &text) const { edit(name)->setText(text); }
    // What the sheet shows, as far as the widgets tell.
    bool shown(const char *name) const { return edit(name)->isVisibleTo(sheet.get()); }
};

// Every record gets the same preference value, so only the host decides what the sheet picks.
MxRecord mx(const QString &host)
{
    return MxRecord{10, host};
}

} // namespace

class AddAccountTest : public QObject {
    Q_OBJECT
private slots:
    // Each row is an address plus what the sheet should show once it and the password "pw" are
    // typed; e.g. "a@b" has no dot in its domain, so it is invalid and every field stays hidden.
    void rules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("suggestion");
        QTest::addColumn<QString>("provider");   // what the provider row reads; empty: hidden
        QTest::addColumn<bool>("fields");        // password and name fields
        QTest::addColumn<bool>("servers");       // "Server settings" open
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<bool>("connect");       // with a password typed

        // The expected name and IMAP host for the preset row come from ProviderPreset::guess
        // itself, so the row follows the preset table.
        const ProviderPreset gmail = ProviderPreset::guess(u"ann@gmail.com"_qs);
        QTest::newRow("no domain dot") << u"a@b"_qs << false << QString() << QString() << false << false
                                       << QString() << false;
        QTest::newRow("blank") << u"a@b.c d"_qs << false << QString() << QString() << false << false << QString()
                               << false;
        // A doubled at sign still passes emailLooksValid and gets the generic "imap." guess;
        // Connect stays off because the MX look-up is still pending.
        QTest::newRow("doubled at sign") << u"a@@b.example"_qs << true << QString() << u"Other mail service (IMAP)"_qs
                                         << true << true << u"imap.b.example"_qs << false; // looking
        // The typo row offers the corrected address, but the guess is built from the domain as
        // typed until the hint is accepted.
        QTest::newRow("typo") << u"ann@gmial.com"_qs << true << u"ann@gmail.com"_qs << u"Other mail service (IMAP)"_qs
                              << true << true << u"imap.gmial.com"_qs << false;
        QTest::newRow("preset") << u"ann@gmail.com"_qs << true << QString() << gmail.name << true << false
                                << gmail.imapHost << true;
        // A recognised provider the sheet cannot add: its host is filled, yet the password fields
        // stay hidden and Connect stays off.
        QTest::newRow("unsupported") << u"ann@outlook.com"_qs << true << QString() << u"Outlook"_qs << false << false
                                     << u"outlook.office365.com"_qs << false;
        QTest::newRow("unknown domain") << u"ann@example.org"_qs << true << QString()
                                        << u"Other mail service (IMAP)"_qs << true << true << u"imap.example.org"_qs
                                        << false;
    }
    // Checks the static rule first, then a fresh rig per row, so no earlier row's state leaks into
    // the widgets.
    void rules()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, suggestion);
        QFETCH(QString, provider);
        QFETCH(bool, fields);
        QFETCH(bool, servers);
        QFETCH(QString, imapHost);
        QFETCH(bool, connect);

        QCOMPARE(AddAccountSheet::emailLooksValid(text), valid);
        SheetRig rig;
        rig.type("email", text);
        rig.type("password", u"pw"_qs);
        QLabel *name = rig.child<QLabel>("providerName");
        QCOMPARE(name->isVisibleTo(rig.sheet.get()), valid);
        if (valid)
            QCOMPARE(name->text(), provider);
        // The suggestion is only asked for valid text; nullopt and an empty suggestion column both
        // compare as an empty string.
        const auto hint = valid ? AddAccountSheet::suggestedAddress(text) : std::nullopt;
        QCOMPARE(hint.value_or(QString()), suggestion);
        QCOMPARE(rig.shown("password"), fields);
        QCOMPARE(rig.shown("displayName"), fields);
        QCOMPARE(rig.shown("imapHost"), servers);
        QCOMPARE(rig.edit("imapHost")->text(), imapHost);
        // For valid addresses the username mirrors the whole address as typed.
        if (valid)
            QCOMPARE(rig.edit("username")->text(), text);
        QCOMPARE(rig.connectButton()->isEnabled(), connect);
    }

    // The sheet is shown first because isVisible, unlike isVisibleTo, is false until the window
    // itself is shown.
    void typoHintReplacesTheAddress()
    {
        SheetRig rig;
        rig.sheet->show();
        rig.type("email", u"Ann.Lee@gmial.com"_qs);
        auto *useIt = rig.sheet->findChild<QPushButton *>(QString(), Qt::FindChildrenRecursively);
        const auto buttons = rig.sheet->findChildren<QPushButton *>();
        // The hint's button is picked by its visible text, keeping the last match.
        for (QPushButton *button : buttons)
            if (button->text() == u"Use It"_qs)
                useIt = button;
        QVERIFY(useIt->isVisible());
        useIt->click();
        QCOMPARE(rig.sheet->email(), u"Ann.Lee@gmail.com"_qs);
        QVERIFY(!useIt->isVisible());
        // Accepting the hint also moves the preset to the corrected domain, compared by id with
        // the guess for any address there.
        QCOMPARE(rig.sheet->preset().id, ProviderPreset::guess(u"a@gmail.com"_qs).id);
    }

    // portNumber(text, fallback) with -1 as fallback: "+993" gives 993; empty text, whitespace,
    // non-ASCII digits and trailing characters give -1.
    void ports_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("port");
        QTest::newRow("empty") << QString() << qint64(-1);
        QTest::newRow("leading blank") << u" 993"_qs << qint64(-1);
        QTest::newRow("plus") << u"+993"_qs << qint64(993);
        // Range is not checked here: -5 and 70000 come back as numbers, and the Dovecot test shows
        // connectAccount refusing them.
        QTest::newRow("negative") << u"-5"_qs << qint64(-5);
        QTest::newRow("past 16 bits") << u"70000"_qs << qint64(70000);
        // Twenty nines exceed the qint64 maximum of 9223372036854775807, so the overflow falls
        // back to -1.
        QTest::newRow("past 64 bits") << u"99999999999999999999"_qs << qint64(-1);
        QTest::newRow("Arabic-Indic digits") << u"\u0669\u0669\u0663"_qs << qint64(-1);
        QTest::newRow("trailing newline") << u"993\n"_qs << qint64(-1);
    }
    void ports()
    {
        QFETCH(QString, text);
        QFETCH(qint64, port);
        QCOMPARE(AddAccountSheet::portNumber(text, -1), port);
    }

    // nameFromGecos keeps the field before the first comma, decoded as UTF-8, and is empty when
    // that field is empty.
    void gecosAndTrimming()
    {
        QCOMPARE(AddAccountSheet::nameFromGecos("Ann Example,Room 4,555-0100,"), u"Ann Example"_qs);
        QCOMPARE(AddAccountSheet::nameFromGecos("Ann Example"), u"Ann Example"_qs);
        QCOMPARE(AddAccountSheet::nameFromGecos(",Room 4"), QString());
        QCOMPARE(AddAccountSheet::nameFromGecos("J\xc3\xb8rn"), u"J\u00f8rn"_qs);
        QCOMPARE(AddAccountSheet::nameFromGecos(""), QString());
        // trimmed strips spaces, tabs and no-break spaces at both ends but not newlines, so the
        // second address comes back unchanged.
        QCOMPARE(AddAccountSheet::trimmed(u" \tann@example.org\u00a0\t "_qs), u"ann@example.org"_qs);
        QCOMPARE(AddAccountSheet::trimmed(u"\nann@example.org\n"_qs), u"\nann@example.org\n"_qs);
    }

    // A hosted domain: the generic guess first, the MX preset 450 ms after
    // the last edit; each edit starts the wait again.
    void lookUpAfterThePause()
    {
        SheetRig rig;
        rig.resolver->answers.insert(u"example.net"_qs, {mx(u"aspmx.l.google.com"_qs)});
        rig.type("email", u"ann@example.org"_qs);
        // The generic guess and the open server settings appear at once, before any query.
        QVERIFY(rig.sheet->looking());
        QVERIFY(rig.sheet->showServers());
        // Timeline: edit at 0, retype at 0.3 restarts the wait, at 0.6 only 0.3 has passed so
        // nothing is asked yet, and at 0.75 the 0.45 pause is over.
        rig.clock().advance(0.3);
        rig.type("email", u"ann@example.net"_qs); // cancels the first wait
        rig.clock().advance(0.3);
        QCOMPARE(rig.resolver->askedSoFar(), QStringList());
        QVERIFY(!rig.connectButton()->isEnabled());
        rig.clock().advance(0.15);
        // The answer arrives asynchronously, so the test waits on looking() rather than asserting
        // at once.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.sheet->looking(), 30000);
        QCOMPARE(rig.resolver->askedSoFar(), QStringList{u"example.net"_qs});
        // The expected preset is derived from the same MX host and domain through MailDiscovery.
        const ProviderPreset hosted = *MailDiscovery::preset({u"aspmx.l.google.com"_qs}, u"example.net"_qs);
        QCOMPARE(rig.sheet->preset(), hosted);
        QCOMPARE(rig.edit("imapHost")->text(), hosted.imapHost);
        // A matched preset hides the server settings again.
        QVERIFY(!rig.sheet->showServers());

        // No answer: the generic guess stays and the spinner goes.
        rig.type("email", u"bob@example.com"_qs);
        rig.clock().advance(0.45);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.sheet->looking(), 30000);
        QCOMPARE(rig.sheet->preset().id, u"imap"_qs);
        QCOMPARE(rig.edit("imapHost")->text(), u"imap.example.com"_qs);
    }

    // The address changed while the query ran: its answer changes nothing.
    void lateAnswerIsDropped()
    {
        SheetRig rig;
        // With holding set, query blocks on the gate off the test's thread, so the address can
        // change while it runs.
        rig.resolver->holding = true;
        rig.resolver->answers.insert(u"example.net"_qs, {mx(u"aspmx.l.google.com"_qs)});
        rig.type("email", u"ann@example.net"_qs);
        rig.clock().advance(0.45);
        // Waits until the query has really started before changing the address.
        QTRY_COMPARE_WITH_TIMEOUT(rig.resolver->askedSoFar(), QStringList{u"example.net"_qs}, 30000);
        rig.type("email", u"ann@gmail.com"_qs);
        // A hand-edited username must also survive the late answer.
        rig.type("username", u"edited"_qs);
        rig.resolver->gate.release();
        // qWait and processEvents give the held result time to be delivered before the checks.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        QCOMPARE(rig.sheet->preset(), ProviderPreset::guess(u"ann@gmail.com"_qs));
        QCOMPARE(rig.edit("username")->text(), u"edited"_qs);
        QVERIFY(!rig.sheet->looking());
    }

    // The sheet goes before the answer: nothing is touched.
    void answerAfterTheSheetIsGone()
    {
        // The sheet is destroyed while the query is still blocked; releasing it afterwards must
        // touch nothing, so the test passes simply by finishing.
        SheetRig rig;
        rig.resolver->holding = true;
        rig.type("email", u"ann@example.net"_qs);
        rig.clock().advance(0.45);
        QTRY_COMPARE_WITH_TIMEOUT(rig.resolver->askedSoFar().size(), 1, 30000);
        rig.sheet.reset();
        rig.resolver->gate.release();
        QTest::qWait(50);
        QCoreApplication::processEvents();
    }

    // Return in the address moves on; in the password it connects, even with
    // Connect disabled; a second Return or click starts no second check.
    void returnAndOneCheck()
    {
        // The Return handling asserted here relies on the xcb platform's key bindings under Xvfb.
        QCOMPARE(QGuiApplication::platformName(), u"xcb"_qs);
        SheetRig rig;
        // Holding "verify" keeps the check's session waiting, so the sheet stays working while the
        // extra Return and click arrive.
        rig.engineRig.sessions.hold(u"verify"_qs);
        QSignalSpy finished(rig.sheet.get(), &QDialog::finished);
        rig.sheet->show();
        // Exposure, activation and focus in the address field are awaited so the key clicks land
        // where the test expects.
        QVERIFY(QTest::qWaitForWindowExposed(rig.sheet.get()));
        rig.sheet->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(rig.sheet->isActiveWindow(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), rig.edit("email"), 30000);
        QTest::keyClicks(rig.edit("email"), u"ann@gmail.com"_qs);
        QTest::keyClick(rig.edit("email"), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), rig.edit("password"));
        QVERIFY(!rig.sheet->working());
        QVERIFY(!rig.connectButton()->isEnabled()); // no password yet
        // Return in the password starts the check even though Connect is disabled.
        QTest::keyClick(rig.edit("password"), Qt::Key_Return);
        QVERIFY(rig.sheet->working());
        QVERIFY(rig.sheet->isVisible());
        QTest::keyClick(rig.edit("password"), Qt::Key_Return);
        rig.connectButton()->click();
        // Exactly one verify must be waiting, checked again after processEvents so a late second
        // check would show.
        QTRY_COMPARE_WITH_TIMEOUT(rig.engineRig.sessions.waiting(u"verify"_qs), 1, 30000);
        QCoreApplication::processEvents();
        QCOMPARE(rig.engineRig.sessions.waiting(u"verify"_qs), 1);
        QCOMPARE(finished.size(), 0);
        rig.engineRig.sessions.release(u"verify"_qs);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        // After the release the dialog finishes once and the engine and model agree on the
        // accounts.
        QCOMPARE(rig.engine().accounts().size(), rig.model->accounts().size());
    }

    // Runs once with an app-password URL on the preset and once without, comparing the stored
    // password each time.
    void passwordAsHandedOver()
    {
        for (const bool appPassword : {true, false}) {
            SheetRig rig(false);
            ProviderPreset preset = ProviderPreset::preset(u"imap"_qs);
            preset.imapHost = u"imap.example.org"_qs;
            preset.smtpHost = u"smtp.example.org"_qs;
            if (appPassword)
                preset.appPasswordURL = u"https://example.org/app-passwords"_qs;
            // The address is typed with surrounding whitespace and the username is cleared, to
            // show what the sheet trims and what it falls back to.
            rig.type("email", u" ann@example.org\t"_qs);
            rig.sheet->apply(preset);
            rig.type("password", u"abcd efgh ijkl"_qs);
            rig.type("imapPort", u"+143"_qs);
            rig.type("smtpPort", u"x"_qs);
            rig.type("username", QString());
            rig.sheet->connectAccount();
            QTRY_VERIFY_WITH_TIMEOUT(!rig.sheet->working(), 30000);
            const QString id = rig.engine().accounts().value(0).id;
            QVERIFY(!id.isEmpty());
            const Account stored = rig.engine().accounts().value(0);
            QCOMPARE(stored.email, u"ann@example.org"_qs);
            // The stored email is trimmed, but the emptied username falls back to the address
            // exactly as typed.
            QCOMPARE(stored.username, u" ann@example.org\t"_qs);
            QCOMPARE(stored.imapPort, 143);
            // "+143" parses to 143, while the unparsable "x" for SMTP is stored as 465.
            QCOMPARE(stored.smtpPort, 465);
            QCOMPARE(stored.displayName, u"Ann Example"_qs);
            // Spaces are removed only when the preset has an app-password URL: "abcd efgh ijkl"
            // becomes "abcdefghijkl".
            QCOMPARE(rig.engineRig.passwords.value(id),
                     appPassword ? u"abcdefghijkl"_qs : u"abcd efgh ijkl"_qs);
        }
    }

    void titleAndScreenshots()
    {
        SheetRig empty(false);
        empty.sheet->show();
        // The first label found sits directly on the sheet, and with no accounts some label reads
        // the first-account title.
        QCOMPARE(empty.sheet->findChild<QLabel *>()->parentWidget(), empty.sheet.get());
        const auto labels = empty.sheet->findChildren<QLabel *>();
        const auto hasText = [&](const QString &text) {
            return std::any_of(labels.begin(), labels.end(), [&](QLabel *l) { return l->text() == text; });
        };
        QVERIFY(hasText(u"Add your first account"_qs));

        for (const QString &mode : {u"light"_qs, u"dark"_qs}) {
            SheetRig rig;
            // The appearance is applied before a new sheet is built, so the replacement sheet is
            // created under that theme.
            rig.preferences.setValue(u"themeAppearance"_qs, mode);
            AppearanceMode::apply(rig.preferences, nullptr);
            rig.sheet = std::make_unique<AddAccountSheet>(*rig.model, nullptr,
                                                          AddAccountSheet::Options{rig.resolver, 0.45, 4},
                                                          u"Ann Example"_qs);
            rig.sheet->show();
            QVERIFY(QTest::qWaitForWindowExposed(rig.sheet.get()));
            screenshot(*rig.sheet, u"add-account-empty-"_qs + mode);
            // The look-up's row is the widest; the sheet keeps its width.
            const auto sized = [&] { return rig.sheet->width() == 460 && rig.sheet->height() >= 420; };
            QVERIFY(sized());
            rig.type("email", u"ann@gmial.com"_qs);
            QVERIFY(rig.sheet->looking());
            QVERIFY(sized());
            rig.clock().advance(0.45);
            QTRY_VERIFY_WITH_TIMEOUT(!rig.sheet->looking(), 30000);
            screenshot(*rig.sheet, u"add-account-servers-"_qs + mode);
            rig.type("email", u"ann@gmail.com"_qs);
            // Verification throws a server error, so connectAccount ends with the error banner
            // captured next.
            rig.engineRig.sessions.onVerify = [](Velk::Testing::FakeSession &) {
                throw MailError::server(u"The password was not accepted."_qs);
            };
            rig.type("password", u"pw"_qs);
            rig.sheet->connectAccount();
            QTRY_VERIFY_WITH_TIMEOUT(rig.sheet->error().has_value(), 30000);
            screenshot(*rig.sheet, u"add-account-error-"_qs + mode);
            QVERIFY(sized());
            rig.type("email", u"ann@outlook.com"_qs);
            screenshot(*rig.sheet, u"add-account-unsupported-"_qs + mode);
            QVERIFY(sized());
        }
    }
};

QTEST_MAIN(AddAccountTest)
#include "tst_add_account.moc"
