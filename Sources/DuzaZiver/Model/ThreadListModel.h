#pragma once
// The conversation list for a view: the model's visible threads as rows.
// A reload changes rows by thread id (removed, inserted, moved, changed),
// never by a reset, so the view keeps its scroll position and selection.

#include "Records/Models.h"

#include <QAbstractListModel>
#include <QPointer>

namespace DuzaZiver {

class AppModel;

class ThreadListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ThreadIdRole = Qt::UserRole + 1,
        SummaryRole, // the whole Velk::ThreadSummary
        UnreadRole,
        CountRole,
    };

    explicit ThreadListModel(AppModel &model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Velk::ThreadSummary> &rows() const { return m_rows; }
    // The row of a thread, or -1.
    int row(const QString &threadId) const;

private:
    // Brings the rows in line with the model's visible threads.
    void follow();
    void append(const QList<Velk::ThreadSummary> &target, const QStringList &targetKeys);

    QPointer<AppModel> m_model;
    QList<Velk::ThreadSummary> m_rows;
    QStringList m_keys; // one per row
};

} // namespace DuzaZiver

