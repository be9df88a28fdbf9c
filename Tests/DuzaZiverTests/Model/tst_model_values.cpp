// The model's pure parts: colours from hex, initials and avatar colours,
// recipient text, calendar file names, the stored forms of seeds and tabs,
// filter hashing and the snooze choices.

#include "Model/AppModel.h"
#include "Model/Avatar.h"
#include "Model/ModelTypes.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"

#include <QApplication>
#include <QJsonDocument>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>

using namespace DuzaZiver;
using Velk::MailAddress;

class ModelValuesTest : public QObject {
    Q_OBJECT
private slots:
    void colorFromHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rgb");
        QTest::newRow("six digits") << "#FF5C39" << "#ff5c39";
        QTest::newRow("no sign, lower case") << "ff5c39" << "#ff5c39";
        // Every '#' is trimmed from both ends before the digits are read.
        QTest::newRow("signs at both ends") << "##ff5c39#" << "#ff5c39";
        // The digits are read as one number and never expanded, so FFF is 0x000FFF.
        QTest::newRow("three digits are a number, not a short form") << "#FFF" << "#000fff";
        // Only the low 24 bits become the colour, so a leading alpha byte is dropped and the alpha
        // stays 255.
        QTest::newRow("eight digits keep their last six") << "#80FF5C39" << "#ff5c39";
        QTest::newRow("0x prefix and leading blanks") << "  0x2F7BF6" << "#2f7bf6";
        // Reading stops at the first non-hex character, keeping what came before: 12 gives
        // 0x000012.
        QTest::newRow("digits up to the first other character") << "12zz" << "#000012";
        QTest::newRow("not hexadecimal gives black") << "xyz" << "#000000";
        // c is a hex digit and o is not, so "coral" reads as 0xC.
        QTest::newRow("a word read up to its first non-digit") << "coral" << "#00000c";
        QTest::newRow("empty gives black") << "" << "#000000";
        // A value too large for the number saturates to all ones, whose low 24 bits give white.
        QTest::newRow("too large reads as all ones") << "#123456789ABCDEF012" << "#ffffff";
    }
    void colorFromHex()
    {
        QFETCH(QString, text);
        QFETCH(QString, rgb);
        const QColor color = DuzaZiver::colorFromHex(text);
        QCOMPARE(color.name(), rgb);
        // Whatever the input, the colour comes out opaque.
        QCOMPARE(color.alpha(), 255);
    }

    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("initials");
        // The first letters of the first two words, upper-cased; a third word is ignored.
        QTest::newRow("three words") << "ann beth lee" << "" << "AB";
        QTest::newRow("one word") << "Ann" << "ann@example.org" << "A";
        // With no name the address's local part is split at the dot; with no local part the domain
        // is split the same way, giving EO.
        QTest::newRow("address local part with a dot") << "" << "ann.lee@example.org" << "AL";
        QTest::newRow("address without local part") << "" << "@example.org" << "EO";
        QTest::newRow("nothing at all") << "" << "" << "?";
        // The fallback to the address is taken only for an empty name: a name with no word
        // characters gives "?" although an address is present.
        QTest::newRow("punctuation only") << "--- !" << "ann@example.org" << "?";
        QTest::newRow("digits are word characters") << "3M team" << "" << "3T";
        // The first character is taken as one user-perceived character, so e with a combining
        // acute becomes E and keeps its accent.
        QTest::newRow("a combining accent stays with its letter") << QStringLiteral("e\u0301mile zola") << ""
                                                                    << QStringLiteral("E\u0301Z");
        // A character stored as a surrogate pair is taken whole, never split into its halves.
        QTest::newRow("a letter outside the basic plane") << QStringLiteral("\U0001D4D0bc de") << ""
                                                           << QStringLiteral("\U0001D4D0D");
    }
    void initials()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, initials);
        QCOMPARE(Avatar::initials(name, address), initials);
    }

    void avatarColours()
    {
        QCOMPARE(Avatar::hex(QString()), QStringLiteral("#E0457B")); // 5381 mod 10 is 1
        // Addresses differing only in case get the same colour.
        QCOMPARE(Avatar::hex(QStringLiteral("Ann@Example.org")), Avatar::hex(QStringLiteral("ann@example.org")));
        // djb2 with xor over the UTF-8 bytes of "a": 5381 * 33 ^ 97 = 177604, index 4.
        QCOMPARE(Avatar::hex(QStringLiteral("a")), QStringLiteral("#AF52DE"));
        // color is the same palette entry as hex, parsed into a QColor.
        QCOMPARE(Avatar::color(QStringLiteral("a")), DuzaZiver::colorFromHex(QStringLiteral("#AF52DE")));
    }

    void parseAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<MailAddress>>("addresses");
        const MailAddress ann{QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org")};
        const MailAddress bob{QString(), QStringLiteral("bob@example.org")};
        // "nobody" has no @, so that piece is dropped; ';' and ',' both separate.
        QTest::newRow("named, bare and a word") << "Ann Lee <ann@example.org>; bob@example.org, nobody"
                                                << QList<MailAddress>{ann, bob};
        QTest::newRow("line breaks separate") << "ann@example.org\nbob@example.org"
                                              << QList<MailAddress>{{QString(), QStringLiteral("ann@example.org")},
                                                                    bob};
        QTest::newRow("blanks and tabs trimmed") << " \t bob@example.org \t" << QList<MailAddress>{bob};
        // A piece whose brackets hold no address yields nothing, its name included.
        QTest::newRow("empty brackets give nothing") << "Ann <>" << QList<MailAddress>{};
        QTest::newRow("brackets without @ give nothing") << "Ann <ann>" << QList<MailAddress>{};
        // A bare piece is kept as written, blanks and all, once it contains an @.
        QTest::newRow("a bare piece with @ is taken whole") << "x@y z" << QList<MailAddress>{{QString(), "x@y z"}};
        // The quoted name stays whole: before, the comma split it and the
        // part after it became a recipient name.
        QTest::newRow("a quoted name keeps its comma") << "\"Lee, Ann\" <ann@example.org>, bob@example.org"
                                                       << QList<MailAddress>{{QStringLiteral("Lee, Ann"),
                                                                              QStringLiteral("ann@example.org")},
                                                                             bob};
        // Inside quotes a backslash escapes the next character and ';' does not separate; the name
        // is stored unescaped.
        QTest::newRow("escapes inside quotes") << "\"O\\\"Neil; Pat\" <pat@example.org>"
                                               << QList<MailAddress>{{QStringLiteral("O\"Neil; Pat"),
                                                                      QStringLiteral("pat@example.org")}};
        // Brackets and separators inside quotes are text, in a local part
        // as in a name; before, "a<b>"@x.org read as no address at all.
        QTest::newRow("quoted local parts with brackets and a comma")
            << "\"a<b>\"@x.org, \"c,d\"@x.org; Ann <\"e>f\"@x.org>"
            << QList<MailAddress>{{QString(), QStringLiteral("\"a<b>\"@x.org")},
                                  {QString(), QStringLiteral("\"c,d\"@x.org")},
                                  {QStringLiteral("Ann"), QStringLiteral("\"e>f\"@x.org")}};
        // A quoted name may hold brackets, an address and a comma; only the bracketed part after
        // the closing quote is the recipient.
        QTest::newRow("quoted name with brackets, escaped quote")
            << "\"Lee <boss@x.org>, \\\"Ann\\\" >\" <ann@example.org>"
            << QList<MailAddress>{{QStringLiteral("Lee <boss@x.org>, \"Ann\" >"), QStringLiteral("ann@example.org")}};
        // In an address quotes and backslashes are kept exactly as written, unlike in a name,
        // where they are removed.
        QTest::newRow("escaped quote inside a quoted local part")
            << "<\"a\\\"<b\"@x.org>"
            << QList<MailAddress>{{QString(), QStringLiteral("\"a\\\"<b\"@x.org")}};
        // With no closing quote the quote is ordinary text, so commas split as usual and the piece
        // holding "Ann, with no @, is dropped.
        QTest::newRow("an unclosed quote splits as plain text")
            << "\"Ann, ann@example.org, bob@example.org"
            << QList<MailAddress>{{QString(), QStringLiteral("ann@example.org")}, bob};
    }
    void parseAddresses()
    {
        QFETCH(QString, text);
        QFETCH(QList<MailAddress>, addresses);
        QCOMPARE(AppModel::parseAddresses(text), addresses);
    }

    // A display name cannot add or change a recipient when the seed's text
    // is typed back.
    void seedAddressesRoundTrip_data()
    {
        QTest::addColumn<MailAddress>("address");
        QTest::addColumn<QString>("written");
        // A name is quoted only when it needs it; a plain name goes out bare.
        QTest::newRow("plain name") << MailAddress{QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org")}
                                    << "Ann Lee <ann@example.org>";
        QTest::newRow("no name") << MailAddress{QString(), QStringLiteral("ann@example.org")} << "ann@example.org";
        QTest::newRow("comma") << MailAddress{QStringLiteral("Lee, Ann"), QStringLiteral("ann@example.org")}
                               << "\"Lee, Ann\" <ann@example.org>";
        QTest::newRow("a name that looks like an address")
            << MailAddress{QStringLiteral("boss@example.org <boss@example.org>; x"), QStringLiteral("evil@example.net")}
            << "\"boss@example.org <boss@example.org>; x\" <evil@example.net>";
        // Inside the quotes a quote becomes \" and a backslash \\.
        QTest::newRow("quote and backslash") << MailAddress{QStringLiteral("A \"B\" \\ C"), QStringLiteral("a@x.org")}
                                             << "\"A \\\"B\\\" \\\\ C\" <a@x.org>";
        // A quoted local part is written bare, since the parser treats its quotes as text.
        QTest::newRow("quoted local part, no name") << MailAddress{QString(), QStringLiteral("\"a<b>, c\"@x.org")}
                                                    << "\"a<b>, c\"@x.org";
        // The address goes inside brackets as it is, with no further escaping.
        QTest::newRow("quoted local part and name with brackets")
            << MailAddress{QStringLiteral("Lee <x>, Ann"), QStringLiteral("\"a>b;\\\"<\"@x.org")}
            << "\"Lee <x>, Ann\" <\"a>b;\\\"<\"@x.org>";
    }
    void seedAddressesRoundTrip()
    {
        QFETCH(MailAddress, address);
        QFETCH(QString, written);
        QCOMPARE(AppModel::seedAddress(address), written);
        // A second recipient in the same text checks that nothing of the first leaks across the
        // separator: the parse must give back exactly these two.
        const MailAddress other{QString(), QStringLiteral("bob@example.org")};
        QCOMPARE(AppModel::parseAddresses(AppModel::seedAddresses({address, other})),
                 (QList<MailAddress>{address, other}));
    }

    void seedAddressLineBreaksBecomeBlanks()
    {
        // CR LF counts as one break, so "Ann\r\nLee" gives a single blank; the comma then makes
        // quoting necessary.
        const MailAddress address{QStringLiteral("Ann\r\nLee,\nJr"), QStringLiteral("ann@example.org")};
        QCOMPARE(AppModel::seedAddress(address), QStringLiteral("\"Ann Lee, Jr\" <ann@example.org>"));
        // Had the breaks stayed, a line break would split the text into two pieces.
        QCOMPARE(AppModel::parseAddresses(AppModel::seedAddress(address)).size(), 1);
    }

    void calendarFileNames_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "Q4 planning" << "Q4 planning.ics";
        // Each of these characters becomes a blank, blanks and tabs at the ends are trimmed, and
        // if nothing is left the name is "Event".
        QTest::newRow("only replaced characters and blanks") << " /:\\?%*|\"<> \t" << "Event.ics";
        QTest::newRow("empty") << "" << "Event.ics";
        // A replaced character becomes a blank rather than vanishing, and blanks inside are not
        // merged.
        QTest::newRow("colon and blank leave two blanks") << "Review: Q4" << "Review  Q4.ics";
        // The stem is cut to its first sixty characters before ".ics" is added.
        QTest::newRow("a hundred characters keep sixty") << QString(100, QLatin1Char('x'))
                                                         << QString(60, QLatin1Char('x')) + QStringLiteral(".ics");
        // 70 e-plus-accent pairs are 140 code units; the cut keeps 60 pairs, 120 units, so it
        // counts user-perceived characters.
        QTest::newRow("sixty user-perceived characters, not code units")
            << QString(70, QChar(0x00E9)).replace(QChar(0x00E9), QStringLiteral("e\u0301"))
            << QString(60, QChar(0x00E9)).replace(QChar(0x00E9), QStringLiteral("e\u0301")) + QStringLiteral(".ics");
    }
    void calendarFileNames()
    {
        QFETCH(QString, summary);
        QFETCH(QString, file);
        QCOMPARE(AppModel::calendarFileName(summary), file);
    }

    // Sixty characters of a non-Latin script can exceed the 255 bytes of a
    // file name: the name is cut at a character boundary to fit.
    void calendarFileNameFitsIn255Bytes()
    {
        QString title;
        for (int i = 0; i < 60; ++i)
            title += QStringLiteral("\U0001F600\u0301"); // one character, 6 bytes
        const QString name = AppModel::calendarFileName(title);
        QVERIFY(name.endsWith(QLatin1String(".ics")));
        // Worked: 60 × 6 = 360 bytes is too long; the stem may take 255 − 4 = 251 bytes, 251 / 6
        // rounds down to 41 characters, 246 bytes, giving 250 in all.
        QVERIFY(name.toUtf8().size() <= 255);
        QCOMPARE(name.toUtf8().size(), 41 * 6 + 4); // whole characters only
        // The stem is an unchanged prefix of the title, so no accent was parted from its
        // character.
        QVERIFY(title.startsWith(name.chopped(4)));
    }

    void composeSeedJson()
    {
        // id is left as ComposeSeed sets it by default; the checks below still need it written and
        // read back.
        ComposeSeed seed;
        seed.accountId = QStringLiteral("a");
        seed.to = QStringLiteral("\"Lee, Ann\" <ann@example.org>");
        seed.cc = QStringLiteral("bob@example.org");
        seed.subject = QStringLiteral("Re: plans");
        seed.body = QStringLiteral("Hi\n> quoted");
        seed.inReplyTo = QStringLiteral("<1@x>");
        seed.references = QStringLiteral("<0@x> <1@x>");
        seed.attachmentPaths = {QStringLiteral("/tmp/a.pdf")};
        seed.bcc = QStringLiteral("carol@example.org");
        const QJsonObject json = seed.toJson();
        // Every field, bcc and the attachment list included, survives the round trip.
        QCOMPARE(ComposeSeed::fromJson(json), seed);
        QCOMPARE(json.value(QStringLiteral("id")).toString(), uuidText(seed.id));
        // The id is written in upper case.
        QVERIFY(json.value(QStringLiteral("id")).toString() == json.value(QStringLiteral("id")).toString().toUpper());

        // Each of these nine keys is required: dropping any one makes fromJson give no seed at
        // all.
        for (const char *key : {"id", "accountId", "to", "cc", "subject", "body", "inReplyTo", "references",
                                "attachmentPaths"}) {
            QJsonObject missing = json;
            missing.remove(QLatin1String(key));
            QVERIFY2(!ComposeSeed::fromJson(missing), key);
        }
        // A seed written before Bcc was kept decodes with none.
        QJsonObject older = json;
        older.remove(QStringLiteral("bcc"));
        // fromJson still returns a seed here, so dereferencing it is valid.
        QCOMPARE(ComposeSeed::fromJson(older)->bcc, QString());
        // A decoded seed hashes like the original, so it lands in the same place in a QSet or
        // QHash.
        QCOMPARE(qHash(seed), qHash(*ComposeSeed::fromJson(json)));
    }

    void customTabJson()
    {
        const QByteArray stored = "[{\"id\":\"A1\",\"name\":\"Receipts\",\"query\":\"from:shop\",\"extra\":1}]";
        // Keys other than id, name and query are ignored.
        QCOMPARE(CustomTab::decode(stored),
                 (QList<CustomTab>{{QStringLiteral("A1"), QStringLiteral("Receipts"), QStringLiteral("from:shop")}}));
        // A tab without its query rejects the whole text.
        QVERIFY(!CustomTab::decode("[{\"id\":\"A1\",\"name\":\"Receipts\"}]"));
        // One bad element, here a numeric query, rejects the whole list, not only that tab.
        QVERIFY(!CustomTab::decode("[{\"id\":\"A1\",\"name\":\"R\",\"query\":\"q\"},{\"id\":\"B\",\"name\":\"S\",\"query\":3}]"));
        QVERIFY(!CustomTab::decode("not json"));
        const QList<CustomTab> tabs = {{QStringLiteral("A"), QStringLiteral("x"), QStringLiteral("y")}};
        // decode accepts what encode writes and gives back the same tabs.
        QCOMPARE(CustomTab::decode(CustomTab::encode(tabs)), tabs);
    }

    void toastsAreDistinct()
    {
        const Toast a(QStringLiteral("Done"), Toast::Action::none(), 2);
        const Toast b(QStringLiteral("Done"), Toast::Action::none(), 2);
        // Toasts built from identical arguments still differ, so equality is not decided by text,
        // action and number alone; a toast still equals itself.
        QVERIFY(a != b);
        QCOMPARE(a, a);
        // Both arguments of undoInvite take part in comparing actions.
        QVERIFY(Toast::Action::undoInvite(1, 2) != Toast::Action::undoInvite(1, 3));
    }

    void listFilterHashing()
    {
        QCOMPARE(ListFilter::custom(QStringLiteral("T")), ListFilter::custom(QStringLiteral("T")));
        // Equal custom filters hash equally under the same seed.
        QCOMPARE(qHash(ListFilter::custom(QStringLiteral("T")), 7), qHash(ListFilter::custom(QStringLiteral("T")), 7));
        QVERIFY(ListFilter::custom(QStringLiteral("T")) != ListFilter::custom(QStringLiteral("U")));
        // The case takes part, not only the text: a custom tab named "primary" is not the built-in
        // primary filter.
        QVERIFY(ListFilter::custom(QStringLiteral("primary")) != ListFilter::primary());
        QSet<ListFilter> filters = {ListFilter::all(), ListFilter::primary(), ListFilter::updates(),
                                    ListFilter::promotions(), ListFilter::social(), ListFilter::unread(),
                                    ListFilter::custom(QStringLiteral("T"))};
        filters.insert(ListFilter::custom(QStringLiteral("T")));
        // Six built-in filters plus one custom: inserting the duplicate custom filter adds
        // nothing.
        QCOMPARE(filters.size(), 7);
        // The case's number feeds the hash first.
        QtPrivate::QHashCombine combine;
        // Unread carries no text, so its hash is the single step combine(seed 3, case number 5).
        QCOMPARE(qHash(ListFilter::unread(), 3), combine(size_t(3), 5));
    }

    void snoozeChoices_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QStringList>("offered");
        // 2025-01-01 is a Wednesday.
        const auto at = [](int day, int hour, int minute) {
            return QDateTime(QDate(2025, 1, day), QTime(hour, minute), Qt::LocalTime);
        };
        // Wednesday before 16:00 gets all four: this evening 18:00, tomorrow 09:00, Saturday 09:00
        // and next Monday 09:00.
        QTest::newRow("Wed 15:59") << at(1, 15, 59)
                                   << QStringList{"evening 2025-01-01 18:00", "tomorrow 2025-01-02 09:00",
                                                  "weekend 2025-01-04 09:00", "nextweek 2025-01-06 09:00"};
        // At Friday 16:00 neither evening nor weekend is offered; tomorrow already lands on
        // Saturday 09:00.
        QTest::newRow("Fri 16:00") << at(3, 16, 0)
                                   << QStringList{"tomorrow 2025-01-04 09:00", "nextweek 2025-01-06 09:00"};
        // On a Monday "nextweek" is the Monday seven days on, never today.
        QTest::newRow("Mon 10:00") << at(6, 10, 0)
                                   << QStringList{"evening 2025-01-06 18:00", "tomorrow 2025-01-07 09:00",
                                                  "weekend 2025-01-11 09:00", "nextweek 2025-01-13 09:00"};
        // On a Sunday "tomorrow" and "nextweek" fall on the same Monday and both are kept, while
        // the weekend moves to the following Saturday.
        QTest::newRow("Sun 10:00") << at(5, 10, 0)
                                   << QStringList{"evening 2025-01-05 18:00", "tomorrow 2025-01-06 09:00",
                                                  "weekend 2025-01-11 09:00", "nextweek 2025-01-06 09:00"};
        // Saturday offers no weekend choice.
        QTest::newRow("Sat 09:00") << at(4, 9, 0)
                                   << QStringList{"evening 2025-01-04 18:00", "tomorrow 2025-01-05 09:00",
                                                  "nextweek 2025-01-06 09:00"};
    }
    void snoozeChoices()
    {
        QFETCH(QDateTime, now);
        QFETCH(QStringList, offered);
        QStringList got;
        // Each option becomes "id date", so ids, order and dates are checked in one comparison.
        for (const SnoozeOption &option : SnoozeOption::standard(now))
            got.append(option.id + QLatin1Char(' ') + option.date.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        QCOMPARE(got, offered);
        const QList<SnoozeOption> options = SnoozeOption::standard(now);
        for (const SnoozeOption &option : options) {
            // Any id other than the first three must carry the "Next week" title.
            const QString expected = option.id == QLatin1String("evening")    ? QStringLiteral("This evening")
                                     : option.id == QLatin1String("tomorrow") ? QStringLiteral("Tomorrow morning")
                                     : option.id == QLatin1String("weekend")  ? QStringLiteral("This weekend")
                                                                               : QStringLiteral("Next week");
            QCOMPARE(option.title, expected);
        }
    }

    void themeWords()
    {
        QCOMPARE(AccentTheme::fromWord(QStringLiteral("Blue")), std::nullopt); // titles are not words
        // Only the lower-case word is recognised.
        QCOMPARE(AccentTheme::fromWord(QStringLiteral("blue")), AccentTheme::blue);
        QCOMPARE(AccentTheme::title(AccentTheme::graphite), QStringLiteral("Graphite"));
        QCOMPARE(AccentTheme::color(AccentTheme::coral), DuzaZiver::colorFromHex(QStringLiteral("#FF5C39")));
        QCOMPARE(WindowLayout::title(WindowLayout::stacked), QStringLiteral("Reader Below"));
        QCOMPARE(ListDensity::avatar(ListDensity::roomy), 38);
        QCOMPARE(ListDensity::rowPadding(ListDensity::compact), 4);
        // QColor::name gives lower-case hex, hence the lower-case expectation.
        QCOMPARE(Brand::ink().name(), QStringLiteral("#16161a"));
    }

    // Light and dark force a palette; system asks the desktop.
    void appearance_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("desktop");
        QTest::addColumn<bool>("dark");
        // For light and dark the stored word wins over the desktop.
        QTest::newRow("dark") << "dark" << int(DesktopColorScheme::Scheme::light) << true;
        QTest::newRow("light") << "light" << int(DesktopColorScheme::Scheme::dark) << false;
        QTest::newRow("system, desktop dark") << "system" << int(DesktopColorScheme::Scheme::dark) << true;
        QTest::newRow("system, desktop light") << "system" << int(DesktopColorScheme::Scheme::light) << false;
        // An unknown desktop scheme gives the light palette.
        QTest::newRow("system, desktop unknown") << "system" << int(DesktopColorScheme::Scheme::unknown) << false;
        // Words are matched by case, so "Dark" is unrecognised, counts as system and follows the
        // dark desktop.
        QTest::newRow("unrecognised is system") << "Dark" << int(DesktopColorScheme::Scheme::dark) << true;
    }
    void appearance()
    {
        QFETCH(QString, stored);
        QFETCH(int, desktop);
        // The fake returns the row's scheme, so the result does not depend on the desktop the test
        // runs on.
        struct FakeDesktop final : DesktopColorScheme {
            Scheme value = Scheme::unknown;
            Scheme scheme() const override { return value; }
        } fake;
        fake.value = DesktopColorScheme::Scheme(desktop);
        // A fresh directory, so the preferences file starts empty and is removed afterwards.
        QTemporaryDir dir;
        Preferences preferences(dir.filePath(QStringLiteral("p.conf")));
        preferences.setValue(QStringLiteral("themeAppearance"), stored);
        // apply sets the application-wide palette, which is why the checks read
        // QApplication::palette.
        AppearanceMode::apply(preferences, &fake);
        // Lightness runs 0 to 255: dark means a window below 128 with text above it, light means
        // neither holds.
        QTEST(QApplication::palette().color(QPalette::Window).lightness() < 128, "dark");
        QTEST(QApplication::palette().color(QPalette::WindowText).lightness() > 128, "dark");
    }
};

QTEST_MAIN(ModelValuesTest)
#include "tst_model_values.moc"
