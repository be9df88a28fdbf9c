#pragma once
// The conversation list: a header (the mailbox's title, the count line, the
// tabs or the All/Unread switch), then the conversations, or an empty state
// that says why there are none. Every action is a call on the model.
//
// The selection lives in the model. The view writes it only after user
// input: Qt also changes a view's selection when selected rows are removed
// and clears it silently on a reset, and writing that back would drop ids
// the model keeps.

#include "Model/ModelTypes.h"

#include "Records/Models.h"

#include <QListView>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

class QLabel;
class QMenu;
class QStackedWidget;
class QButtonGroup;
class QWheelEvent;

namespace DuzaZiver {

class AppModel;
class TabBar;
class ThreadListModel;
class ThreadRow;
class ThreadListView;

// The list itself, with Qt's habits that do not fit taken out.
class ThreadList final : public QListView {
    Q_OBJECT
public:
    ThreadList(ThreadListView &owner, QWidget *parent = nullptr);
    // No type-ahead: a letter the key filter lets through selects nothing.
    void keyboardSearch(const QString &) override {}
    bool userInput() const { return m_userInput > 0; }

    // The swipe in progress (for tests and the bench): the row and its offset.
    QString swipeId() const { return m_swipeId; }
    qreal swipeOffset() const { return m_swipeOffset; }
    // Ends the gesture as the 200 ms pause would.
    void endSwipe();
    // Lays out what is pending, then: is the last row on screen?
    bool lastRowInView();
    // Rows of one height are placed from the first row's: a page more then
    // takes no measuring of every row again. Relaid out when it changes.
    void setSameHeights(bool same);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *event) override;
    // The rows look the same with the focus and without: losing it (to the
    // palette's field, say) paints nothing again, where Qt would paint the
    // whole list and its scroll bar.
    void focusOutEvent(QFocusEvent *) override {}

private:
    struct UserInput;
    void setSwipe(const QString &id, qreal offset);

    ThreadListView &m_owner;
    int m_userInput = 0;
    QString m_swipeId;
    qreal m_swipeOffset = 0;
    QTimer m_swipeEnd;
};

class ThreadListView final : public QWidget {
    Q_OBJECT
public:
    ThreadListView(AppModel &model, bool wide, QWidget *parent = nullptr);
    ~ThreadListView() override;

    void setWide(bool wide);
    bool wide() const { return m_wide; }

    ThreadList *list() const { return m_list; }
    ThreadListModel *rows() const { return m_rows; }
    ThreadRow *rowDelegate() const { return m_delegate; }
    TabBar *tabBar() const { return m_tabBar; }

    // ---- texts
    static QString countText(bool searching, const QList<Velk::ThreadSummary> &visible);
    static QString filterName(const ListFilter &filter, const QList<CustomTab> &tabs);
    static QString emptyIcon(bool searching, const Velk::MailboxScope &scope, const ListFilter &filter);
    static QString emptyTitle(bool searching, const Velk::MailboxScope &scope, const ListFilter &filter,
                              const QList<CustomTab> &tabs);
    static QString emptyDetail(bool searching, const Velk::MailboxScope &scope, const ListFilter &filter);

    // ---- actions
    // The context menu of one conversation (the caller owns it).
    QMenu *rowMenu(const Velk::ThreadSummary &thread);
    // Makes the conversation the only selection unless it is selected.
    void selectBeforeAct(const QString &threadId);
    // A single click ended on a row.
    void clickEnded(const QModelIndex &index, Qt::KeyboardModifiers modifiers);
    // A full swipe or a swipe button: the edge's action for the row.
    void swipeAction(const QString &threadId, bool trailing, int order);
    // The user changed the view's selection.
    void viewSelectionChanged();
    // Paging: the last row may have come into view.
    void checkLastRow();

private:
    void followModel();
    void followSelection();
    void applySelection(bool scroll);
    // The least scrolling that shows the row, eased out over 0.12 s.
    void scrollInto(const QModelIndex &index);
    void rebuildHeader();
    void updateCount();
    void updateEmpty();
    void updateRowOptions();

    AppModel &m_model;
    bool m_wide;
    ThreadListModel *m_rows = nullptr;
    ThreadRow *m_delegate = nullptr;
    ThreadList *m_list = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_count = nullptr;
    QWidget *m_filterSlot = nullptr;
    TabBar *m_tabBar = nullptr;
    QWidget *m_switch = nullptr;
    QButtonGroup *m_switchGroup = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyIcon = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyDetail = nullptr;
    QVariantAnimation *m_scrolling = nullptr;
    bool m_applying = false;         // the guard: the view follows the model
    QSet<QString> m_shownSelection;  // the model's selection the view last showed
    QString m_lastRowSeen;           // the last row's id while it is in view
    enum class HeaderKind { none, tabs, picker } m_headerKind = HeaderKind::none;
};

} // namespace DuzaZiver
