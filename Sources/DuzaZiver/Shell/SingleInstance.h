#pragma once
// One running copy per user session. The first copy owns the application
// id on the session bus and serves org.freedesktop.Application there; a
// later copy hands its links (or a plain activation) to it and ends. The
// desktop's activation token travels along, so the first copy may raise its
// window. A copy that is ending refuses the hand-over: the later copy then
// runs on its own and takes the id once it is free. Without a session bus
// every copy runs alone.

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace DuzaZiver {

class ApplicationAdaptor;

// The bus gives its calls' context to the adaptor's parent, this object.
class SingleInstance : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit SingleInstance(QString applicationId, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Role {
        first,     // we own the id (or will, once an ending copy gives it up) and serve requests
        forwarded, // another copy runs and took our request: end now
        alone,     // no session bus, or it failed us: run without it
    };
    // Registers the object, then asks for the name; when the name is taken,
    // calls Open with `links` (Activate when there are none) on its owner.
    // An owner that refuses or is gone leaves us first in the queue for it.
    Role claim(const QStringList &links);

    // Asked on each hand-over to us: while it says we are ending, the
    // caller is told to run on its own. Asked when the call comes, not when
    // the quit gets round to release(), which a busy copy may do late.
    void setEnding(std::function<bool()> ending) { m_ending = std::move(ending); }
    bool isEnding() const { return m_ending && m_ending(); }

    // Gives the id up, for a copy that is ending: a copy started meanwhile
    // runs on its own instead of handing its request to one going away.
    void release();

    QString objectPath() const;
    // The platform data of this launch: the desktop's activation token.
    static QVariantMap launchPlatformData();

signals:
    // Another copy was started: with links to open, or to show the window.
    void openRequested(const QStringList &links, const QVariantMap &platformData);
    void activateRequested(const QVariantMap &platformData);

private:
    friend class ApplicationAdaptor;
    Role waitForTheName();
    // True, with an error answered to the caller, while we are ending.
    bool refusedWhileEnding();

    QString m_id;
    std::function<bool()> m_ending;
    bool m_registered = false;
    bool m_owner = false; // of the id
};

// Where the desktop's token says our window may take the focus.
void raiseWithToken(class QWidget *window, const QVariantMap &platformData);

} // namespace DuzaZiver
