#pragma once
// The command palette: a search field over sections of commands and mail
// hits, and a line of key hints, laid over the window's content. Made afresh
// each time the model's palette flag turns true; the window removes it after
// its fade-out. The sections are recomputed on every edit and every change
// the model publishes; an arrow key only moves the highlight. Mail is
// searched on a worker thread: the commands follow each key at once, the
// hits when the store answers.

#include "MainWindow/PaletteCommands.h"

#include <QFutureWatcher>
#include <QKeyCombination>
#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <atomic>
#include <memory>

class QLabel;
class QLineEdit;
class QListWidget;

namespace DuzaZiver {

class CommandPalette final : public QWidget {
    Q_OBJECT
public:
    struct Entry {
        enum class Kind { command, mail };
        Kind kind = Kind::command;
        PaletteCommand command;
        Velk::ThreadSummary mail;
        // A mail hit of an earlier text, shown faded until the new hits
        // come; it never runs.
        bool stale = false;
    };
    struct Section {
        QString id;
        QString title;
        QList<Entry> entries;
    };

    // Hidden until shown; the field takes the focus when the caller gives
    // it.
    CommandPalette(AppModel &model, std::function<void()> openSettings, QWidget *parent);
    ~CommandPalette() override;

    // Draws a palette over `parent` once, where nobody sees it: the first
    // one shown then finds its fonts loaded and its glyphs, symbols and
    // chrome drawn, which made its first frame twice as long as the next.
    static void prepare(AppModel &model, QWidget *parent);

    // The query with blanks and tabs trimmed (not line breaks), lower-cased.
    static QString normalised(const QString &query);
    // The sections for `query` and the model as they are now, with the mail
    // hits last received for it (none before they come).
    QList<Section> sections(const QString &query) const;
    // The hits for the field's text are in and shown (none, too).
    bool searchSettled() const;

    QLineEdit *field() const { return m_field; }
    QListWidget *list() const { return m_list; }
    const QList<Section> &shownSections() const { return m_sections; }
    // Every entry of the shown sections, in order.
    const QList<Entry> &flatList() const { return m_flat; }
    int index() const { return m_index; }
    // The present the rows' dates are written against.
    const QDateTime &now() const { return m_now; }
    // The labels of the hints line: "Move", "Run" or "Open", "Close".
    QStringList hintLabels() const;

    // Runs the highlighted entry; nothing when there is none or it is a
    // hit of an earlier text.
    void run();
    void close();

signals:
    // Mail hits for the field's text came in and are shown.
    void mailHitsShown();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    using Hits = QList<Velk::ThreadSummary>;

    void recompute();
    Section mailSection(bool stale) const;
    void searchMail();
    void takeHits();
    void setIndex(int index);
    void fillList();
    void placePanel();
    // The panel's shadow, fill and border, drawn once as nine slices.
    const QPixmap &chrome();
    QRect chromeRect() const;

    QPointer<AppModel> m_model;
    std::function<void()> m_openSettings;
    QPointer<QWidget> m_focusBefore;
    QWidget *m_panel = nullptr;
    QLineEdit *m_field = nullptr;
    QListWidget *m_list = nullptr;
    QLabel *m_empty = nullptr;
    QLabel *m_runHint = nullptr;
    QList<QLabel *> m_hintLabels;
    QList<Section> m_sections;
    QList<Entry> m_flat;
    QList<int> m_rowOfPosition; // list row of each flat position
    int m_count = 0;
    int m_index = 0;
    bool m_moved = false; // the arrows moved the highlight since the last edit
    QDateTime m_now;
    Hits m_hits;
    QString m_hitsQuery;   // the text m_hits answer; emptied to search again
    QString m_hitsText;    // the text m_hits answer, kept while searching again
    QString m_searchQuery; // the text of the search under way, if any
    QFutureWatcher<Hits> m_search;
    // Bumped for every search: one overtaken in the queue does not run.
    std::shared_ptr<std::atomic<int>> m_generation = std::make_shared<std::atomic<int>>(0);
    QPixmap m_chrome;
    QRect m_chromeShown;
    qreal m_dim = 0; // how far the backdrop has dimmed, 0 to 1
    QVariantAnimation *m_dimming = nullptr;
};

// Lets one menu key through a text field: under X11 a line edit claims
// Ctrl+K (delete to the end of the line) before the menu sees it.
void letMenuKeyThrough(QWidget *field, QKeyCombination key);

} // namespace DuzaZiver
