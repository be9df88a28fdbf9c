#pragma once
// The inbox's strip of pill tabs: the four categories with their unread
// counts, the saved searches, All and Unread, and a plus button whose
// popover saves a search as a new tab. Every tab only sets the model's
// filter. The popover is a Qt::Popup widget, not a dialog: Return in the
// name field must not press "Add Tab". The strip scrolls sideways when the
// pills are wider than the column, and brings the selected pill whole into
// view when it opens and whenever the selection or the bar's width change;
// new counts keep a whole pill whole and leave the strip where the user put it.

#include "Model/ModelTypes.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>

class QLineEdit;
class QPushButton;
class QHBoxLayout;

namespace DuzaZiver {

class AppModel;

class TabPill final : public QAbstractButton {
    Q_OBJECT
public:
    TabPill(AppModel &model, QString title, ListFilter filter, qint64 count, QWidget *parent = nullptr);
    const ListFilter &filter() const { return m_filter; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    AppModel &m_model;
    ListFilter m_filter;
    qint64 m_count;
};

class TabBar final : public QScrollArea {
    Q_OBJECT
public:
    explicit TabBar(AppModel &model, QWidget *parent = nullptr);

    QList<TabPill *> pills() const;
    QAbstractButton *plusButton() const { return m_plus; }
    QWidget *popover() const { return m_popover; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *queryField() const { return m_query; }
    QPushButton *addButton() const { return m_add; }

    // The form is valid: a name left after trimming blanks and tabs, and a
    // search that parses to words or a switch.
    static bool isValid(const QString &name, const QString &query);
    static QString trimmedName(const QString &name);

    void openPopover();
    // "Add Tab", and Return in the search field.
    void create();

protected:
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    TabPill *selectedPill() const;
    void revealSelected();
    void updateForm();

    AppModel &m_model;
    QWidget *m_strip = nullptr;
    QHBoxLayout *m_row = nullptr;
    QAbstractButton *m_plus = nullptr;
    QPointer<QWidget> m_popover;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_query = nullptr;
    QPushButton *m_add = nullptr;
};

} // namespace DuzaZiver
