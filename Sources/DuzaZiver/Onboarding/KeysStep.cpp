/*
 * Runs step 4 of the tour: a small demo inbox and a legend of E, H, J and K keycaps that react to
 * those keys. perform applies a key to m_state and then turns the differences into animation.
 * keysChanged retargets each keycap's spring, rowsChanged gives each drawn row a from and to
 * motion driven by one 0-to-1 spring, and noteChanged brings the notice capsule in or out.
 * paintInbox draws m_shown, the animated copy of the rows, which keeps leaving rows until they
 * fade. A script coroutine plays a six-key loop until takeKey sees one of the four keys and sets
 * userDriving.
 */
#include "Onboarding/KeysStep.h"

#include "Model/Symbols.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace DuzaZiver {

using namespace Steps;
using Velk::CancelToken;

namespace {

struct Legend {
    // Lowercase text matched against key events; it also names that key's spring and keys
    // m_keyDepth.
    const char *key;
    const char *cap;
    const char *label;
};
constexpr Legend legend[4] = {{"e", "E", "Done"}, {"h", "H", "Remind me tomorrow"}, {"j", "J", "Next"}, {"k", "K", "Previous"}};

} // namespace

namespace {

// How far a removed row slides right. The inbox's right overflow adds 20 to it.
constexpr qreal rowSlideOut = 260;
constexpr qreal noticeDrop = 12 + 30; // its lift and its height: below the card's edge

// For example, index 2 sits at 8 + 2 × (miniRowHeight + 2).
qreal rowTop(qsizetype index) { return 8 + index * (miniRowHeight + 2); }

// Interpolates all four fields with the same k, which can leave 0 to 1 when a spring overshoots.
KeysStep::RowMotion mix(const KeysStep::RowMotion &a, const KeysStep::RowMotion &b, qreal k)
{
    return {lerp(a.top, b.top, k), lerp(a.opacity, b.opacity, k), lerp(a.slide, b.slide, k), lerp(a.selected, b.selected, k)};
}

} // namespace

KeysStep::KeysStep(AppModel &model)
    : StepItem(4, model), m_rowSpring(new SpringAnimation(0.42, 0.82, this)), m_noteIn(new SpringAnimation(0.42, 0.82, this)),
      m_noteOut(new QVariantAnimation(this))
{
    // Needed for the setFocus call in arrive.
    setFlag(ItemIsFocusable);
    m_title = new StepTitle(QStringLiteral("Two keys do most of it."),
                            QStringLiteral("E when you are done with something. H to be reminded later. J and K to move. Try them now."),
                            this);
    auto *row = new PaintedItem(QSizeF(), {}, this);
    m_inbox = new PaintedItem(QSizeF(340, 236), [this](QPainter &p, const QRectF &r) { paintInbox(p, r); }, row);
    // A removed row slides out to the right; the notice comes up from below.
    m_inbox->setOverflow(QMarginsF(0, 0, rowSlideOut + 20, noticeDrop));
    for (qsizetype i = 0; i < m_state.rows.size(); ++i) {
        const DemoRow &r = m_state.rows[i];
        const RowMotion place{rowTop(i), 1, 0, r.id == m_state.selected ? 1.0 : 0.0};
        // from, to and now are all the resting place, so nothing moves until the first change.
        m_shown.append({r, place, place, place, false});
    }
    connect(m_rowSpring, &SpringAnimation::valueChanged, this, [this](qreal k) {
        for (ShownRow &shown : m_shown)
            shown.now = mix(shown.from, shown.to, k);
        m_empty = lerp(m_emptyFrom, m_emptyTo, k);
        m_inbox->update();
    });
    // Stopped at its end or for a newer change: rows that have faded out go.
    connect(m_rowSpring, &QAbstractAnimation::finished, this, [this] {
        // A row that turned round before fading has leaving set to false and stays.
        m_shown.removeIf([](const ShownRow &shown) { return shown.leaving && shown.now.opacity <= 0.001; });
    });
    connect(m_noteIn, &SpringAnimation::valueChanged, this, [this](qreal k) {
        m_note = k;
        m_inbox->update();
    });
    // The fade-out is a 250 ms eased tween to 0, started from whatever m_note is at that moment.
    m_noteOut->setDuration(250);
    m_noteOut->setEasingCurve(Ease::out());
    m_noteOut->setEndValue(0.0);
    connect(m_noteOut, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_note = v.toReal();
        m_inbox->update();
    });

    const QFont labelFont = Tour::font(13);
    qreal labelWidth = 0;
    for (const Legend &l : legend)
        labelWidth = std::max(labelWidth, QFontMetricsF(labelFont).horizontalAdvance(QString::fromLatin1(l.label)));
    // The width is the 40 keycap, a 14 gap, the widest label and 2. The height is four 40-high
    // caps with three 10 gaps, 190 in all, with each cap at i × 50.
    m_legend = new PaintedItem(QSizeF(40 + 14 + labelWidth + 2, 4 * 40 + 3 * 10), [this, labelFont](QPainter &p, const QRectF &r) {
        const QColor accent = accentColor();
        for (int i = 0; i < 4; ++i) {
            const QRectF cap(0, i * 50, 40, 40);
            // A key with no depth recorded yet reads as 0.
            paintKeycap(p, cap, QString::fromLatin1(legend[i].cap), m_keyDepth.value(QString::fromLatin1(legend[i].key)), accent);
            text(p, QRectF(54, cap.top(), r.width() - 54, 40), QString::fromLatin1(legend[i].label), labelFont, Tour::white(0.75));
        }
    }, row);
    // The legend sits 30 right of the 340-wide inbox and is centred in its 236 height, at y = 23.
    m_legend->setPos(340 + 30, (236 - m_legend->size().height()) / 2);
    row->setSize(QSizeF(340 + 30 + m_legend->size().width(), 236));
    m_inbox->setParentItem(row);
    appear(row, 0.25);
    for (const Legend &l : legend) {
        const QString key = QString::fromLatin1(l.key);
        // One spring per key, named by its key so keysChanged can find it, starting at rest at 0.
        auto *spring = new SpringAnimation(0.22, 0.6, this);
        spring->setObjectName(key);
        spring->setRange(0, 0);
        connect(spring, &SpringAnimation::valueChanged, this, [this, key](qreal k) {
            m_keyDepth[key] = k;
            m_legend->update();
        });
    }
    stack({m_title, row}, 22);
}

