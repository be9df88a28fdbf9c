#pragma once
// The mailbox chooser: the fixed mailboxes, then each account with its
// folders, and the footer with the two tool buttons and the sync status
// line. Picking a row calls the model's select; the highlighted row follows
// the model's scope, whoever changes it. The view writes the scope only
// after user input, behind the same guard as the conversation list.

#include "Engine/Engine.h"
#include "Records/Models.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

class QLabel;
class QStandardItem;
class QStandardItemModel;
class QAbstractButton;
class QDialog;

namespace DuzaZiver {

class AppModel;

class SidebarTree final : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;
    bool userInput() const { return m_userInput > 0; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyboardSearch(const QString &) override {}
    // The rows look the same with the focus and without: losing it (to the
    // palette's field, say) paints nothing again, where Qt would paint the
    // whole tree and its scroll bar.
    void focusOutEvent(QFocusEvent *) override {}

private:
    int m_userInput = 0;
};

class SidebarView final : public QWidget {
    Q_OBJECT
public:
    enum Role {
        ScopeRole = Qt::UserRole + 1, // index into the scopes
        KindRole,
        SymbolRole,
        AccountRole, // account id
        AccountIndexRole,
    };
    enum class RowKind { section, mailbox, account, folder };

    explicit SidebarView(AppModel &model, QWidget *parent = nullptr);

    SidebarTree *tree() const { return m_tree; }
    QStandardItemModel *rows() const { return m_rows; }
    const QSet<QString> &expanded() const { return m_expanded; }
    QWidget *footer() const { return m_footer; }
    QLabel *statusLabel() const { return m_statusText; }
    // "Failed (N)", shown while messages failed for good; it opens them.
    QAbstractButton *failedSendsButton() const { return m_failedButton; }
    QDialog *failedSendsSheet() const { return m_failedSheet; }
    void showFailedSends();
    QColor statusDotColor() const;
    // The row that stands for a scope; invalid when none does.
    QModelIndex indexOf(const Velk::MailboxScope &scope) const;
    Velk::MailboxScope scopeAt(const QModelIndex &index) const;
    bool spinning() const { return m_spinner.isActive(); }

    // ---- what the rows and the footer show
    static Velk::MailboxScope archiveScope(const QList<Velk::Folder> &folders);
    static QString folderSymbol(const QString &roleWord);
    // The badge of a fixed row; 0 draws none.
    qint64 badge(const Velk::MailboxScope &scope) const;
    // An account row's help text: the address, and for the first nine the
    // menu key that picks it.
    static QString accountHelp(const Velk::Account &account, int index);
    // The status entries in the accounts' order, then the rest by id (the
    // status table has no order of its own).
    static QList<QPair<QString, Velk::AccountStatus>> orderedStatuses(const QList<Velk::Account> &accounts,
                                                                      const QHash<QString, Velk::AccountStatus> &statuses);
    static QString statusText(bool isDemo, const QList<Velk::Account> &accounts,
                              const QHash<QString, Velk::AccountStatus> &statuses, const QDateTime &now);
    enum class Dot { green, accent, orange };
    static Dot statusDot(const QHash<QString, Velk::AccountStatus> &statuses);

    int spinnerAngle() const { return m_angle; }
    AppModel &model() const { return m_model; }

private:
    void rebuild();
    void followScope();
    void viewSelectionChanged();
    void updateStatus();
    void updateFailedSends();
    QWidget *makeFooter();

    AppModel &m_model;
    SidebarTree *m_tree = nullptr;
    QStandardItemModel *m_rows = nullptr;
    QList<Velk::MailboxScope> m_scopes;
    QSet<QString> m_expanded;
    bool m_applying = false;
    QWidget *m_footer = nullptr;
    QWidget *m_statusDot = nullptr;
    QLabel *m_statusText = nullptr;
    QAbstractButton *m_failedButton = nullptr;
    QPointer<QDialog> m_failedSheet;
    QTimer m_spinner;
    int m_angle = 0;
};

} // namespace DuzaZiver
