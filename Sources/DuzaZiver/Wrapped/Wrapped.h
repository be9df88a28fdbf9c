#pragma once
// The statistics and clean-up screens: the "Inbox Wrapped" card and its
// sheet, the clean-up sheet with its receipt card, and a card taken out of
// the app as an image. Each card paints through one static function, so the
// screen and the exported image agree. Both sheets read the store on a pool
// thread: on a big mailbox the queries take far longer than a frame.

#include "Model/AppModel.h"
#include "Model/Theme.h"
#include "Store/Stats.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QWidget>

#include <optional>

class QButtonGroup;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;

namespace DuzaZiver {

enum class CardStyle { coral, paper, ink };

// The card's words, numbers and colours, apart from any drawing.
namespace Card {

QString rawValue(CardStyle style);
// Exactly "Coral", "Paper" or "Ink".
std::optional<CardStyle> style(const QString &rawValue);
QList<CardStyle> allStyles();

QLinearGradient background(CardStyle style, const QRectF &box);
// Read from the preferences at every call: a changed accent shows at the
// next painting.
QColor accent(CardStyle style, const Preferences &preferences);
QColor panel(CardStyle style);
QColor text(CardStyle style);
QColor dimmed(CardStyle style);

QString grouped(qint64 number);
QString percent(qint64 part, qint64 received);
QString periodLabel(int days);
QString bytes(qint64 bytes);
QString summary(const QList<Velk::BulkSender> &senders);

struct Bar {
    qreal height = 0;
    bool accent = false;
    bool operator==(const Bar &) const = default;
};
QList<Bar> histogram(const Velk::InboxStats &stats);

struct Tile {
    QString value;
    QString label;
    bool operator==(const Tile &) const = default;
};
QList<Tile> tiles(const Velk::InboxStats &stats);
// The room for a tile's text: a third of the card's inner width, less the
// gaps between tiles and each tile's padding.
inline constexpr qreal tileTextWidth = (360 - 48 - 2 * 8) / 3.0 - 2 * 10;

// `font` made smaller until `text` is no wider than `width` on `device`,
// but not below `minimumScale` of its size.
QFont fitted(const QString &text, QFont font, qreal width, qreal minimumScale, const QPaintDevice *device);

} // namespace Card

class WrappedCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize cardSize{360, 450};

    WrappedCard(Velk::InboxStats stats, CardStyle style, const Preferences &preferences, QWidget *parent = nullptr);
    QSize sizeHint() const override { return cardSize; }

    void setFigures(const Velk::InboxStats &stats, CardStyle style);
    const Velk::InboxStats &stats() const { return m_stats; }
    CardStyle style() const { return m_style; }
    // The label follows the figures' own window, not the period picked.
    QString periodLabel() const { return Card::periodLabel(m_stats.days); }

    static void paint(QPainter &painter, const Velk::InboxStats &stats, CardStyle style, const QString &periodLabel,
                      const Preferences &preferences);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Velk::InboxStats m_stats;
    CardStyle m_style;
    const Preferences &m_preferences;
};

class ReceiptCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize cardSize{300, 330};

    ReceiptCard(Velk::CleanupReceipt receipt, QDateTime date, const Preferences &preferences, QWidget *parent = nullptr);
    QSize sizeHint() const override { return cardSize; }

    static void paint(QPainter &painter, const Velk::CleanupReceipt &receipt, const QDateTime &date,
                      AccentTheme::Case theme);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Velk::CleanupReceipt m_receipt;
    QDateTime m_date;
    const Preferences &m_preferences;
};

// A view drawn at three pixels per point, with clear corners.
namespace CardExport {
std::optional<QImage> image(QWidget &view);
// True only when the clipboard then holds an image.
bool copy(QWidget &view);
std::optional<QByteArray> png(QWidget &view);
} // namespace CardExport

class WrappedSheet final : public QDialog {
    Q_OBJECT
public:
    WrappedSheet(AppModel &model, QWidget *parent = nullptr);

    int days() const { return m_days; }
    CardStyle style() const { return m_style; }
    bool loading() const { return m_loading; }
    bool copied() const { return m_copied; }
    WrappedCard *card() const { return m_card; }
    QFileDialog *saveDialog() const { return m_saveDialog; }
    // Tests shorten the two seconds "Copied" stays.
    void setCopiedDelay(int ms) { m_copiedDelay = ms; }

