#pragma once
// The tour's motion and its pure pieces: the three eases, endless
// timelines that repaint an item, and the functions the drawings and the
// steps compute from. The spring and the test clock are the model's.

#include "Kit/Easing.h"
#include "Model/AppModel.h"
#include "Model/Motion.h"

#include <QAbstractAnimation>
#include <QColor>
#include <QEasingCurve>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class QGraphicsItem;

namespace DuzaZiver {

// An endless animation that repaints an item (when given) at most
// `perSecond` times a second of the animation clock, after `beforeUpdate`
// when given.
class Timeline final : public QAbstractAnimation {
public:
    Timeline(QGraphicsItem *item, int perSecond, QObject *parent, std::function<void()> beforeUpdate = {});
    int duration() const override { return -1; }

protected:
    void updateCurrentTime(int ms) override;

private:
    QGraphicsItem *m_item;
    std::function<void()> m_beforeUpdate;
    int m_interval;
    int m_last = -1000000;
};

// ---- pure functions

// Seconds since 2001-01-01 UTC from seconds since 1970.
inline double tourTime(double unixSeconds) { return unixSeconds - 978'307'200.0; }

// The step content's scale for a tour of this size.
qreal contentScale(QSizeF size);

// The backdrop's three blob centres; `step` may lie between two steps while
// the change eases.
std::array<QPointF, 3> blobCentres(QSizeF size, double step, double t);

struct Envelope {
    QPointF centre;
    qreal rotation = 0; // radians
    qreal opacity = 1;
    QSizeF size;
    QColor dot;
};
// Envelope i of the Welcome ring around `centre` at time t; `spread` is 1
// once the step has arrived and 3.4 before.
Envelope envelopeAt(int i, double t, QPointF centre, double spread = 1);

// The flow's three dot centres along a line `width` wide.
std::array<qreal, 3> flowDots(double t, qreal width);

// Progress dot i on step n: its width and its white's opacity (the current
// dot is the accent).
qreal dotWidth(int i, int step);
qreal dotOpacity(int i, int step);

QString statusLine(const Velk::Account &account, const StatusMap &statuses);
// The mark beside it: an error wins over a running sync.
enum class StatusMark { connected, syncing, failed };
StatusMark statusMark(const Velk::Account &account, const StatusMap &statuses);
// "12,345 messages on this computer" in the current locale.
QString storedText(qint64 count);
QString doneSubtitle(qint64 count);

struct DemoRow {
    int id = 0;
    QString name;
    QString subject;
    bool bulk = false;
    bool operator==(const DemoRow &) const = default;
};
const QList<DemoRow> &demoRows();
QList<DemoRow> ordered(bool peopleFirst);

// The Keys step's miniature inbox, as values.
struct KeysState {
    QList<DemoRow> rows = demoRows();
    int selected = 1;
    std::optional<QString> pressed;
    std::optional<QString> note;
    bool userDriving = false;

    // One of "e", "h", "j", "k". Answers the notice set, if any, which the
    // caller clears 1.1 s later unless a newer one replaced it.
    std::optional<QString> perform(const QString &key);
    void release(const QString &key);
    void clearNote(const QString &text);
    void restore();
};
QString keysNotice(const QString &key);

} // namespace DuzaZiver
