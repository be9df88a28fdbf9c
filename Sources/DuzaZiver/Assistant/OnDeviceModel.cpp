/*
 * Gives the platform's model as one shared instance, made on the first call. It is never available
 * and answers an empty string.
 */
#include "Assistant/OnDeviceModel.h"

namespace DuzaZiver {

namespace {

class NoOnDeviceModel final : public OnDeviceModel {
public:
    bool isAvailable() const override { return false; }
    QCoro::Task<QString> respond(QString, QString) override { co_return QString(); }
};

} // namespace

std::shared_ptr<OnDeviceModel> OnDeviceModel::system()
{
    static const auto none = std::make_shared<NoOnDeviceModel>();
    return none;
}

} // namespace DuzaZiver
