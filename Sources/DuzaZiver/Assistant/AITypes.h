#pragma once
// The assistant's vocabulary: the two providers, the three Claude models and
// the error whose text the interface shows as it stands. The enumerations
// carry only their stored words; the views own their display texts.

#include <QList>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace DuzaZiver {

class AIProvider {
public:
    enum Case { apple, claude };
    static const QList<Case> &allCases();
    static QString word(Case provider);
    // Exact match, with case.
    static std::optional<Case> fromWord(const QString &word);
    // The stored choice: claude only for the exact word "claude".
    static Case fromStored(const QString &stored);
};

class ClaudeModel {
public:
    enum Case { opus, sonnet, haiku };
    static const QList<Case> &allCases();
    // The model identifier sent to the API.
    static QString word(Case model);
    static std::optional<Case> fromWord(const QString &word);
    // The name in the model picker.
    static QString title(Case model);
    // The stored choice: opus for anything that names no model.
    static Case fromStored(const QString &stored);
};

class AIError : public std::exception {
public:
    enum class Kind { api, noKey, declined };

    static AIError api(QString text) { return AIError(Kind::api, std::move(text)); }
    static AIError noKey();
    static AIError declined();

    Kind kind() const { return m_kind; }
    // What the user reads.
    const QString &description() const { return m_text; }
    const char *what() const noexcept override { return m_bytes.constData(); }

private:
    AIError(Kind kind, QString text);
    Kind m_kind;
    QString m_text;
    QByteArray m_bytes;
};

// A request that got no HTTP answer: no connection, a time-out, a refused
// certificate. The text is the network layer's, never with a header in it.
class AITransportError : public std::exception {
public:
    explicit AITransportError(QString text) : m_text(std::move(text)), m_bytes(m_text.toUtf8()) {}
    const QString &description() const { return m_text; }
    const char *what() const noexcept override { return m_bytes.constData(); }

private:
    QString m_text;
    QByteArray m_bytes;
};

// The text a failure shows the user: an AIError's or a transport error's
// description; empty for any other error.
QString descriptionOf(const std::exception_ptr &error);

// The text without the characters at both ends for which strip holds.
QString trimmedOf(const QString &text, const std::function<bool(QChar)> &strip);
// Blanks: spaces and tabs.
QString trimmedBlanks(const QString &text);

} // namespace DuzaZiver
