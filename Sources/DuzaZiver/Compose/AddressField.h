#pragma once
// The compose window's recipient field: comma-separated addresses, with up
// to six correspondents from the local mail offered under the field while
// the address after the last comma is typed.

#include "Records/Models.h"

#include <QLineEdit>

namespace DuzaZiver {

class AppModel;
class SuggestionList;

class AddressField final : public QLineEdit {
    Q_OBJECT
public:
    AddressField(AppModel &model, const QString &placeholder, QWidget *parent = nullptr);
    ~AddressField() override;

    // The text after the last comma, blanks and tabs trimmed.
    static QString currentToken(const QString &text);
    // `text` with its last entry replaced by the address, every entry trimmed
    // and joined by ", ", and ", " after them. A name that could split or add
    // a recipient when the text is read back is quoted.
    static QString accepted(const QString &text, const Velk::MailAddress &address);

    AppModel &model() const { return m_model; }
    const QList<Velk::MailAddress> &suggestions() const { return m_suggestions; }
    int highlighted() const { return m_highlighted; }
    // The list under the field; shown while there are suggestions and the
    // field has the focus.
    QWidget *suggestionList() const;

    void refresh();
    void accept(const Velk::MailAddress &address);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setSuggestions(QList<Velk::MailAddress> suggestions);
    void placeList();
    void hideList();
    // Arrow keys, Tab and Return while there are suggestions.
    bool handleKey(QKeyEvent *event);

    AppModel &m_model;
    QList<Velk::MailAddress> m_suggestions;
    int m_highlighted = 0;
    SuggestionList *m_list = nullptr;
};

} // namespace DuzaZiver
