/*
 * Tests two text detectors: signInCode, which picks the one-time code nearest a context word, and
 * asksQuestion, which decides whether the new part of a message asks something. Each table row
 * runs once as written with LF. It then runs again with CR LF and with CR alone, using the helpers
 * from LineEnds.h, so each case also checks that line ends change nothing.
 */
#include "Analysis/Detection.h"

#include <QTest>

using namespace Velk;

#include "LineEnds.h"

class DetectionCodesTest : public QObject {
    Q_OBJECT
private slots:
    // A candidate must stand alone: not glued to a word, not part of an amount, and not after "#",
    // "/" or "@". It is either a run of digits or upper-case letters and digits, optionally in
    // groups joined by a blank or hyphen. In these rows it is four to eight characters long. The
    // years 1990 to 2100 are skipped. A candidate needs a context word in the subject or text near
    // it.
    void signInCode_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        QTest::newRow("empty") << "" << "" << "";
        QTest::newRow("code on a line of its own") << "Sign-in" << "Your code:\n\n482913\n\nThanks" << "482913";
        QTest::newRow("code on the first line") << "Your verification code" << "482913\nIt expires soon." << "482913";
        QTest::newRow("no context word") << "Hello" << "Meet at 482913 Main St" << "";
        // The only context word is in the subject, and the number starts 201 characters into the
        // text. This row expects that distance to be too far.
        QTest::newRow("too far from every word")
            << "Your code" << QString(200, u'x') + u" 482913"_qs << "";
        QTest::newRow("two groups with a blank") << "Sign in" << "Use 123 456 to continue." << "123 456";
        QTest::newRow("letters and digits with a hyphen") << "Login" << "Code: ABC-123." << "ABC-123";
        QTest::newRow("lower-case letters do not match") << "Login" << "Code abc-123 here" << "";
        // Years from 1990 through 2100, both ends included, are never taken as codes. One year
        // outside either end is.
        QTest::newRow("a year is not a code") << "" << "code 2024" << "";
        QTest::newRow("first year of the range") << "" << "code 1990" << "";
        QTest::newRow("last year of the range") << "" << "code 2100" << "";
        QTest::newRow("1989 is a code") << "" << "code 1989" << "1989";
        QTest::newRow("2101 is a code") << "" << "code 2101" << "2101";
        QTest::newRow("three digits are too short") << "" << "code 123" << "";
        QTest::newRow("amount") << "" << "code 1234.56" << "";
        QTest::newRow("decimal comma") << "" << "code 1234,56" << "";
        QTest::newRow("after a hash") << "" << "order code #123456" << "";
        QTest::newRow("after a slash") << "" << "code 12/123456" << "";
        QTest::newRow("after an at sign") << "" << "code @123456" << "";
        QTest::newRow("glued to a word") << "" << "code a123456" << "";
        QTest::newRow("end of a sentence") << "" << "Your code is 123456." << "123456";
        // "1111" and "2222" are each one blank away from "code", and on a tie the earlier
        // candidate wins.
        QTest::newRow("equal distance: the earlier wins") << "" << "1111 code 2222" << "1111";
        // 4444 sits two blanks after its "code", 5555 only one. The smaller gap wins even though
        // it comes later.
        QTest::newRow("nearest wins") << "" << "code  4444 .................... code 5555" << "5555";
        QTest::newRow("context word in another script") << "" << "\u9A8C\u8BC1\u7801 774411" << "774411";
        QTest::newRow("context word in capitals") << "" << "VERIFICATION: 998877" << "998877";
        QTest::newRow("too long a number") << "" << "code 123456789" << "";
    }
    void signInCode()
    {
        QFETCH(QString, subject);
        QFETCH(QString, text);
        QFETCH(QString, code);
        QCOMPARE(Detection::signInCode(subject, text), code);
        for (const QString &end : lineEnds())
            QCOMPARE(Detection::signInCode(subject, withLineEnds(text, end)), code);
    }

    // Only the first 1500 grapheme clusters of the text are read. In `late` the digits occupy
    // clusters 1502 to 1507, past the limit. In `early` the whole text is 1492 clusters long.
    void signInCodeReadsOnly1500Characters()
    {
        // The context word sits right before the code, but both lie past the limit.
        const QString late = QString(1495, u'x') + u" code 654321"_qs;
        QCOMPARE(Detection::signInCode(u"Hello"_qs, late), QString());
        const QString early = QString(1480, u'x') + u" code 654321"_qs;
        QCOMPARE(Detection::signInCode(u"Hello"_qs, early), u"654321"_qs);
        // Clusters, not code units, are counted.
        const QString marked = QString(u"e\u0301"_qs).repeated(1480) + u" code 654321"_qs;
        // These 1480 clusters take 2960 code units, so counting code units would cut the text well
        // before the code.
        QCOMPARE(Detection::signInCode(u"Hello"_qs, marked), u"654321"_qs);
    }

    // The detector looks for "?", the full-width question mark, or a question phrase matched in
    // any case and even inside other words. Only the new part of the text counts: quoted lines,
    // and everything from a reply header or signature separator on, are ignored. If that leaves
    // nothing, the whole text is read instead.
    void asksQuestion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("asks");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("question mark") << "Is it done?" << true;
        QTest::newRow("full-width question mark") << "\u5B8C\u6210\u4E86\u5417\uFF1F" << true;
        QTest::newRow("phrase in any case") << "LET ME KNOW by Friday." << true;
        // "Pecan you" still matches because phrases need no word boundary around them.
        QTest::newRow("no word boundaries") << "Pecan you like." << true;
        // Case-insensitive matching reaches beyond ASCII, so an upper-case phrase with an umlaut
        // still matches.
        QTest::newRow("German phrase") << "K\u00D6NNTEN SIE das pr\u00FCfen." << true;
        QTest::newRow("statement") << "Thanks, all done." << false;
        QTest::newRow("question only in quotes") << "Thanks.\n> Can you send it?\n> ok" << false;
        QTest::newRow("question under the reply header") << "Done.\nOn Mon, Ann wrote:\nReady?" << false;
        QTest::newRow("question in the signature") << "Done.\n--\nNeed help?" << false;
        QTest::newRow("only quotes: the whole text counts") << "> Ready?" << true;
        // The "?" is the 4001st character, which lies beyond what the detector reads.
        QTest::newRow("question after 4000 characters") << QString(4000, u'a') + u"?"_qs << false;
    }
    void asksQuestion()
    {
        QFETCH(QString, text);
        QFETCH(bool, asks);
        QCOMPARE(Detection::asksQuestion(text), asks);
        for (const QString &end : lineEnds())
            QCOMPARE(Detection::asksQuestion(withLineEnds(text, end)), asks);
    }
};

QTEST_GUILESS_MAIN(DetectionCodesTest)
#include "tst_detection_codes.moc"
