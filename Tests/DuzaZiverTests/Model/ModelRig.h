#pragma once
// A model over an in-memory store and a real offline engine on a manual
// clock, with its own settings file and a badge that records what it shows.

#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "FakeSession.h"
#include "Store/DemoData.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>

namespace DuzaZiver::Testing {

struct FakeBadge final : LauncherBadge {
    QList<std::optional<qint64>> shown;
    void setCount(std::optional<qint64> count) override { shown.append(count); }
};

struct ModelRig {
    QTemporaryDir dir;
    Preferences preferences{dir.filePath(QStringLiteral("DuzaZiver.conf"))};
    Velk::Testing::EngineRig engineRig;
    FakeBadge badge;
    std::unique_ptr<AppModel> model;

    Velk::Store &store() { return *engineRig.store; }
    Velk::MailEngine &engine() { return *engineRig.engine; }
    Velk::ManualClock &clock() { return *engineRig.clock; }

    // The demo mailbox, or nothing: the test stores its own mail first.
    explicit ModelRig(bool demo = true)
    {
        if (demo)
            Velk::DemoData::install(store(), clock().nowDate());
    }

    // The engine reads the accounts stored by then; an online one asks the
    // rig's fake sessions.
    AppModel &makeModel(bool offline = true)
    {
        engineRig.makeEngine(offline);
        engine().setInviteRepliesFolder(dir.filePath(QStringLiteral("replies")));
        model = std::make_unique<AppModel>(engineRig.store, engine(), true, preferences, &badge);
        settle();
        return *model;
    }

    // Lets every count run end and come back, and delivers queued notices.
    static void settle()
    {
        for (int i = 0; i < 4; ++i) {
            AppModel::countsPool().waitForDone();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Delivers the engine's notices and lets the reload they ask for run.
    void reloadAfterNotices()
    {
        settle();
        clock().advance(0.06);
        settle();
    }
};

} // namespace DuzaZiver::Testing
