/*
 * Pins down SeededGenerator's behaviour: the first raw output of each fixed seed, how a bounded
 * draw maps raw outputs into [0, n), and how a unit double is formed. Several tests step a second
 * generator with the same seed through plain next() calls and then compare state. That shows
 * exactly how many raw outputs each draw used.
 */
#include "Records/SeededGenerator.h"

#include <QTest>

using namespace Velk;

class SeededGeneratorTest : public QObject {
    Q_OBJECT

private slots:
    // Exact first outputs fix the whole sequence, so any change to seeding or to the step function
    // fails here.
    void firstOutputsOfTheFixedSeeds()
    {
        SeededGenerator history(SeededGenerator::historySeed);
        QCOMPARE(history.next(), Q_UINT64_C(0x28EFE333B266F103));
        SeededGenerator synthetic(SeededGenerator::syntheticSeed);
        QCOMPARE(synthetic.next(), Q_UINT64_C(0x044C3CD7F43C661C));
    }

    void powerOfTwoBoundTakesTheTopBits()
    {
        // The history's first day draws random(8) first: the top three bits of 0x28EF...
        SeededGenerator g(SeededGenerator::historySeed);
        QCOMPARE(g.next(8), Q_UINT64_C(1));
        SeededGenerator raw(SeededGenerator::historySeed);
        raw.next();
        // Equal state means the power-of-two draw used exactly one raw output.
        QCOMPARE(g.state, raw.state);
    }

    void boundedDrawStaysInRange_data()
    {
        QTest::addColumn<quint64>("bound");
        QTest::newRow("one") << quint64(1);
        QTest::newRow("three") << quint64(3);
        QTest::newRow("odd size") << quint64(56001);
        QTest::newRow("just above half of 2^64") << (quint64(1) << 63) + 1;
        QTest::newRow("largest") << ~quint64(0);
    }

    void boundedDrawStaysInRange()
    {
        QFETCH(quint64, bound);
        SeededGenerator g(12345);
        for (int i = 0; i < 2000; ++i)
            QVERIFY(g.next(bound) < bound);
        SeededGenerator one(99);
        QCOMPARE(one.next(1), quint64(0));
    }

    void rejectedDrawsConsumeOutputs()
    {
        // With n just above 2^63 about half of the raw outputs fall in the biased
        // region; each must be thrown away and replaced by the next output.
        const quint64 n = (quint64(1) << 63) + 1;
        // Rejection threshold is 2^64 mod n, computed in unsigned 64-bit arithmetic: for n = 2^63
        // + 1 it is 2^63 - 1.
        const quint64 threshold = (0 - n) % n;
        SeededGenerator g(7);
        SeededGenerator raw(7);
        int rejected = 0;
        for (int i = 0; i < 200; ++i) {
            const quint64 drawn = g.next(n);
            for (;;) {
                // The bounded result is the high word of the 128-bit product of raw output and n;
                // the low word decides whether it is kept.
                const unsigned __int128 p = static_cast<unsigned __int128>(raw.next()) * n;
                if (static_cast<quint64>(p) >= threshold) {
                    QCOMPARE(drawn, static_cast<quint64>(p >> 64));
                    break;
                }
                ++rejected;
            }
            QCOMPARE(g.state, raw.state);
        }
        QVERIFY(rejected > 0);
    }

    void unitDoubleIsBelowOne()
    {
        SeededGenerator g(SeededGenerator::syntheticSeed);
        SeededGenerator raw(SeededGenerator::syntheticSeed);
        const double first = g.nextUnit();
        // The low 53 bits are divided by 2^53, so the largest possible value is (2^53 - 1) / 2^53,
        // which is below 1.
        QCOMPARE(first, double(raw.next() & ((quint64(1) << 53) - 1)) / 9007199254740992.0);
        for (int i = 0; i < 1000; ++i) {
            const double u = g.nextUnit();
            QVERIFY(u >= 0.0 && u < 1.0);
        }
    }
};

QTEST_GUILESS_MAIN(SeededGeneratorTest)
#include "tst_seededgenerator.moc"
