#pragma once
// One running copy per user session. The first copy owns the application
// id on the session bus and serves org.freedesktop.Application there; a
// later copy hands its links (or a plain activation) to it and ends. The
// desktop's activation token travels along, so the first copy may raise its
// window. Without a session bus every copy runs alone.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace DuzaZiver {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString applicationId, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Role {
        first,     // we own the id and serve requests
        forwarded, // another copy runs and took our request: end now
        alone,     // no session bus, or it failed us: run without it
    };
    // Registers the object, then asks for the name; when the name is taken,
    // calls Open with `links` (Activate when there are none) on its owner.
    Role claim(const QStringList &links);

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
    QString m_id;
    bool m_registered = false;
    bool m_owner = false; // of the id
};

// Where the desktop's token says our window may take the focus.
void raiseWithToken(class QWidget *window, const QVariantMap &platformData);

} // namespace DuzaZiver
