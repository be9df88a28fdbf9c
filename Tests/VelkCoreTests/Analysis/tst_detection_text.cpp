/*
 * Tests the text helpers in Detection. plainText turns HTML into lines, snippet makes a one-line
 * preview, strippingQuotes keeps only the new part of a reply, and characterCount and
 * firstCharacters count grapheme clusters. Besides the tables, there are slots that feed very
 * large or awkward inputs to every analysis function and time each call, and one that checks
 * characterCount against QTextBoundaryFinder for each BMP code unit.
 */
#include "Analysis/Detection.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <functional>

using namespace Velk;

#include "LineEnds.h"

class DetectionTextTest : public QObject {
    Q_OBJECT
private slots:
    // plainText drops tags and the contents of head, script, style, noscript and template. It
    // turns block tags and br into line breaks and decodes each character reference once. It
    // collapses whitespace runs to one blank and keeps at most one empty line in a row. A "<"
    // opens a tag even before a blank, unless a combining mark sits on it, and an unclosed tag or
    // comment ends the output.
    void plainText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("two paragraphs") << "<p>one</p><p>two</p>" << "one\ntwo";
        QTest::newRow("two br tags") << "one<br><br/>two" << "one\ntwo";
        // The breaks from the div and from the decoded &#10; references reduce to a single empty
        // line between a and b.
        QTest::newRow("blank lines collapse to one") << "a<div>&#10;</div>&#10;&#10;b" << "a\n\nb";
        QTest::newRow("skipped elements") << "<head><title>T</title><style>p{}</style></head>"
                                             "<script>x()</script><noscript>n</noscript><template>t</template>body"
                                          << "body";
        QTest::newRow("closing tag of another name inside a skipped element")
            << "<script>a</p>b</script>c" << "c";
        QTest::newRow("self-closed script skips nothing") << "<script/>shown" << "shown";
        QTest::newRow("unterminated tag drops the rest") << "kept <b class=x" << "kept";
        QTest::newRow("unterminated comment drops the rest") << "kept<!-- never closed <p>gone" << "kept";
        QTest::newRow("comment with a tag inside") << "a<!-- <p> x -->b" << "ab";
        QTest::newRow("shortest comment") << "a<!-->b" << "ab";
        QTest::newRow("doctype and xml declaration") << "<?xml version=\"1.0\"?><!DOCTYPE html>x" << "x";
        // Decoding happens once, so &amp;lt; gives the text &lt; rather than "<".
        QTest::newRow("one pass of decoding") << "&amp;lt;" << "&lt;";
        QTest::newRow("names are case-sensitive") << "&AMP;" << "&AMP;";
        QTest::newRow("decimal and hex") << "&#65;&#x41;&#X41;" << "AAA";
        // These references name a surrogate, a value beyond U+10FFFF, or a number too large for 32
        // bits, and each stays as written.
        QTest::newRow("surrogate stays") << "&#xD800;" << "&#xD800;";
        QTest::newRow("beyond unicode stays") << "&#x110000;" << "&#x110000;";
        QTest::newRow("largest hex number stays") << "&#xFFFFFFFF;" << "&#xFFFFFFFF;";
        // With an eleven-letter name, the ";" lies too far from the "&" for the reference to be
        // decoded.
        QTest::newRow("semicolon too far") << "&abcdefghijk;" << "&abcdefghijk;";
        QTest::newRow("empty name") << "&; &#;" << "&; &#;";
        // &nbsp; becomes a plain blank that is not collapsed between words but is trimmed at line
        // ends.
        QTest::newRow("nbsp between words kept") << "a&nbsp;&nbsp;b" << "a  b";
        QTest::newRow("nbsp at line ends removed") << "&nbsp;&nbsp;a&nbsp;" << "a";
        QTest::newRow("zero-width entities vanish") << "a&zwnj;&shy;b" << "ab";
        QTest::newRow("typographic entities") << "&ldquo;x&rdquo;&hellip;&euro;" << "\u201Cx\u201D\u2026\u20AC";
        QTest::newRow("whitespace runs become one blank") << "a \t\n\r\n  b" << "a b";
        // A literal U+00A0 is not collapsed here; it passes through unchanged, unlike the entity.
        QTest::newRow("no-break space character kept") << "a\u00A0\u00A0b" << "a\u00A0\u00A0b";
        QTest::newRow("less-than starts a tag") << "1 < 2 and 3 > 2" << "1 2";
        // The tag ends at the first ">" even inside quotes, so the rest of the attribute shows as
        // text.
        QTest::newRow("greater-than in a quoted attribute") << "<a title=\"x>y\">z</a>" << "y\">z";
        QTest::newRow("uppercase block tags") << "<P>a</P><DIV>b</DIV>" << "a\nb";
        QTest::newRow("a tag name with digits only") << "a<h1>b</h1>c" << "a\nb\nc";
        QTest::newRow("combining mark on the less-than sign") << "a<\u0301b" << "a<\u0301b";
    }
    void plainText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(Detection::plainText(html), text);
    }

    void plainTextKeepsCrLfInsideALine()
    {
        // CR LF reaches the output only through a reference; it is one character, not a line break.
        QCOMPARE(Detection::plainText(u"a&#13;&#10;&nbsp;b"_qs), u"a\r\n b"_qs);
    }

    // Large inputs that stress nesting, unfinished references, one long line, combining marks and
    // unclosed "<". Each must return output no longer than its input.
    void plainTextOfHostileInput_data()
    {
        QTest::addColumn<QString>("html");
        QTest::newRow("nested tags") << QString(u"<div>"_qs).repeated(200000);
        QTest::newRow("unterminated entities") << QString(u"&amp"_qs).repeated(250000);
        QTest::newRow("huge line") << QString(1000000, u'x');
        QTest::newRow("combining marks") << QString(u"a\u0301<\u0301&\u0301"_qs).repeated(100000);
        QTest::newRow("open tags without end") << QString(u"<"_qs).repeated(500000);
    }
    void plainTextOfHostileInput()
    {
        QFETCH(QString, html);
        const QString text = Detection::plainText(html);
        QVERIFY(text.size() <= html.size());
    }

    // snippet works on the text without quotes, reply header and signature, or on the whole text
    // if that leaves nothing. It removes zero-width characters and soft hyphens and collapses all
    // whitespace, U+00A0 included, to one blank. It then cuts to `limit` grapheme clusters and
    // trims the end.
    void snippet_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("snippet");
        QTest::newRow("empty") << "" << 180 << "";
        QTest::newRow("whitespace collapses") << "  Hello,\n\n  world\t!  " << 180 << "Hello, world !";
        QTest::newRow("only quotes uses the whole text") << "> a\n> b" << 180 << "> a > b";
        QTest::newRow("reply drops the quote") << "Sure.\nOn Mon, Ann wrote:\n> question" << 180 << "Sure.";
        QTest::newRow("cut at the limit") << "abcdefghij" << 4 << "abcd";
        QTest::newRow("cut after a blank trims it") << "abc defg" << 4 << "abc";
        QTest::newRow("zero-width spaces vanish") << "a\u200Bb \u200B c\uFEFF\u00ADd" << 180 << "ab cd";
        // The two zero-width spaces are dropped before counting, so a limit of 2 gives "ab".
        QTest::newRow("invisible characters are not counted") << "\u200B\u200Babc" << 2 << "ab";
        QTest::newRow("grapheme clusters count once") << "e\u0301e\u0301e\u0301" << 2 << "e\u0301e\u0301";
        QTest::newRow("emoji with joiners counts once")
            << "\U0001F469\u200D\U0001F469\u200D\U0001F467x" << 1 << "\U0001F469\u200D\U0001F469\u200D\U0001F467";
        QTest::newRow("no-break space is whitespace") << "a\u00A0\u00A0b" << 180 << "a b";
        QTest::newRow("limit of zero") << "abc" << 0 << "";
    }
    void snippet()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, snippet);
        QCOMPARE(Detection::snippet(text, limit), snippet);
        for (const QString &end : lineEnds())
            QCOMPARE(Detection::snippet(withLineEnds(text, end), limit), snippet);
    }

    void snippetOfLongTextHasExactlyLimitCharacters()
    {
        const QString text = QString(u"word "_qs).repeated(100) + u"end"_qs;
        const QString result = Detection::snippet(text, 180);
        // 180 characters ending in a blank: the trim leaves 179.
        QCOMPARE(result.size(), 179);
        // The extra "x" shifts the cut by one, so the 180th character is the "d" of a word.
        // Nothing is trimmed and the snippet keeps all 180.
        QCOMPARE(Detection::snippet(u"x"_qs + text, 180).size(), 180);
    }

    // strippingQuotes drops lines that start with ">" after any indent. It stops at the first line
    // that is a capitalised "On ... wrote:" header, a signature separator, an Original Message
    // line or an underscore rule. Output lines are joined with LF.
    void strippingQuotes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("quoted lines dropped, indented too") << "new\n> old\n   > older\nmore" << "new\nmore";
        QTest::newRow("reply header ends the text") << "Yes.\nOn Tue, 1 Jan 2030, Bob wrote:\nold" << "Yes.";
        QTest::newRow("reply header in lower case does not") << "Yes.\non tue, bob wrote:\nold"
                                                            << "Yes.\non tue, bob wrote:\nold";
        QTest::newRow("signature separator") << "Body\n-- \nSig" << "Body";
        QTest::newRow("original message") << "Body\n-----Original Message-----\nFrom: x" << "Body";
        QTest::newRow("underscore rule") << "Body\n________________________________\nFrom: x" << "Body";
        // "--" on a line of its own counts as a separator even without the trailing blank.
        QTest::newRow("stop marker first gives empty") << "--\nbody" << "";
        QTest::newRow("kept lines are not trimmed") << "  a  \n b" << "a  \n b";
        // CR followed by ">" is a CR line end and then a quoted line, not half of a CR LF pair.
        QTest::newRow("CR LF split by a quote mark is two ends") << "a\r>b\nc" << "a\nc";
        QTest::newRow("two dashes inside a line") << "a -- b\nc" << "a -- b\nc";
        // A combining mark on the final colon makes the line fail the reply-header test.
        QTest::newRow("a mark on the colon is no marker") << "ok\nOn x wrote:\u0301" << "ok\nOn x wrote:\u0301";
    }
    void strippingQuotes()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        QCOMPARE(Detection::strippingQuotes(text), kept);
        for (const QString &end : lineEnds())
            QCOMPARE(Detection::strippingQuotes(withLineEnds(text, end)), kept);
    }

    void strippingQuotesReadsMixedLineEnds()
    {
        // CR LF, CR and LF mixed in one text each end a line. The empty line just before the
        // separator falls at the end of the result and is not kept.
        QCOMPARE(Detection::strippingQuotes(u"new\r\n> old\rmore\n> older\r\n\r\n-- \rsig"_qs), u"new\nmore"_qs);
        // An empty line between kept lines is kept.
        QCOMPARE(Detection::strippingQuotes(u"a\r\rb"_qs), u"a\n\nb"_qs);
    }

    // About 1 MB of text that normalisation finds hard, through every
    // analysis function: a linear one takes well under a second, a
    // quadratic one minutes; the limit leaves room for the sanitizers.
    void everyAnalysisTakesLongTextInLinearTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("decomposed letters on one line") << QString(u"e\u0301"_qs).repeated(500000);
        QTest::newRow("decomposed Vietnamese") << QString(u"Vie\u0323\u0302t "_qs).repeated(170000);
        QTest::newRow("combining marks alone") << QString(u"\u0301\u0323"_qs).repeated(500000);
        QTest::newRow("a quote marker before the marks") << u">"_qs + QString(u"\u0323\u0301"_qs).repeated(500000);
        QTest::newRow("a reply header around the marks")
            << u"On "_qs + QString(u"o\u0308"_qs).repeated(500000) + u" wrote:"_qs;
    }
    // Each function gets the row's text and must finish in under 10 seconds. A fresh timer per
    // call means a failure names the slow function.
    void everyAnalysisTakesLongTextInLinearTime()
    {
        QFETCH(QString, text);
        const QList<std::pair<const char *, std::function<void()>>> calls = {
            {"plainText", [&] { Detection::plainText(text); }},
            {"snippet", [&] { Detection::snippet(text, 180); }},
            {"strippingQuotes", [&] { Detection::strippingQuotes(text); }},
            {"signInCode", [&] { Detection::signInCode(text, text); }},
            {"asksQuestion", [&] { Detection::asksQuestion(text); }},
            {"parseInvite", [&] { Detection::parseInvite(text); }},
            {"strippingTrackers", [&] { Detection::strippingTrackers(text); }},
            {"hasRemoteImages", [&] { Detection::hasRemoteImages(text); }},
            {"cleanedLink", [&] { Detection::cleanedLink(QUrl(u"https://example.org/?a="_qs + text)); }},
            {"threadKey", [&] { Detection::threadKey(u"a"_qs, text, text, {text}, 1, 1); }},
            {"isBulk", [&] { Detection::isBulk(text, text, text, text, text); }},
            {"category", [&] { Detection::category(text, text, true, text, text); }},
            {"characterCount", [&] { Detection::characterCount(text); }},
        };
        for (const auto &[name, call] : calls) {
            QElapsedTimer timer;
            timer.start();
            call();
            QVERIFY2(timer.elapsed() < 10000, qPrintable(QStringLiteral("%1 took %2 ms").arg(QLatin1String(name)).arg(timer.elapsed())));
        }
    }

    void characterCountAgreesWithTheBoundaryFinder()
    {
        // Every BMP code unit, beside itself, a plain letter and a combining
        // mark: the shortcuts for common text must give the finder's answer.
        auto clusters = [](const QString &text) {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
            qsizetype count = 0;
            while (finder.toNextBoundary() > 0)
                ++count;
            return count;
        };
        // Covers U+0020 to U+FFFD, skipping surrogate code units, which cannot stand alone in a
        // QString compared cluster by cluster.
        for (char32_t c = 0x20; c <= 0xFFFD; ++c) {
            if (QChar::isSurrogate(c))
                continue;
            const QChar unit{char16_t(c)};
            // Places the unit beside itself, next to plain letters, before U+0301 and between CR
            // and LF, so several neighbour pairings are compared.
            const QString text = QString(u'a') + unit + unit + u'a' + unit + QChar(0x0301) + u'\r' + unit + u'\n';
            QCOMPARE(Detection::characterCount(text), clusters(text));
        }
    }

    // CR LF is one cluster, so the first two clusters of "a\r\nb" are "a\r\n". The two regional
    // indicators form one cluster, which makes the count 2.
    void firstCharactersCountsClusters()
    {
        QCOMPARE(Detection::firstCharacters(u"a\r\nb"_qs, 2), u"a\r\n"_qs);
        QCOMPARE(Detection::firstCharacters(u"e\u0301f"_qs, 1), u"e\u0301"_qs);
        QCOMPARE(Detection::characterCount(u"\U0001F1E9\U0001F1EAx"_qs), 2);
    }
};

QTEST_GUILESS_MAIN(DetectionTextTest)
#include "tst_detection_text.moc"
