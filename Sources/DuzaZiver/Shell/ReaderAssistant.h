#pragma once
// The program's assistant as the reader pane asks for it: summaries for the
// conversation header, drafts and suggestions for the quick reply.

#include "Reading/AssistantService.h"

namespace DuzaZiver {

class ReaderAssistant final : public AssistantService {
public:
    static ReaderAssistant &shared();

    bool isAvailable() const override;
    std::optional<Provider> activeProvider() const override;
    std::optional<QString> lastError() const override;
    QCoro::Task<std::optional<QString>> summarize(QList<Velk::MessageRecord> messages,
                                                  QList<Velk::Account> accounts) override;
    QCoro::Task<std::optional<QString>> draftReply(QList<Velk::MessageRecord> messages,
                                                   QList<Velk::Account> accounts) override;
    QCoro::Task<QStringList> suggestReplies(QList<Velk::MessageRecord> messages, QList<Velk::Account> accounts) override;
};

} // namespace DuzaZiver
