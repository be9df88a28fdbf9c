// The texts the assistant sends and the rules it applies to answers: the
// transcript within its budget, the greeting's first name, the clean-up of
// suggested replies, the numbered emails of a question and the renumbered
// citations of its answer.

#include "Assistant/Assistant.h"

#include <QTest>

using namespace DuzaZiver;
using Velk::Account;
using Velk::MessageRecord;

namespace {

// Builds a record with only the fields the prompt code reads here; every message shares the
// subject "Lunch" unless given another, so the transcript header is the 16 characters "Subject:
// Lunch\n\n".
MessageRecord message(const QString &name, const QString &address, const QString &body,
                      const QString &subject = QStringLiteral("Lunch"))
{
    MessageRecord m;
    m.fromName = name;
    m.fromAddress = address;
    m.bodyText = body;
    m.subject = subject;
    return m;
}

QList<Account> ownAccounts()
{
    Account account;
    account.id = QStringLiteral("a");
    account.email = QStringLiteral("Me@Example.org");
    return {account};
}

// A string of count copies of c, for bodies whose length the budget rules are measured against.
QString repeated(QChar c, int count)
{
    return QString(count, c);
}

} // namespace

class AssistantPromptsTest : public QObject {
    Q_OBJECT

private slots:
    // Three 3000-character bodies from Ann, Bo and Cy. Rows pin both how many of the newest blocks
    // survive and the per-body cut, which switches between limits 10000 and 10001: 2200 up to
    // 10000, a higher cap above it, so the 3000-character bodies pass whole. Even a budget of 10
    // keeps the newest block rather than none.
    void transcriptBudget_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("kept"); // senders of the kept blocks, oldest first
        QTest::addColumn<int>("bodyLength");
        // With bodies cut to 2200, Bo's and Cy's blocks ("From: Bo\n" plus body, 2209 each) and
        // one 7-character separator after the 16-character header come to 4441, within 6000;
        // adding Ann's 2210-character block and another separator makes 6658, above it.
        QTest::newRow("6000: two newest, bodies cut at 2200") << 6000 << QStringList{"Bo", "Cy"} << 2200;
        // 3500 is below the 4441 that two blocks need, so only Cy's is left.
        QTest::newRow("3500: newest only") << 3500 << QStringList{"Cy"} << 2200;
        QTest::newRow("10000 still cuts at 2200") << 10000 << QStringList{"Ann", "Bo", "Cy"} << 2200;
        QTest::newRow("10001 cuts at 12000") << 10001 << QStringList{"Ann", "Bo", "Cy"} << 3000;
        QTest::newRow("a tiny budget keeps the newest") << 10 << QStringList{"Cy"} << 2200;
    }
    void transcriptBudget()
    {
        QFETCH(int, limit);
        QFETCH(QStringList, kept);
        QFETCH(int, bodyLength);
        const QList<MessageRecord> messages = {
            message(QStringLiteral("Ann"), QStringLiteral("ann@x.org"), repeated(QLatin1Char('a'), 3000)),
            message(QStringLiteral("Bo"), QStringLiteral("bo@x.org"), repeated(QLatin1Char('b'), 3000)),
            message(QStringLiteral("Cy"), QStringLiteral("cy@x.org"), repeated(QLatin1Char('c'), 3000)),
        };
        // No accounts are passed, so no sender is shown as "You".
        const QString text = Assistant::transcript(messages, {}, limit);
        QVERIFY(text.startsWith(QStringLiteral("Subject: Lunch\n\n")));
        // Drops the 16-character subject header and splits the rest at the separator, giving one
        // entry per kept message, oldest first.
        const QStringList blocks = text.mid(16).split(QStringLiteral("\n\n---\n\n"));
        QCOMPARE(blocks.size(), kept.size());
        for (int i = 0; i < blocks.size(); ++i) {
            QVERIFY(blocks[i].startsWith(QStringLiteral("From: ") + kept[i] + QLatin1Char('\n')));
            // The body is everything after the first line break, that is after the "From: name"
            // line; its length shows where the cut fell.
            QCOMPARE(blocks[i].size() - blocks[i].indexOf(QLatin1Char('\n')) - 1, bodyLength);
        }
    }

    void transcriptBlocks()
    {
        // Four cases in one transcript: the user's own message with no name, a reply whose quoted
        // tail starts at an "On … wrote:" line, a body made only of quoted lines, and an empty
        // body.
        const QList<MessageRecord> messages = {
            message(QString(), QStringLiteral("ME@example.ORG"), QStringLiteral("Noon?")),
            message(QStringLiteral("Bo Lind"), QStringLiteral("bo@x.org"),
                    QStringLiteral("Yes, noon.\n\nOn Mon, Me wrote:\n> Noon?")),
            message(QString(), QStringLiteral("cy@x.org"), QStringLiteral("> only a quote\n> here")),
            message(QString(), QStringLiteral("dee@x.org"), QString()),
        };
        // Expected: the user becomes "You"; Bo's reply loses the attribution line, the quote and
        // the blank line before them; Cy's all-quote body is kept whole rather than emptied; Dee,
        // with no name, is shown by address and keeps a "From:" line with nothing under it.
        QCOMPARE(Assistant::transcript(messages, ownAccounts(), 6000),
                 QStringLiteral("Subject: Lunch\n\nFrom: You\nNoon?\n\n---\n\nFrom: Bo Lind\nYes, noon.\n\n---\n\n"
                                "From: cy@x.org\n> only a quote\n> here\n\n---\n\nFrom: dee@x.org\n"));
        // With no messages the subject in the header is empty, but the header itself is still
        // written.
        QCOMPARE(Assistant::transcript({}, ownAccounts(), 6000), QStringLiteral("Subject: \n\n"));
    }

    void transcriptCountsCharactersAsSeen()
    {
        // Eleven flags of two code points each: 11 characters, 22 code points.
        const QString flags = QString::fromUtf8("\U0001F1EB\U0001F1F7").repeated(11);
        // Each flag is four UTF-16 units, so the body is 44 units long; a budget of 3500 leaves it
        // whole, and the end check shows that no flag was split or dropped.
        const QString text = Assistant::transcript({message(QStringLiteral("A"), QStringLiteral("a@x"), flags)}, {}, 3500);
        QVERIFY(text.endsWith(flags));
    }

    // The greeting takes the first word of the name of the last sender who is not the user; blanks
    // and tabs before or inside the name separate words. Without a name the whole address is used,
    // and with no other sender or only a blank name the word "there" comes back.
    void firstName_data()
    {
        QTest::addColumn<QList<MessageRecord>>("messages");
        QTest::addColumn<QString>("name");
        const MessageRecord own = message(QStringLiteral("Me"), QStringLiteral("me@example.org"), QString());
        QTest::newRow("leading blanks, two words")
            << QList<MessageRecord>{message(QStringLiteral("  Ann\tLee"), QStringLiteral("ann@x.org"), QString()), own}
            << QStringLiteral("Ann");
        QTest::newRow("no name: the address")
            << QList<MessageRecord>{message(QString(), QStringLiteral("bo@x.org"), QString())} << QStringLiteral("bo@x.org");
        // Cy, the latest sender other than the user, wins over the earlier Ann.
        QTest::newRow("the last other sender")
            << QList<MessageRecord>{message(QStringLiteral("Ann"), QStringLiteral("ann@x.org"), QString()),
                                    message(QStringLiteral("Cy Dunn"), QStringLiteral("cy@x.org"), QString()), own}
            << QStringLiteral("Cy");
        QTest::newRow("only the user") << QList<MessageRecord>{own} << QStringLiteral("there");
        QTest::newRow("empty list") << QList<MessageRecord>{} << QStringLiteral("there");
        QTest::newRow("blank name") << QList<MessageRecord>{message(QStringLiteral("   "), QStringLiteral("x@x"), QString())}
                                    << QStringLiteral("there");
    }
    void firstName()
    {
        QFETCH(QList<MessageRecord>, messages);
        QFETCH(QString, name);
        QCOMPARE(Assistant::firstName(messages, ownAccounts()), name);
    }

    // The exact lengths pin the instruction texts, so any change of wording shows up here and the
    // numbers have to follow it. With a name, the draft text names it three times and opens with
    // the "Hi Ann," greeting; with a date, the ask text names that date.
    void instructionLengths()
    {
        QCOMPARE(Assistant::summaryInstructions().size(), 495);
        QCOMPARE(Assistant::suggestionInstructions().size(), 575);
        QCOMPARE(Assistant::draftInstructions(QString()).size(), 119 + 45 + 19 + 254);
        const QString draft = Assistant::draftInstructions(QStringLiteral("Ann"));
        QCOMPARE(draft.count(QStringLiteral("Ann")), 3);
        QVERIFY(draft.contains(QStringLiteral("Start with \"Hi Ann,\" and answer what Ann asked.")));
        QCOMPARE(Assistant::askInstructions(QString()).size(), 437 + 92);
        QVERIFY(Assistant::askInstructions(QStringLiteral("NOW")).contains(QStringLiteral("Today is NOW. The email")));
    }

    // Suggested replies are cleaned line by line: list marks (digits with "." or ")", other
    // numerals, "-", "•", "*"), straight and curly quotes and surrounding blanks or tabs go, while
    // a number that belongs to the sentence stays. Lines left too short or too long are dropped,
    // and at most three are kept.
    void suggestionLines_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("numbered") << QStringLiteral("1. Sure thing, see you then\n2) Could we do Friday?\n3. Not this week")
                                  << QStringList{"Sure thing, see you then", "Could we do Friday?", "Not this week"};
        QTest::newRow("bullets and curly quotes")
            << QStringLiteral("- \u201CSounds great!\u201D\n\u2022 \"Maybe later.\"\n  * Let me check  ")
            << QStringList{"Sounds great!", "Maybe later.", "Let me check"};
        QTest::newRow("tabs are blanks") << QStringLiteral("1.\tSure thing\n\"Could we do Friday?\t\"")
                                         << QStringList{"Sure thing", "Could we do Friday?"};
        // Digits at the start stay when they are part of the text rather than a mark: the time
        // 8:30 here, and 2pm, 10 minutes and the decimal 2.5 in the rows below.
        QTest::newRow("a time at the front stays") << QStringLiteral("8:30 works for me")
                                                   << QStringList{"8:30 works for me"};
        QTest::newRow("a number in the sentence stays") << QStringLiteral("2pm is fine\n10 minutes late, sorry")
                                                        << QStringList{"2pm is fine", "10 minutes late, sorry"};
        // U+0663 is an Arabic-Indic digit and U+2162 a Roman numeral; both are stripped as marks
        // just like "1." and "2)".
        QTest::newRow("other numerals as list marks") << QStringLiteral("\u0663. Thanks a lot\n\u2162) Sure thing")
                                                      << QStringList{"Thanks a lot", "Sure thing"};
        QTest::newRow("a decimal stays") << QStringLiteral("2.5 hours works") << QStringList{"2.5 hours works"};
        // "Ok!" and "Yes" (3 characters after cleaning) and the blank line are dropped while "Fine
        // by me" is kept; 120 x's are dropped while 119 y's are kept, so 119 is the longest line
        // let through.
        QTest::newRow("too short or too long")
            << (QStringLiteral("1. Ok!\n\n- Yes\nFine by me\n") + repeated(QLatin1Char('x'), 120) + QStringLiteral("\n")
                + repeated(QLatin1Char('y'), 119))
            << QStringList{"Fine by me", repeated(QLatin1Char('y'), 119)};
        QTest::newRow("five give the first three") << QStringLiteral("One yes\nTwo no\nThree maybe\nFour later\nFive never")
                                                   << QStringList{"One yes", "Two no", "Three maybe"};
        // "12." leaves nothing after its mark and the pair of quotes nothing inside them, so both
        // lines drop and only the third is left.
        QTest::newRow("one usable") << QStringLiteral("12.\n\"\"\nOkay then") << QStringList{"Okay then"};
        QTest::newRow("nothing") << QString() << QStringList{};
    }
    void suggestionLines()
    {
        QFETCH(QString, answer);
        QFETCH(QStringList, lines);
        QCOMPARE(Assistant::suggestionLines(answer), lines);
    }

    void askPrompt()
    {
        // The user's own message: its quoted line is dropped and it is shown as "You". Dates are
        // passed through the given formatter, here "D" followed by the number.
        MessageRecord own = message(QString(), QStringLiteral("me@EXAMPLE.org"), QStringLiteral("Flight at 9.\n> old"),
                                    QStringLiteral("Trip"));
        own.date = 100;
        MessageRecord other = message(QString(), QStringLiteral("air@x.org"), repeated(QLatin1Char('z'), 900),
                                      QStringLiteral("Booking"));
        other.date = 200;
        // The question goes in as given, blanks included, and the emails are numbered from [1] in
        // the order passed; the 850 cuts the 900-character body to 850 characters.
        const QString prompt = Assistant::askPrompt(QStringLiteral("  When do I fly? "), {own, other}, ownAccounts(), 850,
                                                    [](double date) { return QStringLiteral("D%1").arg(date); });
        QCOMPARE(prompt, QStringLiteral("Question:   When do I fly? \n\nEmails:\n\n"
                                        "[1] From: You\nDate: D100\nSubject: Trip\nFlight at 9.\n\n---\n\n"
                                        "[2] From: air@x.org\nDate: D200\nSubject: Booking\n")
                             + repeated(QLatin1Char('z'), 850));
        // The fixed answer for when there is no mail to search.
        QVERIFY(Assistant::noMailAnswer().startsWith(QStringLiteral("I could not find any mail on this computer")));
    }

    // Candidates are numbered 1 to 5. The answer keeps, as sources, the cited candidates in
    // candidate order, and rewrites each citation to its position among them; only a bare number
    // from 1 to 5 in brackets counts as a citation.
    void citations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("renumbered");
        QTest::addColumn<QList<int>>("sources"); // candidate numbers
        // Cited 3 and 1: the sources are ordered 1, 3, not by first citation, so every [3] becomes
        // [2] and [1] stays.
        QTest::newRow("3 then 1") << QStringLiteral("At 9 [3], gate B [1]. Again [3].")
                                  << QStringLiteral("At 9 [2], gate B [1]. Again [2].") << QList<int>{1, 3};
        QTest::newRow("none cited") << QStringLiteral("No idea.") << QStringLiteral("No idea.")
                                    << QList<int>{1, 2, 3, 4, 5};
        QTest::newRow("only a number above N") << QStringLiteral("See [7].") << QStringLiteral("See [7].")
                                               << QList<int>{1, 2, 3, 4, 5};
        // [10] and [11] are above 5 and must not be read as [1] followed by a digit; only [2] is
        // cited, and it becomes [1].
        QTest::newRow("10 and 11 are not 1") << QStringLiteral("See [10] and [11], [2].")
                                             << QStringLiteral("See [10] and [11], [1].") << QList<int>{2};
        QTest::newRow("ranges are not citations") << QStringLiteral("See [1-2] and [4,5] but [5].")
                                                  << QStringLiteral("See [1-2] and [4,5] but [1].") << QList<int>{5};
        // Both cited, sources 1, 2: [2] stays [2] and [1] stays [1]; each citation is rewritten
        // once and never passed through a second replacement.
        QTest::newRow("no swap through a later replacement") << QStringLiteral("[2] [1]")
                                                             << QStringLiteral("[2] [1]") << QList<int>{1, 2};
        QTest::newRow("a written [#1] is not a citation") << QStringLiteral("[#1] and [2]")
                                                          << QStringLiteral("[#1] and [1]") << QList<int>{2};
        QTest::newRow("shifts down") << QStringLiteral("[4] then [5]") << QStringLiteral("[1] then [2]")
                                     << QList<int>{4, 5};
    }
    void citations()
    {
        QFETCH(QString, text);
        QFETCH(QString, renumbered);
        QFETCH(QList<int>, sources);
        QList<MessageRecord> candidates;
        // Ids 1 to 5, so that a candidate's number equals its id, which the sources check reads
        // back.
        for (int i = 1; i <= 5; ++i) {
            MessageRecord m;
            m.id = i;
            candidates.append(m);
        }
        const Assistant::Answer answer = Assistant::withCitations(text, candidates, AIProvider::claude);
        QCOMPARE(answer.text, renumbered);
        QList<int> got;
        for (const MessageRecord &m : answer.sources)
            got.append(int(*m.id));
        QCOMPARE(got, sources);
        QCOMPARE(answer.provider, AIProvider::claude);
    }

    // Only the exact lower-case word "claude" picks that provider; other text, "Claude" and empty
    // included, falls back to apple. An unknown model word gives opus from fromStored but no value
    // from fromWord.
    void stored_words()
    {
        QCOMPARE(AIProvider::fromStored(QStringLiteral("claude")), AIProvider::claude);
        QCOMPARE(AIProvider::fromStored(QStringLiteral("Claude")), AIProvider::apple);
        QCOMPARE(AIProvider::fromStored(QString()), AIProvider::apple);
        QCOMPARE(ClaudeModel::fromStored(QStringLiteral("claude-haiku-5-5")), ClaudeModel::haiku);
        QCOMPARE(ClaudeModel::fromStored(QStringLiteral("claude-sonnet-5-5")), ClaudeModel::sonnet);
        QCOMPARE(ClaudeModel::fromStored(QStringLiteral("gpt")), ClaudeModel::opus);
        QCOMPARE(ClaudeModel::fromWord(QStringLiteral("gpt")), std::nullopt);
    }
};

// Runs without a GUI application; the prompt functions need no widgets.
QTEST_GUILESS_MAIN(AssistantPromptsTest)
#include "tst_assistant_prompts.moc"
