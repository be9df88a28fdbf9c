#pragma once
// The operating system's own language model, as the assistant needs it:
// whether it can answer now, and one answer to a prompt under instructions
// from a fresh session. This platform has none, so the standard model is
// never available; tests put a double in its place.

#include <QString>

#include <QCoroTask>

#include <memory>

namespace DuzaZiver {

class OnDeviceModel {
public:
    virtual ~OnDeviceModel() = default;
    // Cheap: asked at every drawing of an AI control.
    virtual bool isAvailable() const = 0;
    // The raw answer; throws on a failure of the model. Main thread.
    virtual QCoro::Task<QString> respond(QString instructions, QString prompt) = 0;

    // The platform's model: none here.
    static std::shared_ptr<OnDeviceModel> system();
};

} // namespace DuzaZiver
