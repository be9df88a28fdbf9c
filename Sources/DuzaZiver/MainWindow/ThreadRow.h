#pragma once
// One row of the conversation list, painted: the wide form on one line, or
// the narrow form of two or three lines with an avatar, at the list density.
// The row keeps no state; the list hands it each summary through the model.
// Its one action of its own, copying the sign-in code, is taken in
// editorEvent, so a click on the code never selects the row.

#include "Model/Theme.h"

#include "Records/Models.h"

#include <QColor>
#include <QHash>
#include <QStyledItemDelegate>

#include <memory>
#include <optional>

namespace DuzaZiver {

class AppModel;

// What the list decides for each row.
struct ThreadRowOptions {
    bool wide = false;
    bool showRecipient = false;
    ListDensity::Case density = ListDensity::comfortable;
};

class ThreadRow final : public QStyledItemDelegate {
    Q_OBJECT
public:
    ThreadRow(AppModel &model, QObject *parent = nullptr);
    ~ThreadRow() override;

    void setOptions(const ThreadRowOptions &options);
    const ThreadRowOptions &options() const { return m_options; }
    // The row a swipe slides: its id and offset in points (negative: to the
    // left, showing the trailing buttons).
    void setSwipe(const QString &threadId, qreal offset);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Whether sizeHint gives every one of `rows` the same height.
    bool sameHeight(const QList<Velk::ThreadSummary> &rows) const;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // Where the sign-in code capsule sits in a row of `rect`; empty without
    // a code.
    QRectF codeRect(const QRect &rect, const Velk::ThreadSummary &thread) const;

    // The derived texts.
    static QPair<QString, QString> who(const Velk::MessageRecord &message, bool showRecipient);
    static QString subjectText(const Velk::MessageRecord &message);
    // The narrow third line when there is no code: the snippet, "No preview"
    // once the body was fetched or failed, a blank before.
    static QString snippetLine(const Velk::MessageRecord &message);
    // The marks shown at `now` (seconds since 1970), left to right: flag,
    // paperclip, clock.
    static QStringList marks(const Velk::MessageRecord &message, double now);
    // The account colour: only with two or more accounts, for a known one.
    static std::optional<QColor> accountColor(const AppModel &model, const QString &accountId);

private:
    struct Metrics;
    const Metrics &metrics() const;
    void paintWide(QPainter &p, const QRectF &r, const QPalette &pal, const Velk::ThreadSummary &t) const;
    void paintNarrow(QPainter &p, const QRectF &r, const QPalette &pal, const Velk::ThreadSummary &t) const;
    // Where the wide form's subject group goes: from x to right, the
    // subject's width, and where the code sits.
    struct WideLayout {
        qreal x = 0, right = 0, subjectWidth = 0, codeX = 0;
    };
    WideLayout wideLayout(const QRectF &r, const Velk::ThreadSummary &t) const;
    qreal paintMarks(QPainter *p, qreal right, qreal centerY, const QPalette &pal, const Velk::MessageRecord &m,
                     qreal gap) const;
    QRectF paintCode(QPainter *p, const QPointF &topLeft, qreal height, const QString &code) const;
    qreal codeWidth(const QString &code) const;
    qreal badgeWidth(qint64 count) const;
    void paintBadge(QPainter &p, const QRectF &box, const QPalette &pal, qint64 count) const;
    int snippetLines(const Velk::ThreadSummary &t, int width) const;
    // The list date of a message's date (seconds since 1970) at the model's now.
    QString dateText(double date) const;

    AppModel &m_model;
    ThreadRowOptions m_options;
    QString m_swipeId;
    qreal m_swipeOffset = 0;
    mutable std::unique_ptr<Metrics> m_metrics;
    // Roomy narrow snippets: lines measured once per thread and width.
    mutable QHash<QString, QPair<int, int>> m_snippetLines;
    // List dates by message date (ms), for the minute m_datesMinute.
    mutable QHash<qint64, QString> m_dates;
    mutable qint64 m_datesMinute = -1;
    QPersistentModelIndex m_pressedCode;
};

} // namespace DuzaZiver
