#pragma once
// The messages that could not be sent, over the main window: each one's
// subject, recipients and the reason it failed, with Open (back into a
// compose window; sending from there replaces it) and Discard (after a
// question). Nothing here sends or retries by itself. The list follows the
// model; the sheet closes once nothing is left in it.

#include <QDialog>

class QVBoxLayout;

namespace DuzaZiver {

class AppModel;

class FailedSendsSheet final : public QDialog {
    Q_OBJECT
public:
    FailedSendsSheet(AppModel &model, QWidget *parent);

    // The rows, one per failed item, named "failedSend-<id>"; each holds
    // the labels "subject", "recipients", "reason", "nextStep" and the
    // buttons "open" and "discard".
    QList<QWidget *> rows() const;

private:
    void rebuild();

    AppModel &m_model;
    QVBoxLayout *m_list;
};

} // namespace DuzaZiver