void KeysStep::paintInbox(QPainter &p, const QRectF &r)
{
    Tour::glass(p, r, 18);
    const QColor accent = accentColor();
    if (m_empty > 0.001) {
        // "Inbox zero" grows from almost nothing about its centre.
        const QRectF box(r.left(), r.top() + 8, r.width(), 150);
        p.save();
        p.translate(box.center());
        // The scale is kept above 0.001 so a spring dipping below zero never gives a zero or
        // mirrored scale.
        p.scale(std::max(0.001, m_empty), std::max(0.001, m_empty));
        Tour::fade(p, std::clamp(m_empty, 0.0, 1.0));
        Symbols::paint(p, QRectF(-13, -24, 26, 26), QStringLiteral("checkmark.circle"), Tour::white(0.7));
        text(p, QRectF(-box.width() / 2, 8, box.width(), 20), QStringLiteral("Inbox zero"), Tour::font(13, QFont::DemiBold),
             Tour::white(0.7), Qt::AlignCenter);
        p.restore();
    }
    for (const ShownRow &shown : std::as_const(m_shown)) {
        const qreal opacity = std::clamp(shown.now.opacity, 0.0, 1.0);
        if (opacity <= 0.001)
            continue;
        p.save();
        Tour::fade(p, opacity);
        paintMiniRow(p, QRectF(8 + shown.now.slide, shown.now.top, r.width() - 16, miniRowHeight), shown.row,
                     std::clamp(shown.now.selected, 0.0, 1.0), accent);
        p.restore();
    }
    if (m_note > 0.001 && !m_noteText.isEmpty()) {
        const QFont font = Tour::font(12, QFont::DemiBold);
        const qreal w = QFontMetricsF(font).horizontalAdvance(m_noteText) + 28;
        // At m_note = 1 the 30-high pill sits 12 above the bottom. At 0 it is pushed down by
        // noticeDrop, out of the card. Its width is the text's advance plus 28.
        const QRectF pill(r.center().x() - w / 2, r.bottom() - 12 - 30 + noticeDrop * (1 - m_note), w, 30);
        p.save();
        Tour::fade(p, std::clamp(m_note, 0.0, 1.0));
        p.setPen(Qt::NoPen);
        p.setBrush(colorFromHex(QStringLiteral("#1F1F23")));
        p.drawPath(capsule(pill));
        p.setPen(QPen(Tour::white(0.12), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(capsule(pill.adjusted(0.5, 0.5, -0.5, -0.5)));
        text(p, pill, m_noteText, font, Qt::white, Qt::AlignCenter);
        p.restore();
    }
}

void KeysStep::arrive()
{
    StepItem::arrive();
    setFocus();
    script(m_token);
}

void KeysStep::keysChanged()
{
    for (const Legend &l : legend) {
        const QString key = QString::fromLatin1(l.key);
        auto *spring = findChild<SpringAnimation *>(key, Qt::FindDirectChildrenOnly);
        // Only the pressed key targets 1. Springs already heading to their target are left alone,
        // so repeated calls do not restart them.
        const qreal target = m_state.pressed == key ? 1 : 0;
        if (spring && spring->target() != target)
            spring->retarget(target);
    }
}

void KeysStep::rowsChanged(double response, double damping)
{
    QHash<int, qsizetype> index;
    for (qsizetype i = 0; i < m_state.rows.size(); ++i)
        index.insert(m_state.rows[i].id, i);
    // Each row from where it is drawn now to its new place; a row that
    // comes back while still sliding out turns round.
    for (ShownRow &shown : m_shown) {
        // Starting from the drawn motion keeps interrupted animations continuous.
        shown.from = shown.now;
        const auto found = index.constFind(shown.row.id);
        shown.leaving = found == index.constEnd();
        if (shown.leaving)
            shown.to = {shown.now.top, 0, rowSlideOut, shown.now.selected};
        else
            shown.to = {rowTop(*found), 1, 0, shown.row.id == m_state.selected ? 1.0 : 0.0};
    }
    for (qsizetype i = 0; i < m_state.rows.size(); ++i) {
        const DemoRow &row = m_state.rows[i];
        const bool drawn = std::any_of(m_shown.cbegin(), m_shown.cend(), [&](const ShownRow &s) { return s.row.id == row.id; });
        if (drawn)
            continue;
        const RowMotion place{rowTop(i), 1, 0, row.id == m_state.selected ? 1.0 : 0.0};
        RowMotion faded = place;
        faded.opacity = 0;
        // A new row starts at its place fully transparent and fades in without moving.
        m_shown.append({row, faded, place, faded, false});
    }
    m_emptyFrom = m_empty;
    // The inbox-zero indicator grows in when no rows are left and shrinks away otherwise.
    m_emptyTo = m_state.rows.isEmpty() ? 1 : 0;
    m_rowSpring->stop();
    m_rowSpring->setSpring(response, damping);
    m_rowSpring->setRange(0, 1);
    // The spring restarts from 0 to 1, with every row's from captured above.
    m_rowSpring->start();
}

void KeysStep::noteChanged()
{
    if (m_state.note == m_noteShown)
        return;
    // True only when a notice appears where none was shown.
    const bool coming = m_state.note && !m_noteShown;
    m_noteShown = m_state.note;
    if (m_state.note) {
        // A newer notice replaces the text in the same capsule.
        m_noteText = *m_state.note;
        // A notice replacing a visible one only swaps the text. If the capsule was fading out, it
        // springs back from its current value.
        if (coming || m_noteOut->state() == QAbstractAnimation::Running) {
            m_noteOut->stop();
            m_noteIn->stop();
            m_noteIn->setRange(m_note, 1);
            m_noteIn->start();
        }
    } else {
        m_noteIn->stop();
        m_noteOut->stop();
        // Fading starts from the current value, so a half-shown notice leaves from where it is.
        m_noteOut->setStartValue(m_note);
        m_noteOut->start();
    }
    m_inbox->update();
}

void KeysStep::perform(const QString &key)
{
    // Snapshots taken before perform, used to tell whether the row animation must run.
    const QList<DemoRow> rows = m_state.rows;
    const int selected = m_state.selected;
    const std::optional<QString> note = m_state.perform(key);
    keysChanged();
    if (m_state.rows != rows || m_state.selected != selected) {
        // Restoring an empty inbox has a softer spring than a key's change.
        if (rows.isEmpty())
            rowsChanged(0.5, 0.8);
        else
            rowsChanged(0.42, 0.82);
    }
    noteChanged();
    // The keycap is released 0.22 s after each press.
    runAfter(clock(), 0.22, m_token, [this, key] {
        m_state.release(key);
        keysChanged();
    });
    if (note)
        runAfter(clock(), 1.1, m_token, [this, text = *note] {
            m_state.clearNote(text);
            noteChanged();
        });
}

bool KeysStep::takeKey(QKeyEvent *event)
{
    // Lowercasing lets Shift+E count as e. Any other key returns false and is not handled here.
    const QString key = event->text().toLower();
    if (key != QLatin1String("e") && key != QLatin1String("h") && key != QLatin1String("j") && key != QLatin1String("k"))
        return false;
    m_state.userDriving = true;
    perform(key);
    return true;
}

QCoro::Task<> KeysStep::script(CancelToken token)
{
    static const QStringList keys = {QStringLiteral("j"), QStringLiteral("e"), QStringLiteral("j"),
                                     QStringLiteral("h"), QStringLiteral("k"), QStringLiteral("e")};
    // c counts performed keys. c % 6 picks the next key and marks the end of each six-key round.
    int c = 0;
    auto first = clock().sleep(1.3, token);
    co_await first;
    for (;;) {
        if (token->isCancelled() || m_state.userDriving)
            co_return;
        perform(keys[c % 6]);
        ++c;
        // Between keys the script waits 1.25 s. After the sixth key it pauses 1.4 s, restores the
        // rows with the softer spring unless the user has taken over, then waits 1.25 s more
        // before the loop's cancellation and userDriving check.
        if (c % 6 != 0) {
            auto next = clock().sleep(1.25, token);
            co_await next;
            continue;
        }
        auto pause = clock().sleep(1.4, token);
        co_await pause;
        if (token->isCancelled())
            co_return;
        if (!m_state.userDriving) {
            m_state.restore();
            rowsChanged(0.5, 0.8);
        }
        auto next = clock().sleep(1.25, token);
        co_await next;
    }
}

} // namespace DuzaZiver
