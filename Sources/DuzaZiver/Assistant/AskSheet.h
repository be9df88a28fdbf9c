#pragma once
// The Ask sheet: one question about the stored mail at a time, its answer
// with the emails it was drawn from, each a row that opens its
// conversation. A window-modal dialog made afresh for every presentation;
// nothing is kept between them. Main thread.

#include "Assistant/Assistant.h"

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace DuzaZiver {

class AppModel;

class AskSheet final : public QDialog {
    Q_OBJECT
public:
    // Closing the sheet sets the model's showAsk to false; it deletes itself.
    explicit AskSheet(AppModel &model, QWidget *parent = nullptr);

    static const QStringList &examples();
    // The Ask button's rule: blanks trimmed, at least three characters.
    static bool canAsk(const QString &question);
    // What ask() sends: blanks and line breaks trimmed, more than two
    // characters; none otherwise.
    static std::optional<QString> questionToSend(const QString &question);

    // Sends the field's question, unless one is on its way.
    void ask();
    bool isWorking() const { return m_working; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> run(QString question);
    // Closes the sheet and opens the conversation of a source.
    void openSource(const Velk::MessageRecord &message);
    void render();
    void renderAnswer(const Assistant::Answer &answer);
    void renderIdle();
    QWidget *sourceRow(int number, const Velk::MessageRecord &message);
    void updateControls();

    AppModel &m_model;
    QLineEdit *m_field = nullptr;
    QProgressBar *m_spinner = nullptr;
    QPushButton *m_askButton = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
    QLabel *m_footer = nullptr;

    QString m_asked;
    std::optional<Assistant::Answer> m_answer;
    bool m_working = false;
    std::optional<QString> m_failure;
    bool m_shown = false;
};

} // namespace DuzaZiver