    void setDays(int days);
    void setStyle(CardStyle style);
    void copyCard();
    void saveCard();

signals:
    void loadStarted(int days);
    void loaded(int days);
    void saved(const QString &path, bool ok);

private:
    void load();
    QCoro::Task<> runLoad(quint64 ticket, int days);
    void refresh();
    void write(const QByteArray &png, const QString &path);

    AppModel &m_model;
    int m_days = 30;
    CardStyle m_style = CardStyle::coral;
    bool m_loading = false;
    bool m_copied = false;
    int m_copiedDelay = 2000;
    quint64 m_ticket = 0;

    WrappedCard *m_card = nullptr;
    QButtonGroup *m_periods = nullptr;
    QButtonGroup *m_styles = nullptr;
    QWidget *m_note = nullptr;
    QLabel *m_noteText = nullptr;
    QProgressBar *m_busy = nullptr;
    QPushButton *m_copy = nullptr;
    QPushButton *m_save = nullptr;
    QLabel *m_saveError = nullptr;
    QPointer<QFileDialog> m_saveDialog;
};

class CleanupSheet final : public QDialog {
    Q_OBJECT
public:
    CleanupSheet(AppModel &model, QWidget *parent = nullptr);

    bool loading() const { return m_loading; }
    const QList<Velk::BulkSender> &senders() const { return m_senders; }
    const QSet<QString> &busy() const { return m_busy; }
    const QHash<QString, QString> &done() const { return m_done; }
    const Velk::CleanupReceipt &receipt() const { return m_receipt; }
    bool copied() const { return m_copied; }
    QPushButton *receiptButton() const { return m_receiptButton; }
    QWidget *receiptPopover() const { return m_popover; }
    void setCopiedDelay(int ms) { m_copiedDelay = ms; }

    void unsubscribe(const Velk::BulkSender &sender);
    void archiveAll(const Velk::BulkSender &sender, const QString &note);
    void showReceipt();
    void copyReceipt();

signals:
    // The first screen of senders is in the list.
    void listShown();
    // Every sender is.
    void loaded();
    // An action ended (with or without a note).
    void actionEnded(const QString &address);

private:
    struct Row {
        QStackedWidget *actions = nullptr;
        QPushButton *unsubscribe = nullptr;
        QPushButton *archive = nullptr;
        QLabel *note = nullptr;
    };

    QCoro::Task<> load();
    void addRows(qsizetype from);
    // Outlive the sheet: what they hand to the model still happens, what
    // they write to the sheet does not.
    static QCoro::Task<> runUnsubscribe(AppModel &model, QPointer<CleanupSheet> sheet, Velk::BulkSender sender,
                                        Velk::MessageRecord sample);
    static QCoro::Task<> runArchive(AppModel &model, QPointer<CleanupSheet> sheet, Velk::BulkSender sender,
                                    QString note);
    QWidget *makeRow(const Velk::BulkSender &sender);
    void setBusy(const QString &address, bool busy);
    void setNote(const QString &address, const QString &note);
    void refreshReceipt();
    void copyLabel();

    AppModel &m_model;
    bool m_loading = true;
    QList<Velk::BulkSender> m_senders;
    QSet<QString> m_busy;
    QHash<QString, QString> m_done;
    Velk::CleanupReceipt m_receipt{0, 0, 0};
    bool m_copied = false;
    int m_copiedDelay = 2000;

    QHash<QString, Row> m_rows;
    QStackedWidget *m_body = nullptr;
    QVBoxLayout *m_list = nullptr;
    QWidget *m_waiting = nullptr; // hidden: holds the rows built after the first screen
    QList<QWidget *> m_waitingBlocks;
    QLabel *m_summary = nullptr;
    QPushButton *m_receiptButton = nullptr;
    QPointer<QWidget> m_popover;
    QPointer<QPushButton> m_popoverCopy;
};

QDialog *makeWrappedSheet(AppModel &model, QWidget *parent);
QDialog *makeCleanupSheet(AppModel &model, QWidget *parent);

} // namespace DuzaZiver
