/*
 * Pure functions of size, step and time give the tour's backdrop blobs, envelope ring, flow dots,
 * progress dots, account status and texts. Timeline is an endless animation that throttles
 * repaints of an item to a fixed rate. KeysState is a value-type miniature inbox: perform edits
 * rows and selected in place and returns any notice, release and clearNote undo a press or a
 * notice only if it is still current, and restore refills from demoRows.
 */
#include "Onboarding/OnboardingMotion.h"

#include "Analysis/Detection.h"

#include <QGraphicsItem>
#include <QLocale>

#include <cmath>

namespace DuzaZiver {

// ---- timelines

Timeline::Timeline(QGraphicsItem *item, int perSecond, QObject *parent, std::function<void()> beforeUpdate)
    : QAbstractAnimation(parent), m_item(item), m_beforeUpdate(std::move(beforeUpdate)), m_interval(1000 / perSecond)
{
}

void Timeline::updateCurrentTime(int ms)
{
    // m_last starts far below zero, so the first tick always repaints. With 30 per second the
    // interval is 33 ms, so ticks at 0, 16 and 33 repaint at 0 and 33.
    if (ms - m_last < m_interval)
        return;
    m_last = ms;
    if (m_beforeUpdate)
        m_beforeUpdate();
    if (m_item)
        m_item->update();
}

// ---- pure functions

qreal contentScale(QSizeF size)
{
    // The smaller of width/900 and height/600, clamped to [1, 1.5]; e.g. 1350×1200 gives min(1.5,
    // 2) = 1.5.
    return std::min(1.5, std::max(1.0, std::min(size.width() / 900, size.height() / 600)));
}

std::array<QPointF, 3> blobCentres(QSizeF size, double step, double t)
{
    struct Blob {
        double x0, y0, phase, shift;
    };
    static constexpr Blob blobs[3] = {{0.30, 0.22, 0, 0.06}, {0.74, 0.30, 2.1, -0.03}, {0.52, 0.86, 4.0, -0.03}};
    std::array<QPointF, 3> centres;
    for (int i = 0; i < 3; ++i) {
        const Blob &b = blobs[i];
        // The step moves each blob sideways by shift of the width, and a slow wobble is added on
        // top; blob 0 at step 2 sits near 0.42 of the width.
        centres[i] = QPointF(size.width() * (b.x0 + b.shift * step + 0.07 * std::sin(0.13 * t + b.phase)),
                             size.height() * (b.y0 + 0.06 * std::cos(0.11 * t + b.phase)));
    }
    return centres;
}

Envelope envelopeAt(int i, double t, QPointF centre, double spread)
{
    static const char *const palette[6] = {"#3478F6", "#30B158", "#AF52DE", "#FF9F0A", "#00A6A6", "#E0457B"};
    // Even envelopes turn one way and odd ones the other, and the speed grows with i.
    const double s = i % 2 == 0 ? 1 : -1;
    const double a = 0.45 * i + s * t * (0.012 * i + 0.1);
    const double r = 108 + 13 * (i % 5) + 9 * std::sin(0.7 * t + i);
    const double k = spread;
    Envelope e;
    // Spread scales the radius; the 0.62 squashes the ring into an ellipse.
    e.centre = centre + QPointF(k * r * std::cos(a), k * r * std::sin(a) * 0.62);
    e.rotation = 0.22 * std::sin(0.6 * t + i);
    // Opacity runs from 0.55 to 0.95 with the sine of the angle.
    e.opacity = 0.55 + 0.4 * (0.5 + 0.5 * std::sin(a));
    const double w = 30 + 6 * std::sin(1.7 * i);
    e.size = QSizeF(w, 0.68 * w);
    e.dot = colorFromHex(QString::fromLatin1(palette[i % 6]));
    return e;
}

std::array<qreal, 3> flowDots(double t, qreal width)
{
    std::array<qreal, 3> xs;
    for (int i = 0; i < 3; ++i) {
        const double p = t * 0.42 + i / 3.0;
        // The fractional part loops each dot across in about 2.4 s, with the dots a third apart.
        // The range is 96 to width−96; with width 600, f = 0.5 gives 300.
        const double f = p - std::trunc(p);
        xs[i] = (width - 192) * f + 96;
    }
    return xs;
}

qreal dotWidth(int i, int step) { return i == step ? 26 : 8; }

// Passed dots are half white, later ones faint, and the current one full.
qreal dotOpacity(int i, int step) { return i < step ? 0.5 : i > step ? 0.16 : 1; }

QString statusLine(const Velk::Account &account, const StatusMap &statuses)
{
    const auto found = statuses.constFind(account.id);
    if (found == statuses.constEnd())
        return QStringLiteral("Connected");
    // An error wins over syncing.
    if (found->error)
        return Velk::Detection::firstCharacters(*found->error, 80);
    if (found->syncing)
        return found->progress.value_or(QStringLiteral("Connecting"));
    return QStringLiteral("Connected");
}

StatusMark statusMark(const Velk::Account &account, const StatusMap &statuses)
{
    const auto found = statuses.constFind(account.id);
    if (found == statuses.constEnd())
        return StatusMark::connected;
    if (found->error)
        return StatusMark::failed;
    return found->syncing ? StatusMark::syncing : StatusMark::connected;
}

QString storedText(qint64 count)
{
    return QLocale().toString(count) + QStringLiteral(" messages on this computer");
}

QString doneSubtitle(qint64 count)
{
    const QString tail = QStringLiteral("Press Ctrl+K any time to find every command.");
    // A zero or negative count leaves only the shortcut hint.
    if (count <= 0)
        return tail;
    return QLocale().toString(count) + QStringLiteral(" messages are already on this computer, and the rest keep arriving. ") + tail;
}

const QList<DemoRow> &demoRows()
{
    static const QList<DemoRow> rows = {
        {1, QStringLiteral("Maren Holt"), QStringLiteral("Can we move Thursday's review?"), false},
        {2, QStringLiteral("Harbor & Pine"), QStringLiteral("30% off ends tonight"), true},
        {3, QStringLiteral("Tobias Lind"), QStringLiteral("Quote for the spring brochure"), false},
        {4, QStringLiteral("The Weekly Field"), QStringLiteral("Five ideas for slower mornings"), true},
        {5, QStringLiteral("Ines Okafor"), QStringLiteral("Proofs attached"), false},
    };
    return rows;
}

QList<DemoRow> ordered(bool peopleFirst)
{
    if (!peopleFirst)
        return demoRows();
    QList<DemoRow> people, bulk;
    for (const DemoRow &row : demoRows())
        (row.bulk ? bulk : people).append(row);
    return people + bulk;
}

QString keysNotice(const QString &key)
{
    if (key == QLatin1String("e"))
        return QStringLiteral("Archived   Ctrl+Z to undo");
    if (key == QLatin1String("h"))
        return QStringLiteral("Back tomorrow at 9:00");
    return {};
}

std::optional<QString> KeysState::perform(const QString &key)
{
    pressed = key;
    qsizetype i = -1;
    for (qsizetype r = 0; r < rows.size(); ++r)
        if (rows[r].id == selected) {
            i = r;
            break;
        }
    // A selected id that is not among the rows, such as −1 after the last removal, falls back to
    // the first row.
    if (i < 0 && !rows.isEmpty())
        i = 0;
    // An empty inbox refills only while userDriving; pressed stays set and no notice is returned.
    if (rows.isEmpty()) {
        if (userDriving)
            restore();
        return std::nullopt;
    }
    const qsizetype n = rows.size();
    if (key == QLatin1String("j")) {
        selected = rows[std::min(n - 1, i + 1)].id;
    } else if (key == QLatin1String("k")) {
        selected = rows[std::max<qsizetype>(0, i - 1)].id;
    } else {
        int next = -1;
        // Any key but j or k removes the selected row. The row below is selected next, else the
        // one above, else −1. With 1 to 5 and 5 selected, 4 is next.
        if (n >= 2)
            next = i + 1 < n ? rows[i + 1].id : rows[i - 1].id;
        rows.removeAt(i);
        selected = next;
        // Keys other than e and h still return a notice, holding empty text.
        note = keysNotice(key);
        return note;
    }
    return std::nullopt;
}

void KeysState::release(const QString &key)
{
    // A release for an older key leaves a newer press in place.
    if (pressed == key)
        pressed.reset();
}

void KeysState::clearNote(const QString &text)
{
    // A stale timer does not clear a newer notice.
    if (note == text)
        note.reset();
}

void KeysState::restore()
{
    rows = demoRows();
    selected = 1;
}

} // namespace DuzaZiver
